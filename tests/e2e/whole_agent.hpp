#pragma once
// The whole agent on loopback, as the demo runs it: the built `tavik listen` (its real detection
// process, task queue and clip renders) against the test backend seeded with the demo's
// organisation (tools/testbackend/demo-seed.json), the push test server and the loopback camera
// program serving real footage, in a private working folder. Helpers read what reached the
// backend and check what the agent left behind once it stopped.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/listener/agent_run.hpp"
#include "tests/support/push_server.hpp"
#include "tests/support/python_json.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/served_program.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_backend.hpp"

namespace tavik::testing {

inline constexpr const char* kDemoCamera = "cam-demo";
inline constexpr const char* kDemoOrganisation = "org-demo";
// A second camera of the demo's organisation with the same rules, on the RTSP camera.
inline constexpr const char* kRtspCamera = "cam-rtsp";

// The demo's organisation with its camera's stream at `stream_url`.
Record demo_seed(const std::string& stream_url);
// The same with the camera kRtspCamera beside it: `rtsp_url` behind the RTSP camera's user and
// password, read over `transport`.
Record with_rtsp_camera(Record seed, const std::string& rtsp_url, const std::string& transport);

// Form pairs in order, as the backend parsed them.
using Form = std::vector<std::pair<std::string, std::string>>;
Form form_of(const Record& request);
std::vector<std::string> names_of(const Form& form);
// The value of a field ("<missing>" when absent).
std::string field(const Form& form, const std::string& name);
// The request's body bytes as received.
std::string body_of(const Record& request);

// Written here apart from the agent's own writers, to check its texts byte for byte: an
// application/x-www-form-urlencoded body (letters, digits and "-._~" kept, space as "+", other
// bytes as upper-case %XX); python_json (tests/support/python_json.hpp) writes the JSON texts.
std::string form_encoded(const Form& form);

// ffprobe's view of a video file.
struct Probe {
    std::string codec, pix_fmt, frame_rate;
    double duration = 0;
    int frames = 0;
};
Probe ffprobe(const std::filesystem::path& file);

// A process that is alive and not a zombie.
bool process_alive(pid_t pid);

struct WholeAgentOptions {
    int first_frame = 440;  // of vtest.avi: people cross the counting line, walk on the lawn and
    int frames = 300;       // in the car park within the first seconds of these 300 (30 s, looped)
    // Non-empty: the RTSP camera serves the same footage to the camera kRtspCamera, read over
    // this transport.
    std::string rtsp_transport;
};

class WholeAgent {
public:
    explicit WholeAgent(WholeAgentOptions options = {});
    ~WholeAgent();
    WholeAgent(const WholeAgent&) = delete;
    WholeAgent& operator=(const WholeAgent&) = delete;

    // The loopback camera: started by the constructor; stopping it cuts every connection, and
    // starting it again serves on the same port.
    void start_camera();
    void stop_camera();
    const std::string& camera_url() const { return camera_url_; }
    // The RTSP camera (with rtsp_transport only).
    RtspCamera& rtsp_camera() { return *rtsp_camera_; }
    // The seed the backend holds.
    Record seed() const;

    TestBackend& backend() { return *backend_; }
    // Stops the backend; start_backend() brings a new one up on the same port, seeded alike
    // (its record starts empty).
    void stop_backend();
    void start_backend();
    TestPushServer& push() { return push_; }

    // Runs `tavik` with `args` in the working folder with the settings of the peers.
    AgentRun& start_agent(std::vector<std::string> args = {"listen"}, std::map<std::string, std::string> env = {});
    AgentRun& agent() { return *agent_; }
    // The instance's camera channel once the agent has subscribed it (empty after the limit).
    std::string channel(std::chrono::seconds limit = std::chrono::seconds(60));
    // A camera event ("added", "updated"), sent on the instance's channel.
    void camera_event(const std::string& type, const std::string& camera = kDemoCamera);
    // The title of the demo camera's detection process and its pid (-1 when none runs).
    pid_t detector_pid() const;

    const std::filesystem::path& work() const { return work_.path(); }
    std::filesystem::path tmp() const { return work_.path() / "tmp"; }

    // Every process below the agent now (children, theirs, ...), remembered for left_behind().
    std::vector<ProcInfo> descendants();
    // Of the processes ever seen below the agent, those still alive.
    std::vector<ProcInfo> left_behind() const;

    // Who a stop signal reaches: the agent's process group (a terminal's Ctrl-C; programs the
    // agent starts in groups of their own are spared), the master alone (`kill <pid>`), or every
    // process of the agent, the master first (a service manager's stop).
    enum class Reach { Group, Master, Every };
    // Stops the agent with `sig`; its exit status (-1 when it did not end within the limit).
    int stop_agent(int sig, Reach reach = Reach::Group, std::chrono::seconds limit = std::chrono::seconds(120));
    // The two halves of that: the signal, then the wait for the agent's end (following the
    // processes it starts meanwhile).
    void signal_agent(int sig, Reach reach = Reach::Group);
    int wait_agent_end(std::chrono::seconds limit = std::chrono::seconds(120));

    // Files under the recorder's folders of TMPDIR once the agent has stopped: clips (".mp4")
    // and anything else (frames, renders' leftovers), a clip's upload note beside it excepted.
    std::vector<std::filesystem::path> clips_on_disk() const;
    std::vector<std::filesystem::path> other_files_on_disk() const;

    // Keys the reports named, by kind: snapshots and previews of events and violations, and
    // the violations' clips (non-empty "footage_preview").
    std::set<std::string> image_keys() const;
    std::set<std::string> clip_keys() const;
    // The key of a clip of `camera` that a violation named and storage holds, once there is one
    // (empty after the limit).
    std::string stored_clip(const std::string& camera, std::chrono::seconds limit);
    // The keys of `keys` not in storage.
    std::set<std::string> missing_in_storage(const std::set<std::string>& keys) const;

    // What the agent printed (standard output, then standard error), for failure messages.
    std::string console() const;

private:
    WholeAgentOptions options_;
    TempDir work_{"tavik-whole"};
    ServedProgram camera_{"loopback camera"};
    int camera_port_ = 0;
    std::string camera_url_;
    std::unique_ptr<RtspCamera> rtsp_camera_;
    std::unique_ptr<TestBackend> backend_;
    int backend_port_ = 0;
    TestPushServer push_;
    std::unique_ptr<AgentRun> agent_;
    std::map<pid_t, std::string> seen_;
};

}  // namespace tavik::testing
