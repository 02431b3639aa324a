// Fault runs of the whole agent (tests/e2e/whole_agent.hpp): the demo camera running under
// `tavik listen` while one thing goes wrong. Each run ends with the agent stopped and checks
// that no process of it is left, that no frame file stays behind, and that nothing the agent
// keeps is lost: every clip a violation named is in storage, or, where storage could not take
// it, still on disk with the note of its key for the next start.
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <iomanip>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/api.hpp"
#include "tests/e2e/whole_agent.hpp"
#include "tools/testbackend/codings.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::field;
using testing::form_of;
using testing::wait_until;
using testing::WholeAgent;

const char* const kReports[] = {"POST /event-logs", "POST /violation-logs", "POST /object-count-logs"};

std::string basename_of(const std::string& key) { return key.substr(key.rfind('/') + 1); }

// Starts the agent (`args`) and the demo camera in it; true once the camera's first report arrived.
bool run_camera(WholeAgent& rig, const std::vector<std::string>& args = {"listen"},
                std::map<std::string, std::string> env = {}) {
    rig.start_agent(args, std::move(env));
    if (rig.channel().empty()) return false;
    rig.camera_event("added");
    return rig.agent().wait_out("[>] Started processing for cam-demo", 1, 120s) &&
           !rig.backend().wait_for("POST /event-logs", 1, 120s).empty();
}

// A clip key a violation named (waits for one).
std::string named_clip(WholeAgent& rig, std::chrono::seconds limit = 120s) {
    std::string key;
    wait_until(
        [&] {
            const auto keys = rig.clip_keys();
            if (!keys.empty()) key = *keys.begin();
            return !key.empty();
        },
        limit);
    return key;
}

// Whether every clip a violation named must have reached storage by the end (storage took
// uploads), or may wait on disk for the next start (it refused them).
enum class Clips { Stored, StoredOrKept };

// The clips on disk below the agent's TMPDIR, by file name, with the key their upload note names
// ("" without one).
std::map<std::string, std::string> kept_clips(const WholeAgent& rig) {
    std::map<std::string, std::string> out;
    for (const auto& f : rig.clips_on_disk()) {
        const Record note = Record::parse(testing::read_file(f.string() + ".upload"), nullptr, false);
        out[f.filename().string()] = note.is_object() ? note.value("destination_path", "") : "";
    }
    return out;
}

// The recorder directories left below the agent's TMPDIR.
std::vector<std::string> recorder_dirs(const WholeAgent& rig) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(rig.tmp()))
        if (e.is_directory() && e.path().parent_path().filename().string().rfind("Tavik", 0) == 0)
            out.push_back(e.path().string());
    return out;
}

// What a stopped agent must leave: no process, no frame file, every clip a violation named
// stored or (as `clips` allows) on disk with the note of its key, no clip on disk that none
// named (`named_before`: clip keys of violations the backend has forgotten since), and no
// recorder directory once no clip waits.
void expect_stopped_clean(WholeAgent& rig, Clips clips = Clips::StoredOrKept, const std::set<std::string>& named_before = {}) {
    std::string left;
    for (const auto& p : rig.left_behind()) left += std::to_string(p.pid) + " " + p.title + "\n";
    EXPECT_EQ(left, "") << rig.console();
    std::string files;
    for (const auto& f : rig.other_files_on_disk()) files += f.string() + "\n";
    EXPECT_EQ(files, "") << "frame files left behind";
    const auto on_disk = kept_clips(rig);
    auto named = rig.clip_keys();
    named.insert(named_before.begin(), named_before.end());
    for (const auto& key : rig.missing_in_storage(named)) {
        EXPECT_EQ(clips, Clips::StoredOrKept) << key << " is not in storage\n" << rig.console();
        const auto kept = on_disk.find(basename_of(key));
        EXPECT_TRUE(kept != on_disk.end() && kept->second == key)
            << key << " is neither stored nor on disk with its key\n" << rig.console();
    }
    std::set<std::string> named_files;
    for (const auto& key : named) named_files.insert(basename_of(key));
    for (const auto& [f, key] : on_disk) EXPECT_TRUE(named_files.count(f)) << f << " was never reported";
    EXPECT_EQ(rig.agent().out().find("reports named were lost"), std::string::npos) << rig.console();
    if (on_disk.empty()) {
        EXPECT_EQ(recorder_dirs(rig), std::vector<std::string>{});
    }
}

// The stop and what it must leave: status 0 and a clean end.
void expect_clean_stop(WholeAgent& rig, int sig = SIGINT, WholeAgent::Reach reach = WholeAgent::Reach::Group,
                       const std::set<std::string>& named_before = {}, Clips clips = Clips::StoredOrKept) {
    EXPECT_EQ(rig.stop_agent(sig, reach), 0) << rig.console();
    expect_stopped_clean(rig, clips, named_before);
}

TEST(AgentFaults, BackendDownAtStartThenUp) {
    WholeAgent rig;
    rig.stop_backend();
    auto& agent = rig.start_agent({"listen"});
    ASSERT_TRUE(agent.wait_out("[-] Server is down! waiting for server to up...")) << rig.console();
    EXPECT_TRUE(testing::children_of(agent.pid()).empty()) << "nothing starts before the backend answers";

    rig.start_backend();
    ASSERT_TRUE(agent.wait_out("[*] Started listening...", 1, 60s)) << rig.console();
    ASSERT_FALSE(rig.channel().empty()) << rig.console();
    rig.camera_event("added");
    EXPECT_FALSE(rig.backend().wait_for("POST /event-logs", 1, 120s).empty()) << rig.console();
    EXPECT_EQ(rig.backend().requests({"POST /instances"}).size(), 1u);
    expect_clean_stop(rig);
}

// Reports refused with 500 are failed tasks (a "[X]" line each) and the camera goes on; with
// every token expired, each refused request is sent again after a new sign-in, so none is lost.
TEST(AgentFaults, ServerErrorsThenExpiredTokens) {
    WholeAgent rig;
    ASSERT_TRUE(run_camera(rig)) << rig.console();
    auto& backend = rig.backend();
    const pid_t detector = rig.detector_pid();

    for (const char* route : {"POST /event-logs", "POST /violation-logs"})
        backend.script(route, Record{{"status", 500}, {"json", {{"message", "Server Error"}}}, {"times", 2}});
    const auto refused = [&](const char* route, int status) {
        std::size_t n = 0;
        for (const auto& r : backend.requests({route}))
            if (r["status"] == status) ++n;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return refused("POST /event-logs", 500) == 2 && refused("POST /violation-logs", 500) == 2; },
                           180s))
        << rig.console();
    EXPECT_TRUE(rig.agent().wait_out("[X] Error processing task: ", 4, testing::kPatience)) << rig.console();

    const auto since = backend.requests().back()["seq"].get<std::int64_t>();
    backend.expire_token();
    // Every report refused for its token is sent again, unchanged, and accepted.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const char* route : kReports)
                for (const auto& r : backend.requests({route, "", "", since}))
                    if (r["status"] == 401) return true;
            return false;
        },
        120s))
        << rig.console();
    EXPECT_TRUE(wait_until(
        [&] {
            for (const char* route : kReports) {
                std::multiset<std::string> unanswered;
                for (const auto& r : backend.requests({route, "", "", since})) {
                    const std::string body = r["body"].get<std::string>();
                    if (r["status"] == 401) unanswered.insert(body);
                    if (r["status"] == 200 && unanswered.count(body)) unanswered.erase(unanswered.find(body));
                }
                if (!unanswered.empty()) return false;
            }
            return true;
        },
        60s))
        << rig.console();
    EXPECT_GE(backend.control("GET", "/__control/token")["issued"].get<int>(), 2);
    // The camera went on in the same process and still reports.
    EXPECT_EQ(rig.detector_pid(), detector);
    const auto last = backend.requests().back()["seq"].get<std::int64_t>();
    EXPECT_FALSE(backend.wait_for(testing::RequestFilter("POST /event-logs", "", "", last), 1, 120s).empty());
    expect_clean_stop(rig);
}

// Uploads refused by storage are failed tasks; a refused clip stays on disk, and once storage
// takes uploads again new images arrive.
TEST(AgentFaults, StorageRefusesUploadsForAWhile) {
    WholeAgent rig;
    auto& backend = rig.backend();
    backend.script("PUT /storage/{rest}", Record{{"status", 503}, {"body", "Slow Down"}, {"times", -1}});
    ASSERT_TRUE(run_camera(rig)) << rig.console();

    // Wait until a clip's upload is refused.
    std::string clip;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& r : backend.requests({"PUT /storage/{rest}"})) {
                const std::string path = r["path"].get<std::string>();
                if (path.find("/VID_") != std::string::npos && r["status"] == 503) clip = basename_of(path);
            }
            return !clip.empty();
        },
        180s))
        << rig.console();
    // It stays on disk for a later upload; other refused uploads show as failed tasks.
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto& f : rig.clips_on_disk())
                if (f.filename() == clip) return true;
            return false;
        },
        testing::kPatience))
        << clip;
    EXPECT_TRUE(rig.agent().wait_out("[X] Error processing task: ", 2, testing::kPatience)) << rig.console();

    // Storage takes uploads again (the reset forgets the record and the script).
    const auto named_before = rig.clip_keys();
    backend.reset();
    EXPECT_FALSE(backend.wait_for(testing::RequestFilter("PUT /storage/{rest}"), 1, 120s).empty()) << rig.console();
    EXPECT_TRUE(wait_until([&] { return backend.requests({"PUT /storage/{rest}"}).back()["status"] == 200; }, 60s));

    expect_clean_stop(rig, SIGINT, WholeAgent::Reach::Group, named_before);
    std::set<std::string> on_disk;
    for (const auto& f : rig.clips_on_disk()) on_disk.insert(f.filename().string());
    EXPECT_TRUE(on_disk.count(clip)) << clip << " was refused and is gone";
}

// A stream that dies stops its camera (its process ends and is reaped, its pending clips are
// still rendered and uploaded); once the stream is back an "updated" event starts it again.
TEST(AgentFaults, StreamDiesAndComesBack) {
    WholeAgent rig;
    ASSERT_TRUE(run_camera(rig)) << rig.console();
    ASSERT_FALSE(named_clip(rig).empty()) << rig.console();
    const pid_t detector = rig.detector_pid();
    ASSERT_GT(detector, 0);

    rig.stop_camera();
    ASSERT_TRUE(rig.agent().wait_out("[!] Stopping camera cam-demo due to consecutive failures", 1, 120s))
        << rig.console();
    ASSERT_TRUE(rig.agent().wait_out("[>] Stopped processing for cam-demo", 1, 120s)) << rig.console();
    EXPECT_TRUE(wait_until([&] { return !testing::process_exists(detector); })) << "reaped";
    // The clips of the violations so far are all rendered and stored.
    const auto clips = rig.clip_keys();
    EXPECT_TRUE(wait_until([&] { return rig.missing_in_storage(clips).empty(); }, 120s)) << rig.console();

    rig.start_camera();
    const auto since = rig.backend().requests().back()["seq"].get<std::int64_t>();
    rig.camera_event("updated");
    ASSERT_TRUE(rig.agent().wait_out("[>] Started processing for cam-demo", 2, 120s)) << rig.console();
    EXPECT_FALSE(rig.backend().wait_for(testing::RequestFilter("POST /event-logs", "", "", since), 1, 120s).empty())
        << rig.console();
    expect_clean_stop(rig);
}

// SIGTERM while ffmpeg renders a clip: to the master alone (`kill <pid>`), and to every
// process of the agent, ffmpeg included (a service manager's stop).
class SigtermDuringRender : public ::testing::TestWithParam<WholeAgent::Reach> {};

TEST_P(SigtermDuringRender, EndsEveryProcessAndKeepsTheClip) {
    WholeAgent rig;
    ASSERT_TRUE(run_camera(rig)) << rig.console();
    std::string output;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& p : rig.descendants()) {
                if (p.title != "ffmpeg") continue;
                // The render's output is its argument naming an MP4 file.
                const std::string cmdline = testing::read_file("/proc/" + std::to_string(p.pid) + "/cmdline");
                for (std::size_t at = 0; at < cmdline.size();) {
                    const auto end = std::min(cmdline.find('\0', at), cmdline.size());
                    const std::string arg = cmdline.substr(at, end - at);
                    if (arg.size() > 4 && arg.compare(arg.size() - 4, 4, ".mp4") == 0) output = basename_of(arg);
                    at = end + 1;
                }
            }
            return !output.empty();
        },
        180s))
        << rig.console();
    expect_clean_stop(rig, SIGTERM, GetParam(), {}, Clips::Stored);
    std::set<std::string> named;
    for (const auto& key : rig.clip_keys()) named.insert(basename_of(key));
    EXPECT_TRUE(named.count(output)) << output;
}

INSTANTIATE_TEST_SUITE_P(AgentFaults, SigtermDuringRender,
                         ::testing::Values(WholeAgent::Reach::Master, WholeAgent::Reach::Every),
                         [](const auto& info) {
                             return info.param == WholeAgent::Reach::Master ? "ToTheMaster" : "ToEveryProcess";
                         });

// A stop right after a violation named its clip, long before that clip is due: the camera
// renders it at its stop and the task queue stores it before the agent ends, whoever the stop
// signal reaches (a terminal's Ctrl-C, `kill <master>`, a service manager's stop).
class StopWithAClipPending : public ::testing::TestWithParam<std::pair<int, WholeAgent::Reach>> {};

TEST_P(StopWithAClipPending, RendersAndStoresItBeforeTheAgentEnds) {
    WholeAgent rig;
    ASSERT_TRUE(run_camera(rig)) << rig.console();
    const std::string key = named_clip(rig);
    ASSERT_FALSE(key.empty()) << rig.console();
    expect_clean_stop(rig, GetParam().first, GetParam().second, {}, Clips::Stored);
    EXPECT_TRUE(rig.clips_on_disk().empty());
    // It was rendered at the stop.
    EXPECT_NE(rig.agent().out().find("[#] Recording saved to '"), std::string::npos);
    const Record stored = rig.backend().control("GET", "/__control/storage?key=" + key);
    EXPECT_EQ(stored.value("content_type", ""), "video/mp4");
    EXPECT_GT(stored.value("size", 0), 0);
}

INSTANTIATE_TEST_SUITE_P(AgentFaults, StopWithAClipPending,
                         ::testing::Values(std::pair{SIGINT, WholeAgent::Reach::Group},
                                           std::pair{SIGTERM, WholeAgent::Reach::Master},
                                           std::pair{SIGTERM, WholeAgent::Reach::Every}),
                         [](const auto& info) {
                             switch (info.param.second) {
                                 case WholeAgent::Reach::Group: return std::string("CtrlC");
                                 case WholeAgent::Reach::Master: return std::string("SigtermToTheMaster");
                                 default: return std::string("SigtermToEveryProcess");
                             }
                         });

// Storage refuses every upload until the agent has stopped: the clips the violations named stay
// on disk with the note of their key, and the next start uploads them under those keys, from
// the start, before any camera runs; then nothing is left.
TEST(AgentFaults, ClipsStorageRefusedAreUploadedUnderTheirKeysAtTheNextStart) {
    WholeAgent rig;
    rig.backend().script("PUT /storage/{rest}", Record{{"status", 503}, {"body", "Slow Down"}, {"times", -1}});
    ASSERT_TRUE(run_camera(rig)) << rig.console();
    ASSERT_FALSE(named_clip(rig).empty()) << rig.console();
    expect_clean_stop(rig, SIGTERM, WholeAgent::Reach::Every);
    const auto named = rig.clip_keys();
    ASSERT_FALSE(named.empty());
    ASSERT_EQ(kept_clips(rig).size(), named.size()) << "every named clip waits on disk";

    rig.backend().reset();  // storage takes uploads again; its record starts afresh
    auto& agent = rig.start_agent({"listen"});
    ASSERT_TRUE(wait_until([&] { return rig.missing_in_storage(named).empty(); }, 120s)) << rig.console();
    for (const auto& key : named) {
        EXPECT_EQ(testing::count_of(agent.out(), "left by an earlier run to '" + key + "'"), 1) << agent.out();
        EXPECT_EQ(rig.backend().control("GET", "/__control/storage?key=" + key).value("content_type", ""), "video/mp4");
    }
    EXPECT_TRUE(wait_until([&] { return rig.clips_on_disk().empty() && recorder_dirs(rig).empty(); }, 60s))
        << "uploaded clips go, and their directories with them";
    expect_clean_stop(rig, SIGINT, WholeAgent::Reach::Group, named, Clips::Stored);
}

// Two runs of one agent on one temporary folder (the service and a second started by hand) both
// find the clips an earlier run kept: each clip is taken up by one of them only, and stored once.
TEST(AgentFaults, TwoRunsOfOneAgentStartingTogetherUploadEachKeptClipOnce) {
    WholeAgent rig;
    rig.backend().script("PUT /storage/{rest}", Record{{"status", 503}, {"body", "Slow Down"}, {"times", -1}});
    ASSERT_TRUE(run_camera(rig)) << rig.console();
    ASSERT_FALSE(named_clip(rig).empty()) << rig.console();
    expect_clean_stop(rig, SIGTERM, WholeAgent::Reach::Every);
    const auto named = rig.clip_keys();
    ASSERT_FALSE(named.empty());
    ASSERT_EQ(kept_clips(rig).size(), named.size()) << "every named clip waits on disk";

    rig.backend().reset();  // storage takes uploads again; its record starts afresh
    testing::TempDir work_b("tavik-second-run");
    auto& first = rig.start_agent({"listen"});
    const Record seed = rig.seed();
    testing::AgentRun second(work_b.path(), rig.backend(), rig.push(), {"listen"},
                             {{"TMPDIR", rig.tmp().string()},
                              {"API_USERNAME", seed["users"][0]["email"].get<std::string>()},
                              {"API_PASSWORD", seed["users"][0]["password"].get<std::string>()}},
                             testing::real_program());
    ASSERT_TRUE(wait_until([&] { return rig.missing_in_storage(named).empty(); }, 120s)) << rig.console();
    ASSERT_TRUE(first.wait_out("[*] Started listening...", 1, 120s)) << rig.console();
    ASSERT_TRUE(second.wait_out("[*] Started listening...", 1, 120s)) << second.out() << second.err();
    EXPECT_TRUE(wait_until([&] { return rig.clips_on_disk().empty() && recorder_dirs(rig).empty(); }, 60s));
    for (const auto& key : named) {
        const std::string line = "left by an earlier run to '" + key + "'";
        EXPECT_EQ(testing::count_of(first.out(), line) + testing::count_of(second.out(), line), 1)
            << first.out() << second.out();
        EXPECT_EQ(rig.backend().storage(key).value_or(testing::StoredObject{}).puts, 1) << key;
    }
    second.signal_group(SIGINT);
    EXPECT_EQ(second.wait_exit(120s), 0) << second.out() << second.err();
    expect_clean_stop(rig, SIGINT, WholeAgent::Reach::Group, named, Clips::Stored);
    for (const auto& key : named) EXPECT_EQ(rig.backend().storage(key).value_or(testing::StoredObject{}).puts, 1) << key;
}

// The task-queue process killed outright (the out-of-memory killer) while the camera reports, and
// its successor killed again during the stop while storage holds an upload: each time the master
// says so with what it held; the camera's reports reach the backend again in between; the agent
// ends with status 1 when tasks were lost, and what was not sent waits on disk for the next start.
TEST(AgentFaults, AKilledTaskQueueIsSaidAndReplacedAndOneKilledDuringTheStopIsSaidToo) {
    WholeAgent rig;
    ASSERT_TRUE(run_camera(rig)) << rig.console();
    const auto queue_pid = [&] {
        for (const auto& p : rig.descendants())
            if (p.title == "tavik-ai: task queue worker") return p.pid;
        return pid_t{-1};
    };
    const pid_t first = queue_pid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(rig.agent().wait_out(fmt::format("[X] Task queue worker {} was killed by signal 9: ", first)))
        << rig.console();
    ASSERT_TRUE(rig.agent().wait_out("[*] Daemon task queue worker started.", 2)) << rig.console();
    const auto since = rig.backend().requests().back()["seq"].get<std::int64_t>();
    EXPECT_FALSE(rig.backend().wait_for(testing::RequestFilter("POST /event-logs", "", "", since), 1, 120s).empty())
        << rig.console();

    // Storage holds the next upload: through the stop the new task queue is busy with that clip.
    const auto held_since = rig.backend().requests().back()["seq"].get<std::int64_t>();
    rig.backend().script("PUT /storage/{rest}", Record{{"hold", true}});
    ASSERT_FALSE(
        rig.backend().wait_for(testing::RequestFilter("PUT /storage/{rest}", "", "", held_since), 1, 180s).empty())
        << rig.console();
    const pid_t second = queue_pid();
    ASSERT_GT(second, 0);
    rig.signal_agent(SIGTERM, WholeAgent::Reach::Master);
    // Once the master loop has ended (no turn looks at the task queue any more), well within the
    // held upload's read time-out.
    ASSERT_TRUE(rig.agent().wait_out("[+] Stopping script...", 1, 20s)) << rig.console();
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    rig.backend().release();
    const int status = rig.wait_agent_end();
    const std::string out = rig.agent().out();
    // What it held is counted, and the agent's status says whether anything was lost.
    const std::string said = fmt::format("[X] Task queue worker {} was killed by signal 9: ", second);
    const auto at = out.find(said);
    ASSERT_NE(at, std::string::npos) << out;
    const int held = std::atoi(out.c_str() + at + said.size());
    EXPECT_EQ(status, held > 0 ? 1 : 0) << rig.console();
    EXPECT_EQ(out.find("[X] Tasks were lost with the task queue worker during the stop: ending with status 1") !=
                  std::string::npos,
              held > 0)
        << out;
    EXPECT_EQ(out.find("Task queue worker is gone"), std::string::npos) << out;
    expect_stopped_clean(rig);
}

// A detection process killed outright during the stop (SIGKILL, as the out-of-memory killer
// does), while a clip its violation named was still waiting for its moment: the clip is lost,
// and the master says whose it was.
TEST(AgentFaults, ACameraKilledOutrightDuringTheStopIsNamedWithTheClipsItLost) {
    WholeAgent rig;
    ASSERT_TRUE(run_camera(rig)) << rig.console();
    const std::string key = named_clip(rig);
    ASSERT_FALSE(key.empty()) << rig.console();
    // Half a window before that clip is due: frozen, so it neither renders nor queues it.
    const pid_t detector = rig.detector_pid();
    ASSERT_GT(detector, 0);
    ASSERT_EQ(::kill(detector, SIGSTOP), 0);
    rig.signal_agent(SIGINT, WholeAgent::Reach::Master);
    ASSERT_TRUE(rig.agent().wait_out("[+] Stopping script...")) << rig.console();
    ASSERT_EQ(::kill(detector, SIGKILL), 0);
    EXPECT_EQ(rig.wait_agent_end(), 0) << rig.console();
    const std::string out = rig.agent().out();
    EXPECT_EQ(testing::count_of(out, fmt::format("[-] Detection process {} of camera cam-demo was killed by signal 9: ",
                                                 detector)),
              1)
        << rig.console();
    EXPECT_NE(out.find("clip(s) its reports named were lost"), std::string::npos) << out;
    EXPECT_FALSE(rig.missing_in_storage({key}).empty()) << "it was never rendered";
    EXPECT_TRUE(rig.left_behind().empty());
    EXPECT_TRUE(rig.other_files_on_disk().empty()) << "what the camera left is swept";
}

// Seconds since the epoch of a captured_at text ("2024-05-06 07:08:09.100000+00:00", UTC).
double captured_seconds(const std::string& text) {
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    double fraction = 0;
    if (in.peek() == '.') in >> fraction;
    return static_cast<double>(::timegm(&tm)) + fraction;
}

// Storage on a slow link (1 KB a second: every frame, thumbnail and clip upload takes minutes),
// and a stop whose time (shortened here) is far below what the uploads need. Meanwhile every
// report reaches the backend within seconds of its frame: none waits behind an upload. The stop
// says what it waits for, ends the uploads at its time and says so, and only then says it has
// stopped; every clip a violation named not stored by then waits on disk with its key.
TEST(AgentFaults, AStopEndsAtItsTimeAndKeepsTheClipsStorageHasNotTaken) {
    WholeAgent rig;
    rig.backend().script("PUT /storage/{rest}", Record{{"read_rate", 1024}, {"times", -1}});
    ASSERT_TRUE(run_camera(rig, {"listen"}, {{"STOP_BUDGET_SECONDS", "45"}})) << rig.console();
    ASSERT_FALSE(named_clip(rig).empty()) << rig.console();
    expect_clean_stop(rig, SIGINT, WholeAgent::Reach::Group);
    const std::string out = rig.agent().out();
    EXPECT_NE(out.find("[*] Task queue: waiting for "), std::string::npos) << out;
    const auto time_up = out.find("[!] The stop's time is up: ending the task queue with ");
    ASSERT_NE(time_up, std::string::npos) << out;
    EXPECT_NE(out.find("clips not stored stay on disk for the next start", time_up), std::string::npos) << out;
    const auto stopped = out.find("[*] Script stopped.");
    EXPECT_TRUE(stopped != std::string::npos && stopped > time_up) << out;
    EXPECT_FALSE(kept_clips(rig).empty()) << "no clip could have been stored in time\n" << out;
    // Far below the minutes an upload takes, far above what a report takes on a busy machine.
    constexpr double kReportLag = 20;
    std::size_t reports = 0;
    for (const char* route : {"POST /event-logs", "POST /violation-logs"}) {
        for (const auto& r : rig.backend().requests({route})) {
            const double lag = r["time_ms"].get<double>() / 1000.0 - captured_seconds(field(form_of(r), "captured_at"));
            EXPECT_LT(lag, kReportLag) << route << " " << field(form_of(r), "captured_at");
            ++reports;
        }
    }
    EXPECT_GT(reports, 1u);
}

// Two agents on one machine, as an operator running two sites in the foreground would: siteA
// against its backend, siteB against another, both in the same temporary folder. A clip siteA
// kept for its next start (its storage refused it) is left alone by siteB's start and stop, and
// taken up by siteA's next start.
TEST(AgentFaults, AKeptClipIsTakenUpOnlyByTheAgentThatMadeIt) {
    WholeAgent site_a;
    const std::vector<std::string> as_a = {"--tag", "siteA", "listen"};
    site_a.backend().script("PUT /storage/{rest}", Record{{"status", 503}, {"body", "Slow Down"}, {"times", -1}});
    ASSERT_TRUE(run_camera(site_a, as_a)) << site_a.console();
    ASSERT_FALSE(named_clip(site_a).empty()) << site_a.console();
    expect_clean_stop(site_a, SIGTERM, WholeAgent::Reach::Every);
    const auto named = site_a.clip_keys();
    const auto kept = kept_clips(site_a);
    ASSERT_FALSE(named.empty());
    ASSERT_EQ(kept.size(), named.size()) << "every named clip waits on disk";

    {
        testing::TestBackend backend_b;
        testing::TempDir work_b("tavik-site-b");
        testing::AgentRun site_b(work_b.path(), backend_b, site_a.push(), {"--tag", "siteB", "listen"},
                                 {{"TMPDIR", site_a.tmp().string()}}, testing::real_program());
        ASSERT_TRUE(site_b.wait_out("[*] Started listening...", 1, 120s)) << site_b.out() << site_b.err();
        // Its stop lets its task queue run what it queued, and sweeps the shared folder.
        site_b.signal_group(SIGINT);
        EXPECT_EQ(site_b.wait_exit(120s), 0) << site_b.out() << site_b.err();
        EXPECT_EQ(site_b.out().find("left by an earlier run"), std::string::npos) << site_b.out();
        EXPECT_TRUE(backend_b.requests({"PUT /storage/{rest}"}).empty());
        EXPECT_TRUE(backend_b.control("GET", "/__control/storage").empty());
        EXPECT_EQ(kept_clips(site_a), kept) << "siteA's clips wait on, with their notes";
    }

    site_a.backend().reset();  // storage takes uploads again; its record starts afresh
    auto& agent = site_a.start_agent(as_a);
    ASSERT_TRUE(wait_until([&] { return site_a.missing_in_storage(named).empty(); }, 120s)) << site_a.console();
    for (const auto& key : named)
        EXPECT_EQ(testing::count_of(agent.out(), "left by an earlier run to '" + key + "'"), 1) << agent.out();
    EXPECT_TRUE(wait_until([&] { return site_a.clips_on_disk().empty() && recorder_dirs(site_a).empty(); }, 60s));
    expect_clean_stop(site_a, SIGINT, WholeAgent::Reach::Group, named, Clips::Stored);
}

// A stop while the agent waits for the backend to answer its health probes: at its first
// sign-in (nothing has signed in yet), the agent ends at once as interrupted.
TEST(AgentFaults, AStopDuringTheFirstWaitForTheBackendEndsTheAgentAtOnce) {
    for (const auto& [sig, args] : {std::pair{SIGINT, std::vector<std::string>{"listen", "-x"}},
                                    std::pair{SIGTERM, std::vector<std::string>{"listen"}}}) {
        SCOPED_TRACE(::testing::Message() << "signal " << sig << ", " << args.size() << " arguments");
        WholeAgent rig;
        rig.backend().script("GET /health", Record{{"status", 503}, {"json", Record::object()}, {"times", -1}});
        auto& agent = rig.start_agent(args);
        ASSERT_TRUE(agent.wait_out("[-] Server is down! waiting for server to up...", 1, 60s)) << rig.console();
        rig.descendants();  // the UI broker with -x
        const auto signalled = std::chrono::steady_clock::now();
        EXPECT_EQ(rig.stop_agent(sig, sig == SIGINT ? WholeAgent::Reach::Group : WholeAgent::Reach::Master), 130)
            << rig.console();
        // Well within the pause between probes, which it would otherwise wait out.
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, ApiOptions{}.health_retry / 2) << rig.console();
        EXPECT_TRUE(rig.backend().requests({"POST /admin/token/generate"}).empty());
        EXPECT_TRUE(rig.left_behind().empty());
    }
}

// A stop while a new sign-in waits for the backend (every token expired, /health failing):
// without a camera the master leaves its wait within moments; with one, the agent ends within
// moments of the camera having rendered what it reported, which stays on disk for the next start.
TEST(AgentFaults, AStopDuringANewSignInsWaitForTheBackendEndsTheAgent) {
    {
        WholeAgent rig;
        auto& agent = rig.start_agent({"listen"});
        ASSERT_FALSE(rig.channel().empty()) << rig.console();
        rig.backend().script("GET /health", Record{{"status", 503}, {"json", Record::object()}, {"times", -1}});
        rig.backend().expire_token();
        // The master's next resource post is refused for its token: a new sign-in, which waits.
        ASSERT_TRUE(agent.wait_out("[-] Server is down! waiting for server to up...", 1, 60s)) << rig.console();
        const auto signalled = std::chrono::steady_clock::now();
        rig.signal_agent(SIGTERM, WholeAgent::Reach::Master);
        // The master stops at once: well within its pause between probes, which it would
        // otherwise wait out. The agent ends once the task queue has finished, and on a busy
        // machine that process may still be starting (loading the program alone takes seconds
        // there), so only the master's own stop is timed.
        EXPECT_TRUE(agent.wait_out("[*] Script stopped.")) << rig.console();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, ApiOptions{}.health_retry / 2) << rig.console();
        EXPECT_EQ(rig.wait_agent_end(), 0) << rig.console();
        expect_stopped_clean(rig);
    }
    WholeAgent rig;
    ASSERT_TRUE(run_camera(rig)) << rig.console();
    ASSERT_FALSE(named_clip(rig).empty()) << rig.console();
    rig.backend().script("GET /health", Record{{"status", 503}, {"json", Record::object()}, {"times", -1}});
    rig.backend().expire_token();
    ASSERT_TRUE(rig.agent().wait_out("[-] Server is down! waiting for server to up...", 1, 60s)) << rig.console();
    // A service manager's stop: every process at once.
    for (const auto& p : rig.descendants()) ::kill(p.pid, SIGTERM);
    rig.agent().signal(SIGTERM);
    ASSERT_TRUE(rig.agent().wait_out("[>] Stopped processing for cam-demo", 1, 120s)) << rig.console();
    const auto rendered = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.stop_agent(SIGTERM, WholeAgent::Reach::Master), 0) << rig.console();
    // The camera's last tasks reached the task queue as it ended: one that waited for the
    // backend would hold the agent for nearly a whole pause between health probes from then on.
    EXPECT_LT(std::chrono::steady_clock::now() - rendered, ApiOptions{}.health_retry / 2) << rig.console();
    expect_stopped_clean(rig);
}

// A new sign-in that the backend refuses, on the push client's thread (a camera event fetches
// the weights with an expired token): the agent ends with status 1 through the same stop as a
// signal, its camera winding down first, so nothing of it runs on and nothing is left.
TEST(AgentFaults, ARefusedSignInWhileHandlingACameraEventStopsTheAgentLikeASignal) {
    WholeAgent rig;
    ASSERT_TRUE(run_camera(rig)) << rig.console();
    ASSERT_FALSE(named_clip(rig).empty()) << rig.console();
    auto& backend = rig.backend();
    // Right after a resource post, so that the master's own next post (10 s on) comes later.
    const auto since = backend.requests().back()["seq"].get<std::int64_t>();
    ASSERT_FALSE(backend.wait_for(testing::RequestFilter("POST /resources/{id}", "", "", since), 1, 60s).empty());
    backend.script("POST /admin/token/generate",
                   Record{{"status", 401}, {"json", {{"message", "Account disabled"}}}, {"times", -1}});
    backend.expire_token();
    rig.descendants();
    rig.camera_event("updated");
    EXPECT_EQ(rig.agent().wait_exit(std::chrono::seconds(180)), 1) << rig.console();
    const std::string out = rig.agent().out();
    // The stop says what happened: nobody pressed Ctrl-C.
    EXPECT_EQ(testing::missing_from_refused_sign_in_stop(out), "") << out;
    EXPECT_NE(out.find("[>] Stopped processing for cam-demo"), std::string::npos) << out;
    expect_stopped_clean(rig);
}

// The same refusal met by the task queue (a report sent with an expired token) while the master
// loop's own posts go through: the agent still ends with status 1 through the stop with its lines,
// not the task queue alone with the master left to notice later.
TEST(AgentFaults, ARefusedSignInInTheTaskQueueStopsTheAgentLikeASignal) {
    WholeAgent rig;
    ASSERT_TRUE(run_camera(rig)) << rig.console();
    auto& backend = rig.backend();
    // The master's resource posts and the camera's heartbeat are answered whatever their token, so
    // only the task queue meets the refusal.
    for (const char* route : {"POST /resources/{id}", "POST /cameras/ping/{id}"})
        backend.script(route, Record{{"status", 200}, {"json", Record::object()}, {"times", -1}});
    const auto since = backend.requests().back()["seq"].get<std::int64_t>();
    backend.script("POST /admin/token/generate",
                   Record{{"status", 401}, {"json", {{"message", "Account disabled"}}}, {"times", -1}});
    backend.expire_token();
    rig.descendants();
    EXPECT_EQ(rig.agent().wait_exit(std::chrono::seconds(180)), 1) << rig.console();
    const std::string out = rig.agent().out();
    EXPECT_EQ(testing::missing_from_refused_sign_in_stop(out), "") << out;
    EXPECT_NE(out.find("[>] Stopped processing for cam-demo"), std::string::npos) << out;
    // The refused token was met on the task queue's routes only.
    std::set<std::string> refused_on;
    for (const auto& r : backend.requests({"", "", "", since}))
        if (r["status"] == 401 && r["route"] != "POST /admin/token/generate") refused_on.insert(r["route"].get<std::string>());
    EXPECT_FALSE(refused_on.empty());
    for (const auto& route : refused_on)
        EXPECT_TRUE(route == "POST /event-logs" || route == "POST /violation-logs" || route == "POST /object-count-logs" ||
                    route == "POST /s3/generate/presigned-url")
            << route;
    std::string left;
    for (const auto& p : rig.left_behind()) left += std::to_string(p.pid) + " " + p.title + "\n";
    EXPECT_EQ(left, "") << rig.console();
}

}  // namespace
}  // namespace tavik
