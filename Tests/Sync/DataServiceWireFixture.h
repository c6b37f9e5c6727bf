#pragma once

// One sync client's data service over a real Pellwire client against the local gateway: the
// gateway with its data service, a connected client, and the data service that objects and
// requests are built with. The registry type is the test's.

#include <gtest/gtest.h>

#include "CertificateCollection.h"
#include "DataService.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Pellwire/Client/ClientFixture.h"
#include "Pellwire/ClientFactory.h"
#include "Pellwire/Protocol/Messages/ClientMetadata.h"
#include "Support/LocalGateway.h"
#include "Sync/TSCoreDataService.h"
#include "SyncFakes.h"

namespace lumo::sync_test {

template <typename Registry>
class DataServiceOverTheWire : public ::testing::Test
{
protected:
    /// `extra` configuration beside the gateway's and the data service's addresses.
    explicit DataServiceOverTheWire(Configuration extra = {}) : extraConfiguration(std::move(extra)) {}

    void SetUp() override
    {
        Timings timings = pellwire::client_test::shortTimings();
        timings.sync = shortTimings().sync;
        timings.sync.requestTimeout = EVENTUALLY;
        service.install(*gateway);
        Configuration values = extraConfiguration;
        values["LUMOPellwireServiceAddr"] = gateway.url();
        values["LUMODataServiceAddr"] = "https://cds.test";
        configuration = std::make_shared<OrvaloSyncClientConfigurationProvider>(values);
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

    const Configuration extraConfiguration;
    gateway::DataService service;  // outlives the gateway, whose thread calls it
    test::LocalGateway gateway{false};
    CertificateCollection certificates{""};
    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(4, "DataWire");
    std::shared_ptr<OrvaloSyncClientConfigurationProvider> configuration;
    std::shared_ptr<pellwire::IClient> pellwire;
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    std::shared_ptr<TSCoreDataService> data;
};

}  // namespace lumo::sync_test
