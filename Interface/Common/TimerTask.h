#pragma once

#include <chrono>
#include <memory>

#include "Common/AbstractExecutor.h"
#include "Common/Timer.h"

namespace lumo {

/// A one-shot task: `run()` is called on a pool thread (no strand) when the delay given to
/// `scheduleAfter` has passed, unless the task was cancelled, re-armed or destroyed first.
///
/// Always own it through a std::shared_ptr; its wait holds only a weak reference, so a task
/// destroyed while armed never runs. The timer is borrowed from the pool at construction and
/// returned at destruction; once the pool has stopped every operation does nothing. An exception
/// thrown by `run()` is logged by the pool's worker loop. May be used from any thread.
class TimerTask : public std::enable_shared_from_this<TimerTask>
{
public:
    explicit TimerTask(const std::shared_ptr<AbstractExecutor>& pool);
    virtual ~TimerTask();

    TimerTask(const TimerTask&) = delete;
    TimerTask& operator=(const TimerTask&) = delete;

    /// The task's work.
    virtual void run() = 0;

    /// Arms the task; a later call replaces an earlier one.
    void scheduleAfter(std::chrono::milliseconds delay);

    /// Disarms the task. A completion already queued still runs `run()`.
    void cancel();

private:
    std::weak_ptr<Timer> _timer;
    std::weak_ptr<AbstractExecutor> _pool;
};

}  // namespace lumo
