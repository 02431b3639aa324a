// A password stored sealed by `env` is what the backend client signs in with.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "backend/api.hpp"
#include "common/settings.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_backend.hpp"
#include "tools/testbackend/codings.hpp"

namespace tavik::testing {
namespace {

// Stores the endpoint, user name and password through Settings, builds an API client from them and
// inspects the sign-in request the test backend recorded. The order matters: the environment is
// cleared and the settings file redirected to a temporary folder before anything is stored, and
// the client is built after that.
TEST(SealedSettings, TheClientSignsInWithTheOpenedPassword) {
    for (const auto& name : Settings::known_names()) ::unsetenv(name.c_str());
    TempDir dir("tavik-sealed-signin");
    Settings::set_env_file_override((dir.path() / "tavik-ai-test.conf").string());
    TestBackend backend;
    ::testing::internal::CaptureStdout();
    Settings::set_env_vars({{"API_ENDPOINT", backend.url()},
                            {"API_USERNAME", std::string(TestBackend::default_email())},
                            {"API_PASSWORD", std::string(TestBackend::default_password())}},
                           "test");
    ApiOptions options;
    options.health_retry = std::chrono::milliseconds(50);
    options.cpu_description = [] { return Record{{"count", 1}}; };
    API api(options);  // signs in; a wrong password would end with ProcessExit
    ::testing::internal::GetCapturedStdout();
    Settings::set_env_file_override("");

    const Record signins = backend.requests({"POST /admin/token/generate"});
    // Exactly one sign-in is expected, and ASSERT stops here before signins[0] is read from an
    // empty list.
    ASSERT_EQ(signins.size(), 1u);
    // The recorded body is base64 around JSON, so it is decoded before parsing.
    const Record body = Record::parse(testbackend::base64_decode(signins[0].at("body").get<std::string>()));
    EXPECT_EQ(body.at("password"), TestBackend::default_password());
}

}  // namespace
}  // namespace tavik::testing
