/*
 * Runs a task's run() after a delay on a timer borrowed from an executor, and gives the timer back
 * when the task is destroyed. The timer and the executor are reached only through lumo::visit.
 */
#include "Common/TimerTask.h"

#include <boost/asio/error.hpp>

#include "Common/Locked.h"

namespace lumo {

TimerTask::TimerTask(const std::shared_ptr<AbstractExecutor>& pool) : _timer(pool->allocateTimer()), _pool(pool) {}

TimerTask::~TimerTask()
{
    lumo::visit(_pool, [this](const std::shared_ptr<AbstractExecutor>& pool) { pool->deallocateTimer(_timer); });
}

void TimerTask::scheduleAfter(std::chrono::milliseconds delay)
{
    lumo::visit(_timer, [this, delay](const std::shared_ptr<Timer>& timer) {
        timer->expires_after(delay);
        // The handler holds only a weak reference, so a pending wait does not keep the task alive
        // and a task already destroyed is not run.
        timer->async_wait([weakTask = weak_from_this()](const boost::system::error_code& error) {
            // A cancelled or re-armed wait ends with operation_aborted and must not run the task.
            if (error == boost::asio::error::operation_aborted) {
                return;
            }
            lumo::visit(weakTask, [](const std::shared_ptr<TimerTask>& task) { task->run(); });
        });
    });
}

void TimerTask::cancel()
{
    lumo::visit(_timer, [](const std::shared_ptr<Timer>& timer) { timer->cancel(); });
}

}  // namespace lumo
