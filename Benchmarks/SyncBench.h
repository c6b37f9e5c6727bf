#pragma once

// What the sync benchmarks share: one local gateway with its data and subscription services, sync
// clients on it, a bare notification receiver on the same gateway, an observer that times every
// remote change from the send time written into its data, and the replay of a data-service request
// through the Pellwire client. Each program builds one `SyncWorld` in `main` and measures both
// sides of every ratio against it.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Common/UidGenerator.h"
#include "HttpTransport/TNHttpRequest.h"
#include "HttpTransport/TNHttpResponse.h"
#include "NotificationDelivery.h"
#include "RatioReporter.h"
#include "Support/SyncClientFixture.h"
#include "Sync/DocumentFakes.h"
#include "Sync/ITSCollection.h"
#include "Sync/ITSDocument.h"
#include "Sync/ITSStream.h"

namespace lumo::bench {

/// The padding that makes data of 1 KB with its send time.
inline const std::string& padding()
{
    static const std::string text(1024 - 40, 'x');
    return text;
}

/// 1 KB of JSON carrying the time it was made, as the gateway's events carry object data.
inline nlohmann::json timedData()
{
    return {{"pad", padding()}, {"t", Clock::now().time_since_epoch().count()}};
}

/// The same data as the sync client's own JSON, for writes.
inline std::shared_ptr<ITSJsonObject> timedObject(ITSJsonParser& parser)
{
    return parser.from_json(timedData());
}

/// Hears remote changes of a stream, a document or a list and records each one's latency from
/// the send time in its data; counts the subscription as established once it is.
class TimedObserver : public ITSStreamObserver, public ITSDocumentObserver, public ITSListObserver
{
public:
    void onOpened(std::shared_ptr<ITSStream>) override {}
    void onOpened(std::shared_ptr<ITSDocument>) override {}
    void onOpened(std::shared_ptr<ITSList>) override {}
    void onRemoved(const TSEventContext&) override {}
    void onErrorOccurred(const TErrorInfo&) override {}

    void onMessagePublished(const TSEventContext& context, std::shared_ptr<const ITSStreamMessage> message) override
    {
        if (!context.isLocal)
            record(message->getData());
    }
    void onSubscriptionChanged(TSSubscriptionState state) override { changed(state); }

    void onUpdated(const TSEventContext& context, std::shared_ptr<const ITSJsonObject> data,
                   std::shared_ptr<const ITSJsonObject>) override
    {
        if (!context.isLocal)
            record(data);
    }
    void onSyncStateChanged(TSSubscriptionState state, const std::string&) override { changed(state); }

    void onItemAdded(const TSEventContext& context, std::shared_ptr<const ITSListItem> item) override
    {
        if (!context.isLocal)
            record(item->getData());
    }
    void onItemRemoved(const TSEventContext&, long long, std::shared_ptr<const ITSJsonObject>) override {}
    void onItemUpdated(const TSEventContext&, std::shared_ptr<const ITSListItem>,
                       std::shared_ptr<const ITSJsonObject>) override {}
    void onCollectionRemoved(const TSEventContext&) override {}
    void onContextUpdated(const TSEventContext&, std::shared_ptr<const ITSContext>,
                          std::shared_ptr<const ITSJsonObject>) override {}
    void onSyncStateChanged(TSSubscriptionState state, std::string) override { changed(state); }

    bool waitEstablished()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return established_.wait_for(lock, std::chrono::seconds(30), [&] { return isEstablished_; });
    }

    Arrivals arrivals;

private:
    void record(const std::shared_ptr<const ITSJsonObject>& data)
    {
        long long sent = 0;
        if (data)
            data->get("t")->get(sent);
        arrivals.record(sent);
    }
    void changed(TSSubscriptionState state)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state == TSSubscriptionState::Established) {
            isEstablished_ = true;
            established_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable established_;
    bool isEstablished_ = false;
};

/// The kinds of remote change the delivery benchmarks push.
enum class Change
{
    StreamMessage,
    DocumentUpdate,
    ListItemAdd,
};

/// The local gateway with two sync clients and a bare notification receiver, each over its own
/// connection: `listener` has objects open and hears their events, `publisher` writes; the bare
/// receiver is a notification client subscribed to "bench", the layer the sync client sits on.
class SyncWorld
{
public:
    SyncWorld()
    {
        wire.data.collections().keep();
        listener = &wire.add();
        listenerConnection = wire.gateway->waitForConnection(1, std::chrono::seconds(30));
        bare = notify::NotificationClientFactory::CreateNotificationClient(wire.pool, nullptr, "token", barePellwire,
                                                                           wire.configuration, wire.timings);
        bare->Init("data_sync");
        bare->Subscribe("bench", {notify::BindingType::PELLWIRE}, bareSubscriber);
        barePellwire->connect();
        bareConnection = wire.gateway->waitForConnection(2, std::chrono::seconds(30));
        publisher = &wire.add();
        waitFor([&] { return listenerConnection && !listenerConnection->contextsFor(SYNC_EVENT_TYPE).empty(); });
        waitFor([&] { return bareConnection && !bareConnection->contextsFor("bench").empty(); });
    }
    ~SyncWorld()
    {
        bare->Shutdown();
        barePellwire->stop();
    }
    SyncWorld(const SyncWorld&) = delete;
    SyncWorld& operator=(const SyncWorld&) = delete;

    /// Whether every connection is up with the contexts the benchmarks push to.
    bool ready() const
    {
        return listenerConnection && bareConnection && !listenerConnection->contextsFor(SYNC_EVENT_TYPE).empty() &&
               !bareConnection->contextsFor("bench").empty();
    }

    /// The notification text the subscription service sends for `change` of object `sid`, as
    /// event number `number` of that object, with fresh timed data.
    static std::string eventText(Change change, const std::string& sid, long long number)
    {
        nlohmann::json event;
        std::string type;
        switch (change) {
        case Change::StreamMessage:
            type = "stream_message_published";
            event = {{"stream_sid", sid}, {"message_sid", "TZ" + std::to_string(number)}, {"message_data", timedData()}};
            break;
        case Change::DocumentUpdate:
            type = "document_updated";
            event = {{"document_sid", sid},
                     {"id", number},
                     {"document_revision", std::to_string(number)},
                     {"document_data", timedData()}};
            break;
        case Change::ListItemAdd:
            type = "list_item_added";
            event = {{"list_sid", sid},
                     {"id", number},
                     {"item_index", number},
                     {"item_data", timedData()},
                     {"item_revision", "1"},
                     {"list_revision", std::to_string(number)},
                     {"item_url", "https://cds.test/v3/Lists/" + sid + "/Items/" + std::to_string(number)}};
            break;
        }
        event["event_id"] = number;
        return nlohmann::json{{"event_type", type}, {"event", event}}.dump();
    }

    /// Sends `text` as the subscription service does: on the listener's context for sync events.
    void pushToListener(const std::string& text)
    {
        for (const auto& context : listenerConnection->contextsFor(SYNC_EVENT_TYPE))
            listenerConnection->sendNotification(context, SYNC_EVENT_TYPE, text);
    }
    /// Sends the same bytes to the bare receiver, on its context for "bench".
    void pushToBare(const std::string& text)
    {
        for (const auto& context : bareConnection->contextsFor("bench"))
            bareConnection->sendNotification(context, "bench", text);
    }

    /// A copy of the data-service request `recorded` to send through the Pellwire client, with a
    /// fresh request id.
    static std::shared_ptr<TNHttpRequest> replay(const gateway::DataRequest& recorded)
    {
        auto headers = recorded.headers;
        headers.erase("Orvalo-Request-Id");
        headers.emplace("Orvalo-Request-Id", UidGenerator::getRequestId());
        std::string query;
        for (const auto& [name, value] : recorded.query)
            query += (query.empty() ? "?" : "&") + name + "=" + value;
        std::shared_ptr<ITNPayload> body;
        if (!recorded.body.empty())
            body = std::make_shared<TNPayloadHelper<std::string>>(recorded.body);
        const auto method = recorded.method == "GET"    ? HttpMethod::GET
                            : recorded.method == "PUT"  ? HttpMethod::PUT
                            : recorded.method == "DELETE" ? HttpMethod::DELETE
                                                          : HttpMethod::POST;
        return std::make_shared<TNHttpRequest>("https://cds.test" + recorded.path + query, method, headers,
                                               optional<std::chrono::milliseconds>(), body);
    }

    /// Sends `request` through `peer`'s Pellwire client and waits for the answer; its body, or
    /// nothing when it failed or was no success.
    static optional<std::string> send(test::SyncPeer& peer, const std::shared_ptr<TNHttpRequest>& request)
    {
        const auto result = peer.pellwire->sendRequest(request).get(std::chrono::seconds(30));
        if (!result || result->error != TSharedError::None || !result->value || result->value->status / 100 != 2)
            return {};
        const auto& payload = result->value->payload;
        return payload ? std::string(payload->begin(), payload->size()) : std::string();
    }

    static constexpr const char* SYNC_EVENT_TYPE = "orvalo.sync.event";

    test::SyncClientFixture wire;
    test::SyncPeer* listener = nullptr;
    test::SyncPeer* publisher = nullptr;
    std::shared_ptr<pellwire::IClient> barePellwire = pellwire::ClientFactory::create(
        wire.pool, AuthData("token", "data_sync", wire.certificates), wire.configuration, ClientMetadata(), wire.timings);
    std::shared_ptr<notify::INotificationClient> bare;
    std::shared_ptr<LatencySubscriber> bareSubscriber = std::make_shared<LatencySubscriber>();
    std::shared_ptr<gateway::Connection> listenerConnection;
    std::shared_ptr<gateway::Connection> bareConnection;
};

/// Builds the world, points `world` at it and runs the benchmarks with the ratios `setUp` adds.
template <typename SetUp>
int runInWorld(int argc, char** argv, SyncWorld*& world, SetUp setUp)
{
    SyncWorld made;
    if (!made.ready()) {
        std::fprintf(stderr, "the gateway's connections did not come up\n");
        return 1;
    }
    world = &made;
    const int status = runWithRatios(argc, argv, setUp);
    world = nullptr;
    return status;
}

/// Times `write` once per iteration, one at a time; false ends the run as failed. Counters
/// "median_us" and "p99_us".
template <typename Once>
void timeEach(benchmark::State& state, Once write)
{
    std::vector<long long> latenciesNs;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!write()) {
            state.SkipWithError("a write failed");
            return;
        }
        latenciesNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    }
    reportLatencies(state, std::move(latenciesNs));
}

/// Opens `name` with `open` (a client's openStream, openDocument or openList bound to an
/// observer), creating it; the object, or null when it could not be opened.
template <typename Open>
auto openNew(Open open, const std::string& name) -> decltype(open(sync_test::TestOpenOptions("", 0)).get(
    std::chrono::seconds(30))->value)
{
    const auto opened = open(sync_test::TestOpenOptions(name, ITSOpenOptions::CreateNew)).get(std::chrono::seconds(30));
    if (!opened || !opened->success)
        return nullptr;
    return opened->value;
}

}  // namespace lumo::bench
