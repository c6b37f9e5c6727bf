#pragma once

// A real Pellwire client against the local gateway (plain websocket on 127.0.0.1), for the
// notification layer's tests that cross the wire.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/ThreadedExecutor.h"
#include "Common/Timings.h"
#include "NotifyFakes.h"
#include "Pellwire/ClientFactory.h"
#include "Pellwire/Protocol/Messages/ClientMetadata.h"
#include "Pellwire/Websocket/ITNTlsCertificatesCollection.h"
#include "Support/LocalGateway.h"

namespace lumo::notify::test {

class NoCertificates : public ITNTlsCertificatesCollection
{
public:
    std::vector<std::string> certificates() const override { return {}; }
};

/// Waits of the Pellwire client shortened for tests.
inline Timings shortTimings()
{
    using namespace std::chrono_literals;
    Timings timings;
    timings.pellwire.transportConnectingTimeout = 2000ms;
    timings.pellwire.replyTimeout = 2000ms;
    timings.pellwire.deferredRequestTimeout = 1500ms;
    timings.pellwire.forcedCloseTimeout = 60ms;
    timings.pellwire.reconnectMinDelay = 20ms;
    timings.pellwire.reconnectMaxDelay = 160ms;
    timings.notify.queueDrainPollInterval = 1ms;
    return timings;
}

/// A plain local gateway, a pool and a Pellwire client configured to reach the gateway.
struct GatewayFixture
{
    explicit GatewayFixture(std::map<std::string, std::string> extraConfiguration = {},
                            const Timings& timings = shortTimings())
        : timings(timings)
    {
        extraConfiguration.emplace("LUMOPellwireServiceAddr", gateway.url());
        configuration = std::make_shared<MapConfiguration>(extraConfiguration);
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

    lumo::test::LocalGateway gateway{false};
    NoCertificates certificates;
    Timings timings;
    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(4, "NotifyWire");
    std::shared_ptr<MapConfiguration> configuration;
    std::shared_ptr<pellwire::IClient> pellwire;
};

}  // namespace lumo::notify::test
