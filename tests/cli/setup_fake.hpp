#pragma once
// A recording stand-in for the host of the service installer and remover: every program it
// is asked to run is recorded and answered from a script, root's crontab lives in memory, and
// the host's files lie under a private folder.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/host.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavik::testing {

using Argv = std::vector<std::string>;

class FakeHost : public setup::Host {
public:
    explicit FakeHost(setup::Platform p = setup::Platform::Linux) : platform_(p) {
        set_root(dir_.path() / "root");
        std::filesystem::create_directories(dir_.path() / "root");
        std::filesystem::create_directories(dir_.path() / "service");
    }

    setup::Platform platform() const override { return platform_; }
    std::filesystem::path service_dir() const override { return dir_.path() / "service"; }
    std::filesystem::path home() const override { return "/home/op"; }

    // Exit statuses by the program and its first or last argument ("systemctl enable",
    // "cscript.exe stop") or by the program alone; 0 otherwise.
    std::map<std::string, int> status;
    // Programs that cannot be started at all.
    std::set<std::string> missing;
    // Root's crontab: nullopt while root has none.
    std::optional<std::string> crontab;
    // `crontab -l` fails with a reason other than a missing crontab.
    bool crontab_unreadable = false;

    std::vector<Argv> calls;

    int run(const Argv& argv) override {
        calls.push_back(argv);
        if (missing.contains(argv.at(0))) throw setup::CommandError("cannot run " + argv[0]);
        const int rc = scripted(argv);
        if (rc == 0 && argv[0] == "rm") std::filesystem::remove(local(argv.at(1)));
        return rc;
    }

    setup::Captured capture(const Argv& argv, std::string_view input) override {
        calls.push_back(argv);
        if (missing.contains(argv.at(0))) throw setup::CommandError("cannot run " + argv[0]);
        if (argv.at(0) != "crontab") return {scripted(argv), "", ""};
        const std::string& op = argv.at(1);
        if (op == "-l") {
            if (crontab_unreadable) return {1, "", "crontab: cannot open spool file\n"};
            if (!crontab) return {1, "", "no crontab for root\n"};
            return {0, *crontab, ""};
        }
        if (const int rc = scripted(argv); rc != 0) return {rc, "", "crontab: refused\n"};
        if (op == "-") crontab = std::string(input);
        if (op == "-r") crontab.reset();
        return {0, "", ""};
    }

    // A file of the host (absolute path) as it lies under the private root.
    std::filesystem::path file(const std::string& host_path) const { return local(host_path); }
    std::string read(const std::string& host_path) const {
        std::ifstream in(local(host_path));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write(const std::string& host_path, const std::string& content) const {
        dir_.write(("root" + host_path), content);
    }
    // A packaged file in the service folder, mode rw-r--r--.
    std::filesystem::path package(const std::string& name, const std::string& content) const {
        const auto p = dir_.write("service/" + name, content);
        std::filesystem::permissions(p, std::filesystem::perms(0644));
        return p;
    }

private:
    int scripted(const Argv& argv) const {
        if (argv.size() > 1) {
            if (auto it = status.find(argv[0] + " " + argv[1]); it != status.end()) return it->second;
            if (auto it = status.find(argv[0] + " " + argv.back()); it != status.end()) return it->second;
        }
        if (auto it = status.find(argv[0]); it != status.end()) return it->second;
        return 0;
    }

    setup::Platform platform_;
    TempDir dir_{"tavik-setup"};
};

}  // namespace tavik::testing
