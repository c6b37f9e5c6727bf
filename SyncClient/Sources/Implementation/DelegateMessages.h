#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace lumo::platform {

/// The client delegate's messages under way, so that a change of delegate and a shutdown can wait
/// for them: once either returns, the delegate it replaced or let go of hears nothing more, and
/// the application may free it. A message is under way from `begin` until its `end`, on the main
/// queue. A change made on the thread of a message under way (from inside a delegate message)
/// does not wait for that one: it is its caller, and the message touches the delegate no more
/// once the delegate's method has returned.
class DelegateMessages
{
public:
    /// Starts a message on the calling thread: false, and nothing started, once closed.
    bool begin()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return false;
        underWay_.push_back(std::this_thread::get_id());
        return true;
    }

    /// Ends a message that `begin` started on the calling thread.
    void end()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        underWay_.erase(std::find(underWay_.begin(), underWay_.end(), std::this_thread::get_id()));
        changed_.notify_all();
    }

    /// Runs `change` once no message is under way on another thread, and before any begins; calls
    /// `waiting` first when there is one to wait for. `change` must not wait for the main queue.
    template <typename Change, typename Waiting>
    void whenIdle(Change change, Waiting waiting)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto idle = [this] {
            const auto self = std::this_thread::get_id();
            return std::all_of(underWay_.begin(), underWay_.end(), [self](std::thread::id id) { return id == self; });
        };
        if (!idle())
        {
            waiting();
            changed_.wait(lock, idle);
        }
        change();
    }

    /// No message starts from now on; waits as `whenIdle` for those under way.
    template <typename Waiting>
    void close(Waiting waiting)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        whenIdle([] {}, waiting);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::vector<std::thread::id> underWay_;
};

/// One delegate message under way for the life of the scope, when `started()`.
class DelegateMessage
{
public:
    explicit DelegateMessage(DelegateMessages& messages)
        : messages_(messages)
        , started_(messages.begin())
    {
    }
    ~DelegateMessage()
    {
        if (started_)
            messages_.end();
    }
    DelegateMessage(const DelegateMessage&) = delete;
    DelegateMessage& operator=(const DelegateMessage&) = delete;

    bool started() const { return started_; }

private:
    DelegateMessages& messages_;
    const bool started_;
};

}  // namespace lumo::platform
