// A stand-in child program for the runtime tests: the same child start-up as `tavik`, with
// entries that exercise what a child inherits. Results go to the file named in the payload.
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "backend/api.hpp"
#include "backend/guid.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "runtime/childproc.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"
#include "runtime/shm.hpp"
#include "runtime/statstable.hpp"
#include "runtime/uibroker.hpp"
#include "runtime/worker.hpp"

using tavik::Record;

namespace {

void write_file(const Record& payload, const std::string& text) {
    std::ofstream(payload.at("out").get<std::string>()) << text;
}

// Echoes the payload and what the child inherited.
int echo(const Record& payload) {
    Record r{{"payload", payload},
             {"process_name", tavik::process::name()},
             {"has_broker", tavik::UIBroker::instance() != nullptr},
             {"lifeline", tavik::lifeline_fd() >= 0},
             {"settings_tag", tavik::Settings::tag()},
             {"settings_file", tavik::Settings::env_file_override()},
             {"instance_id", tavik::GUID::get_instance().id()}};
    write_file(payload, r.dump());
    return payload.value("exit", 0);
}

// Waits for a stop signal or the parent's death, whichever comes first.
int wait_for_stop(const Record& payload) {
    tavik::SharedFlag flag = tavik::SharedFlag::adopt(payload.at("flag"));
    flag.set_on_stop_signal();
    tavik::process::install_stop_signals();
    if (payload.contains("title")) tavik::process::set_title(payload.at("title").get<std::string>());
    write_file(payload, "ready");
    pollfd fds[2] = {{tavik::process::wake_fd(), POLLIN, 0}, {tavik::lifeline_fd(), POLLIN, 0}};
    while (!flag.is_set()) {
        ::poll(fds, 2, 1000);
        if (tavik::lifeline_lost()) {
            write_file(payload, "orphaned");
            return 3;
        }
    }
    write_file(payload, "stopped");
    return 0;
}

// Starts a grandchild that waits for its stop, reports its pid and then waits itself.
int start_waiter(const Record& payload) {
    tavik::SharedFlag flag;
    tavik::ChildOptions opts;
    opts.program = payload.at("program").get<std::string>();
    auto child = tavik::start_child(
        "wait-for-stop",
        [&](tavik::Handoff& h) { return Record{{"flag", flag.handoff(h)}, {"out", payload.at("grandchild_out")}}; },
        opts);
    write_file(payload, std::to_string(child.pid()));
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Starts the program of the payload's "argv" and reports its pid; false when it cannot start.
bool spawn_program(const Record& payload) {
    std::vector<std::string> args;
    for (const auto& a : payload.at("argv")) args.push_back(a.get<std::string>());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    write_file(payload, std::to_string(pid));
    return true;
}

// Starts a program that knows nothing of lifelines (as a clip render is), reports its pid and waits.
int start_program(const Record& payload) {
    if (!spawn_program(payload)) return 2;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Starts a program and ends at once without waiting for it, orphaning it.
int orphan_program(const Record& payload) { return spawn_program(payload) ? 0 : 2; }

// Deaf to SIGTERM, as a process busy winding down is: reports progress every 50 ms for "ms"
// milliseconds (none at all when absent, forever), then ends with 0. It promises "promise"
// pieces of work first and hands them over as it ends.
int wind_down(const Record& payload) {
    ::signal(SIGTERM, SIG_IGN);
    const std::int64_t promise = payload.value("promise", 0);
    tavik::report_promised(promise);
    write_file(payload, "ready");
    const bool silent = !payload.contains("ms");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(payload.value("ms", 0));
    while (silent || std::chrono::steady_clock::now() < until) {
        if (!silent) tavik::report_progress();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    tavik::report_promised(-promise);
    return 0;
}

// Starts a UI broker of its own, reports its pid and then puts "print probe" on it every
// 20 ms, so a subscriber can tell when its subscription has reached the broker. Ends with
// the test that started it.
int start_broker(const Record& payload) {
    tavik::UIBroker broker(payload.at("endpoint").get<std::string>());
    tavik::process::set_program(payload.at("program").get<std::string>());
    broker.start();
    write_file(payload, std::to_string(broker.process().pid()));
    while (!tavik::lifeline_lost()) {
        broker.put("print probe");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 3;
}

// Puts tasks on the inherited task queue with the process's backend client, which it inherited.
int task_put(const Record& payload) {
    auto* worker = tavik::Worker::instance();
    if (!worker) return 2;
    for (const auto& t : payload.at("tasks")) {
        const auto op = t.at("op").get<std::string>();
        tavik::TaskOp which = tavik::TaskOp::register_event;
        for (auto o : {tavik::TaskOp::register_event, tavik::TaskOp::register_violation,
                       tavik::TaskOp::register_object_count, tavik::TaskOp::s3_upload_file}) {
            if (tavik::op_name(o) == op) which = o;
        }
        worker->put(tavik::API::get_instance().snapshot(), static_cast<tavik::TaskPriority>(t.at("priority").get<int>()),
                    tavik::bind_call(which, t.at("args"), t.value("kwargs", Record::object())));
    }
    return 0;
}

// Puts events named "<producer>-<i>" in order until it holds `hold` of them back (the queue's
// socket is full), then reports how many it put and how many it holds.
int task_put_many(const Record& payload) {
    auto* worker = tavik::Worker::instance();
    if (!worker) return 2;
    const auto producer = payload.at("producer").get<std::string>();
    const auto hold = payload.at("hold").get<std::size_t>();
    const tavik::ClientSnapshot client = tavik::API::get_instance().snapshot();
    int put = 0;
    for (; worker->held() < hold && put < 1000000; ++put) {
        worker->put(client, tavik::TaskPriority::HIGH,
                    tavik::calls::RegisterEvent{"org-1", "loc-1", producer + "-" + std::to_string(put), "a.jpg", "b.jpg",
                                                Record{{"description", "seq"}}, "2024-05-06 07:08:09+00:00"});
    }
    write_file(payload, Record{{"put", put}, {"held", worker->held()}}.dump());
    return 0;
}

int stats_write(const Record& payload) {
    auto table = tavik::StatsTable::adopt(payload.at("table"));
    for (const auto& e : payload.at("entries")) table.update(e.at(0), e.at(1));
    return 0;
}

int stats_read(const Record& payload) {
    auto table = tavik::StatsTable::adopt(payload.at("table"));
    Record keys = Record::array();
    for (const auto& k : table.keys()) keys.push_back(k);
    write_file(payload, Record{{"keys", keys}, {"value", table.get(payload.at("key"), "none")}}.dump());
    return 0;
}

int ui_put(const Record& payload) {
    auto* broker = tavik::UIBroker::instance();
    if (!broker) return 2;
    for (const auto& t : payload.at("texts")) broker->put(t.get<std::string>());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tavik::process::init(argc, argv);
    tavik::register_child_entry("echo", echo);
    tavik::register_child_entry("wait-for-stop", wait_for_stop);
    tavik::register_child_entry("start-waiter", start_waiter);
    tavik::register_child_entry("start-broker", start_broker);
    tavik::register_child_entry("start-program", start_program);
    tavik::register_child_entry("orphan-program", orphan_program);
    tavik::register_child_entry("wind-down", wind_down);
    tavik::register_child_entry("task-put", task_put);
    tavik::register_child_entry("task-put-many", task_put_many);
    tavik::register_child_entry("stats-write", stats_write);
    tavik::register_child_entry("stats-read", stats_read);
    tavik::register_child_entry("ui-put", ui_put);
    // `--title <anything>`: takes the title in PROBE_TITLE, says "ready", waits for stdin to close.
    if (argc >= 2 && std::string(argv[1]) == "--title") {
        tavik::process::set_title(std::getenv("PROBE_TITLE"));
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        char c;
        while (::read(STDIN_FILENO, &c, 1) > 0) {
        }
        return 0;
    }
    tavik::run_child_if_requested(argc, argv);
    return 64;  // only ever run as a child
}
