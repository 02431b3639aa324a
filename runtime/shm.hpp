#pragma once
// Shared memory that survives exec: an anonymous memory file mapped by every process that
// was handed its descriptor. Plain MAP_ANONYMOUS sharing would end at exec.
#include <pthread.h>

#include <cstddef>
#include <memory>

#include "common/text.hpp"
#include "runtime/process.hpp"

namespace tavik {

class Handoff;

class SharedRegion {
public:
    // A new zero-filled region. `shared` false gives process-private memory of the same
    // shape (for in-process use, where nothing is handed to children).
    static SharedRegion create(std::size_t size, bool shared = true);
    // Maps the region named in a hand-off record (in the child).
    static SharedRegion adopt(const Record& rec);

    SharedRegion(SharedRegion&& o) noexcept;
    SharedRegion& operator=(SharedRegion&& o) noexcept;
    SharedRegion(const SharedRegion&) = delete;
    SharedRegion& operator=(const SharedRegion&) = delete;
    ~SharedRegion();

    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool shared() const { return fd_ >= 0; }
    // Describes the region for a child; throws for a private region.
    Record handoff(Handoff& h) const;

private:
    SharedRegion(int fd, void* data, std::size_t size) : fd_(fd), data_(data), size_(size) {}
    void release() noexcept;
    int fd_ = -1;
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// A lock for data in a shared region, placed in the region itself: process-shared and robust,
// so a holder that dies leaves it usable (the next holder goes on with whatever the dead one
// half wrote). init() once, in the process that creates the region.
struct SharedMutex {
    pthread_mutex_t native;
    void init();
};

class SharedLock {
public:
    explicit SharedLock(SharedMutex& m);  // throws Error when the lock cannot be taken
    ~SharedLock();
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SharedMutex& m_;
};

// An inter-process event that is set once and never cleared; setting it is a single
// lock-free store, so a signal handler may do it.
class SharedFlag {
public:
    SharedFlag();  // clear, in a new shared region
    static SharedFlag adopt(const Record& rec);

    bool is_set() const { return word().load(std::memory_order_acquire) != 0; }
    void set() { word().store(1, std::memory_order_release); }
    // Also set this flag when SIGINT or SIGTERM reaches this process.
    void set_on_stop_signal() { process::on_stop_signal_set(&word()); }

    Record handoff(Handoff& h) const { return region_->handoff(h); }

private:
    explicit SharedFlag(SharedRegion r);
    process::StopWord& word() const { return *static_cast<process::StopWord*>(region_->data()); }
    // Shared by copies, so a flag can be held by several owners of one process.
    std::shared_ptr<SharedRegion> region_;
};

}  // namespace tavik
