#pragma once

#include <functional>
#include <memory>

#include "Common/AbstractExecutor.h"

namespace lumo {

/// Runs one task somewhere: inline (`executors::Sync`) or on the pool (`executors::Asio`).
/// Futures run their continuations through the executor of the promise that started the chain.
/// Executors are never destroyed through this interface.
class ITExecutor
{
public:
    virtual void schedule(std::function<void()> task) = 0;

protected:
    ~ITExecutor() = default;
};

namespace executors {

/// Runs the task at once on the calling thread, inside whatever locks the caller holds; an
/// exception of the task reaches the caller.
class Sync final : public ITExecutor
{
public:
    void schedule(std::function<void()> task) override;

    /// The one process-wide inline executor, the default of every promise.
    static Sync& get();
};

/// Posts the task to the pool's event loop and returns at once; the task then runs on some pool
/// thread. When the pool is gone the task is dropped silently; after the pool has stopped it is
/// queued and never runs.
class Asio final : public ITExecutor
{
public:
    explicit Asio(const std::shared_ptr<AbstractExecutor>& pool);

    void schedule(std::function<void()> task) override;

private:
    std::weak_ptr<AbstractExecutor> _pool;
};

}  // namespace executors
}  // namespace lumo
