// Push frames (NUL-separated, as the websocket would deliver them one by one) through the push
// client's message handling, on a client subscribed to the agent's channel, with the listener's
// queue form and its camera event reader behind it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include "common/errors.hpp"
#include "listener/listener.hpp"
#include "listener/pusher_client.hpp"

namespace {

constexpr const char* kChannel = "private-organization-1-instance-fuzz";

}  // namespace

// Each client loads the system's trusted certificates, which takes most of a second under the
// sanitizers; this one never connects, so it gets none.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("SSL_CERT_FILE", "/dev/null", 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    tavik::pusher::ClientOptions options;
    options.key = "key";
    options.secret = "secret";
    options.host = "localhost";
    options.log_level = 100;  // nothing on the console
    tavik::pusher::Client client(options);
    client.set_queue_form([](const std::string&, const std::string& event, const std::string& data) {
        if (event != "App\\Events\\CameraEvent") return tavik::pusher::QueuedEvent{data, ""};
        auto queued = tavik::Listener::queued_camera_event(data);
        if (!queued.refused) {
            // What the camera event's handler reads first when its turn comes.
            try {
                (void)tavik::Listener::read_camera_event(queued.data);
            } catch (const tavik::ValueError&) {
            }
        }
        return queued;
    });
    client.bind("pusher:connection_established", [](const std::string&) {});
    client.subscribe(kChannel)->bind("App\\Events\\CameraEvent", [](const std::string&) {});
    while (true) {
        const auto end = input.find('\0');
        client.receive(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    return 0;
}
