#pragma once
// Where producers put backend calls: the task queue (Worker) in the agent, a recording fake in
// tests. put() returns at once; the caller never learns the call's result.
#include "runtime/task.hpp"

namespace tavik {

class TaskSink {
public:
    virtual ~TaskSink() = default;
    virtual void put(const TaskFunc& func, TaskPriority priority, Record args = Record::array(),
                     Record kwargs = Record::object()) = 0;
};

}  // namespace tavik
