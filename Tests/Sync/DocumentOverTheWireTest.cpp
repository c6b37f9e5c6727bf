// Documents over a real Pellwire client against the local gateway's document store.

#include <gtest/gtest.h>

#include "CertificateCollection.h"
#include "DataService.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Pellwire/Client/ClientFixture.h"
#include "Pellwire/ClientFactory.h"
#include "Pellwire/Protocol/Messages/ClientMetadata.h"
#include "Support/LocalGateway.h"
#include "Sync/TSCoreDataService.h"
#include "Sync/TSDocument.h"
#include "Sync/TSRegistry.h"
#include "SyncFakes.h"

namespace lumo::sync_test {
namespace {

class NoObserver : public ITSDocumentObserver
{
public:
    void onOpened(std::shared_ptr<ITSDocument>) override {}
    void onRemoved(const TSEventContext&) override {}
    void onUpdated(const TSEventContext&, std::shared_ptr<const ITSJsonObject>, std::shared_ptr<const ITSJsonObject>) override {}
    void onErrorOccurred(const TErrorInfo&) override {}
    void onSyncStateChanged(TSSubscriptionState, const std::string&) override {}
};

class Increment : public ITSMutator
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

/// One client: the gateway with its document store, a connected Pellwire client, the client's
/// data service and registry; documents are made with `make`.
class DocumentOverTheWire : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Timings timings = pellwire::client_test::shortTimings();
        timings.sync = shortTimings().sync;
        timings.sync.requestTimeout = EVENTUALLY;
        service.install(*gateway);
        service.keepDocuments();
        configuration = std::make_shared<OrvaloSyncClientConfigurationProvider>(Configuration{
            {"LUMOPellwireServiceAddr", gateway.url()}, {"LUMODataServiceAddr", "https://cds.test"}});
        pellwire = pellwire::ClientFactory::create(pool, AuthData("token", "data_sync", certificates), configuration,
                                                   ClientMetadata(), timings);
        ASSERT_TRUE(pellwire);
        pellwire->connect();
        auto services = std::make_shared<TSServiceProvider>(pool, configuration, ITSFactory::createParser(), nullptr,
                                                            std::weak_ptr<ITNHttpTransport>(pellwire),
                                                            SyncFixture::CLIENT_INFO, timings);
        data = std::make_shared<TSCoreDataService>(services, registry,
                                                   std::make_shared<TSActivityScheduler>(services, SyncFixture::CLIENT_INFO));
    }
    void TearDown() override
    {
        data.reset();
        if (pellwire)
            pellwire->stop();
        pool->stop();
    }
    std::shared_ptr<TSDocument> make()
    {
        return std::make_shared<TSDocument>(registry, data, std::weak_ptr<ITSSubscriptions>(), executors::Asio(pool),
                                            observer);
    }

    gateway::DataService service;  // outlives the gateway, whose thread calls it
    test::LocalGateway gateway{false};
    CertificateCollection certificates{""};
    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(4, "DocWire");
    std::shared_ptr<OrvaloSyncClientConfigurationProvider> configuration;
    std::shared_ptr<pellwire::IClient> pellwire;
    std::shared_ptr<TSRegistry> registry = std::make_shared<TSRegistry>();
    std::shared_ptr<TSCoreDataService> data;
    std::shared_ptr<NoObserver> observer = std::make_shared<NoObserver>();
};

template <typename T>
T await(const future<T>& result)
{
    auto value = result.get(EVENTUALLY);
    EXPECT_TRUE(value.has_value()) << "no answer";
    return value.has_value() ? *value : T{};
}

TEST_F(DocumentOverTheWire, TwoInstancesShareOneDocumentAndConflictingMutationsConverge)
{
    const auto parser = ITSFactory::createParser();
    auto first = make();
    ASSERT_TRUE(await(first->create("shared doc/1", "", parser->parse(R"({"count":0})"), 60)).success);
    EXPECT_GT(first->getExpirationDate(), 0);
    auto second = make();
    const auto opened = await(second->open("shared doc/1", false));
    ASSERT_TRUE(opened.success) << opened.error.message;
    EXPECT_EQ(second->getSid(), first->getSid());

    // Both write on the revision they hold; the loser rereads and runs its mutator again.
    auto increment = std::make_shared<Increment>();
    auto a = first->mutateData(increment, nullptr);
    auto b = second->mutateData(increment, nullptr);
    ASSERT_TRUE(await(a).success);
    ASSERT_TRUE(await(b).success);
    auto check = make();
    ASSERT_TRUE(await(check->open(first->getSid(), false)).success);
    EXPECT_EQ(check->getData()->serialize(), R"({"count":2})");

    // Forced conflicts are retried; a name in use and a removed document are refused.
    service.failPreconditions(2);
    ASSERT_TRUE(await(first->mutateData(increment, nullptr)).success);
    const auto taken = await(make()->create("shared doc/1", "", nullptr, -1));
    EXPECT_EQ(taken.error.status, 409u);
    ASSERT_TRUE(await(first->removeDocument()).success);
    const auto gone = await(make()->open(first->getSid(), false));
    EXPECT_EQ(gone.error.status, 404u);
    EXPECT_EQ(gone.error.code, 54100u);
    EXPECT_TRUE(service.violations().empty());
}

}  // namespace
}  // namespace lumo::sync_test
