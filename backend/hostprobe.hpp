#pragma once
// The host facts the instance identifier is read from, behind one interface so every
// platform's source can be exercised on any machine with a fake.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavik {

class HostProbe {
public:
    virtual ~HostProbe() = default;

    // The bytes of a file, or nullopt on any operating-system error (missing, refused,
    // a directory).
    virtual std::optional<std::string> read_file(const std::string& path) = 0;

    // Runs a program with exactly this argv, no shell, standard error dropped; a name without
    // a slash is looked up in the system's program folders, never through the inherited PATH,
    // and the program gets that fixed PATH, the locale and the time zone as its whole
    // environment. The captured standard output when it exits with status 0 within `limit`;
    // nullopt when it cannot be found, fails, or runs past the limit (it is then killed).
    // Failing to create the child process at all throws.
    virtual std::optional<std::string> run(const std::vector<std::string>& argv,
                                           std::chrono::milliseconds limit) = 0;

    // The release field of uname.
    virtual std::string kernel_release() = 0;

    // The Windows registry reader: whether it exists at all, and one value read by key
    // path and value name (nullopt on an operating-system error).
    virtual bool registry_available() = 0;
    virtual std::optional<std::string> registry_read(const std::string& key_path,
                                                     const std::string& value_name) = 0;
};

// The probe of the machine the agent runs on.
class SystemProbe final : public HostProbe {
public:
    std::optional<std::string> read_file(const std::string& path) override;
    std::optional<std::string> run(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds limit) override;
    std::string kernel_release() override;
    bool registry_available() override { return false; }  // no registry outside Windows
    std::optional<std::string> registry_read(const std::string&, const std::string&) override {
        return std::nullopt;
    }
};

}  // namespace tavik
