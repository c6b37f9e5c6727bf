// Documents end to end: real Pellwire clients, each with its notification client, data service,
// registry, subscription manager and router, against the local gateway's document store and
// subscription service.

#include <gtest/gtest.h>

#include "CertificateCollection.h"
#include "DataService.h"
#include "DocumentFakes.h"
#include "Notify/INotificationClient.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Pellwire/ClientFactory.h"
#include "Pellwire/Protocol/Messages/ClientMetadata.h"
#include "SubscriptionFakes.h"
#include "SubscriptionService.h"
#include "Support/GatewayFixture.h"
#include "Support/LogCapture.h"
#include "Sync/TSCoreDataService.h"
#include "Sync/TSDocument.h"
#include "Sync/TSNotificationRouter.h"
#include "Sync/TSRegistry.h"
#include "Sync/TSSubscriptions.h"
#include "SyncFakes.h"

namespace lumo::sync_test {
namespace {

Timings documentWireTimings()
{
    Timings timings = test::wireTimings();
    timings.sync = subscriptionTimings().sync;
    timings.sync.requestTimeout = EVENTUALLY;  // replies that come must never time out
    return timings;
}

class DocumentIncrement : public ITSMutator
{
public:
    std::shared_ptr<ITSJsonObject> onApplied(std::shared_ptr<const ITSJsonObject> data) override
    {
        auto next = data->clone();
        long long count = 0;
        data->get("count")->get(count);
        next->set("count", ITSFactory::createParser()->create(count + 1));
        return next;
    }
};

/// One client's sync stack, wired as the sync client wires it: a Pellwire client to the gateway,
/// its notification client, the data service with its registry, the subscription manager and
/// the router between them.
struct WiredClient
{
    WiredClient(const std::string& gatewayUrl, const Timings& timings)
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
        services = std::make_shared<TSServiceProvider>(pool, configuration, parser, notifications,
                                                       std::weak_ptr<ITNHttpTransport>(pellwire),
                                                       SyncFixture::CLIENT_INFO, timings);
        data = std::make_shared<TSCoreDataService>(services, registry,
                                                   std::make_shared<TSActivityScheduler>(services, SyncFixture::CLIENT_INFO));
        manager = std::make_shared<TSSubscriptions>(pool, services, parser);
        router = std::make_shared<TSNotificationRouter>(notifications, notifications, parser, manager);
        router->registerForNotifications();
        pellwire->connect();
    }
    ~WiredClient()
    {
        manager->shutdown();
        router->detach();
        notifications->Shutdown();
        data.reset();
        pellwire->stop();
        pool->stop();
    }

    std::shared_ptr<TSDocument> make(std::shared_ptr<ITSDocumentObserver> observer = std::make_shared<RecordingObserver>())
    {
        return std::make_shared<TSDocument>(registry, data, manager, executors::Asio(pool), observer);
    }

    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(4, "DocWire");
    CertificateCollection certificates{""};
    std::shared_ptr<OrvaloSyncClientConfigurationProvider> configuration;
    std::shared_ptr<pellwire::IClient> pellwire;
    std::shared_ptr<notify::INotificationClient> notifications;
    std::shared_ptr<TSServiceProvider> services;
    std::shared_ptr<TSRegistry> registry = std::make_shared<TSRegistry>();
    std::shared_ptr<TSCoreDataService> data;
    std::shared_ptr<TSSubscriptions> manager;
    std::shared_ptr<TSNotificationRouter> router;
};

/// The gateway with its document store publishing through its subscription service, and two
/// clients: the first is the gateway's connection 1, the second its connection 2.
class DocumentOverTheWire : public ::testing::Test
{
protected:
    void SetUp() override
    {
        subscriptionService.install(*gateway);
        subscriptionService.setReply(gateway::SubscriptionReply{10000, 100, 0});
        dataService.install(*gateway);
        dataService.keepDocuments();
        dataService.publishTo(subscriptionService);
        // One after the other, so that the first client is the gateway's connection 1. The gateway
        // drops an event for a connection that has not registered its context for sync events
        // yet, so the tests start once both have.
        first = std::make_unique<WiredClient>(gateway.url(), documentWireTimings());
        ASSERT_NO_FATAL_FAILURE(waitForSyncEvents(1));
        second = std::make_unique<WiredClient>(gateway.url(), documentWireTimings());
        ASSERT_NO_FATAL_FAILURE(waitForSyncEvents(2));
    }

    void waitForSyncEvents(int number)
    {
        const auto connection = gateway->waitForConnection(number, EVENTUALLY);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(waitUntil([&] { return !connection->contextsFor("orvalo.sync.event").empty(); }, EVENTUALLY));
    }

    /// A document created by the first client and opened by the second, both subscribed; what
    /// their observers heard so far is taken.
    void share(const std::string& data)
    {
        a = first->make(aSeen);
        ASSERT_TRUE(await(a->create("", "", parser->parse(data), -1)).success);
        b = second->make(bSeen);
        const auto opened = await(b->open(a->getSid(), false));
        ASSERT_TRUE(opened.success) << opened.error.message;
        for (const auto& seen : {aSeen, bSeen})
            ASSERT_TRUE(waitUntil([&] { return !seen->seen("state 3").empty(); }, EVENTUALLY));
        aSeen->take();
        bSeen->take();
    }
    static std::string text(const std::shared_ptr<ITSJsonObject>& data) { return data ? data->serialize() : "-"; }

    // Both services outlive the gateway, whose thread calls them.
    gateway::SubscriptionService subscriptionService;
    gateway::DataService dataService;
    test::LocalGateway gateway{false};
    std::unique_ptr<WiredClient> first, second;
    std::shared_ptr<ITSJsonParser> parser = ITSFactory::createParser();
    std::shared_ptr<RecordingObserver> aSeen = std::make_shared<RecordingObserver>();
    std::shared_ptr<RecordingObserver> bSeen = std::make_shared<RecordingObserver>();
    std::shared_ptr<TSDocument> a, b;
};

TEST_F(DocumentOverTheWire, TwoInstancesShareOneDocumentAndConflictingMutationsConverge)
{
    auto one = first->make();
    ASSERT_TRUE(await(one->create("shared doc/1", "", parser->parse(R"({"count":0})"), 60)).success);
    EXPECT_GT(one->getExpirationDate(), 0);
    auto other = first->make();
    const auto opened = await(other->open("shared doc/1", false));
    ASSERT_TRUE(opened.success) << opened.error.message;
    EXPECT_EQ(other->getSid(), one->getSid());

    // Both write on the revision they hold; the loser rereads and runs its mutator again.
    auto increment = std::make_shared<DocumentIncrement>();
    auto x = one->mutateData(increment, nullptr);
    auto y = other->mutateData(increment, nullptr);
    ASSERT_TRUE(await(x).success);
    ASSERT_TRUE(await(y).success);
    auto check = first->make();
    ASSERT_TRUE(await(check->open(one->getSid(), false)).success);
    EXPECT_EQ(check->getData()->serialize(), R"({"count":2})");

    // Forced conflicts are retried; a name in use and a removed document are refused.
    dataService.failPreconditions(2);
    ASSERT_TRUE(await(one->mutateData(increment, nullptr)).success);
    const auto taken = await(first->make()->create("shared doc/1", "", nullptr, -1));
    EXPECT_EQ(taken.error.status, 409u);
    ASSERT_TRUE(await(one->removeDocument()).success);
    const auto gone = await(first->make()->open(one->getSid(), false));
    EXPECT_EQ(gone.error.status, 404u);
    EXPECT_EQ(gone.error.code, 54100u);
    EXPECT_TRUE(dataService.violations().empty());
}

TEST_F(DocumentOverTheWire, ChangesByOneClientReachTheOtherOnceWithTheirDataAndRevision)
{
    ASSERT_NO_FATAL_FAILURE(share(R"({"v":1})"));
    const auto set = await(a->setData(parser->parse(R"({"v":2})"), nullptr));
    ASSERT_TRUE(set.success);
    ASSERT_TRUE(waitUntil([&] { return bSeen->seen("updated").size() == 1; }, EVENTUALLY));
    ASSERT_TRUE(await(a->setData(parser->parse(R"({"v":3})"), nullptr)).success);
    ASSERT_TRUE(waitUntil([&] { return bSeen->seen("updated").size() == 2; }, EVENTUALLY));
    // Each remote state is announced with the revision held before it: the first event left "2".
    EXPECT_EQ(bSeen->take(), (std::vector<std::string>{"state 2 1", R"(updated remote {"v":2} prev {"v":1})",
                                                        "state 2 2", R"(updated remote {"v":3} prev {"v":2})"}));
    EXPECT_EQ(text(b->getData()), R"({"v":3})");
    // The event ids are those the writer's answers carried.
    EXPECT_EQ(b->lastEventId(), 3);
    EXPECT_EQ(a->lastEventId(), 3);
    // The writer hears each of its writes once: by its reply or by its event, whichever came first.
    ASSERT_TRUE(waitUntil([&] { return aSeen->seen("updated").size() >= 2; }, EVENTUALLY));
    std::vector<std::string> writerHeard;
    for (const auto& line : aSeen->seen("updated"))
        writerHeard.push_back(line.substr(line.find('{'), line.find(" prev") - line.find('{')));
    EXPECT_EQ(writerHeard, (std::vector<std::string>{R"({"v":2})", R"({"v":3})"}));

    ASSERT_TRUE(await(a->removeDocument()).success);
    ASSERT_TRUE(waitUntil([&] { return !bSeen->seen("removed").empty(); }, EVENTUALLY));
    EXPECT_EQ(bSeen->take(), (std::vector<std::string>{"state 2 3", "removed remote"}));
    EXPECT_EQ(text(b->getData()), R"({"v":3})");  // a removal only tells
    ASSERT_TRUE(waitUntil([&] { return !aSeen->seen("removed").empty(); }, EVENTUALLY));
    EXPECT_EQ(aSeen->seen("removed").size(), 1u);
}

TEST_F(DocumentOverTheWire, ConflictingWritesFromBothClientsConverge)
{
    ASSERT_NO_FATAL_FAILURE(share(R"({"count":0})"));
    auto increment = std::make_shared<DocumentIncrement>();
    std::vector<future<ITSDocument::DataResult>> mutations;
    for (int i = 0; i < 5; ++i) {
        mutations.push_back(a->mutateData(increment, nullptr));
        mutations.push_back(b->mutateData(increment, nullptr));
    }
    for (const auto& mutation : mutations)
        EXPECT_TRUE(await(mutation).success);
    EXPECT_TRUE(waitUntil([&] { return text(a->getData()) == R"({"count":10})" && text(b->getData()) == R"({"count":10})"; },
                          EVENTUALLY))
        << text(a->getData()) << " " << text(b->getData());

    // Plain writes: whichever the service took last is what both end with.
    auto fromA = a->setData(parser->parse(R"({"by":"a"})"), nullptr);
    auto fromB = b->setData(parser->parse(R"({"by":"b"})"), nullptr);
    ASSERT_TRUE(await(fromA).success);
    ASSERT_TRUE(await(fromB).success);
    auto check = first->make();
    ASSERT_TRUE(await(check->open(a->getSid(), false)).success);
    const std::string last = text(check->getData());
    EXPECT_TRUE(waitUntil([&] { return text(a->getData()) == last && text(b->getData()) == last; }, EVENTUALLY))
        << last << " " << text(a->getData()) << " " << text(b->getData());
    EXPECT_EQ(a->lastEventId(), b->lastEventId());
}

TEST_F(DocumentOverTheWire, AClientThatWasAwayMissesNoUpdate)
{
    ASSERT_NO_FATAL_FAILURE(share(R"({"v":1})"));
    gateway->refuseUpgrades(-1);
    const auto connection = gateway->waitForConnection(2, EVENTUALLY);
    ASSERT_TRUE(connection);
    connection->dropTcp();
    ASSERT_TRUE(await(a->setData(parser->parse(R"({"v":2})"), nullptr)).success);
    ASSERT_TRUE(await(a->setData(parser->parse(R"({"v":3})"), nullptr)).success);
    gateway->clearFaults();

    // Back, the second client establishes its subscription from the event it holds, and the
    // service replays what it missed.
    ASSERT_TRUE(gateway->waitForConnection(3, EVENTUALLY));
    ASSERT_TRUE(waitUntil([&] { return text(b->getData()) == R"({"v":3})"; }, EVENTUALLY)) << text(b->getData());
    // The state is applied before the observers hear of it.
    ASSERT_TRUE(waitUntil([&] { return bSeen->seen("updated").size() >= 2; }, EVENTUALLY));
    EXPECT_EQ(bSeen->seen("updated"), (std::vector<std::string>{R"(updated remote {"v":2} prev {"v":1})",
                                                                 R"(updated remote {"v":3} prev {"v":2})"}));
    EXPECT_EQ(b->lastEventId(), 3);
    std::vector<nlohmann::json> establishes;
    for (const auto& request : subscriptionService.requests())
        if (request.connection == 3)
            establishes.push_back(request.body);
    ASSERT_FALSE(establishes.empty());
    EXPECT_EQ(establishes[0]["requests"][0]["last_event_id"], 1);
}

TEST_F(DocumentOverTheWire, AReopenWithinTheBatchDelayGetsEveryChangeMadeAfterItsRead)
{
    // The second client lets its instance go and opens the document again before its manager
    // has collected the cancel; the first client changes the document between the new
    // instance's read and its subscribe, and that change finds no subscriber at the second.
    // The leaving instance's establish was confirmed, or is still on its way (its confirmation
    // lost; the delivery window is far beyond the test).
    subscriptionService.setReply(gateway::SubscriptionReply{60000, 100, 0});
    struct Case
    {
        const char* what;
        bool confirmed;
        bool removal;
    } cases[] = {{"established, updated", true, false},
                 {"establish on its way, updated", false, false},
                 {"established, removed", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        auto writerSeen = std::make_shared<RecordingObserver>();
        auto writer = first->make(writerSeen);
        ASSERT_TRUE(await(writer->create("", "", parser->parse(R"({"v":1})"), -1)).success);
        const std::string sid = writer->getSid();
        ASSERT_TRUE(waitUntil([&] { return !writerSeen->seen("state 3").empty(); }, EVENTUALLY));
        if (!c.confirmed)
            subscriptionService.dropConfirmations(1);
        auto leavingSeen = std::make_shared<RecordingObserver>();
        auto leaving = second->make(leavingSeen);
        ASSERT_TRUE(await(leaving->open(sid, false)).success);
        ASSERT_TRUE(waitUntil([&] { return !leavingSeen->seen(c.confirmed ? "state 3" : "state 1").empty(); },
                              EVENTUALLY));
        ASSERT_TRUE(waitUntil([&] { return !second->manager->isActive(); }, EVENTUALLY));

        auto attempt = log.holdAt(" " + second->manager->logObjectId() + " | TSSubscriptions | retrierAttempt");
        leaving.reset();
        ASSERT_TRUE(attempt->waitUntilHeld());
        ASSERT_TRUE(log.waitFor("Removing subscription for " + sid));
        auto read = log.holdAt("opened. Sid: " + sid);
        auto newcomerSeen = std::make_shared<RecordingObserver>();
        auto newcomer = second->make(newcomerSeen);
        auto reopened = newcomer->open(sid, false);
        ASSERT_TRUE(read->waitUntilHeld());
        if (c.removal)
            ASSERT_TRUE(await(writer->removeDocument()).success);
        else
            ASSERT_TRUE(await(writer->setData(parser->parse(R"({"v":2})"), nullptr)).success);
        ASSERT_TRUE(log.waitFor(std::string("Found no subscriber for ") +
                                (c.removal ? "document_removed " : "document_updated ") + sid));
        log.clear();
        read->open();
        ASSERT_TRUE(log.waitFor("Added new subscription for " + sid));
        attempt->open();
        ASSERT_TRUE(await(reopened).success);

        if (c.removal) {
            // The service no longer has the document: it refuses the establish as not found.
            ASSERT_TRUE(waitUntil([&] { return !newcomerSeen->seen("removed").empty(); }, EVENTUALLY))
                << "the new instance never heard of the removal";
            EXPECT_EQ(newcomerSeen->seen("removed"), std::vector<std::string>{"removed remote"});
        } else {
            ASSERT_TRUE(waitUntil([&] { return !newcomerSeen->seen("state 3").empty(); }, EVENTUALLY))
                << "the new instance was never established";
            EXPECT_EQ(text(newcomer->getData()), R"({"v":2})");
            EXPECT_EQ(newcomerSeen->seen("updated"), std::vector<std::string>{R"(updated remote {"v":2} prev {"v":1})"});
        }
    }
}

}  // namespace
}  // namespace lumo::sync_test
