#pragma once
// Child processes whose starter waits for them itself (a host command, a clip render). A
// process that reaps every child that ended (the agent's master adopts the orphans of its
// descendants) leaves these to their starter, whose own wait would otherwise find nothing.
#include <sys/types.h>

#include <mutex>

namespace tavik::waited {

// Held while a child is started and registered, and while a reaper looks at ended children:
// so no child is reaped between its start and its registration.
std::unique_lock<std::mutex> hold();

// With hold() held: from its start until its starter has reaped it.
void add(pid_t pid);
bool contains(pid_t pid);
// Once the starter has reaped it (hold() not needed).
void remove(pid_t pid);

// Registers the child started under `hold` until it goes out of scope.
class Claim {
public:
    Claim() = default;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
        if (pid_ > 0) remove(pid_);
    }
    // With hold() held.
    void set(pid_t pid) {
        pid_ = pid;
        if (pid > 0) add(pid);
    }

private:
    pid_t pid_ = -1;
};

}  // namespace tavik::waited
