/*
 * Runs the agent as a child process for a test and watches it from outside. The constructor gives
 * the child a process group, a folder and an environment of its own and sends its standard output
 * and error to two files. The wait methods read those files afresh at each poll, so no pipe can
 * fill up and stall the agent. wait_exit reaps the child and notes it in ended_, which the
 * destructor checks before it kills the group.
 */
#include "tests/listener/agent_run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tavik::testing {

// Lists direct children only, not grandchildren. The state is read just to get past it, so a
// zombie not yet reaped is listed too.
std::vector<ProcInfo> children_of(pid_t parent) {
    std::vector<ProcInfo> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        // The name in parentheses may itself hold spaces or ')', so the last one counts: in "12
        // (a) b) S 7", two characters past it starts "S 7".
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // Fields after the name: state, ppid.
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %ld", &state, &ppid) != 2) continue;
        if (ppid == parent) out.push_back({static_cast<pid_t>(pid), proc_cmdline(static_cast<pid_t>(pid))});
    }
    ::closedir(d);
    return out;
}

bool process_exists(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

// Matches do not overlap: "aa" is found twice in "aaaa". An empty needle would never advance, so
// callers must pass some text.
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

std::string missing_from_refused_sign_in_stop(const std::string& out) {
    std::string missing;
    for (const char* line : {"\x1b[91m[-] Error: Account disabled\x1b[0m",
                             "\r\x1b[93m[+] The backend refused a new sign-in\x1b[0m\n\x1b[93m[+] Stopping script...\x1b[0m\n",
                             "[*] Script stopped."})
        if (out.find(line) == std::string::npos) missing += std::string("missing: ") + line + "\n";
    if (out.find("You pressed CTRL+C") != std::string::npos) missing += "a Ctrl-C was said\n";
    return missing;
}

AgentRun::AgentRun(const std::filesystem::path& workdir, const TestBackend& backend, const TestPushServer& push,
                   std::vector<std::string> args, std::map<std::string, std::string> extra_env,
                   const std::string& program) {
    out_path_ = (workdir / "agent.out").string();
    err_path_ = (workdir / "agent.err").string();
    std::map<std::string, std::string> env;
    // Later layers win: the test's own environment, then the settings, then extra_env. Splitting
    // at the first '=' keeps "A=b=c" as A with the value "b=c".
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    const std::map<std::string, std::string> settings = {
        {"API_ENDPOINT", backend.url()},
        {"API_USERNAME", TestBackend::default_email()},
        {"API_PASSWORD", TestBackend::default_password()},
        {"PUSHER_KEY", push.key()},
        {"PUSHER_SECRET", push.secret()},
        {"PUSHER_HOST", push.host()},
        {"PUSHER_PORT", std::to_string(push.port())},
        {"PUSHER_SSL", "false"},
        {"PUSHER_APP_ID", push.app_id()},
        {"TMPDIR", (workdir / "tmp").string()},
        {"OPENCV_THREADS", "1"},
    };
    std::filesystem::create_directories(workdir / "tmp");
    for (const auto& [k, v] : settings) env[k] = v;
    for (const auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers lead into env_text, which must be complete by now and stay unchanged until
    // execve.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Strings and arrays are built before the fork, as a child forked from a threaded process must
    // not allocate.
    const std::string dir = workdir.string();

    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // The folder changes first, so a relative program path is looked up from workdir.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    ::close(null);
    // Parent and child both set the group, so it exists whichever runs first.
    if (pid_ < 0) throw std::runtime_error("cannot start the agent");
    ::setpgid(pid_, pid_);
}

AgentRun::~AgentRun() {
    if (!ended_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string AgentRun::out() const { return read_file(out_path_); }
std::string AgentRun::err() const { return read_file(err_path_); }

// Counts from the start of the output, earlier matches included.
bool AgentRun::wait_out(const std::string& needle, int count, std::chrono::milliseconds limit) const {
    return wait_until([&] { return count_of(out(), needle) >= count; }, limit);
}

bool AgentRun::wait_err(const std::string& needle, std::chrono::milliseconds limit) const {
    return wait_until([&] { return err().find(needle) != std::string::npos; }, limit);
}

// Gives -1 at the limit, and 128 plus the signal for a killed agent, so SIGKILL gives 137. Later
// calls repeat the stored status, since a child can be reaped only once.
int AgentRun::wait_exit(std::chrono::milliseconds limit) {
    const bool done = wait_until(
        [&] {
            if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
            return ended_;
        },
        limit);
    if (!done) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

}  // namespace tavik::testing
