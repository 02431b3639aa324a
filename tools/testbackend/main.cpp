// tavik-testbackend: a loopback stand-in for the agent's REST backend and object storage.
//
//   tavik-testbackend [--host 127.0.0.1] [--port 0] [--seed FILE] [--static-dir DIR] [--watch-stdin]
//
// Prints "PORT <n>" on standard output once it listens, then serves until SIGTERM or SIGINT
// (or, with --watch-stdin, until its standard input closes: the launching test has gone).
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <httplib.h>

#include "tools/testbackend/backend.hpp"

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string seed_file;
    std::string static_dir;
    bool watch_stdin = false;
};

[[noreturn]] void usage(int status) {
    std::fputs(
        "usage: tavik-testbackend [--host ADDR] [--port N] [--seed FILE] [--static-dir DIR] [--watch-stdin]\n",
        status == 0 ? stdout : stderr);
    std::exit(status);
}

Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(2);
            return argv[++i];
        };
        if (arg == "--host") {
            o.host = value();
        } else if (arg == "--port") {
            try {
                o.port = std::stoi(value());
            } catch (const std::exception&) {
                usage(2);
            }
        } else if (arg == "--seed") {
            o.seed_file = value();
        } else if (arg == "--static-dir") {
            o.static_dir = value();
        } else if (arg == "--watch-stdin") {
            o.watch_stdin = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(0);
        } else {
            usage(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    using tavik::testbackend::Backend;
    using tavik::testbackend::Json;
    const Options opts = parse_args(argc, argv);

    // Block the stop signals in every thread; one thread takes them with sigwait. A launcher
    // that ignores them (a shell's background job ignores SIGINT) must not make us deaf.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // The library listens with a backlog of 5: a burst of parallel connections (a task queue's
    // batch) would see SYNs dropped and sent again a second later. Widen it once bound.
    int listen_fd = -1;
    server.set_socket_options([&listen_fd](socket_t sock) {
        httplib::default_socket_options(sock);
        listen_fd = sock;
    });
    int port = opts.port;
    if (port == 0)
        port = server.bind_to_any_port(opts.host);
    else if (!server.bind_to_port(opts.host, port))
        port = -1;
    if (port <= 0) {
        fmt::print(stderr, "tavik-testbackend: cannot listen on {}:{}\n", opts.host, opts.port);
        return 1;
    }
    if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
    const std::string host = opts.host.find(':') != std::string::npos ? "[" + opts.host + "]" : opts.host;
    Backend backend(fmt::format("http://{}:{}", host, port));
    try {
        if (!opts.seed_file.empty()) {
            std::ifstream in(opts.seed_file);
            if (!in) throw std::runtime_error("cannot open " + opts.seed_file);
            backend.set_seed(Json::parse(in));
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "tavik-testbackend: bad seed: {}\n", e.what());
        return 2;
    }
    if (!opts.static_dir.empty()) backend.set_static_dir(opts.static_dir);

    auto handler = [&backend](const httplib::Request& req, httplib::Response& res) { backend.handle(req, res); };
    const std::string any = "[\\s\\S]*";
    server.Get(any, handler).Post(any, handler).Put(any, handler).Patch(any, handler).Delete(any, handler);
    server.Options(any, handler);
    // Storage reads its bodies itself (at a scripted pace); registered apart, it comes first.
    server.Put("/storage/[\\s\\S]*", [&backend](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& reader) {
        backend.handle_reading(req, res, reader);
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        res.status = 500;
        res.set_content(Json{{"message", what}}.dump(), "application/json");
    });

    std::atomic<bool> listening_done{false};
    auto stop_server = [&] {
        backend.stop();
        // stop() is lost when it comes before the listen loop has started, so wait for that.
        while (!server.is_running() && !listening_done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server.stop();
    };
    std::thread([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        stop_server();
    }).detach();
    if (opts.watch_stdin) {
        std::thread([&] {
            char buf[256];
            while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
            }
            stop_server();
        }).detach();
    }

    std::printf("PORT %d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    listening_done = true;
    // Leave without destroying the server and backend under the detached stopper threads.
    std::exit(0);
}
