#pragma once

// Hands reports to observers outside the locks of the object that makes them, in the order they
// were made.
//
// The owner `add`s a report while it holds its own lock and calls `deliver` once it has let go of
// it. `deliver` runs the queued reports one after another on the calling thread, unless another
// thread (or an outer frame of this one, when an observer calls back in) is delivering already:
// then that one runs them, after the report it is running now. So an observer may call back
// into the owner or stop it from inside a report, and reports to one observer keep their order.
// An owner that may lose its last reference during a report holds one itself while delivering.
// An exception thrown by an observer is dropped.

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace lumo {
namespace notify {

class ReportQueue
{
public:
    void add(std::function<void()> report)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(std::move(report));
    }

    /// Runs every queued report unless someone is doing so already. Call with no lock held.
    void deliver() noexcept
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (delivering_) {
                return;
            }
            delivering_ = true;
        }
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (pending_.empty()) {
                    delivering_ = false;
                    return;
                }
                next = std::move(pending_.front());
                pending_.pop_front();
            }
            try {
                next();
            } catch (...) {
            }
        }
    }

    /// Forgets the reports not delivered yet.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.clear();
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> pending_;
    bool delivering_ = false;
};

}  // namespace notify
}  // namespace lumo
