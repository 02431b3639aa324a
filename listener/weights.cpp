#include "listener/weights.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "backend/http.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/guarded.hpp"
#include "common/record.hpp"
#include "runtime/process.hpp"
#include "sources/weightbank.hpp"

namespace tavik {
namespace fs = std::filesystem;

namespace {

// A download address as lines may show it: no credentials, no query (a presigned address
// carries its signature there; the line also goes to the UI feed), no control characters.
std::string shown_url(const Record& url) {
    const std::string text = text::py_str(url);
    return text::printable(http::redact_url_credentials(text.substr(0, text.find_first_of("?#"))));
}

// The backend's texts in lines: control characters escaped.
std::string shown_id(const Record& weight) { return text::printable(text::py_str(record::get(weight, "id"))); }

// A bar on the terminal while the body arrives; written straight to the console (never
// mirrored), and only when standard output is a terminal.
class ProgressBar {
public:
    ProgressBar() : enabled_(::isatty(STDOUT_FILENO) == 1) {}
    void update(std::uint64_t done, std::uint64_t total) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(100) && !(total && done == total)) return;
        last_ = now;
        constexpr int kWidth = 30;
        std::string line;
        if (total > 0) {
            const int filled = static_cast<int>(done * kWidth / total);
            line = fmt::format("\r{:3d}% [{}{}] {:.1f}/{:.1f} MB", static_cast<int>(done * 100 / total),
                               std::string(filled, '#'), std::string(kWidth - filled, '.'), done / 1048576.0,
                               total / 1048576.0);
        } else {
            line = fmt::format("\r{:.1f} MB", done / 1048576.0);
        }
        [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
    }

private:
    bool enabled_;
    std::chrono::steady_clock::time_point last_{};
};

// A file written under a temporary name beside its target and renamed into place only once
// complete, so a broken download never leaves a file that counts as present.
class PartFile {
public:
    explicit PartFile(const fs::path& target) : target_(target) {
        std::random_device rd;
        for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
            temp_ = target.parent_path() / fmt::format(".{}.{:08x}.part", target.filename().string(), rd());
            fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) throw Error(fmt::format("cannot create {}: {}", temp_.string(), std::strerror(errno)));
    }
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!done_) ::unlink(temp_.c_str());
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw Error(fmt::format("cannot write {}: {}", temp_.string(), std::strerror(errno)));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void commit() {
        if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
            fd_ = -1;
            throw Error(fmt::format("cannot write {}: {}", temp_.string(), std::strerror(errno)));
        }
        fd_ = -1;
        // link() never replaces: a file that appeared meanwhile stays as it is.
        if (::link(temp_.c_str(), target_.c_str()) != 0) {
            throw Error(fmt::format("cannot place {}: {}", target_.string(), std::strerror(errno)));
        }
        ::unlink(temp_.c_str());
        done_ = true;
    }

private:
    fs::path target_;
    fs::path temp_;
    int fd_ = -1;
    bool done_ = false;
};

// True when `dir` (which exists) resolves to a place inside the working directory, so no
// symbolic link on the way leads the file elsewhere.
bool resolves_inside_cwd(const fs::path& dir) {
    const fs::path base = fs::canonical(fs::current_path());
    const fs::path real = fs::canonical(dir);
    auto b = base.begin();
    auto r = real.begin();
    for (; b != base.end(); ++b, ++r) {
        if (r == real.end() || *b != *r) return false;
    }
    return true;
}

}  // namespace

WeightDownloads::WeightDownloads(std::function<Record()> weights, DownloadSpeedFloor floor)
    : weights_(std::move(weights)), floor_(floor) {}

std::optional<fs::path> WeightDownloads::target_path(const Record& weight) {
    // The registry opens weights from this very path and refuses the same ones, so one check
    // serves both: an absolute part, a parent step, or no file name.
    try {
        return WeightBank::weight_path(weight);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::string WeightDownloads::convert_path(const std::string& path) {
#ifdef _WIN32
    std::string out = fs::path(path).lexically_normal().generic_string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
#else
    return path;
#endif
}

std::vector<Record> WeightDownloads::marked() const {
    std::lock_guard lock(mutex_);
    return downloading_weights_;
}

void WeightDownloads::download_weights() {
    console::print(console::Colour::Blue, "[*] Checking for weights download...");
    const Record weights = weights_();
    if (!weights.is_array())
        throw ValueError("the weight list is not a list: " + text::printable(text::py_str(weights).substr(0, 200)));
    for (const auto& weight : weights) {
        if (!weight.is_object()) {
            // Only this record is skipped, as one with a field of the wrong kind is.
            console::print_err("Weight download failed: a weight record is not an object: " +
                               text::printable(text::py_str(weight).substr(0, 200)));
            continue;
        }
        const Record id = record::get(weight, "id");
        {
            std::lock_guard lock(mutex_);
            bool seen = false;
            for (const auto& m : downloading_weights_) seen = seen || record::equals(m, id);
            if (seen) continue;
            downloading_weights_.push_back(id);
        }
        // A thread of its own, joined at once: an error ends only this download.
        std::thread worker =
            guarded_thread("Weight download of " + shown_id(weight), [this, &weight] { download_weight(weight); });
        worker.join();
    }
}

void WeightDownloads::download_weight(const Record& weight) {
    const std::string joined =
        (fs::path(record::text_or(weight, "relative_path", "")) / record::text_or(weight, "file_name", "")).string();
    const auto refuse = [&] {
        console::print(console::Colour::Red, fmt::format("[-] Refused weight {}: target {} does not name a file inside the working directory",
                                                         shown_id(weight), text::printable(joined)));
    };
    const auto target = target_path(weight);
    if (!target) return refuse();
    const std::string path = text::printable(convert_path(target->string()));  // as lines show it
    std::error_code ec;
    if (fs::exists(fs::symlink_status(*target, ec))) {
        console::print("\x1b[33m[*] Skipping: weight exists at " + path + " \x1b[0m");
        return;
    }
    // No symbolic link on the way may lead outside: the part that exists is checked before
    // anything is created, the whole folder again after.
    const fs::path parent = target->parent_path().empty() ? fs::path(".") : target->parent_path();
    fs::path existing = parent;
    while (!existing.empty() && !fs::exists(existing)) existing = existing.parent_path();
    if (!resolves_inside_cwd(existing.empty() ? fs::path(".") : existing) ||
        !(fs::create_directories(parent), resolves_inside_cwd(parent))) {
        return refuse();
    }
    const Record url = record::get(weight, "download_url");
    console::print("\x1b[94mDownloading weight from " + shown_url(url) + " to " + path + "\x1b[0m");
    if (!url.is_string()) throw ValueError("weight has no download address");

    PartFile part(*target);
    ProgressBar bar;
    http::Request req;
    req.url = url.get<std::string>();
    req.body_sink = [&](std::string_view bytes) { part.write(bytes); };
    req.progress = [&](std::uint64_t done, std::uint64_t total) { bar.update(done, total); };
    req.abandon = [] { return process::stop_signalled(); };
    req.low_speed_bytes = floor_.bytes_per_second;
    req.low_speed_time = floor_.window;
    http::perform(req);
    part.commit();
    console::print("\n\x1b[92m[+] Downloaded weight to " + path + " \x1b[0m");
}

}  // namespace tavik
