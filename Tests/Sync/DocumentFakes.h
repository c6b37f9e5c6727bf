#pragma once

// Stand-ins for the sync client's tests: open options, a recording document observer and a
// notification client that records what the sync core asks of it.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Notify/INotificationClient.h"
#include "Sync/ITSClient.h"
#include "Sync/ITSDocument.h"
#include "ObjectFixture.h"
#include "SyncFakes.h"

namespace lumo::sync_test {

/// Open options with public fields.
struct TestOpenOptions : ITSOpenOptions
{
    TestOpenOptions(std::string name, std::int32_t mode) : name(std::move(name)), mode(mode) {}

    const std::string& sidOrUniqueName() const override { return name; }
    std::int32_t openMode() const override { return mode; }
    const std::string& purpose() const override { return purposeText; }
    std::shared_ptr<ITSJsonObject> context() const override { return contextData; }
    std::shared_ptr<ITSJsonObject> data() const override { return documentData; }
    Strategy strategy() const override { return Strategy::OnDemand; }
    std::int32_t ttl() const override { return timeToLive; }

    std::string name;
    std::int32_t mode;
    std::string purposeText;
    std::shared_ptr<ITSJsonObject> contextData;
    std::shared_ptr<ITSJsonObject> documentData;
    std::int32_t timeToLive = -1;
};

/// Every call as one line of text, e.g. "updated remote {"v":2} prev {"v":1}".
class RecordingObserver : public ITSDocumentObserver, public CallLog
{
public:
    void onOpened(std::shared_ptr<ITSDocument>) override { add("opened"); }
    void onRemoved(const TSEventContext& context) override { add(std::string("removed ") + where(context)); }
    void onUpdated(const TSEventContext& context, std::shared_ptr<const ITSJsonObject> data,
                   std::shared_ptr<const ITSJsonObject> previous) override
    {
        add(std::string("updated ") + where(context) + " " + (data ? data->serialize() : "-") + " prev " +
            (previous ? previous->serialize() : "-"));
        if (throwOnUpdate)
            throw std::runtime_error("observer fails");
    }
    void onErrorOccurred(const TErrorInfo& error) override
    {
        add("error " + std::to_string(error.status) + " " + std::to_string(error.code) + " " + error.message);
    }
    void onSyncStateChanged(TSSubscriptionState state, const std::string& revision) override
    {
        add("state " + std::to_string(static_cast<int>(state)) + " " + revision);
    }

    std::atomic<bool> throwOnUpdate{false};
};

/// Records what the sync core asks of the notification client, in order: "observer+",
/// "observer-" and "subscribe <type> <bindings>".
struct FakeNotificationClient : notify::INotificator, notify::ITransportState
{
    void Subscribe(const std::string& messageType, const std::vector<notify::BindingType>& bindings,
                   const std::weak_ptr<notify::INotificationObserver>&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        subscribed.emplace_back(messageType, bindings);
        std::string line = "subscribe " + messageType;
        for (const auto binding : bindings)
            line += " " + std::to_string(static_cast<int>(binding));
        calls.push_back(line);
    }
    void AddTransportObserver(const std::weak_ptr<notify::ITransportStateObserver>&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++observers;
        calls.push_back("observer+");
    }
    void RemoveTransportObserver(const std::weak_ptr<notify::ITransportStateObserver>&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        --observers;
        calls.push_back("observer-");
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, std::vector<notify::BindingType>>> subscribed;
    std::vector<std::string> calls;
    int observers = 0;
};

}  // namespace lumo::sync_test
