// The stream library sets the video log levels when it is loaded, replacing an operator's values.
#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
    return out;
}

TEST(StreamEnvironment, LoadingTheLibraryOverwritesTheVideoLogLevels) {
    EXPECT_EQ(run("OPENCV_LOG_LEVEL=INFO OPENCV_FFMPEG_LOGLEVEL=48 " TAVIK_ENV_PROBE), "FATAL 8\n");
    EXPECT_EQ(run("env -u OPENCV_LOG_LEVEL -u OPENCV_FFMPEG_LOGLEVEL " TAVIK_ENV_PROBE), "FATAL 8\n");
}

}  // namespace
