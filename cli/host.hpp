#pragma once
// What the service installer and remover need of the host: which service mechanism it has,
// host programs run by argument list (never through a shell), the packaged service files and
// the file system. Tests put a recording fake in its place and a private folder as the root.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

namespace tavik::setup {

// A host program could not be started at all (not installed, not executable); a program
// that ran and failed is a non-zero exit status instead.
struct CommandError : Error {
    using Error::Error;
};

struct Captured {
    int status = 0;
    std::string out;
    std::string err;
};

enum class Platform { Linux, Darwin, Windows };

class Host {
public:
    virtual ~Host() = default;

    virtual Platform platform() const;

    // Runs the program (found on the system path) with exactly these arguments, on the
    // installer's console, with only the fixed PATH, the locale and the time zone in its
    // environment, and waits for it without a time-out. Returns its exit status
    // (128 + the signal for one killed by a signal); throws CommandError when it cannot start.
    virtual int run(const std::vector<std::string>& argv);

    // The same with `input` on its standard input and its output and error output captured.
    virtual Captured capture(const std::vector<std::string>& argv, std::string_view input);

    // The folder "service" that ships beside the `tavik` program.
    virtual std::filesystem::path service_dir() const;

    // The home folder of the account the command runs as (from the account database, not
    // $HOME, which sudo may leave pointing at the invoking user's folder).
    virtual std::filesystem::path home() const;

    // Where an absolute host path lies on this file system: the path itself, or the same path
    // under a test's private root.
    std::filesystem::path local(const std::filesystem::path& host_path) const;
    void set_root(std::filesystem::path root) { root_ = std::move(root); }

private:
    std::filesystem::path root_;
};

}  // namespace tavik::setup
