#pragma once

// Sync clients made by `ITSFactory::createClient` over real Pellwire and notification clients,
// against the local gateway's data and subscription services, for the tests and benchmarks
// that cross the wire.

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <deque>
#include <vector>

#include "CertificateCollection.h"
#include "Common/Json.h"
#include "Common/ThreadedExecutor.h"
#include "Common/Timings.h"
#include "DataService.h"
#include "Notify/INotificationClient.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Pellwire/ClientFactory.h"
#include "Pellwire/Protocol/Messages/ClientMetadata.h"
#include "SubscriptionService.h"
#include "Support/GatewayFixture.h"
#include "Support/LocalGateway.h"
#include "Sync/ITSClient.h"

namespace lumo::test {

/// Short activity and subscription delays; every limit on real work stays generous.
inline Timings syncWireTimings()
{
    Timings timings = wireTimings();
    timings.sync.activityFirstRetryDelay = std::chrono::milliseconds(5);
    timings.sync.activityMaxRetryDelay = std::chrono::milliseconds(20);
    timings.sync.subscriptionInitialDelay = std::chrono::milliseconds(5);
    timings.sync.subscriptionFirstRetryDelay = std::chrono::milliseconds(20);
    timings.sync.requestTimeout = std::chrono::seconds(30);
    return timings;
}

/// One application: its own connection to the gateway and its own sync client.
struct SyncPeer
{
    std::shared_ptr<pellwire::IClient> pellwire;
    std::shared_ptr<notify::INotificationClient> notifications;
    std::shared_ptr<ITSClient> client;
};

/// A peer on `pool` connected as `settings` say (its client empty when the factory refused); shut it
/// down with `shutdownPeer`.
inline SyncPeer connectPeer(const std::shared_ptr<ThreadedExecutor>& pool, const CertificateCollection& certificates,
                            const std::shared_ptr<ITDConfigurationProvider>& settings, const TSClientInfo& info,
                            const Timings& timings)
{
    SyncPeer peer;
    peer.pellwire = pellwire::ClientFactory::create(pool, AuthData("token", "data_sync", certificates), settings,
                                                    ClientMetadata(), timings);
    peer.notifications = notify::NotificationClientFactory::CreateNotificationClient(pool, nullptr, "token",
                                                                                     peer.pellwire, settings, timings);
    peer.notifications->Init("data_sync");
    peer.client = ITSFactory::createClient(pool, ITSFactory::createParser(), peer.notifications, peer.notifications,
                                           std::weak_ptr<ITNHttpTransport>(peer.pellwire), settings, info, timings);
    peer.pellwire->connect();
    return peer;
}

/// Shuts `peer` down in the order the platform layer does it.
inline void shutdownPeer(SyncPeer& peer)
{
    if (peer.client)
        peer.client->shutdown(0);
    if (peer.notifications)
        peer.notifications->Shutdown();
    if (peer.pellwire)
        peer.pellwire->stop();
}

/// The gateway with its services (documents and streams kept) and a pool shared by the peers `add` makes.
/// Peers are shut down in the destructor in the order the platform layer does it. The gateway pings
/// quiet connections every `pingInterval` (zero: never).
struct SyncClientFixture
{
    explicit SyncClientFixture(const Timings& timings = syncWireTimings(),
                               std::chrono::milliseconds pingInterval = gateway::GatewayOptions().pingInterval)
        : gateway(false, pingInterval), timings(timings)
    {
        data.install(*gateway);
        data.keepDocuments();
        data.keepStreams(subscriptions);
        subscriptions.setReply(gateway::SubscriptionReply{10000, 100, 0});  // no renewals mid-test
        subscriptions.install(*gateway);
        configuration = settingsWith({});
    }
    ~SyncClientFixture()
    {
        for (auto& peer : peers)
            shutdownPeer(peer);
        peers.clear();
        pool->stop();
    }

    /// A connected peer; its client is empty when the factory refused.
    SyncPeer& add(const TSClientInfo& info = {}) { return connect(configuration, info); }

    /// A connected peer whose configuration also holds `extra` (e.g. "LUMOSyncItemPageSize").
    SyncPeer& addWith(const std::unordered_map<std::string, std::string>& extra, const TSClientInfo& info = {})
    {
        return connect(settingsWith(extra), info);
    }

    /// The gateway's and the data service's addresses beside `extra`.
    std::shared_ptr<OrvaloSyncClientConfigurationProvider> settingsWith(std::unordered_map<std::string, std::string> extra)
    {
        extra["LUMOPellwireServiceAddr"] = gateway.url();
        extra["LUMODataServiceAddr"] = "https://cds.test";
        return std::make_shared<OrvaloSyncClientConfigurationProvider>(std::move(extra));
    }

    SyncPeer& connect(const std::shared_ptr<ITDConfigurationProvider>& settings, const TSClientInfo& info)
    {
        peers.push_back(connectPeer(pool, certificates, settings, info, timings));
        return peers.back();
    }

    gateway::SubscriptionService subscriptions;  // both outlive the gateway, whose thread calls them
    gateway::DataService data;
    LocalGateway gateway{false};
    CertificateCollection certificates{""};
    Timings timings;
    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(4, "SyncWire");
    std::shared_ptr<OrvaloSyncClientConfigurationProvider> configuration;
    std::deque<SyncPeer> peers;  // references handed out stay valid
};

}  // namespace lumo::test
