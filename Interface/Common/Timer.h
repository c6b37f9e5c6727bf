#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Common/Noncopyable.h"

namespace lumo {

/// A steady-clock timer of the pool's event loop whose operations may be called from any thread:
/// each holds the timer's lock around its one timer call, never while a handler runs.
///
/// Only the pool makes timers (`AbstractExecutor::allocateTimer`); users hold weak pointers.
/// Handlers run on a pool thread with no error on expiry, or with operation-aborted when the wait
/// was cancelled, replaced by a new expiry or the timer destroyed.
class Timer : nonmovable
{
public:
    using clock = std::chrono::steady_clock;

    explicit Timer(boost::asio::io_context& context);

    /// Cancels every pending wait; returns how many were cancelled.
    size_t cancel();

    /// Cancels pending waits and sets the expiry to now plus `duration`; returns how many waits
    /// were cancelled. The two names do the same.
    size_t expires_from_now(std::chrono::nanoseconds duration);
    size_t expires_after(std::chrono::nanoseconds duration);

    /// Cancels pending waits and sets the expiry to `time`.
    void expires_at(clock::time_point time);

    /// The current expiry, unchanged.
    clock::time_point expiry() const;

    /// Starts a wait; `handler(const boost::system::error_code&)` runs on a pool thread.
    template <typename Handler>
    void async_wait(Handler&& handler)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _timer.async_wait(std::forward<Handler>(handler));
    }

private:
    boost::asio::steady_timer _timer;
    mutable std::mutex _mutex;
};

}  // namespace lumo
