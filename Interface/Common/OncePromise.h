#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "Common/Executor.h"
#include "Common/TFuture.h"

namespace lumo {

/// A promise that takes the first result it is given and ignores every later one, so that each
/// path of a request (reply, time-out, cancellation, stop) may report without knowing whether
/// another one already did. Safe to complete from any thread.
template <typename T>
class OncePromise
{
public:
    /// Continuations run inline on the completing thread.
    OncePromise() : promise_(executors::Sync::get()) {}

    /// Continuations run on `executor`, which the promise's chain keeps alive, so that whoever
    /// made the promise may be gone when it is completed.
    explicit OncePromise(SharedExecutor executor) : promise_(std::move(executor)) {}

    /// True when this call settled the promise; false when an earlier result was taken.
    bool complete(T result)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (completed_) {
                return false;
            }
            completed_ = true;
        }
        promise_.set_value(std::move(result));
        return true;
    }

    /// True once a result was taken; a later `complete` will be ignored.
    bool isCompleted()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return completed_;
    }

    lumo::future<T, std::exception_ptr> get_future() { return promise_.get_future(); }

    template <typename C>
    lumo::cancellable_future<T, std::exception_ptr> get_cancellable_future(C&& cancel)
    {
        return promise_.get_cancellable_future(std::forward<C>(cancel));
    }

private:
    std::mutex mutex_;
    bool completed_ = false;
    lumo::promise<T, std::exception_ptr> promise_;
};

}  // namespace lumo
