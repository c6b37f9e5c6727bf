/*
 * Sync runs a task at once on the calling thread, while Asio posts it to a pool's context to run
 * later.
 */
#include "Common/Executor.h"

#include <boost/asio/post.hpp>

namespace lumo::executors {

void Sync::schedule(std::function<void()> task)
{
    task();
}

Sync& Sync::get()
{
    static Sync defaultSyncExecutor;
    return defaultSyncExecutor;
}

Asio::Asio(const std::shared_ptr<AbstractExecutor>& pool) : _pool(pool) {}

void Asio::schedule(std::function<void()> task)
{
    // The pool is held weakly, so once it is gone the task is silently dropped unrun.
    if (auto pool = _pool.lock()) {
        boost::asio::post(pool->get_context(), std::move(task));
    }
}

}  // namespace lumo::executors
