#pragma once

// What the tests of a client losing its connection share: settings whose retry period a test
// shortens while the client runs, and an observer of the aggregated transport state to wait on.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Notify/INotificationClient.h"
#include "HttpTransport/ITDConfigurationProvider.h"

namespace lumo::sync_test {

/// Another provider's settings with a retry period that the test may shorten at any moment: a
/// write started afterwards must fail within it once nothing carries it.
class RetryPeriodSettings : public ITDConfigurationProvider
{
public:
    static constexpr const char* KEY = "LUMOSyncMaxRetryPeriod";

    explicit RetryPeriodSettings(std::shared_ptr<ITDConfigurationProvider> base) : base_(std::move(base)) {}
    optional<std::string> getString(const std::string& key) override
    {
        if (key == KEY)
            return std::to_string(retryPeriodMs.load());
        return base_->getString(key);
    }
    std::atomic<long long> retryPeriodMs{60000};

private:
    std::shared_ptr<ITDConfigurationProvider> base_;
};

/// Waits on a condition of what an observer records; the limit only guards against hanging.
class Recorder
{
public:
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::minutes(1))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, done);
    }

protected:
    template <typename F>
    void record(F&& change)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            change();
        }
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
};

/// Every aggregated transport state the application hears, in order.
class StateLog : public notify::ITransportStateObserver, public Recorder
{
public:
    void onTransportStateChanged(notify::TransportStates state, notify::BindingType) override
    {
        record([&] { states_.push_back(state); });
    }
    std::vector<notify::TransportStates> states()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states_;
    }
    /// The states heard after the first `count`.
    std::vector<notify::TransportStates> since(std::size_t count)
    {
        auto all = states();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())), all.end()};
    }
    /// Waits until the last state heard is `state`.
    bool waitForLast(notify::TransportStates state)
    {
        return waitUntil([&] { return !states_.empty() && states_.back() == state; });
    }
    /// Waits until `state` is heard after the first `count`.
    bool waitForSince(std::size_t count, notify::TransportStates state)
    {
        return waitUntil([&] {
            return std::find(states_.begin() + static_cast<std::ptrdiff_t>(std::min(count, states_.size())),
                             states_.end(), state) != states_.end();
        });
    }
    /// Waits until the state has changed since the first `count` states and is connected again.
    bool waitBackSince(std::size_t count)
    {
        return waitUntil([&] { return states_.size() >= count + 2 && states_.back() == notify::TransportStates::Connected; });
    }

private:
    std::vector<notify::TransportStates> states_;
};

}  // namespace lumo::sync_test
