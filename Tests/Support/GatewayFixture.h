#pragma once

// A real Pellwire client against the local gateway (plain websocket on 127.0.0.1), for the tests
// that cross the wire.

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "CertificateCollection.h"
#include "Common/ThreadedExecutor.h"
#include "Common/Timings.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Pellwire/Client/ClientFixture.h"
#include "Pellwire/ClientFactory.h"
#include "Pellwire/Protocol/Messages/ClientMetadata.h"
#include "Support/LocalGateway.h"

namespace lumo::test {

/// The Pellwire client's short back-off, so that reconnects come quickly; the limits on real
/// work (connecting, a reply, a request waiting for the connection) stay generous, since here
/// that work crosses a real socket on a possibly busy machine.
inline Timings wireTimings()
{
    Timings timings = pellwire::client_test::shortTimings();
    timings.pellwire.transportConnectingTimeout = std::chrono::seconds(30);
    timings.pellwire.replyTimeout = std::chrono::seconds(30);
    timings.pellwire.deferredRequestTimeout = std::chrono::seconds(30);
    return timings;
}

/// A plain local gateway, a pool and a Pellwire client configured to reach the gateway.
struct GatewayFixture
{
    explicit GatewayFixture(std::unordered_map<std::string, std::string> extraConfiguration = {},
                            const Timings& timings = wireTimings())
        : timings(timings)
    {
        extraConfiguration.emplace("LUMOPellwireServiceAddr", gateway.url());
        configuration = std::make_shared<OrvaloSyncClientConfigurationProvider>(extraConfiguration);
        pellwire = pellwire::ClientFactory::create(pool, AuthData("token", "data_sync", certificates), configuration,
                                                   ClientMetadata(), timings);
    }
    ~GatewayFixture()
    {
        if (pellwire) {
            pellwire->stop();
            pellwire.reset();
        }
        pool->stop();
    }

    LocalGateway gateway{false};
    CertificateCollection certificates{""};
    Timings timings;
    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(4, "Wire");
    std::shared_ptr<OrvaloSyncClientConfigurationProvider> configuration;
    std::shared_ptr<pellwire::IClient> pellwire;
};

}  // namespace lumo::test
