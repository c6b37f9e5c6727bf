#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "Common/AbstractExecutor.h"
#include "Common/Executor.h"
#include "Common/Log.h"

namespace lumo {

/// Runs `call`; an exception it throws is logged under `who` and goes no further.
inline void callLoggingThrows(const std::function<void()>& call, const char* who)
{
    try {
        call();
    } catch (const std::exception& e) {
        TLPlainLogLineHelper(TLLogLevel::error)(who, 0) << "a call threw: " << e.what();
    } catch (...) {
        TLPlainLogLineHelper(TLLogLevel::error)(who, 0) << "a call threw";
    }
}

/// A thread that carries the transport's answers (the Pellwire client's), on which an activity
/// handles an answer where it arrives instead of posting it to the pool, runs no application
/// code: no observer, no mutator, no inline continuation. While a `Scope` is open on it, what
/// would reach the application is handed to the pool in its order (`TSAfterQueueLock`), and
/// objects start their next request there. Everything else (parsing, the queue's bookkeeping, a
/// promise whose continuations run on the pool) goes on where it is.
///
/// The thread stays marked while the scope is open, whatever becomes of the pool. What is handed
/// to a pool that has stopped never runs: the pool keeps it until it is destroyed and then frees
/// it, on the thread that destroys it; what is handed to a pool that is gone is freed at once.
/// What must be answered all the same says so (`runOrAnswerDropped`, `TSAfterQueueLock`).
class TSTransportThread
{
    struct Mark
    {
        bool marked = false;
        std::weak_ptr<AbstractExecutor> pool;
    };

public:
    /// Marks the calling thread until it ends; `pool` takes what must not run here.
    class Scope
    {
    public:
        explicit Scope(std::weak_ptr<AbstractExecutor> pool)
            : _outer(std::exchange(current(), Mark{true, std::move(pool)}))
        {
        }
        ~Scope() { current() = std::move(_outer); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Mark _outer;
    };

    /// Whether a scope is open on the calling thread.
    static bool active() { return current().marked; }

    /// Hands `task` to the pool of the open scope; it never runs here.
    static void post(std::function<void()> task)
    {
        if (auto pool = current().pool.lock()) {
            boost::asio::post(pool->get_context(), std::move(task));
        }
    }

    /// Runs `call` on a thread of its own: for work that must not run on a transport thread
    /// once no pool will take it any more (it stopped, or is gone).
    static void runOnAThreadOfItsOwn(std::function<void()> call)
    {
        std::thread([call = std::move(call)] { callLoggingThrows(call, "TSTransportThread"); }).detach();
    }

private:
    static Mark& current()
    {
        static thread_local Mark mark;
        return mark;
    }
};

/// Calls that must not run while the calling thread holds an object's queue lock: observer
/// publications and the settling of callers' promises (whose continuations may run inline).
///
/// A thread that takes a queue lock opens a `Scope` first; while any scope is open on the thread,
/// `run` keeps the call, and the outermost scope runs the kept calls, in the order they were made,
/// once it ends (after the lock it guarded is released). Without an open scope `run` calls at once.
/// So an observer or a continuation may call this object or any other from its callback: it
/// holds no object's queue lock, and two objects completing at once on two threads never wait for
/// each other. A kept call that throws is logged and the others still run.
///
/// Each call is an `Attempt`, told whether it may reach the application (an observer, an inline
/// continuation): not on a transport thread (`TSTransportThread`). One that would, there, answers
/// false having done nothing; it and every call after it then run on the pool, in order, so the
/// observers are still told before the callers hear their results.
///
/// A pool may never run what was left to it (it stopped first, or is gone). A call that answers
/// someone (a caller's promise) then gives its answer through `ifDropped` when the pool frees
/// it: on that thread, or on a thread of its own when that is a transport thread; the other
/// calls are dropped.
class TSAfterQueueLock
{
public:
    /// Runs with `mayReachApplication`; false when it did nothing because it would have had to.
    using Attempt = std::function<bool(bool mayReachApplication)>;

    class Scope
    {
    public:
        Scope() { ++depth(); }
        ~Scope()
        {
            if (--depth() == 0) {
                runKept();
            }
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    /// `ifDropped` (none: nothing) answers in place of `attempt` when a pool that was left it
    /// never runs it; it may reach the application.
    static void run(Attempt attempt, std::function<void()> ifDropped = {})
    {
        Call call{std::move(attempt), std::move(ifDropped)};
        if (depth() > 0) {
            kept().push_back(std::move(call));
            return;
        }
        std::vector<Call> calls;
        calls.push_back(std::move(call));
        runInOrder(calls);
    }

private:
    struct Call
    {
        Attempt attempt;
        std::function<void()> ifDropped;
    };

    static int& depth()
    {
        static thread_local int open = 0;
        return open;
    }
    static std::vector<Call>& kept()
    {
        static thread_local std::vector<Call> calls;
        return calls;
    }

    static void runKept()
    {
        // A kept call may open and end scopes of its own; what they keep they run themselves.
        std::vector<Call> calls;
        calls.swap(kept());
        runInOrder(calls);
        // The emptied list goes back for the next scope, with its room, unless one was begun.
        if (kept().capacity() == 0) {
            calls.clear();
            kept().swap(calls);
        }
    }

    /// Runs `calls` in order; what is left to the pool is moved out of it.
    static void runInOrder(std::vector<Call>& calls)
    {
        const bool here = !TSTransportThread::active();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            bool done = true;
            callLoggingThrows([&] { done = calls[i].attempt(here); }, "TSAfterQueueLock");
            if (!done) {
                calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(i));
                auto left = std::make_shared<std::vector<Call>>(std::move(calls));
                TSTransportThread::post(runOrAnswerDropped(
                    [left] {
                        for (const auto& call : *left) {
                            callLoggingThrows([&] { call.attempt(true); }, "TSAfterQueueLock");
                        }
                    },
                    [left] { answerDropped(*left); }));
                return;
            }
        }
    }

    /// The answers of calls that nothing will run, in their order.
    static void answerDropped(const std::vector<Call>& calls)
    {
        std::vector<std::function<void()>> answers;
        for (const auto& call : calls) {
            if (call.ifDropped) {
                answers.push_back(call.ifDropped);
            }
        }
        if (answers.empty()) {
            return;
        }
        auto answerAll = [answers = std::move(answers)] {
            for (const auto& answer : answers) {
                callLoggingThrows(answer, "TSAfterQueueLock");
            }
        };
        if (TSTransportThread::active()) {
            TSTransportThread::runOnAThreadOfItsOwn(std::move(answerAll));
        } else if (depth() > 0) {
            // Freed by a thread that holds a queue lock: answered once it is released.
            kept().push_back(Call{[answerAll](bool) {
                                      answerAll();
                                      return true;
                                  },
                                  {}});
        } else {
            answerAll();
        }
    }
};

/// One object's publications in one order: each publication runs alone, in the order it was
/// posted, on whichever thread finds none running (the others only post and go on), with no lock
/// of the object held. A publication is its own check and call, so a check made at publish time
/// ("is this still newer than what the observers heard?") sees every earlier publication done.
/// On a transport thread a publication that would call an observer is left, with those after it,
/// to the pool (`TSAfterQueueLock::Attempt`); the next thread that drains the order runs them.
///
/// Shared by the object and its queued publications, so one that runs after the object is gone
/// touches nothing freed. Publications that nothing will ever run (their pool stopped before it
/// ran them) are freed when the last post that could have run them is: with its pool.
class TSPublicationOrder : public std::enable_shared_from_this<TSPublicationOrder>
{
public:
    /// Queues `publication`; it runs at once unless another one is running or the calling thread
    /// holds a queue lock (then when the lock is released, `TSAfterQueueLock`).
    void post(TSAfterQueueLock::Attempt publication)
    {
        auto drainer = std::make_shared<Drainer>(shared_from_this());
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _queue.push_back(std::move(publication));
        }
        TSAfterQueueLock::run([drainer = std::move(drainer)](bool mayReachApplication) {
            return drainer->order->drain(mayReachApplication);
        });
    }

private:
    /// One post's turn at draining the order, counted while it may still come. A queued
    /// publication always has one: the drain that runs now, or a post's turn kept for later (left
    /// to the pool). When the last turn goes without having come, nothing will ever run what is
    /// queued, and it is dropped: it holds the object's observers and state, and through them
    /// this order.
    struct Drainer
    {
        explicit Drainer(std::shared_ptr<TSPublicationOrder> order) : order(std::move(order))
        {
            std::lock_guard<std::mutex> lock(this->order->_mutex);
            ++this->order->_drainers;
        }
        ~Drainer()
        {
            std::deque<TSAfterQueueLock::Attempt> neverRun;
            {
                std::lock_guard<std::mutex> lock(order->_mutex);
                if (--order->_drainers == 0) {
                    neverRun.swap(order->_queue);
                }
            }
        }
        Drainer(const Drainer&) = delete;
        Drainer& operator=(const Drainer&) = delete;

        const std::shared_ptr<TSPublicationOrder> order;
    };

    bool drain(bool mayReachApplication)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_running) {
                return true;
            }
            _running = true;
        }
        for (;;) {
            TSAfterQueueLock::Attempt next;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                if (_queue.empty()) {
                    _running = false;
                    return true;
                }
                next = std::move(_queue.front());
                _queue.pop_front();
            }
            bool done = true;
            callLoggingThrows([&] { done = next(mayReachApplication); }, "TSPublicationOrder");
            if (!done) {
                // Back at the front, untouched: the pool (or whichever thread drains first) runs it.
                std::lock_guard<std::mutex> lock(_mutex);
                _queue.push_front(std::move(next));
                _running = false;
                return false;
            }
        }
    }

    std::mutex _mutex;
    std::deque<TSAfterQueueLock::Attempt> _queue;
    bool _running = false;
    /// The posts' turns still to come (`Drainer`).
    int _drainers = 0;
};

}  // namespace lumo
