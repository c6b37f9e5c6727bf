#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "Common/AbstractExecutor.h"
#include "Common/Noncopyable.h"

namespace lumo {

/// The thread pool: one Asio event loop served by a fixed number of named worker threads.
///
/// Tasks reach it through `executors::Asio`, strands, timers and Asio objects made on
/// `get_context()`. A task that throws is logged at error level by its worker, which goes on
/// serving the loop; the task is lost and nobody else is told. The owner calls `stop()` once,
/// after everything that uses the pool has been shut down; there is no restart. Destroying a pool that was not stopped logs an error (and then stops it).
class ThreadedExecutor : public AbstractExecutor, public nonmovable
{
public:
    explicit ThreadedExecutor(size_t threads = 16, std::string name = std::string());
    ~ThreadedExecutor() override;

    boost::asio::io_context& get_context() override;
    std::weak_ptr<Timer> allocateTimer() override;
    void deallocateTimer(std::weak_ptr<Timer> timer) override;
    std::weak_ptr<boost::asio::io_context::strand> allocateStrand() override;
    void deallocateStrand(std::weak_ptr<boost::asio::io_context::strand> strand) override;

    /// Stops the loop (queued tasks never run; the pool frees them when it is destroyed), drops
    /// the lent timers, joins the workers and drops the lent strands. Blocks until every other
    /// worker has finished its current task. A second call changes nothing (one made while
    /// another stop is joining returns at once). A worker may call it: that worker is let go
    /// instead of joined, and its task may then destroy the pool; what the worker still needs to
    /// leave the loop lives until it has left.
    void stop();

    class Impl;

private:
    std::shared_ptr<Impl> _impl;
};

}  // namespace lumo
