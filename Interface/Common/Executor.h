#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "Common/AbstractExecutor.h"
#include "Common/Check.h"

namespace lumo {

/// Runs one task somewhere: inline (`executors::Sync`) or on the pool (`executors::Asio`).
/// Futures run their continuations through the executor of the promise that started the chain,
/// and hold it through a `SharedExecutor`. Executors are never destroyed through this interface.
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

    /// The one process-wide inline executor, the default of every promise. It is the only one,
    /// so a reference to a `Sync` lives as long as the process.
    static Sync& get();

private:
    Sync() = default;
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

/// The failure of a future whose continuation its pool dropped without running it.
class TaskDropped : public std::runtime_error
{
public:
    TaskDropped() : std::runtime_error("The pool stopped before it ran the continuation") {}
};

/// `run` as a task for a pool that may never run it: posted to a pool that has stopped, a task is
/// kept unrun until the pool is destroyed; one for a pool that is gone is dropped at once. A
/// task that holds someone's answer must not be freed silently then: when the task (every copy
/// of it) is freed without having run, `dropped` is called instead, on the thread that frees it
/// (the one destroying the pool, or the one that found it gone). What `dropped` throws is lost.
template <typename Run, typename Dropped>
std::function<void()> runOrAnswerDropped(Run run, Dropped dropped)
{
    struct Turn
    {
        Turn(Run run, Dropped dropped) : run(std::move(run)), dropped(std::move(dropped)) {}
        ~Turn()
        {
            if (ran) {
                return;
            }
            try {
                dropped();
            } catch (...) {
            }
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

        Run run;
        Dropped dropped;
        bool ran = false;
    };
    auto turn = std::make_shared<Turn>(std::move(run), std::move(dropped));
    return [turn] {
        turn->ran = true;
        turn->run();
    };
}

/// A share in an executor: what a future's state schedules through. A chain may outlive
/// whoever made its promise (an object that is let go while a continuation is attached or
/// running), so the state owns its executor rather than pointing into its maker. A pool
/// executor is shared (`std::shared_ptr`); the inline executor lives as long as the process and
/// is held without a count. Both constructors convert implicitly, so a promise is made from
/// either as it always was. Copies share the executor; any thread may use one.
class SharedExecutor
{
public:
    /// The inline executor.
    SharedExecutor(executors::Sync& inlineExecutor)
        : _executor(std::shared_ptr<void>(), &inlineExecutor), _inline(true)
    {
    }

    /// Shares ownership of `executor`, which must not be empty.
    template <typename X, typename = std::enable_if_t<std::is_base_of_v<ITExecutor, X>>>
    SharedExecutor(std::shared_ptr<X> executor) : _executor(std::move(executor))
    {
        LUMO_CHECK(_executor);
    }

    void schedule(std::function<void()> task) const { _executor->schedule(std::move(task)); }

    /// True for the inline executor, whose tasks a caller may as well run itself at once.
    bool runsInline() const noexcept { return _inline; }

private:
    std::shared_ptr<ITExecutor> _executor;
    bool _inline = false;
};

}  // namespace lumo
