// The task queue end to end: real task-queue processes of the built program, real ZeroMQ,
// and the project's test backend.
#include "runtime/worker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <numeric>

#include "backend/api.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"
#include "runtime/uibroker.hpp"
#include "runtime/upload_note.hpp"
#include "tests/runtime/feed.hpp"
#include "tests/runtime/support.hpp"
#include "tests/support/test_backend.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::wait_until;

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        process::set_program(testing::tavik_program());
        ::setenv("API_ENDPOINT", backend_.url().c_str(), 1);
        ::setenv("API_USERNAME", testing::TestBackend::default_email(), 1);
        ::setenv("API_PASSWORD", testing::TestBackend::default_password(), 1);
        feed_ = "ipc://" + testing::path_in(dir_, "feed");
        console_ = testing::path_in(dir_, "console");
    }

    // Each test leaves no process and no instance behind for the next one.
    void TearDown() override {
        if (Worker* w = Worker::instance(); w && w->process().valid()) w->process().end(std::chrono::seconds(2));
        Worker::set_instance(nullptr);
        if (UIBroker* b = UIBroker::instance(); b && b->process().valid()) b->process().end(std::chrono::seconds(2));
        UIBroker::set_instance(nullptr);
    }

    // The UI broker of this process with a joined subscriber.
    void start_broker() {
        UIBroker::set_instance(std::make_unique<UIBroker>(feed_));
        UIBroker::instance()->start();
        sub_ = std::make_unique<testing::FeedSubscriber>(feed_);
        ASSERT_TRUE(sub_->join([](std::string_view t) { UIBroker::instance()->put(t); }));
    }

    Worker& start_worker() {
        testing::RedirectFd to_file(STDOUT_FILENO, console_);
        Worker::set_instance(std::make_unique<Worker>(UIBroker::instance()));
        Worker::instance()->start();
        return *Worker::instance();
    }

    std::string console() const { return read_file(console_); }

    // Event reports of `camera` the backend received.
    std::size_t reports_of(const std::string& camera) const {
        std::size_t n = 0;
        for (const auto& r : backend_.requests({"POST /event-logs"}))
            for (const auto& f : r.at("form"))
                if (f[0] == "camera_id" && f[1] == camera) ++n;
        return n;
    }

    // worker_info payloads from the feed until one satisfies `pred`; the last one seen.
    std::string worker_info_until(const std::function<bool(const std::string&)>& pred) {
        std::string last;
        while (auto m = sub_->next()) {
            if (m->rfind("worker_info ", 0) != 0) continue;
            last = m->substr(12);
            if (pred(last)) break;
        }
        return last;
    }

    static calls::RegisterEvent event_args(const std::string& camera) {
        return {"org-1",
                "loc-1",
                camera,
                "org-1/frame.jpg",
                "org-1/thumb.jpg",
                Record{{"predictions", Record::array()}, {"description", "a person"}},
                "2024-05-06 07:08:09.100000+00:00"};
    }

    testing::TestBackend backend_;
    testing::TempDir dir_;
    std::string feed_;
    std::string console_;
    std::unique_ptr<testing::FeedSubscriber> sub_;
};

TEST_F(WorkerTest, TasksFromTwoProcessesRunInTheTaskQueueProcessAndReachTheBackend) {
    API& api = process_client();  // the master's client (children inherit it): the one sign-in
    start_broker();
    Worker& worker = start_worker();
    EXPECT_EQ(worker.workers_count(), std::max<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN), 8) * 2);
    const pid_t pid = worker.process().pid();
    // The first status, before any task: counts and queues at 0.
    EXPECT_EQ(sub_->next(), "worker_info " + worker_info_text(worker.workers_count(), 0, {0, 0, 0}, 0, 0));
    EXPECT_EQ(testing::proc_cmdline(pid), "tavik-ai: task queue worker");  // set before that status
    EXPECT_EQ(testing::proc_comm(pid), "tavik-ai: task ");

    const std::string frame(200000, '\xd8');
    worker.put(api.snapshot(), TaskPriority::HIGH, event_args("cam-1"));
    worker.put(api.snapshot(), TaskPriority::LOW,
               calls::S3UploadFile{Record::binary(std::vector<std::uint8_t>(frame.begin(), frame.end())),
                                   "org-1/frame.jpg", "image/jpeg"});
    // A second process (as a detection process would) puts on the same queue with the
    // client it inherited.
    ChildOptions opts;
    opts.program = testing::probe_program();
    const Record count = {{"object_count", 2},   {"object_id", 0},        {"object_name", "person"},
                          {"weight_id", 1},      {"direction", "in"},     {"rule_set_id", 3},
                          {"rule_index", 0},     {"rule_name", "count"},  {"captured_at", "2024-05-06 07:08:09+00:00"}};
    auto producer = start_child(
        "task-put",
        [&](Handoff&) {
            return Record{{"tasks", Record::array({Record{{"op", "register_object_count"},
                                                          {"priority", static_cast<int>(TaskPriority::HIGH)},
                                                          {"args", Record::array({"org-1", "loc-1", "cam-2", count})}}})}};
        },
        opts);
    EXPECT_EQ(producer.wait_for(testing::kPatience), 0);

    ASSERT_EQ(backend_.wait_for("POST /event-logs", 1).size(), 1u);
    const Record counts = backend_.wait_for("POST /object-count-logs", 1);
    ASSERT_EQ(counts.size(), 1u);
    ASSERT_TRUE(wait_until([&] { return backend_.storage("org-1/frame.jpg").has_value(); }));
    EXPECT_EQ(backend_.storage("org-1/frame.jpg")->bytes, frame);

    const std::string status =
        worker_info_until([](const std::string& s) { return s.find("Processed Tasks: 3\n") != std::string::npos; });
    EXPECT_EQ(status, worker_info_text(worker.workers_count(), 0, {0, 0, 0}, 3, 0));

    // Nobody signed in again: the task copies and the second process used the master's token.
    EXPECT_EQ(backend_.control("GET", "/__control/token")["issued"], 1);
    bool bearer = false;
    for (const auto& h : counts[0]["headers"]) bearer |= h[0] == "Authorization" && h[1] == api.auth_token();
    EXPECT_TRUE(bearer);

    const std::string out = console();
    EXPECT_NE(out.find("\x1b[92m[*] Daemon task queue worker started.\x1b[0m\n"), std::string::npos);
    EXPECT_NE(out.find("\n\x1b[94m[*] Submitting task for register_event(args=('org-1', 'loc-1', 'cam-1', "),
              std::string::npos);
    EXPECT_NE(out.find("s3_upload_file(args=(), kwargs={'source': <200000 bytes>, "
                       "'destination_path': 'org-1/frame.jpg', 'content_type': 'image/jpeg'})\x1b[0m\n"),
              std::string::npos);
    EXPECT_EQ(out.find(api.auth_token()), std::string::npos);

    // Idle, the process wakes ten times a second and does next to nothing.
    const long before = testing::proc_cpu_ticks(pid);
    std::this_thread::sleep_for(1s);
    EXPECT_LE(testing::proc_cpu_ticks(pid) - before, 3);
}

TEST_F(WorkerTest, AFailedTaskIsPrintedAndCountedAndTheOthersGoOn) {
    API api;
    backend_.script("POST /event-logs", Record{{"status", 500}, {"json", {{"message", "boom"}}}});
    start_broker();
    Worker& worker = start_worker();
    worker.put(api.snapshot(), TaskPriority::HIGH, event_args("cam-1"));
    worker.put(api.snapshot(), TaskPriority::HIGH, event_args("cam-2"));

    const std::string status = worker_info_until([](const std::string& s) {
        return s.find("Processed Tasks: 1\n") != std::string::npos && s.find("Failed Tasks: 1\n") != std::string::npos;
    });
    EXPECT_EQ(status, worker_info_text(worker.workers_count(), 0, {0, 0, 0}, 1, 1));
    EXPECT_EQ(backend_.requests(testing::RequestFilter("POST /event-logs")).size(), 2u);
    ASSERT_TRUE(wait_until([&] { return console().find("[X] Error processing task: ") != std::string::npos; }));
    const std::string out = console();
    const auto at = out.find("\x1b[91m[X] Error processing task: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(out.find("500", at), std::string::npos);  // the error's own message
    EXPECT_EQ(out.find("\x1b[0m\n", at), out.find('\n', at) - 4);
}

// A stop signal reaches the task queue with its producers (a terminal's Ctrl-C, a service
// manager's stop) while they still put what they reported (a camera's last clips): the queue
// drops none of it and runs it all once its parent asks it to finish, then ends.
TEST_F(WorkerTest, AStopSignalDropsNothingAndFinishRunsWhatIsQueuedThenEnds) {
    API api;
    // The replies are held long enough for the signal and the puts below to land mid-batch
    // even on a busy machine.
    backend_.script("POST /event-logs", Record{{"delay_ms", 3000}, {"times", 3}});
    start_broker();
    Worker& worker = start_worker();
    for (const char* cam : {"cam-1", "cam-2", "cam-3"}) {
        worker.put(api.snapshot(), TaskPriority::HIGH, event_args(cam));
    }
    ASSERT_EQ(backend_.wait_for("POST /event-logs", 3).size(), 3u);  // all three in flight

    worker.process().signal(SIGINT);
    for (const char* cam : {"cam-4", "cam-5"}) {
        worker.put(api.snapshot(), TaskPriority::HIGH, event_args(cam));
    }
    EXPECT_FALSE(worker.stop_requested());
    // Not ended by the signal: the two put after it are run too.
    ASSERT_EQ(backend_.wait_for("POST /event-logs", 5).size(), 5u);
    EXPECT_TRUE(worker.process().running());

    // A last one, then the parent's word: it runs before the process ends.
    worker.put(api.snapshot(), TaskPriority::HIGH, event_args("cam-6"));
    EXPECT_EQ(worker.finish(60s, 5s), 0);
    std::multiset<std::string> cameras;
    for (const auto& r : backend_.requests(testing::RequestFilter("POST /event-logs"))) {
        for (const auto& f : r.at("form"))
            if (f[0] == "camera_id") cameras.insert(f[1].get<std::string>());
    }
    EXPECT_EQ(cameras, (std::multiset<std::string>{"cam-1", "cam-2", "cam-3", "cam-4", "cam-5", "cam-6"}));
    const std::string status =
        worker_info_until([](const std::string& s) { return s.find("Processed Tasks: 6\n") != std::string::npos; });
    EXPECT_EQ(status, worker_info_text(worker.workers_count(), 0, {0, 0, 0}, 6, 0));

    // From now on puts are dropped silently.
    EXPECT_TRUE(worker.stop_requested());
    const std::string put_console = testing::path_in(dir_, "put-console");
    {
        testing::RedirectFd out(STDOUT_FILENO, put_console);
        testing::RedirectFd err(STDERR_FILENO, put_console);
        worker.put(api.snapshot(), TaskPriority::HIGH, event_args("cam-7"));
    }
    EXPECT_EQ(read_file(put_console), "");
}

// Finishing waits for a task queue that makes progress, however long its tasks take together,
// but one that makes none is stopped after its batch and, when that does not end it, killed.
TEST_F(WorkerTest, FinishFollowsProgressAndEndsAQueueThatMakesNone) {
    API api;
    // Reports that take 2 s each, in at least four batches, each finishing 2 s after the one
    // before: the whole takes well over the patience of 5 s below, no pause between two
    // batches comes near it.
    constexpr int kReports = 64;
    backend_.script("POST /event-logs", Record{{"delay_ms", 2000}, {"times", kReports}});
    Worker& worker = start_worker();
    ASSERT_LE(worker.workers_count() * 4, static_cast<std::size_t>(kReports));
    for (int i = 0; i < kReports; ++i) {
        worker.put(api.snapshot(), TaskPriority::HIGH, event_args("cam-" + std::to_string(i)));
    }
    // Once the queue is at work (its start on a busy machine is not what is measured).
    ASSERT_FALSE(backend_.wait_for("POST /event-logs", 1, 60s).empty());
    const auto finishing = std::chrono::steady_clock::now();
    EXPECT_EQ(worker.finish(5s, 2s), 0);
    EXPECT_GT(std::chrono::steady_clock::now() - finishing, 5s);
    EXPECT_EQ(backend_.requests(testing::RequestFilter("POST /event-logs")).size(), static_cast<std::size_t>(kReports));

    // A queue that does nothing at all (stopped): given up on after the patience, then killed.
    Worker::set_instance(nullptr);
    Worker& stuck = start_worker();
    stuck.process().signal(SIGSTOP);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(stuck.finish(1s, 1s), 128 + SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// A clip upload to storage that reads slowly moves bytes on the wire all along: finishing counts
// that as progress and waits for it well past its patience, so the clip is stored, not given up.
TEST_F(WorkerTest, FinishCountsAnUploadMovingOnTheWireAsProgress) {
    API api;
    std::string bytes(800 * 1024, '\0');
    std::iota(bytes.begin(), bytes.end(), '\0');
    const std::string clip = dir_.write("clip.mp4", bytes).string();
    // 800 KB at 80 KB a second: about 10 s, over three times the patience of 3 s below.
    backend_.script("PUT /storage/{rest}", Record{{"read_rate", 80 * 1024}});
    Worker& worker = start_worker();
    worker.put(api.snapshot(), TaskPriority::LOW, calls::S3UploadFile{clip, "org-1/clips/slow.mp4", "video/mp4", true});
    ASSERT_FALSE(backend_.wait_for("POST /s3/generate/presigned-url", 1, 60s).empty());
    const auto finishing = std::chrono::steady_clock::now();
    EXPECT_EQ(worker.finish(3s, 1s), 0);
    EXPECT_GT(std::chrono::steady_clock::now() - finishing, 5s);
    const auto stored = backend_.storage("org-1/clips/slow.mp4");
    ASSERT_TRUE(stored.has_value()) << console();
    EXPECT_TRUE(stored->bytes == bytes);
    EXPECT_FALSE(std::filesystem::exists(clip));
    EXPECT_EQ(console().find("made no progress"), std::string::npos) << console();
}

// Clips that go to storage on a slow link (1.2 MB at 10 KB a second: two minutes each), more
// of them than the queue has threads: reports queued meanwhile still reach the backend within
// seconds, each on a thread the uploads leave free.
TEST_F(WorkerTest, ReportsDoNotWaitBehindUploadsToSlowStorage) {
    API api;
    backend_.script("PUT /storage/{rest}", Record{{"read_rate", 10 * 1024}, {"times", -1}});
    Worker& worker = start_worker();
    const std::size_t clips = worker.workers_count() + 2;
    const std::string bytes(1200 * 1024, 'c');
    for (std::size_t i = 0; i < clips; ++i) {
        const std::string clip = dir_.write("clip-" + std::to_string(i) + ".mp4", bytes).string();
        worker.put(api.snapshot(), TaskPriority::LOW,
                   calls::S3UploadFile{clip, "org-1/clips/" + std::to_string(i) + ".mp4", "video/mp4", true});
    }
    // Uploads under way (their addresses asked for) before the first report is queued.
    ASSERT_FALSE(backend_.wait_for("POST /s3/generate/presigned-url", worker.workers_count() / 2).empty());
    // Far below the two minutes an upload takes, far above what a report takes on a busy machine.
    constexpr auto kReportBound = 20s;
    for (std::size_t i = 1; i <= 4; ++i) {
        const auto queued = std::chrono::steady_clock::now();
        worker.put(api.snapshot(), TaskPriority::HIGH, event_args("cam-" + std::to_string(i)));
        ASSERT_EQ(backend_.wait_for("POST /event-logs", i, kReportBound).size(), i)
            << "report " << i << " waited behind the uploads\n" << console();
        EXPECT_LT(std::chrono::steady_clock::now() - queued, kReportBound);
    }
    EXPECT_EQ(backend_.requests(testing::RequestFilter("PUT /storage/{rest}")).size(), 0u) << "no upload is done yet";
}

// Storage that answers 200 before it has the whole clip: the upload failed, the clip and its
// note stay for the next start. Storage that reads it all stores it, and the clip goes.
TEST_F(WorkerTest, AnUploadIsDoneOnlyWhenStorageAnsweredAfterTheWholeClip) {
    struct Case {
        const char* name;
        Record storage;  // the scripted storage reply
        bool stored;
    };
    const Case cases[] = {
        {"answers after 600 KB of 1.2 MB", Record{{"answer_after", 600 * 1024}, {"read_rate", 300 * 1024}}, false},
        {"answers before any byte", Record{{"answer_after", 0}}, false},
        {"reads the whole clip", Record{{"read_rate", 600 * 1024}}, true},
    };
    API api;
    Worker& worker = start_worker();
    std::string bytes(1200 * 1024, '\0');
    std::iota(bytes.begin(), bytes.end(), '\0');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend_.reset();
        backend_.script("PUT /storage/{rest}", c.storage);
        const std::string key = std::string("org-1/clips/") + c.name + ".mp4";
        const std::string clip = dir_.write(std::string(c.name) + ".mp4", bytes).string();
        upload_note::write(clip, key, "video/mp4", Record{{"tag", "default"}});
        const auto failed_before = occurrences(console(), "[X] Error processing task: ");
        worker.put(api.snapshot(), TaskPriority::LOW, calls::S3UploadFile{clip, key, "video/mp4", true});
        ASSERT_TRUE(wait_until([&] {
            return occurrences(console(), "[X] Error processing task: ") > failed_before ||
                   !std::filesystem::exists(clip);
        })) << console();
        EXPECT_EQ(std::filesystem::exists(clip), !c.stored) << console();
        EXPECT_EQ(upload_note::read(clip).has_value(), !c.stored);
        if (c.stored) {
            const auto stored = backend_.storage(key);
            ASSERT_TRUE(stored.has_value());
            EXPECT_TRUE(stored->bytes == bytes);
        } else {
            EXPECT_EQ(occurrences(console(), "[X] Error processing task: "), failed_before + 1) << console();
        }
    }
}

// Finishing with a deadline: uploads to storage on a slow link are waited for while they move,
// with a word every few seconds of what is left, until the deadline; then the queue is ended,
// saying so, and the clips not stored stay on disk with their notes.
TEST_F(WorkerTest, FinishEndsAtItsDeadlineLeavingUnsentClipsWithTheirNotes) {
    API api;
    backend_.script("PUT /storage/{rest}", Record{{"read_rate", 5 * 1024}, {"times", -1}});
    Worker& worker = start_worker();
    const std::string bytes(1200 * 1024, 'c');
    std::vector<std::string> clips;
    for (int i = 0; i < 3; ++i) {
        clips.push_back(dir_.write("clip-" + std::to_string(i) + ".mp4", bytes).string());
        const std::string key = "org-1/clips/" + std::to_string(i) + ".mp4";
        upload_note::write(clips.back(), key, "video/mp4", Record{{"tag", "default"}});
        worker.put(api.snapshot(), TaskPriority::LOW, calls::S3UploadFile{clips.back(), key, "video/mp4", true});
    }
    ASSERT_EQ(backend_.wait_for("POST /s3/generate/presigned-url", 3).size(), 3u);
    const std::string said = testing::path_in(dir_, "finish-console");
    const auto finishing = std::chrono::steady_clock::now();
    int status = -1;
    {
        testing::RedirectFd to_file(STDOUT_FILENO, said);
        status = worker.finish(Worker::kFinishStall, 2s, finishing + 12s);
    }
    const auto took = std::chrono::steady_clock::now() - finishing;
    EXPECT_GE(took, 12s);
    EXPECT_LT(took, 12s + testing::kPatience) << "ended at its deadline, not when the uploads would have";
    EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
    const std::string out = read_file(said);
    EXPECT_NE(out.find("[*] Task queue: waiting for 3 uploads, 3.5 MB left"), std::string::npos) << out;
    EXPECT_EQ(occurrences(out, "[!] The stop's time is up: ending the task queue with 3 upload(s), 3.5 MB not "
                                     "sent; clips not stored stay on disk for the next start"),
              1)
        << out;
    for (const auto& clip : clips) {
        EXPECT_TRUE(std::filesystem::exists(clip)) << clip;
        EXPECT_TRUE(upload_note::read(clip).has_value()) << clip;
    }
    EXPECT_TRUE(backend_.requests(testing::RequestFilter("PUT /storage/{rest}")).empty());
}

TEST_F(WorkerTest, QueuedUploadsBeyondTheMemoryBudgetAreDroppedButReportsAreNot) {
    API api;
    ::setenv("TASK_QUEUE_BUDGET_MB", "1", 1);  // read by the task-queue process
    backend_.script("POST /s3/generate/presigned-url", Record{{"delay_ms", 300}, {"times", -1}});  // slow storage
    Worker& worker = start_worker();
    ::unsetenv("TASK_QUEUE_BUDGET_MB");
    const std::vector<std::uint8_t> frame(300 * 1024, 0x42);
    constexpr int kFrames = 40;
    for (int i = 0; i < kFrames; ++i) {
        worker.put(api.snapshot(), TaskPriority::LOW,
                   calls::S3UploadFile{Record::binary(frame), "frames/" + std::to_string(i) + ".jpg", "image/jpeg"});
        worker.put(api.snapshot(), TaskPriority::HIGH, event_args("cam-" + std::to_string(i)));
    }
    // Every report arrives; of the frames only what fitted the budget (plus those already
    // drawn into a batch).
    EXPECT_EQ(backend_.wait_for("POST /event-logs", kFrames).size(), static_cast<std::size_t>(kFrames));
    ASSERT_TRUE(wait_until([&] {
        return console().find("\x1b[93m[!] Task queue over its 1 MB budget: dropped ") != std::string::npos;
    }));
    std::this_thread::sleep_for(1s);
    const auto presigned = backend_.requests(testing::RequestFilter("POST /s3/generate/presigned-url")).size();
    EXPECT_GT(presigned, 0u);
    EXPECT_LT(presigned, static_cast<std::size_t>(kFrames));
}

TEST_F(WorkerTest, ARefusedRenewedSignInInsideATaskEndsTheProcessWithStatus1) {
    API api;
    Worker& worker = start_worker();  // no broker, as under `debug`
    backend_.expire_token();
    backend_.script("POST /admin/token/generate", Record{{"status", 401}, {"json", {{"message", "Invalid credentials"}}}});
    EXPECT_FALSE(worker.sign_in_refused());
    worker.put(api.snapshot(), TaskPriority::HIGH, event_args("cam-1"));

    EXPECT_EQ(worker.process().wait_for(testing::kPatience), 1);
    EXPECT_FALSE(worker.stop_requested());
    EXPECT_TRUE(worker.sign_in_refused()) << "the master is told why";
    const std::string out = console();
    EXPECT_NE(out.find("Submitting task for register_event"), std::string::npos);
    EXPECT_EQ(out.find("[X] Error processing task"), std::string::npos);
}

// A task-queue process killed outright (SIGKILL, the out-of-memory killer) while a report is in
// its hands: its parent says so with the count of what it held, which is lost, and starts
// another on the same queue, which runs what was put meanwhile; and once more after the next
// death, after a longer pause.
TEST_F(WorkerTest, AKilledTaskQueueIsSaidAndFollowedByAnotherThatRunsWhatWasPutMeanwhile) {
    API api;
    Worker& worker = start_worker();
    backend_.script("POST /event-logs", Record{{"status", 201}, {"json", Record::object()}, {"hold", true}});
    worker.put(api.snapshot(), TaskPriority::HIGH, event_args("cam-held"));
    ASSERT_EQ(backend_.wait_for("POST /event-logs", 1).size(), 1u);
    const pid_t first = worker.process().pid();
    worker.process().signal(SIGKILL);
    ASSERT_EQ(worker.process().wait_for(testing::kPatience), 128 + SIGKILL);
    EXPECT_FALSE(worker.stop_requested());
    EXPECT_FALSE(worker.sign_in_refused());
    {
        testing::RedirectFd to_file(STDOUT_FILENO, console_);
        for (int i = 0; i < 3; ++i) worker.put(api.snapshot(), TaskPriority::HIGH, event_args("cam-meanwhile"));
    }
    backend_.release();

    const auto next_process = [&](pid_t before) {
        testing::RedirectFd to_file(STDOUT_FILENO, console_);
        return wait_until([&] {
            worker.watch();
            return worker.process().pid() != before && worker.process().running();
        });
    };
    ASSERT_TRUE(next_process(first)) << console();
    EXPECT_NE(console().find(fmt::format("[X] Task queue worker {} was killed by signal 9: 1 task(s) it held were lost",
                                         first)),
              std::string::npos)
        << console();
    EXPECT_NE(console().find("[*] Starting a new task queue worker in 1 s"), std::string::npos) << console();
    EXPECT_EQ(console().find("Task queue worker is gone"), std::string::npos) << console();
    EXPECT_TRUE(wait_until([&] { return reports_of("cam-meanwhile") == 3; })) << console();

    // It dies again soon after its start: the pause before the next one doubles.
    ASSERT_TRUE(wait_until([&] { return worker.process().promised() == 0; }));
    const pid_t second = worker.process().pid();
    worker.process().signal(SIGKILL);
    ASSERT_EQ(worker.process().wait_for(testing::kPatience), 128 + SIGKILL);
    ASSERT_TRUE(next_process(second)) << console();
    EXPECT_NE(console().find(fmt::format("[X] Task queue worker {} was killed by signal 9: 0 task(s)", second)),
              std::string::npos)
        << console();
    EXPECT_NE(console().find("[*] Starting a new task queue worker in 2 s"), std::string::npos) << console();
    EXPECT_EQ(worker.finish(60s, 5s), 0);
    EXPECT_FALSE(worker.lost_finishing());
}

// Killed while it runs what is left at the end: said with what it held, and followed by another
// that runs what still waited in the queue; the parent learns that something was lost.
TEST_F(WorkerTest, ATaskQueueKilledWhileItFinishesIsSaidAndTheRestStillGoesOut) {
    API api;
    Worker& worker = start_worker();
    backend_.script("POST /event-logs", Record{{"status", 201}, {"json", Record::object()}, {"hold", true}});
    worker.put(api.snapshot(), TaskPriority::HIGH, event_args("cam-held"));
    ASSERT_EQ(backend_.wait_for("POST /event-logs", 1).size(), 1u);
    ASSERT_TRUE(wait_until([&] { return worker.process().promised() == 1; }));
    const pid_t first = worker.process().pid();
    int status = -1;
    std::thread finishing([&] {
        testing::RedirectFd to_file(STDOUT_FILENO, console_);
        status = worker.finish(60s, 5s);
    });
    // Frozen, so that what is put now waits in the queue for its successor.
    ::kill(first, SIGSTOP);
    ASSERT_TRUE(wait_until([&] {
        const std::string stat = read_file("/proc/" + std::to_string(first) + "/stat");
        const auto after_name = stat.rfind(") ");
        return after_name != std::string::npos && stat.compare(after_name + 2, 1, "T") == 0;
    }));
    for (int i = 0; i < 2; ++i) worker.put(api.snapshot(), TaskPriority::HIGH, event_args("cam-after"));
    ::kill(first, SIGKILL);
    backend_.release();
    finishing.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(worker.lost_finishing());
    EXPECT_NE(worker.process().pid(), first);
    EXPECT_NE(console().find(fmt::format("[X] Task queue worker {} was killed by signal 9: 1 task(s) it held were lost",
                                         first)),
              std::string::npos)
        << console();
    EXPECT_EQ(reports_of("cam-after"), 2u) << console();
}

// Once finished, a queue drops what is put on it without a word.
TEST_F(WorkerTest, AFinishedTaskQueueDropsPutsSilently) {
    API api;
    Worker& worker = start_worker();
    EXPECT_EQ(worker.finish(60s, 5s), 0);
    EXPECT_TRUE(worker.stop_requested());
    const std::string put_console = testing::path_in(dir_, "put-console");
    {
        testing::RedirectFd out(STDOUT_FILENO, put_console);
        testing::RedirectFd err(STDERR_FILENO, put_console);
        worker.put(api.snapshot(), TaskPriority::HIGH, event_args("cam-1"));
        worker.watch();
    }
    EXPECT_EQ(read_file(put_console), "");
    EXPECT_FALSE(worker.process().running());
}

// Resumes a process stopped with SIGSTOP when it leaves scope, whatever the test did.
struct Paused {
    explicit Paused(const ChildProcess& p) : process(p) { process.signal(SIGSTOP); }
    ~Paused() { resume(); }
    void resume() {
        if (!resumed) process.signal(SIGCONT);
        resumed = true;
    }
    const ChildProcess& process;
    bool resumed = false;
};

TEST_F(WorkerTest, WhileTheTaskQueueIsPausedProducersHoldTheirReportsAndSendAllInOrderLater) {
    process_client();  // the client the producers inherit
    Worker& worker = start_worker();
    Paused paused(worker.process());
    // Each producer puts until it holds this many back: the socket is full by then, whatever
    // its size on this host.
    constexpr int kHeld = 2000;
    std::vector<ChildProcess> producers;
    std::vector<std::string> outs;
    for (const std::string name : {"p1", "p2"}) {
        ChildOptions opts;
        opts.program = testing::probe_program();
        outs.push_back(testing::path_in(dir_, name + ".out"));
        producers.push_back(start_child(
            "task-put-many",
            [&](Handoff&) { return Record{{"producer", name}, {"hold", kHeld}, {"out", outs.back()}}; }, opts));
    }
    std::map<std::string, int> put;
    for (std::size_t i = 0; i < outs.size(); ++i) {
        ASSERT_TRUE(wait_until([&] { return !read_file(outs[i]).empty(); }, 60s));
        const Record r = Record::parse(read_file(outs[i]));
        EXPECT_EQ(r["held"], kHeld);
        put[i == 0 ? "p1" : "p2"] = r["put"].get<int>();
    }
    EXPECT_TRUE(backend_.requests(testing::RequestFilter("POST /event-logs")).empty());

    paused.resume();
    const std::size_t total = put["p1"] + put["p2"];
    EXPECT_EQ(backend_.wait_for("POST /event-logs", total, 120s).size(), total);
    for (auto& p : producers) EXPECT_EQ(p.wait_for(60s), 0);

    // The task-queue process took each producer's tasks in the order they were put (one
    // priority: its draws take them first in, first out).
    const std::string out = console();
    std::map<std::string, std::vector<int>> seen;
    const std::string mark = "Submitting task for register_event(args=('org-1', 'loc-1', '";
    for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
        const auto start = at + mark.size();
        const auto dash = out.find('-', start), quote = out.find('\'', start);
        seen[out.substr(start, dash - start)].push_back(std::stoi(out.substr(dash + 1, quote - dash - 1)));
    }
    for (const auto& [name, count] : put) {
        std::vector<int> expected(count);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(seen[name], expected) << name;
    }
    EXPECT_EQ(out.find("[!]"), std::string::npos) << "nothing was dropped";
}

TEST_F(WorkerTest, HeldUploadsKeepTheBudgetAndReportsAreNeverDroppedForIt) {
    API api;
    ::setenv("TASK_QUEUE_BUDGET_MB", "1", 1);  // read by both processes
    Worker& worker = start_worker();
    Paused paused(worker.process());
    int reports = 0;
    auto report = [&] {
        worker.put(api.snapshot(), TaskPriority::HIGH, event_args("cam-" + std::to_string(reports++)));
    };
    const std::vector<std::uint8_t> frame(300 * 1024, 0x42);  // 3 fit in 1 MB, 4 do not
    constexpr int kFrames = 10;
    {
        testing::RedirectFd to_file(STDOUT_FILENO, console_);
        while (worker.held() == 0 && reports < 100000) report();  // until the socket is full
        ASSERT_GT(worker.held(), 0u);
        for (int i = 0; i < kFrames; ++i) {
            worker.put(api.snapshot(), TaskPriority::LOW,
                       calls::S3UploadFile{Record::binary(frame), "frames/" + std::to_string(i) + ".jpg", "image/jpeg"});
            report();
        }
        ::unsetenv("TASK_QUEUE_BUDGET_MB");
        paused.resume();
        EXPECT_TRUE(worker.flush(testing::kPatience));
    }
    EXPECT_EQ(worker.held(), 0u);
    EXPECT_EQ(backend_.wait_for("POST /event-logs", reports, 60s).size(), static_cast<std::size_t>(reports));
    // Only the newest three frames were held; the seven before them were dropped, oldest first.
    for (int i = kFrames - 3; i < kFrames; ++i) {
        const std::string key = "frames/" + std::to_string(i) + ".jpg";
        EXPECT_TRUE(wait_until([&] { return backend_.storage(key).has_value(); })) << key;
    }
    EXPECT_EQ(backend_.requests(testing::RequestFilter("POST /s3/generate/presigned-url")).size(), 3u);
    const std::string out = console();
    EXPECT_NE(out.find("\x1b[93m[!] Task queue over its 1 MB budget: dropped 1 queued upload(s), 1 in all\x1b[0m\n"),
              std::string::npos);
    EXPECT_NE(out.find(", 7 in all\x1b[0m\n"), std::string::npos) << out.substr(out.find("[!]"), 400);
}

TEST_F(WorkerTest, AMessageThatCannotBeDecodedCountsAsFailedAndTheNextTaskRuns) {
    API api;
    start_broker();
    Worker& worker = start_worker();
    EXPECT_EQ(sub_->next(), "worker_info " + worker_info_text(worker.workers_count(), 0, {0, 0, 0}, 0, 0));
    // A second sending end of the same queue, as another producer holds it.
    Handoff h;
    const int tx = worker.handoff(h)["queue"]["tx"].get<int>();
    const IpcQueue raw = IpcQueue::adopt(Record{{"tx", ::dup(tx)}});
    std::string good;
    const TaskWire wire = encode_task(Task{api.snapshot(), event_args("cam-1")});
    for (auto part : wire.parts()) good += part;
    for (const std::string& broken : {std::string("not a task"), good.substr(0, good.size() - 1), good + "x"}) {
        ASSERT_EQ(raw.put(broken), IpcQueue::PutResult::Sent);
    }
    ASSERT_EQ(raw.put(good), IpcQueue::PutResult::Sent);

    const std::string status = worker_info_until([](const std::string& s) {
        return s.find("Processed Tasks: 1\n") != std::string::npos && s.find("Failed Tasks: 3\n") != std::string::npos;
    });
    EXPECT_EQ(status, worker_info_text(worker.workers_count(), 0, {0, 0, 0}, 1, 3));
    EXPECT_EQ(backend_.wait_for("POST /event-logs", 1).size(), 1u);
    const std::string out = console();
    std::size_t errors = 0;
    const std::string line = "\x1b[91m[X] Error processing task: malformed task";
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++errors;
    EXPECT_EQ(errors, 3u) << out;
}

// Once a producer holds as many tasks as it may, it refuses the newest (all HIGH here) with a
// counted notice; what it held still goes out, in order, when the task queue catches up.
TEST_F(WorkerTest, AProducerAtItsLimitDropsTheNewestTasksWithACountedNotice) {
    API api;
    Worker& worker = start_worker();
    Paused paused(worker.process());
    constexpr int kOver = 25;
    int reports = 0;
    {
        testing::RedirectFd to_file(STDOUT_FILENO, console_);
        auto report = [&] {
            worker.put(api.snapshot(), TaskPriority::HIGH, event_args("cam-" + std::to_string(reports++)));
        };
        while (worker.held() < TaskSender::kMaxHeldTasks && reports < 1000000) report();
        ASSERT_EQ(worker.held(), TaskSender::kMaxHeldTasks);
        for (int i = 0; i < kOver; ++i) report();
        EXPECT_LE(worker.held(), TaskSender::kMaxHeldTasks + 1);  // the one being sent besides
        paused.resume();
        EXPECT_TRUE(worker.flush(60s));
    }
    // The first drop is told at once; the rest of the burst once the backlog has gone out, by
    // the sender's thread when it is idle again, so perhaps after the flush returned.
    const std::string first = "\x1b[93m[!] Task queue is not keeping up: 10000 tasks held back; dropped 1 task(s), 1 in all\x1b[0m\n";
    ASSERT_NE(console().find(first), std::string::npos) << console().substr(0, 2000);
    int dropped = 0;
    const auto in_all = [&] {
        const std::string out = console();
        const auto last = out.rfind(" in all\x1b[0m\n");
        dropped = std::stoi(out.substr(out.rfind(", ", last) + 2));
        return dropped >= kOver - 1;
    };
    EXPECT_TRUE(wait_until(in_all)) << dropped;
    EXPECT_TRUE(dropped == kOver || dropped == kOver - 1) << dropped;  // one may be on its way already

    // Everything not dropped arrives: the oldest tasks, in the order they were put.
    const int kept = reports - dropped;
    EXPECT_EQ(backend_.wait_for("POST /event-logs", kept, 300s).size(), static_cast<std::size_t>(kept));
    std::vector<int> seen;
    const std::string mark = "Submitting task for register_event(args=('org-1', 'loc-1', 'cam-";
    const std::string all = console();
    for (auto at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1)) {
        seen.push_back(std::stoi(all.substr(at + mark.size())));
    }
    std::vector<int> expected(kept);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace tavik
