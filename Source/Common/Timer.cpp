/*
 * Wraps an asio timer behind one mutex, so that cancelling, re-arming and reading its expiry from
 * several threads never overlap.
 */
#include "Common/Timer.h"

namespace lumo {

Timer::Timer(boost::asio::io_context& context) : _timer(context) {}

size_t Timer::cancel()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _timer.cancel();
}

// Same as expires_after, which returns the number of pending waits that re-arming cancelled.
size_t Timer::expires_from_now(std::chrono::nanoseconds duration)
{
    return expires_after(duration);
}

size_t Timer::expires_after(std::chrono::nanoseconds duration)
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _timer.expires_after(duration);
}

void Timer::expires_at(clock::time_point time)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _timer.expires_at(time);
}

Timer::clock::time_point Timer::expiry() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _timer.expiry();
}

}  // namespace lumo
