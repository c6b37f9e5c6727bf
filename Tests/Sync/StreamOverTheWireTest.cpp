// Message streams between two clients through the local gateway's stream store and
// subscription service: each client has its own connection, data service and subscriptions.

#include <gtest/gtest.h>

#include <algorithm>

#include "DataService.h"
#include "Notify/INotificationClient.h"
#include "ObjectFixture.h"
#include "SubscriptionFakes.h"
#include "SubscriptionService.h"
#include "Support/GatewayFixture.h"
#include "Sync/TSNotificationRouter.h"
#include "Sync/TSStream.h"

namespace lumo::sync_test {
namespace {

Timings streamWireTimings()
{
    Timings timings = test::wireTimings();
    timings.sync = subscriptionTimings().sync;
    timings.sync.activityFirstRetryDelay = 5ms;
    timings.sync.activityMaxRetryDelay = 20ms;
    timings.sync.requestTimeout = EVENTUALLY;  // replies that come must never time out
    return timings;
}

/// One client's stack over its own connection to the shared gateway.
struct StreamClient
{
    explicit StreamClient(const std::string& gatewayUrl)
    {
        configuration = std::make_shared<OrvaloSyncClientConfigurationProvider>(
            Configuration{{"LUMOPellwireServiceAddr", gatewayUrl},
                          {"LUMODataServiceAddr", "https://cds.test"},
                          {"LUMOSubscriptionServiceAddr", "https://cds.test"}});
        pellwire = pellwire::ClientFactory::create(pool, AuthData("token", "data_sync", certificates), configuration,
                                                   ClientMetadata(), timings);
        notifications = notify::NotificationClientFactory::CreateNotificationClient(pool, nullptr, "token", pellwire,
                                                                                    configuration, timings);
        notifications->Init("data_sync");
        const auto parser = ITSFactory::createParser();
        auto services = std::make_shared<TSServiceProvider>(pool, configuration, parser, notifications,
                                                            std::weak_ptr<ITNHttpTransport>(pellwire),
                                                            SyncFixture::CLIENT_INFO, timings);
        subscriptions = std::make_shared<TSSubscriptions>(pool, services, parser);
        router = std::make_shared<TSNotificationRouter>(notifications, notifications, parser, subscriptions);
        router->registerForNotifications();
        data = std::make_shared<TSCoreDataService>(services, registry,
                                                   std::make_shared<TSActivityScheduler>(services, SyncFixture::CLIENT_INFO));
        pellwire->connect();
    }
    ~StreamClient()
    {
        streams.clear();
        subscriptions->shutdown();
        router->detach();
        notifications->Shutdown();
        data.reset();
        pellwire->stop();
        pool->stop();
    }

    /// A new stream whose observer is `log`.
    std::shared_ptr<TSStream> stream()
    {
        streams.push_back(std::make_shared<TSStream>(registry, data, subscriptions, executors::Asio(pool), log));
        return streams.back();
    }

    Timings timings = streamWireTimings();
    CertificateCollection certificates{""};
    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(4, "StreamWire");
    std::shared_ptr<OrvaloSyncClientConfigurationProvider> configuration;
    std::shared_ptr<pellwire::IClient> pellwire;
    std::shared_ptr<notify::INotificationClient> notifications;
    std::shared_ptr<TSSubscriptions> subscriptions;
    std::shared_ptr<TSNotificationRouter> router;
    std::shared_ptr<TSRegistry> registry = std::make_shared<TSRegistry>();
    std::shared_ptr<TSCoreDataService> data;
    std::shared_ptr<StreamLog> log = std::make_shared<StreamLog>();
    std::vector<std::shared_ptr<TSStream>> streams;
};

class StreamOverTheWire : public ::testing::Test
{
protected:
    void SetUp() override
    {
        data.install(*gateway);
        data.keepStreams(events);
        events.setReply(gateway::SubscriptionReply{10000, 100, 0});
        events.install(*gateway);
        alice = std::make_unique<StreamClient>(gateway.url());
        bob = std::make_unique<StreamClient>(gateway.url());
    }
    void TearDown() override
    {
        bob.reset();
        alice.reset();
    }

    std::shared_ptr<ITSJsonObject> message(int n)
    {
        return ITSFactory::createParser()->parse(R"({"n":)" + std::to_string(n) + "}");
    }

    // The services outlive the gateway, whose thread calls them; the clients go first.
    gateway::SubscriptionService events;
    gateway::DataService data;
    test::LocalGateway gateway{false};
    std::unique_ptr<StreamClient> alice, bob;
};

TEST_F(StreamOverTheWire, EachMessageReachesTheOtherClientOnceAndAwaitedPublishesArriveInOrder)
{
    auto mine = alice->stream();
    const auto created = await(mine->create("chat/room", "", nullptr, 60));
    ASSERT_TRUE(created.success) << created.error.message;
    EXPECT_GT(mine->getExpirationDate(), 0);
    auto theirs = bob->stream();
    const auto opened = await(theirs->open("chat/room", false));
    ASSERT_TRUE(opened.success) << opened.error.message;
    EXPECT_EQ(theirs->getSid(), mine->getSid());
    // Messages published before a subscription is established are not replayed to it.
    alice->log->waitFor("established");
    bob->log->waitFor("established");

    std::vector<std::string> expected;
    for (int n = 1; n <= 5; ++n) {
        const auto sent = await(mine->publishMessage(message(n)));
        ASSERT_TRUE(sent.success) << sent.error.message;
        EXPECT_FALSE(sent.value.empty());
        expected.push_back(message(n)->serialize());
    }
    // The other client's reply comes after every earlier message on each connection, so any
    // repeat of them would have arrived before it.
    ASSERT_TRUE(await(theirs->publishMessage(message(100))).success);
    // Each client hears every message once: its own as local or remote, whichever report came
    // first, so the other's may come before or after it.
    alice->log->waitFor("message remote " + message(100)->serialize());
    bob->log->waitFor("message remote " + expected.back());
    bob->log->waitForMessage(message(100)->serialize());
    auto everything = expected;
    everything.push_back(message(100)->serialize());
    EXPECT_EQ(alice->log->messages(), everything);
    auto othersHeard = bob->log->messages();
    othersHeard.erase(std::remove(othersHeard.begin(), othersHeard.end(), message(100)->serialize()), othersHeard.end());
    EXPECT_EQ(othersHeard, expected) << "the other client's messages, once each and in order";
    EXPECT_EQ(bob->log->messages().size(), everything.size()) << "and its own once";
    EXPECT_TRUE(data.violations().empty());
}

TEST_F(StreamOverTheWire, ARemovedStreamIsReportedToBothAndCannotBeOpenedAgain)
{
    auto mine = alice->stream();
    ASSERT_TRUE(await(mine->create("", "", nullptr, -1)).success);
    EXPECT_EQ(mine->getExpirationDate(), 0);
    auto theirs = bob->stream();
    ASSERT_TRUE(await(theirs->open(mine->getSid(), false)).success);
    alice->log->waitFor("established");
    bob->log->waitFor("established");

    ASSERT_TRUE(await(theirs->setTtl(30)).success);
    EXPECT_GT(theirs->getExpirationDate(), 0);
    ASSERT_TRUE(await(mine->removeStream()).success);
    bob->log->waitFor("removed remote");
    const auto lines = alice->log->waitUntil(
        [](const std::vector<std::string>& heard) {
            return std::count(heard.begin(), heard.end(), "removed local") +
                       std::count(heard.begin(), heard.end(), "removed remote") > 0;
        },
        "the remover never heard of the removal");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "removed local") + std::count(lines.begin(), lines.end(), "removed remote"),
              1);

    const auto gone = await(bob->stream()->open(mine->getSid(), false));
    EXPECT_EQ(gone.error.status, 404u);
    const auto lost = await(theirs->publishMessage(message(1)));
    EXPECT_EQ(lost.error.status, 404u);
    const auto taken = await(alice->stream()->create("name", "", nullptr, -1));
    ASSERT_TRUE(taken.success);
    EXPECT_EQ(await(bob->stream()->create("name", "", nullptr, -1)).error.status, 409u);
    EXPECT_TRUE(data.violations().empty());
}

}  // namespace
}  // namespace lumo::sync_test
