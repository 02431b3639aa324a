#pragma once
// Where producers put backend calls: the task queue (Worker) in the agent, a recording fake in
// tests. put() returns at once; the caller never learns the call's result.
#include "runtime/task.hpp"

namespace tavik {

class TaskSink {
public:
    virtual ~TaskSink() = default;
    // Queues `call`, to run on a copy of `client` (the producer's, as it stands now).
    virtual void put(const ClientSnapshot& client, TaskPriority priority, TaskCall call) = 0;
};

}  // namespace tavik
