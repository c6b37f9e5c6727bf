#pragma once

// A stand-in object for the subscription manager's tests, and their short delays.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/Timings.h"
#include "Sync/TSSubscriptions.h"

namespace lumo::sync_test {

using namespace std::chrono_literals;

/// Polls `done` until it holds or `timeout` passes (a bound against a hang only).
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::minutes(1))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

/// Short subscription delays; the service's delivery window until it says otherwise is 150 ms.
inline Timings subscriptionTimings()
{
    Timings timings;
    timings.sync.subscriptionInitialDelay = 5ms;
    timings.sync.subscriptionFirstRetryDelay = 10ms;
    timings.sync.subscriptionMaxRetryDelay = 40ms;
    timings.sync.estimatedDeliveryTime = 150ms;
    return timings;
}

/// Records what the manager tells it: states (as numbers), events ("type|committed|json") and
/// errors.
class FakeObject : public TSSubscribable
{
public:
    FakeObject(std::string sid, std::string type, std::int32_t lastEventId)
        : _sid(std::move(sid)), _type(std::move(type))
    {
        eventId.store(lastEventId);
    }

    std::string sid() const override { return _sid; }
    std::int32_t lastEventId() const override { return eventId.load(); }
    std::string type() const override { return _type; }
    void onSubscriptionUpdated(TSSubscriptionState state) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        _states.push_back(static_cast<int>(state));
    }
    void onRemoteEvent(const std::string& eventType, std::shared_ptr<ITSJsonObject> event, bool committed) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        _events.push_back(eventType + "|" + (committed ? "1" : "0") + "|" + event->serialize());
    }
    void onSubscriptionError(const TErrorInfo& error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        _errors.push_back(error);
    }

    std::vector<int> states()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return _states;
    }
    int lastState()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return _states.empty() ? -1 : _states.back();
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return _events;
    }
    std::vector<TErrorInfo> errors()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return _errors;
    }

    std::atomic<std::int32_t> eventId{0};

private:
    const std::string _sid;
    const std::string _type;
    std::mutex mutex;
    std::vector<int> _states;
    std::vector<std::string> _events;
    std::vector<TErrorInfo> _errors;
};

}  // namespace lumo::sync_test
