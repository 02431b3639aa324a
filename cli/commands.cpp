// The start sequence of `tavik` and the sub-command handlers.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "backend/api.hpp"
#include "backend/guid.hpp"
#include "cli/dashview.hpp"
#include "cli/main.hpp"
#include "cli/setup.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/version.hpp"
#include "detector/process.hpp"
#include "listener/listen_command.hpp"
#include "runtime/process.hpp"
#include "runtime/processtree.hpp"
#include "runtime/shm.hpp"
#include "runtime/statstable.hpp"
#include "runtime/worker.hpp"
#include "sources/model.hpp"
#include "sources/stream.hpp"
#include "sources/weightbank.hpp"

namespace tavik::cli {

namespace {

Args g_args;

// "Tavik  AI" in FIGlet's standard font.
constexpr const char* kLogo[] = {
    R"( _____           _ _          _    ___ )",
    R"(|_   _|_ ___   _(_) | __     / \  |_ _|)",
    R"(  | |/ _` \ \ / / | |/ /    / _ \  | | )",
    R"(  | | (_| |\ V /| |   <    / ___ \ | | )",
    R"(  |_|\__,_| \_/ |_|_|\_\  /_/   \_\___|)",
    R"(                                       )",
};

// Ends the task-queue process of `debug` when the command ends, however it ends, after the
// camera: it runs what the camera queued (the uploads of the clips it rendered at its stop)
// for as long as it makes progress, then it is ended.
class TaskQueueEnd {
public:
    explicit TaskQueueEnd(Worker& worker) : worker_(worker) {}
    TaskQueueEnd(const TaskQueueEnd&) = delete;
    TaskQueueEnd& operator=(const TaskQueueEnd&) = delete;
    ~TaskQueueEnd() {
        try {
            if (worker_.process().valid()) worker_.finish();
        } catch (const std::exception& e) {
            console::print_err(fmt::format("tavik: stopping the task queue: {}", e.what()));
        }
    }

private:
    Worker& worker_;
};

// The process's original argument area, which process listings show (the program's own argv
// may point at copies by now): its bounds from /proc/self/stat.
std::pair<char*, char*> argument_area() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) return {nullptr, nullptr};
    std::istringstream fields(stat.substr(end_of_name + 2));
    // Fields from the state (3rd) on; arg_start and arg_end are the 48th and 49th.
    std::string field;
    for (int n = 3; n < 48 && fields >> field; ++n) {
    }
    unsigned long long start = 0, end = 0;
    if (!(fields >> start >> end) || start == 0 || end <= start) return {nullptr, nullptr};
    return {reinterpret_cast<char*>(start), reinterpret_cast<char*>(end)};
}

// Secrets typed after `env` (values of secret settings, the text to encrypt) are overwritten
// in the argument area, so process listings stop showing them.
void hide_typed_secrets() {
    const Args& a = g_args;
    if (a.command != "env") return;
    std::vector<std::string> secrets;
    for (const auto& [name, value] : parse_vars(a.set)) {
        if (const auto* v = std::get_if<std::string>(&value); v && Settings::is_secret(name) && !v->empty())
            secrets.push_back(*v);
    }
    if (a.encrypt && !a.encrypt->empty() && *a.encrypt != "-") secrets.push_back(*a.encrypt);
    if (secrets.empty()) return;
    const auto [begin, end] = argument_area();
    if (begin == nullptr) return;
    for (const auto& secret : secrets) {
        for (char* at = begin; at < end;) {
            void* found = ::memmem(at, static_cast<std::size_t>(end - at), secret.data(), secret.size());
            if (found == nullptr) break;
            std::memset(found, '*', secret.size());
            at = static_cast<char*>(found) + secret.size();
        }
    }
}

void dispatch() {
    const auto& command = g_args.command;
    if (!command) {
        if (g_args.version) {
            print_version();
        } else {
            console::print("Welcome to Tavik AI");
        }
    } else if (*command == "debug") {
        debug_command();
    } else if (*command == "print-model-classes") {
        print_model_classes_command();
    } else if (*command == "env") {
        if (!operator_password_accepted()) {
            console::print("Password is incorrect");
            throw ProcessExit{1};
        }
        env_command();
    } else if (*command == "listen") {
        listen_command();
    } else if (*command == "ui") {
        ui_command();
    } else if (*command == "install") {
        install_command();
    } else if (*command == "uninstall") {
        uninstall_command();
    }
}

}  // namespace

const Args& args() { return g_args; }

int run(int argc, char** argv) {
    ParseResult parsed = parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.args) {
        if (!parsed.out.empty()) std::fwrite(parsed.out.data(), 1, parsed.out.size(), stdout);
        if (!parsed.err.empty()) std::fwrite(parsed.err.data(), 1, parsed.err.size(), stderr);
        std::fflush(nullptr);
        return parsed.status;
    }
    g_args = std::move(*parsed.args);
    hide_typed_secrets();
    try {
        if (g_args.tag && !g_args.tag->empty()) {
            GUID::get_instance().set_tag(*g_args.tag);
            Settings::set_tag(*g_args.tag);
        }
        print_logo();
        check_for_updates();
        if (g_args.command != "env") {
            try {
                Settings::validate_env_vars();
            } catch (const ConfigError&) {
                // What is missing may well be in the file this user cannot read.
                require_readable_settings();
                throw;
            }
        }
        dispatch();
    } catch (const ProcessExit& e) {
        return e.code;
    } catch (const Interrupted&) {
        return 130;
    } catch (const std::exception& e) {
        console::print_err(fmt::format("tavik: {}", e.what()));
        return 1;
    }
    return 0;
}

void require_root() {
    if (::geteuid() != 0) {
        console::print("This script must be run as root");
        throw ProcessExit{1};
    }
}

void print_logo() {
    for (const char* line : kLogo) console::print(line);
}

void print_version() { console::print(fmt::format("Version {}", version())); }

void debug_command() {
    if (g_args.cam_id.empty()) return;
    SharedFlag stop_event;
    // Signed in first, so the task-queue process starts with the client. Once the camera's stop
    // is in place (in run_camera), a wait for the backend also ends at a stop.
    API::set_stop_check(process::stop_signalled);
    process_client();
    Worker& worker = Worker::get_instance();
    const TaskQueueEnd end_task_queue(worker);
    Stream& stream = Stream::get_instance();
    WeightBank& models = WeightBank::get_instance();
    StatsTable shared_data = StatsTable::create_local();
    // From here Ctrl-C (or SIGTERM) stops the camera: the detector finishes its frame and
    // shuts down, or, before its frame loop, the command simply ends.
    try {
        // The one camera of this process has the cores to itself.
        run_camera(Record(g_args.cam_id), worker, stream, models, stop_event, shared_data, [] { return std::size_t(1); });
    } catch (const Interrupted&) {
        stop_event.set();
    }
}

void print_model_classes_command() {
    if (g_args.model_path.empty()) return;
    console::print(Model::load(g_args.model_path)->names_text());
}

void listen_command() {
    // The title, the root test with -x, the Listener, listen() and stop() are the listener's.
    if (const int status = run_listen(g_args.expose_ui); status != 0) throw ProcessExit{status};
}

void ui_command() {
    require_root();
    DashView().run();
}

void install_command() {
    require_root();
    setup::install_command(g_args.tag);
}

void uninstall_command() {
    require_root();
    setup::uninstall_command(g_args.tag);
}

}  // namespace tavik::cli
