// The first objects of a sync client are established as soon as the gateway has taken the
// connection's notification context, whichever of the connection and the sync client comes
// first, also when the gateway answers context updates late: a confirmation the gateway sends
// before it knows where to deliver it is lost, and asking again would take the service's
// announced delivery time.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "CollectionLog.h"
#include "DocumentFakes.h"
#include "ObjectFixture.h"
#include "Pellwire/Client/ClientFixture.h"
#include "Support/SyncClientFixture.h"
#include "Sync/ITSCollection.h"
#include "Sync/ITSStream.h"
#include "Sync/TSNotificationRouter.h"

namespace lumo::sync_test {
namespace {

struct Case
{
    const char* name;
    bool connectFirst;  ///< the application's connection is up before its sync client is made
    bool loseAnswer;    ///< the connection drops while the context update waits for its answer
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class FirstSubscriptionsOverTheWire : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        // Far beyond any wait here: an establish whose confirmation was lost is not asked again in time.
        wire.data.publishTo(wire.subscriptions);
        wire.data.collections().keep();
        wire.data.collections().publishTo(wire.subscriptions);
        wire.subscriptions.setReply(gateway::SubscriptionReply{600000, 100, 0});
        wire.gateway->delayReplies("put_notification_ctx", std::chrono::milliseconds(800), -1);
        writer = &wire.add();
        ASSERT_TRUE(writer->client);
        ASSERT_TRUE(wire.gateway->waitForConnection(1, EVENTUALLY));  // the reader's is the second
    }

    /// A peer made as the case says, shut down by the fixture.
    test::SyncPeer& addAsTheCaseSays(const Case& c)
    {
        if (c.loseAnswer)
            wire.gateway->dropReplies("put_notification_ctx", -1);
        test::SyncPeer peer;
        peer.pellwire = pellwire::ClientFactory::create(wire.pool, AuthData("token", "data_sync", wire.certificates),
                                                        wire.configuration, ClientMetadata(), wire.timings);
        auto connection = std::make_shared<pellwire::client_test::RecordingObserver>();
        if (c.connectFirst) {
            peer.pellwire->addObserver(connection);
            peer.pellwire->connect();
            EXPECT_TRUE(connection->waitFor("connected"));
        }
        peer.notifications = notify::NotificationClientFactory::CreateNotificationClient(
            wire.pool, nullptr, "token", peer.pellwire, wire.configuration, wire.timings);
        peer.notifications->Init("data_sync");
        peer.client = ITSFactory::createClient(wire.pool, ITSFactory::createParser(), peer.notifications,
                                               peer.notifications, std::weak_ptr<ITNHttpTransport>(peer.pellwire),
                                               wire.configuration, {}, wire.timings);
        if (!c.connectFirst)
            peer.pellwire->connect();
        wire.peers.push_back(peer);
        if (c.loseAnswer) {
            // Once the update that carries the sync client's types is out, the connection drops;
            // the next one puts the context again and is answered.
            auto first = wire.gateway->waitForConnection(2, EVENTUALLY);
            EXPECT_TRUE(first);
            if (first) {
                EXPECT_TRUE(first->waitForFrame(
                    [](const gateway::FrameRecord& frame) {
                        return frame.method == "put_notification_ctx" &&
                               frame.payload.find(TSNotificationRouter::SYNC_EVENT_TYPE) != std::string::npos;
                    },
                    EVENTUALLY));
                wire.gateway->clearFaults();
                wire.gateway->delayReplies("put_notification_ctx", std::chrono::milliseconds(800), -1);
                first->dropTcp();
                // The objects are opened once the client has begun its next connection, whose
                // context update is answered late as before. Opened earlier, a create
                // could go out on the dropped connection: one the gateway took just before the drop
                // meets its own unique name on its second attempt, and one sent after the transport
                // lost the socket but before the client knew goes nowhere and waits out its reply
                // timeout.
                EXPECT_TRUE(wire.gateway->waitForConnection(3, EVENTUALLY))
                    << "the client never connected again after its connection dropped";
            }
        }
        return wire.peers.back();
    }

    static std::shared_ptr<ITSJsonObject> json(const std::string& text) { return ITSFactory::createParser()->parse(text); }

    test::SyncClientFixture wire;
    test::SyncPeer* writer = nullptr;
};

TEST_P(FirstSubscriptionsOverTheWire, ObjectsAreEstablishedOnceTheContextIsTakenAndHearChangesMadeAfterTheirOpen)
{
    auto& reader = addAsTheCaseSays(GetParam());
    ASSERT_TRUE(reader.client);
    auto documentLog = std::make_shared<RecordingObserver>();
    auto mapLog = std::make_shared<MapLog>();
    auto streamLog = std::make_shared<StreamLog>();
    const auto document = await(reader.client->openDocument(documentLog, TestOpenOptions("notes", ITSOpenOptions::CreateNew)));
    const auto map = await(reader.client->openMap(mapLog, TestOpenOptions("scores", ITSOpenOptions::CreateNew)));
    const auto stream = await(reader.client->openStream(streamLog, TestOpenOptions("room", ITSOpenOptions::CreateNew)));
    ASSERT_TRUE(document.success) << document.error.message;
    ASSERT_TRUE(map.success) << map.error.message;
    ASSERT_TRUE(stream.success) << stream.error.message;

    // Changed by the other client right after the opens, before anything is established.
    auto theirDocument = await(writer->client->openDocument(
        std::make_shared<RecordingObserver>(), TestOpenOptions(document.value->getSid(), ITSOpenOptions::OpenExisting)));
    auto theirMap = await(writer->client->openMap(std::make_shared<MapLog>(),
                                                  TestOpenOptions(map.value->getSid(), ITSOpenOptions::OpenExisting)));
    ASSERT_TRUE(theirDocument.success && theirMap.success);
    ASSERT_TRUE(await(theirDocument.value->setData(json(R"({"v":2})"), nullptr)).success);
    ASSERT_TRUE(await(theirMap.value->setItem("k", json(R"({"v":1})"), nullptr)).success);

    const auto heardLineStarting = [](const std::string& prefix) {
        return [prefix](const std::vector<std::string>& lines) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
        };
    };
    documentLog->waitUntil(heardLineStarting("state 3"), "the document was never established");
    mapLog->waitFor("established");
    streamLog->waitFor("established");
    documentLog->waitUntil(heardLineStarting(R"(updated remote {"v":2})"), "never heard the document's change");
    mapLog->waitFor(R"(added remote k {"v":1})");

    // A stream is not replayed: its messages reach an instance once it is established.
    auto theirStream = await(writer->client->openStream(
        std::make_shared<StreamLog>(), TestOpenOptions(stream.value->getSid(), ITSOpenOptions::OpenExisting)));
    ASSERT_TRUE(theirStream.success);
    ASSERT_TRUE(await(theirStream.value->publishMessage(json(R"({"m":"hello"})"))).success);
    streamLog->waitFor(R"(message remote {"m":"hello"})");
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstSubscriptionsOverTheWire,
                         ::testing::Values(Case{"ConnectThenCreate", true, false},
                                           Case{"CreateThenConnect", false, false},
                                           Case{"ConnectionLostBeforeTheAnswer", true, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumo::sync_test
