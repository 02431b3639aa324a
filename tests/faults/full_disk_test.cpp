// The whole agent with its temporary folder on a small file system of the test's own (a tmpfs in
// a mount namespace private to this test), filled up while the demo camera runs: the recorder
// says once that it has no room and what is lost, the camera goes on reporting, and once there is
// room again it records again and its clips reach storage.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/whole_agent.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;
using testing::WholeAgent;

const char* const kReports[] = {"POST /event-logs", "POST /violation-logs", "POST /object-count-logs"};

std::size_t reports(WholeAgent& rig) {
    std::size_t n = 0;
    for (const char* route : kReports) n += rig.backend().requests({route}).size();
    return n;
}

// A tmpfs of `megabytes` over `dir`, seen by this thread and the processes it starts from now on;
// the reason when none can be had.
std::string private_tmpfs(const std::filesystem::path& dir, int megabytes) {
    std::filesystem::create_directories(dir);
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making the mounts private: ") + std::strerror(errno);
    const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0755";
    if (::mount("tavik-full-disk", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return std::string("mounting a tmpfs: ") + std::strerror(errno);
    return "";
}

// Appends to `file` until the file system refuses with ENOSPC; true when it did.
bool fill(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOSPC;
    static const std::vector<char> block(1 << 16, 'x');
    bool full = false;
    for (;;) {
        if (::write(fd, block.data(), block.size()) < 0) {
            full = errno == ENOSPC;
            if (full && ::write(fd, block.data(), 1) == 1) continue;  // the last bytes too
            break;
        }
    }
    ::close(fd);
    return full;
}

TEST(FullDisk, TheRecorderSaysItHasNoRoomGoesOnReportingAndRecordsAgainOnceThereIsRoom) {
    WholeAgent rig;
    if (const std::string why = private_tmpfs(rig.tmp(), 256); !why.empty())
        GTEST_SKIP() << "no file system of this test's own: " << why;
    struct Unmount {
        std::filesystem::path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{rig.tmp()};

    rig.start_agent({"listen"});
    ASSERT_FALSE(rig.channel().empty()) << rig.console();
    rig.camera_event("added");
    ASSERT_TRUE(rig.agent().wait_out("[#] Recorder ", 1, 120s)) << rig.console();
    ASSERT_FALSE(rig.backend().wait_for("POST /event-logs", 1, 120s).empty()) << rig.console();

    // Full, and kept full: the recorder frees some room itself as its frames age.
    const auto filler = rig.tmp() / "filler";
    const std::string no_room = ": No space left on device in " + rig.tmp().string();
    ASSERT_TRUE(fill(filler));
    ASSERT_TRUE(wait_until([&] {
        fill(filler);
        return rig.agent().out().find(no_room) != std::string::npos;
    }, 120s)) << rig.console();
    {
        const std::string out = rig.agent().out();
        const auto line_start = out.rfind('\n', out.find(no_room));
        const std::string line = out.substr(line_start + 1, out.find('\n', out.find(no_room)) - line_start - 1);
        EXPECT_NE(line.find("[-] Recorder "), std::string::npos) << line;
        EXPECT_NE(line.find("no frames are kept and the clips of reports are lost until there is room"), std::string::npos)
            << line;
    }
    // The camera goes on reporting while the disk stays full.
    const std::size_t before = reports(rig);
    EXPECT_TRUE(wait_until([&] {
        fill(filler);
        return reports(rig) >= before + 3;
    }, 120s)) << rig.console();
    EXPECT_EQ(testing::count_of(rig.agent().out(), "no frames are kept and the clips of reports are lost"), 1)
        << "said once while the disk stays full\n" << rig.console();
    // Every clip the recorder says is lost is one a report named.
    const auto named = rig.clip_keys();
    for (const std::string& out = rig.agent().out(); const auto& key : named) {
        if (out.find("the clip '" + key + "' is lost") != std::string::npos) {
            EXPECT_FALSE(rig.missing_in_storage({key}).empty()) << key;
        }
    }

    // Room again: said, and the clips named from then on reach storage.
    std::filesystem::remove(filler);
    ASSERT_TRUE(rig.agent().wait_out("there is room again in " + rig.tmp().string(), 1, 120s)) << rig.console();
    const auto seen = rig.clip_keys();
    std::string fresh;
    ASSERT_TRUE(wait_until([&] {
        for (const auto& key : rig.clip_keys())
            if (!seen.count(key) && rig.missing_in_storage({key}).empty()) fresh = key;
        return !fresh.empty();
    }, 240s)) << rig.console();

    EXPECT_EQ(rig.stop_agent(SIGINT), 0) << rig.console();
    EXPECT_TRUE(rig.left_behind().empty());
}

}  // namespace
}  // namespace tavik
