// The gateway loses, delays or refuses (for a while) its answer to the connection's notification
// context, on the first connection and on one made after a drop, while it pings the connection
// as a real gateway does, so the connection never goes quiet enough to be replaced. The client
// puts the context again on the same connection until it is taken; its open document, list, map
// and stream are then established and each hears a change made after the fault once. A refusal
// that cannot pass is told to the application and to the waiting objects as an error, once.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "CollectionLog.h"
#include "DocumentFakes.h"
#include "ObjectFixture.h"
#include "Support/SyncClientFixture.h"
#include "Sync/ITSCollection.h"
#include "Sync/ITSStream.h"
#include "Sync/SyncErrors.h"
#include "Sync/TSNotificationRouter.h"

namespace lumo::sync_test::context_put_faults {
namespace {

using namespace std::chrono_literals;

enum class Fault
{
    LostOnce,
    LostTwice,
    LostForAWhile,  ///< every answer lost until the context has been put a few times
    Late,           ///< the answer comes after the client stopped waiting for it
    Refused503,
    Refused429,
};

struct Case
{
    const char* name;
    Fault fault;
    bool afterReconnect;  ///< the fault meets the puts of a connection made after a drop
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

/// Puts of the connection's notification context that the gateway has received on it.
int putsOn(const gateway::Connection& connection)
{
    const auto frames = connection.frames();
    return static_cast<int>(std::count_if(frames.begin(), frames.end(), [](const gateway::FrameRecord& frame) {
        return frame.method == "put_notification_ctx";
    }));
}

bool carriesSyncTypes(const gateway::FrameRecord& frame)
{
    return frame.method == "put_notification_ctx" &&
           frame.payload.find(TSNotificationRouter::SYNC_EVENT_TYPE) != std::string::npos;
}

/// The aggregated transport states an application hears, in order.
class HeardStates : public notify::ITransportStateObserver
{
public:
    void onTransportStateChanged(notify::TransportStates state, notify::BindingType) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            states_.push_back(static_cast<int>(state));
        }
        changed_.notify_all();
    }
    std::vector<int> seen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_;
    }
    void waitForLast(int state, const std::string& what)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, EVENTUALLY, [&] { return !states_.empty() && states_.back() == state; }))
            << what << "; states heard: " << text(states_);
    }
    static std::string text(const std::vector<int>& states)
    {
        std::string out;
        for (const int state : states)
            out += std::to_string(state) + " ";
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> states_;
};

std::size_t countOf(const std::vector<std::string>& lines, const std::string& prefix)
{
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

/// A writer connected and registered before any fault is set, and the gateway's faults.
class ContextPutWire
{
protected:
    static Timings timings()
    {
        Timings timings = test::syncWireTimings();
        // Short enough that a lost answer is noticed in the test's time, long enough for a
        // gateway on the same machine to answer every other request.
        timings.pellwire.replyTimeout = 2s;
        return timings;
    }

    void connectWriter()
    {
        wire.data.publishTo(wire.subscriptions);
        wire.data.collections().keep();
        wire.data.collections().publishTo(wire.subscriptions);
        writer = &wire.add();
        ASSERT_TRUE(writer->client);
        // The writer's context is taken before any fault is set: the faults meet the reader's puts.
        const auto first = wire.gateway->waitForConnection(1, EVENTUALLY);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->waitForFrame(carriesSyncTypes, EVENTUALLY));
    }

    /// The reader, with the transport states its application hears, on the gateway's second
    /// connection.
    void connectReader()
    {
        reader = &wire.add();
        ASSERT_TRUE(reader->client);
        reader->notifications->AddTransportObserver(states);
        connection = wire.gateway->waitForConnection(2, EVENTUALLY);
        ASSERT_TRUE(connection);
    }

    void inject(Fault fault)
    {
        auto& gateway = *wire.gateway;
        switch (fault) {
        case Fault::LostOnce:
            return gateway.dropReplies("put_notification_ctx", 1);
        case Fault::LostTwice:
            return gateway.dropReplies("put_notification_ctx", 2);
        case Fault::LostForAWhile:
            return gateway.dropReplies("put_notification_ctx", -1);
        case Fault::Late:
            return gateway.delayReplies("put_notification_ctx", 2 * wire.timings.pellwire.replyTimeout, 1);
        case Fault::Refused503:
            return gateway.refuseReplies("put_notification_ctx", 503, "Service Unavailable", 2);
        case Fault::Refused429:
            return gateway.refuseReplies("put_notification_ctx", 429, "Too Many Requests", 2);
        }
    }

    /// Lost for a while: the answers come again once the context has been put a few times more.
    void endTheFault(Fault fault, const gateway::Connection& connection, int putsBefore)
    {
        if (fault != Fault::LostForAWhile)
            return;
        const auto limit = std::chrono::steady_clock::now() + 4 * EVENTUALLY;
        while (putsOn(connection) < putsBefore + 4 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(20ms);
        EXPECT_GE(putsOn(connection), putsBefore + 4) << "the context was not put again while its answers were lost";
        wire.gateway->clearFaults();
    }

    static std::shared_ptr<ITSJsonObject> json(const std::string& text) { return ITSFactory::createParser()->parse(text); }

    /// A document, list, map and stream that a client creates and holds open, with their observers.
    struct FourObjects
    {
        std::shared_ptr<RecordingObserver> documentLog = std::make_shared<RecordingObserver>();
        std::shared_ptr<ListLog> listLog = std::make_shared<ListLog>();
        std::shared_ptr<MapLog> mapLog = std::make_shared<MapLog>();
        std::shared_ptr<StreamLog> streamLog = std::make_shared<StreamLog>();
        ITSClient::DocumentResult document;
        ITSClient::ListResult list;
        ITSClient::MapResult map;
        ITSClient::StreamResult stream;

        bool opened() const { return document.success && list.success && map.success && stream.success; }
        void waitUntilEstablished(const char* where) const
        {
            documentLog->waitUntil([](const std::vector<std::string>& lines) { return countOf(lines, "state 3") > 0; },
                                   std::string("the document was never established") + where);
            listLog->waitFor("established");
            mapLog->waitFor("established");
            streamLog->waitFor("established");
        }
    };

    static FourObjects openFour(ITSClient& client)
    {
        FourObjects objects;
        objects.document = await(client.openDocument(objects.documentLog, TestOpenOptions("notes", ITSOpenOptions::CreateNew)));
        objects.list = await(client.openList(objects.listLog, TestOpenOptions("tasks", ITSOpenOptions::CreateNew)));
        objects.map = await(client.openMap(objects.mapLog, TestOpenOptions("scores", ITSOpenOptions::CreateNew)));
        objects.stream = await(client.openStream(objects.streamLog, TestOpenOptions("room", ITSOpenOptions::CreateNew)));
        return objects;
    }

    test::SyncClientFixture wire{timings()};  // the gateway pings at its default interval
    test::SyncPeer* writer = nullptr;
    test::SyncPeer* reader = nullptr;
    std::shared_ptr<HeardStates> states = std::make_shared<HeardStates>();
    std::shared_ptr<gateway::Connection> connection;  ///< the reader's latest
};

class ContextPutFaultsOverTheWire : public ::testing::TestWithParam<Case>, protected ContextPutWire
{
protected:
    void SetUp() override { connectWriter(); }
};

TEST_P(ContextPutFaultsOverTheWire, EveryObjectIsEstablishedOnTheSameConnectionAndHearsEachLaterChangeOnce)
{
    const auto& c = GetParam();
    if (!c.afterReconnect)
        inject(c.fault);
    ASSERT_NO_FATAL_FAILURE(connectReader());

    const auto objects = openFour(*reader->client);
    ASSERT_TRUE(objects.opened());
    const auto& [documentLog, listLog, mapLog, streamLog, document, list, map, stream] = objects;
    const auto theirDocument = await(writer->client->openDocument(
        std::make_shared<RecordingObserver>(), TestOpenOptions(document.value->getSid(), ITSOpenOptions::OpenExisting)));
    const auto theirList = await(writer->client->openList(std::make_shared<ListLog>(),
                                                          TestOpenOptions(list.value->getSid(), ITSOpenOptions::OpenExisting)));
    const auto theirMap = await(writer->client->openMap(std::make_shared<MapLog>(),
                                                        TestOpenOptions(map.value->getSid(), ITSOpenOptions::OpenExisting)));
    const auto theirStream = await(writer->client->openStream(
        std::make_shared<StreamLog>(), TestOpenOptions(stream.value->getSid(), ITSOpenOptions::OpenExisting)));
    ASSERT_TRUE(theirDocument.success && theirList.success && theirMap.success && theirStream.success);

    int connections = 2;
    if (c.afterReconnect) {
        objects.waitUntilEstablished("");
        documentLog->take();
        listLog->take();
        mapLog->take();
        streamLog->take();
        inject(c.fault);
        connection->dropTcp();
        connection = wire.gateway->waitForConnection(++connections, EVENTUALLY);
        ASSERT_TRUE(connection) << "the reader did not connect again";
    }
    // Made while the fault lasts (or right after the opens): heard by replay once established.
    ASSERT_TRUE(await(theirDocument.value->setData(json(R"({"v":2})"), nullptr)).success);
    ASSERT_TRUE(await(theirList.value->addItem(json(R"({"t":1})"), nullptr)).success);
    ASSERT_TRUE(await(theirMap.value->setItem("k", json(R"({"v":1})"), nullptr)).success);
    endTheFault(c.fault, *connection, 0);

    objects.waitUntilEstablished("");
    states->waitForLast(1, "the application never heard the transport connected");
    documentLog->waitUntil([](const std::vector<std::string>& lines) { return countOf(lines, R"(updated remote {"v":2})") > 0; },
                           "the document never heard the change");
    listLog->waitUntil([](const std::vector<std::string>& lines) { return countOf(lines, R"(added remote)") > 0; },
                       "the list never heard the item added");
    mapLog->waitFor(R"(added remote k {"v":1})");

    // A stream is not replayed: it hears what is published once it is established.
    ASSERT_TRUE(await(theirStream.value->publishMessage(json(R"({"m":"hello"})"))).success);
    streamLog->waitFor(R"(message remote {"m":"hello"})");
    // Once more through the document and the map, as the last word: whatever came twice came before it.
    ASSERT_TRUE(await(theirDocument.value->setData(json(R"({"v":3})"), nullptr)).success);
    ASSERT_TRUE(await(theirMap.value->setItem("last", json(R"({"v":1})"), nullptr)).success);
    documentLog->waitUntil([](const std::vector<std::string>& lines) { return countOf(lines, R"(updated remote {"v":3})") > 0; },
                           "the document never heard the last change");
    mapLog->waitFor(R"(added remote last {"v":1})");

    EXPECT_EQ(countOf(documentLog->seen(), R"(updated remote {"v":2})"), 1u);
    EXPECT_EQ(countOf(listLog->seen(), "added remote"), 1u);
    EXPECT_EQ(countOf(mapLog->seen(), R"(added remote k {"v":1})"), 1u);
    EXPECT_EQ(countOf(streamLog->seen(), R"(message remote {"m":"hello"})"), 1u);
    EXPECT_GE(putsOn(*connection), 2) << "the fault never met a put";
    EXPECT_EQ(wire.gateway->upgradeRequests(), connections) << "the client connected again instead of putting again";
    EXPECT_TRUE(connection->isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContextPutFaultsOverTheWire,
    ::testing::Values(Case{"LostOnce", Fault::LostOnce, false}, Case{"LostTwice", Fault::LostTwice, false},
                      Case{"LostForAWhile", Fault::LostForAWhile, false}, Case{"Late", Fault::Late, false},
                      Case{"Refused503", Fault::Refused503, false}, Case{"Refused429", Fault::Refused429, false},
                      Case{"LostOnceAfterReconnect", Fault::LostOnce, true},
                      Case{"LostTwiceAfterReconnect", Fault::LostTwice, true},
                      Case{"LostForAWhileAfterReconnect", Fault::LostForAWhile, true},
                      Case{"LateAfterReconnect", Fault::Late, true},
                      Case{"Refused503AfterReconnect", Fault::Refused503, true},
                      Case{"Refused429AfterReconnect", Fault::Refused429, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class ContextRefusedOverTheWire : public ::testing::Test, protected ContextPutWire
{
protected:
    void SetUp() override { connectWriter(); }
};

// A refusal that cannot pass: the application hears the transport fail and every waiting object
// hears an error, each once, and nothing is put again on that connection. A new connection puts
// the context anew; once it is taken, every object is established.
TEST_F(ContextRefusedOverTheWire, TheApplicationAndEveryWaitingObjectHearItOnceAndANewConnectionRecovers)
{
    wire.gateway->refuseReplies("put_notification_ctx", 403, "Forbidden", -1);
    ASSERT_NO_FATAL_FAILURE(connectReader());

    // Held open for the whole test: an object let go is no longer subscribed.
    const auto objects = openFour(*reader->client);
    ASSERT_TRUE(objects.opened());
    const auto& [documentLog, listLog, mapLog, streamLog, document, list, map, stream] = objects;

    const std::string unreachable = std::to_string(SyncError::UNREACHABLE);
    states->waitForLast(static_cast<int>(notify::TransportStates::Error), "the application never heard the refusal");
    documentLog->waitUntil([&](const std::vector<std::string>& lines) { return countOf(lines, "error 0 " + unreachable) > 0; },
                           "the document never heard the refusal");
    listLog->waitFor("error 0 " + unreachable);
    mapLog->waitFor("error 0 " + unreachable);
    streamLog->waitFor("error " + unreachable);
    // Nothing more comes of it on this connection: no put again, no second report. The types the
    // client subscribed after its first put go out once as the context's update (refused too):
    // counted from there.
    ASSERT_TRUE(connection->waitForFrame(carriesSyncTypes, EVENTUALLY)) << "the context's types never went out";
    const int puts = putsOn(*connection);
    std::this_thread::sleep_for(4 * wire.timings.pellwire.reconnectMaxDelay);
    EXPECT_EQ(putsOn(*connection), puts) << "a refused context was put again";
    const auto heard = states->seen();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), static_cast<int>(notify::TransportStates::Error)), 1)
        << HeardStates::text(heard);
    EXPECT_EQ(countOf(documentLog->seen(), "error"), 1u);
    EXPECT_EQ(countOf(listLog->seen(), "error"), 1u);
    EXPECT_EQ(countOf(mapLog->seen(), "error"), 1u);
    EXPECT_EQ(countOf(streamLog->seen(), "error"), 1u);

    wire.gateway->clearFaults();
    connection->dropTcp();
    objects.waitUntilEstablished(" on the new connection");
    states->waitForLast(static_cast<int>(notify::TransportStates::Connected), "the application never heard the transport connected");
}

}  // namespace
}  // namespace lumo::sync_test::context_put_faults
