/*
 * Backs shared memory with a sealed memory file, so that a child can map the same bytes after exec
 * from nothing but a descriptor number. The parent creates a region and hands it off through a
 * record; the child adopts that record, taking the size from the file itself. A region owns its
 * mapping and its descriptor, and a descriptor of -1 marks one that is private or moved from. The
 * mutex, its scoped lock and the stop flag are thin layers over bytes placed in such a region.
 */
#include "runtime/shm.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "runtime/childproc.hpp"

namespace tavik {
namespace {

[[noreturn]] void fail(const char* what) { throw Error(fmt::format("shared memory: {}: {}", what, std::strerror(errno))); }

}  // namespace

void SharedMutex::init() {
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutex_init(&native, &attr);
    ::pthread_mutexattr_destroy(&attr);
}

SharedLock::SharedLock(SharedMutex& m) : m_(m) {
    const int rc = ::pthread_mutex_lock(&m_.native);
    // The previous owner died, but this caller does hold the lock now. Without the consistent
    // call, the next unlock would leave the mutex unusable for good.
    if (rc == EOWNERDEAD) {
        ::pthread_mutex_consistent(&m_.native);
    } else if (rc != 0) {
        throw Error(fmt::format("shared lock failed: {}", std::strerror(rc)));
    }
}

SharedLock::~SharedLock() { ::pthread_mutex_unlock(&m_.native); }

SharedRegion SharedRegion::create(std::size_t size, bool shared) {
    if (!shared) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) fail("map");
        // The -1 descriptor is what later makes handoff() refuse this region.
        return SharedRegion(-1, p, size);
    }
    int fd = ::memfd_create("tavik-shared", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) fail("create");
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        fail("size");
    }
    // The size is fixed for good, so no holder can make another's mapping fault.
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        ::close(fd);
        fail("map");
    }
    return SharedRegion(fd, p, size);
}

SharedRegion SharedRegion::adopt(const Record& rec) {
    const int fd = rec.at("fd").get<int>();
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("inherit");
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Close-on-exec was put back on above, so a process this child starts gets the region only
    // through a hand-off of its own.
    const auto size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) fail("map");
    return SharedRegion(fd, p, size);
}

SharedRegion::SharedRegion(SharedRegion&& o) noexcept : fd_(o.fd_), data_(o.data_), size_(o.size_) {
    o.fd_ = -1;
    o.data_ = nullptr;
    o.size_ = 0;
}

SharedRegion& SharedRegion::operator=(SharedRegion&& o) noexcept {
    if (this != &o) {
        // The old mapping and descriptor must go before the fields are overwritten, or both would
        // leak.
        release();
        fd_ = o.fd_;
        data_ = o.data_;
        size_ = o.size_;
        o.fd_ = -1;
        o.data_ = nullptr;
        o.size_ = 0;
    }
    return *this;
}

SharedRegion::~SharedRegion() { release(); }

void SharedRegion::release() noexcept {
    if (data_) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
    data_ = nullptr;
    fd_ = -1;
}

Record SharedRegion::handoff(Handoff& h) const {
    if (fd_ < 0) throw Error("a private region cannot be handed to a child");
    return Record{{"fd", h.keep(fd_)}};
}

// A new memory file reads as zeros, and is_set() takes zero as clear, so nothing needs to be
// stored here.
SharedFlag::SharedFlag() : region_(std::make_shared<SharedRegion>(SharedRegion::create(sizeof(process::StopWord)))) {}

SharedFlag::SharedFlag(SharedRegion r) : region_(std::make_shared<SharedRegion>(std::move(r))) {}

SharedFlag SharedFlag::adopt(const Record& rec) { return SharedFlag(SharedRegion::adopt(rec)); }

}  // namespace tavik
