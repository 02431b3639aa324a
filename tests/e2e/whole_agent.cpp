#include "tests/e2e/whole_agent.hpp"

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <fmt/core.h>

#include "tests/sources/support.hpp"
#include "tests/support/source_dir.hpp"
#include "tools/testbackend/codings.hpp"

namespace tavik::testing {

namespace fs = std::filesystem;

Record demo_seed(const std::string& stream_url) {
    std::ifstream in(source_dir() / "tools" / "testbackend" / "demo-seed.json");
    if (!in) throw std::runtime_error("cannot read the demo seed");
    Record seed = Record::parse(in);
    seed["cameras"][0]["stream_url"] = stream_url;
    return seed;
}

// Copies the first camera with its rules, then changes only its identity and stream settings. The
// copy is appended, so index 0 remains the demo camera.
Record with_rtsp_camera(Record seed, const std::string& rtsp_url, const std::string& transport) {
    Record camera = seed["cameras"][0];
    camera["id"] = kRtspCamera;
    camera["name"] = "Walkway camera (RTSP)";
    camera["stream_url"] = rtsp_url;
    camera["stream_username"] = kRtspUser;
    camera["stream_password"] = kRtspPassword;
    camera["stream_protocol"] = transport;
    seed["cameras"].push_back(camera);
    return seed;
}

// Keeps the fields as a list of pairs, so their order and any repeated names survive for exact
// comparison. A request without a form gives an empty list.
Form form_of(const Record& request) {
    Form out;
    if (!request.contains("form")) return out;
    for (const auto& f : request.at("form")) out.emplace_back(f[0].get<std::string>(), f[1].get<std::string>());
    return out;
}

std::vector<std::string> names_of(const Form& form) {
    std::vector<std::string> out;
    for (const auto& kv : form) out.push_back(kv.first);
    return out;
}

// Returns the first match. An absent field gives "<missing>", which keeps it apart from a field
// that was sent empty.
std::string field(const Form& form, const std::string& name) {
    for (const auto& [k, v] : form)
        if (k == name) return v;
    return "<missing>";
}

std::string body_of(const Record& request) { return testbackend::base64_decode(request.at("body").get<std::string>()); }

// Builds the body a form should have, to compare with body_of: "a b:c" becomes "a+b%3Ac".
std::string form_encoded(const Form& form) {
    const auto encode = [](const std::string& s) {
        std::string out;
        // Unsigned, because isalnum is undefined for negative values and a byte above 0x7F must
        // print as two hex digits.
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
                out += static_cast<char>(c);
            else if (c == ' ')
                out += '+';
            else
                out += fmt::format("%{:02X}", c);
        }
        return out;
    };
    std::string out;
    for (const auto& [k, v] : form) {
        if (!out.empty()) out += '&';
        out += encode(k) + "=" + encode(v);
    }
    return out;
}

// Has ffprobe decode the first video stream to count its frames. If it gives no usable JSON or
// finds no stream, the Probe keeps its default values.
Probe ffprobe(const fs::path& file) {
    // The path is a test folder's own (no quotes in it).
    const std::string command = "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                "stream=codec_name,pix_fmt,r_frame_rate,nb_read_frames:format=duration -of json '" +
                                file.string() + "'";
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        ::pclose(p);
    }
    Probe probe;
    // Parsing without exceptions: empty or broken output yields a discarded value, tested on the
    // next line.
    const Record r = Record::parse(text, nullptr, false);
    if (r.is_discarded() || !r.contains("streams") || r["streams"].empty()) return probe;
    const Record& s = r["streams"][0];
    probe.codec = s.value("codec_name", "");
    probe.pix_fmt = s.value("pix_fmt", "");
    probe.frame_rate = s.value("r_frame_rate", "");
    // ffprobe writes the frame count and duration as JSON strings, hence stoi and stod.
    probe.frames = std::stoi(s.value("nb_read_frames", "0"));
    probe.duration = std::stod(r["format"].value("duration", "0"));
    return probe;
}

// The state letter follows the process name, which stands in parentheses and may itself contain
// spaces or ')'. So the last ')' is searched: in "12 (a) b) S 1" the letter two places after it is
// S. A zombie, Z, counts as ended, and so does text without any ')'.
bool process_alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

WholeAgent::WholeAgent(WholeAgentOptions options) : options_(options) {
    start_camera();
    if (!options_.rtsp_transport.empty()) {
        RtspCamera::Options rtsp;
        rtsp.first_frame = options_.first_frame;
        rtsp.frames = options_.frames;
        rtsp_camera_ = std::make_unique<RtspCamera>(rtsp);
    }
    TestBackendOptions o;
    o.seed = seed();
    o.static_dir = asset("models").string();  // the weight's download address
    backend_ = std::make_unique<TestBackend>(o);
    // Kept so that start_backend can come back at the address a running agent already uses.
    backend_port_ = backend_->port();
}

WholeAgent::~WholeAgent() {
    agent_.reset();  // a run still going is killed with its group
    camera_.stop();
}

// The port is read back after the start and passed again on the next one, so a camera that is
// stopped and restarted keeps the URL held by the seed.
void WholeAgent::start_camera() {
    std::vector<std::string> argv = {bin_dir() + "/tools/teststream/tavik-teststream",
                                     "--video", asset("video/vtest.avi").string(),
                                     "--start", std::to_string(options_.first_frame),
                                     "--frames", std::to_string(options_.frames),
                                     "--port", std::to_string(camera_port_),
                                     "--watch-stdin"};
    camera_.start(argv);
    camera_port_ = camera_.port();
    camera_url_ = fmt::format("http://127.0.0.1:{}/cam.mjpg", camera_port_);
}

void WholeAgent::stop_camera() { camera_.stop(); }

Record WholeAgent::seed() const {
    const Record seed = demo_seed(camera_url_);
    return rtsp_camera_ ? with_rtsp_camera(seed, rtsp_camera_->url(), options_.rtsp_transport) : seed;
}

void WholeAgent::stop_backend() { backend_->stop(); }

// Call stop_backend first: the new backend is built on the same port before the assignment
// destroys the old one.
void WholeAgent::start_backend() {
    TestBackendOptions o;
    o.seed = seed();
    o.static_dir = asset("models").string();
    o.port = backend_port_;
    backend_ = std::make_unique<TestBackend>(o);
}

AgentRun& WholeAgent::start_agent(std::vector<std::string> args, std::map<std::string, std::string> env) {
    const Record seed = demo_seed(camera_url_);
    // emplace leaves an existing entry alone, so a test can pass its own credentials in env.
    env.emplace("API_USERNAME", seed["users"][0]["email"].get<std::string>());
    env.emplace("API_PASSWORD", seed["users"][0]["password"].get<std::string>());
    // Runs share the work folder, so files left by one are there for the next. The returned
    // reference is valid until another start replaces the run.
    agent_ = std::make_unique<AgentRun>(work_.path(), *backend_, push_, std::move(args), std::move(env), bin_dir() + "/cli/tavik");
    return *agent_;
}

// Waits for the first subscription and returns an empty string if none arrives within the limit.
std::string WholeAgent::channel(std::chrono::seconds limit) {
    const auto subs = push_.wait("subscribe", {}, 1, limit);
    return subs.empty() ? "" : subs[0].at("channel").get<std::string>();
}

void WholeAgent::camera_event(const std::string& type, const std::string& camera) {
    // The doubled braces are fmt's escape for literal ones. The values are inserted without JSON
    // escaping, so they must not contain quotes or backslashes.
    const std::string payload = fmt::format(R"({{"cameraId": "{}", "eventType": "{}", "cameraStatus": true}})",
                                            camera, type);
    if (push_.send(channel(), "App\\Events\\CameraEvent", payload) != 1)
        throw std::runtime_error("the camera event reached no subscriber");
}

// Looks only at the master's direct children and matches the full title, so it gives -1 until the
// detector has set it. Check for -1 before signalling: kill() takes that as every process it may
// reach.
pid_t WholeAgent::detector_pid() const {
    for (const auto& p : children_of(agent_->pid()))
        if (p.title == std::string("tavik-ai: detector-") + kDemoCamera) return p.pid;
    return -1;
}

// Walks the tree with a stack of parents still to visit; the master itself is not in the result.
// Every process found is also noted in seen_, under the title it had when first seen.
std::vector<ProcInfo> WholeAgent::descendants() {
    std::vector<ProcInfo> out;
    std::vector<pid_t> parents = {agent_->pid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const auto& p : children_of(parent)) {
            out.push_back(p);
            parents.push_back(p.pid);
            seen_.emplace(p.pid, p.title);
        }
    }
    return out;
}

std::vector<ProcInfo> WholeAgent::left_behind() const {
    std::vector<ProcInfo> out;
    // The title is compared as well because the system may have given the pid to an unrelated
    // process since.
    for (const auto& [pid, title] : seen_)
        if (process_alive(pid) && proc_cmdline(pid) == title) out.push_back({pid, title});
    return out;
}

int WholeAgent::stop_agent(int sig, Reach reach, std::chrono::seconds limit) {
    signal_agent(sig, reach);
    return wait_agent_end(limit);
}

void WholeAgent::signal_agent(int sig, Reach reach) {
    // Taken before the signal: once a parent has exited, its children are no longer found below
    // the master.
    const auto below = descendants();
    switch (reach) {
        case Reach::Group: agent_->signal_group(sig); break;
        case Reach::Master: agent_->signal(sig); break;
        case Reach::Every:
            agent_->signal(sig);
            for (const auto& p : below) ::kill(p.pid, sig);
            break;
    }
}

// Returns the exit status, or -1 if the agent is still running when the limit passes.
int WholeAgent::wait_agent_end(std::chrono::seconds limit) {
    // Processes started while stopping (a clip render) count too.
    int status = -1;
    wait_until(
        [&] {
            descendants();
            // A zero wait makes this a single look, so the process tree is walked again on each
            // round.
            status = agent_->wait_exit(std::chrono::milliseconds(0));
            return status != -1;
        },
        limit);
    return status;
}

std::vector<fs::path> WholeAgent::clips_on_disk() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp()))
        if (e.is_regular_file() && e.path().extension() == ".mp4") out.push_back(e.path());
    return out;
}

std::vector<fs::path> WholeAgent::other_files_on_disk() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp())) {
        // Stripping ".upload" from "a.mp4.upload" gives "a.mp4"; the note is skipped only while
        // that clip exists, so an orphaned note is listed.
        if (e.is_directory() || e.path().extension() == ".mp4") continue;
        // A clip's upload note is part of the clip it sits beside.
        if (e.path().extension() == ".upload" && fs::exists(fs::path(e.path()).replace_extension())) continue;
        out.push_back(e.path());
    }
    return out;
}

std::set<std::string> WholeAgent::image_keys() const {
    std::set<std::string> out;
    for (const char* route : {"POST /event-logs", "POST /violation-logs"})
        for (const auto& r : backend_->requests({route})) {
            const Form f = form_of(r);
            out.insert(field(f, "snapshot_url"));
            out.insert(field(f, "preview_snapshot_url"));
        }
    return out;
}

std::set<std::string> WholeAgent::clip_keys() const {
    std::set<std::string> out;
    for (const auto& r : backend_->requests({"POST /violation-logs"})) {
        const std::string key = field(form_of(r), "footage_preview");
        // A violation may be reported without a clip, with this field empty.
        if (!key.empty()) out.insert(key);
    }
    return out;
}

// Polls until a reported clip of this camera is in storage; empty if the limit passes first. The
// slashes around the id keep "cam-1" from matching "cam-10". With several stored clips the last in
// key order wins.
std::string WholeAgent::stored_clip(const std::string& camera, std::chrono::seconds limit) {
    std::string clip;
    wait_until(
        [&] {
            const auto keys = clip_keys();
            const auto missing = missing_in_storage(keys);
            for (const auto& k : keys)
                if (k.find("/" + camera + "/") != std::string::npos && !missing.count(k)) clip = k;
            return !clip.empty();
        },
        limit);
    return clip;
}

// Fetches the storage listing once and returns those of the given keys that are not in it.
std::set<std::string> WholeAgent::missing_in_storage(const std::set<std::string>& keys) const {
    std::set<std::string> stored;
    for (const auto& o : backend_->control("GET", "/__control/storage")) stored.insert(o.at("key").get<std::string>());
    std::set<std::string> out;
    for (const auto& k : keys)
        if (!stored.count(k)) out.insert(k);
    return out;
}

std::string WholeAgent::console() const {
    if (!agent_) return "";
    return "--- standard output\n" + agent_->out() + "\n--- standard error\n" + agent_->err();
}

}  // namespace tavik::testing
