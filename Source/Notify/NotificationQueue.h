#pragma once

// A hand-off queue between the threads that receive notifications and the worker threads.
//
// enqueue never blocks on a consumer; waitDequeue blocks until an item is there. Each waiting
// consumer has its own condition variable, so an item wakes exactly the oldest waiter and
// waiters are served in the order they started waiting. An item is never in the item FIFO
// while a consumer waits.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace lumo {

template <typename Item>
class NotificationQueue
{
public:
    using ItemPtr = std::unique_ptr<Item>;

    void enqueue(ItemPtr item)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!waiters_.empty()) {
            WaitInfo* waiter = waiters_.front();
            waiters_.pop_front();
            std::lock_guard<std::mutex> waiterLock(waiter->mutex);
            waiter->item = std::move(item);
            waiter->ready = true;
            waiter->condition.notify_one();
            return;
        }
        items_.push_back(std::move(item));
    }

    ItemPtr waitDequeue()
    {
        WaitInfo waiter;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!items_.empty()) {
                ItemPtr item = std::move(items_.front());
                items_.pop_front();
                return item;
            }
            waiters_.push_back(&waiter);
        }
        std::unique_lock<std::mutex> waiterLock(waiter.mutex);
        waiter.condition.wait(waiterLock, [&waiter] { return waiter.ready.load(); });
        return std::move(waiter.item);
    }

    /// The front item without waiting, or an empty pointer.
    ItemPtr tryDequeue()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) {
            return {};
        }
        ItemPtr item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

    /// Number of consumers waiting for an item.
    std::size_t waiting() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiters_.size();
    }

private:
    struct WaitInfo
    {
        std::mutex mutex;
        std::condition_variable condition;
        std::atomic<bool> ready{false};
        ItemPtr item;
    };

    mutable std::mutex mutex_;
    std::deque<ItemPtr> items_;
    std::deque<WaitInfo*> waiters_;
};

}  // namespace lumo
