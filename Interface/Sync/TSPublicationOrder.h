#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

/// Calls that must not run while the calling thread holds an object's queue lock: observer
/// publications and the settling of callers' promises (whose continuations may run inline).
///
/// A thread that takes a queue lock opens a `Scope` first; while any scope is open on the thread,
/// `run` keeps the call, and the outermost scope runs the kept calls, in the order they were made,
/// once it ends (after the lock it guarded is released). Without an open scope `run` calls at once.
/// So an observer or a continuation may call this object or any other from its callback: it
/// holds no object's queue lock, and two objects completing at once on two threads never wait for
/// each other. A kept call that throws is logged and the others still run.
class TSAfterQueueLock
{
public:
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

    static void run(std::function<void()> call)
    {
        if (depth() > 0) {
            kept().push_back(std::move(call));
            return;
        }
        callLoggingThrows(call, "TSAfterQueueLock");
    }

private:
    static int& depth()
    {
        static thread_local int open = 0;
        return open;
    }
    static std::vector<std::function<void()>>& kept()
    {
        static thread_local std::vector<std::function<void()>> calls;
        return calls;
    }

    static void runKept()
    {
        // A kept call may open and end scopes of its own; what they keep they run themselves.
        auto calls = std::move(kept());
        kept().clear();
        for (const auto& call : calls) {
            callLoggingThrows(call, "TSAfterQueueLock");
        }
    }
};

/// One object's publications in one order: each publication runs alone, in the order it was
/// posted, on whichever thread finds none running (the others only post and go on), with no lock
/// of the object held. A publication is its own check and call, so a check made at publish time
/// ("is this still newer than what the observers heard?") sees every earlier publication done.
///
/// Shared by the object and its queued publications, so one that runs after the object is gone
/// touches nothing freed.
class TSPublicationOrder : public std::enable_shared_from_this<TSPublicationOrder>
{
public:
    /// Queues `publication`; it runs at once unless another one is running or the calling thread
    /// holds a queue lock (then when the lock is released, `TSAfterQueueLock`).
    void post(std::function<void()> publication)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _queue.push_back(std::move(publication));
        }
        TSAfterQueueLock::run([self = shared_from_this()] { self->drain(); });
    }

private:
    void drain()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_running) {
                return;
            }
            _running = true;
        }
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                if (_queue.empty()) {
                    _running = false;
                    return;
                }
                next = std::move(_queue.front());
                _queue.pop_front();
            }
            callLoggingThrows(next, "TSPublicationOrder");
        }
    }

    std::mutex _mutex;
    std::deque<std::function<void()>> _queue;
    bool _running = false;
};

}  // namespace lumo
