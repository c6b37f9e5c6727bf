#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/AbstractExecutor.h"
#include "Common/Executor.h"
#include "Common/Log.h"
#include "Common/Timings.h"
#include "HttpTransport/ITDConfigurationProvider.h"
#include "Notify/INotificationClient.h"
#include "Sync/ITSActivityExecutor.h"
#include "Sync/ITSClient.h"
#include "Sync/TSNotificationRouter.h"
#include "Sync/TSRegistry.h"
#include "Sync/TSServiceProvider.h"
#include "Sync/TSSubscriptions.h"

namespace lumo {

class TSStreamMemories;

/// The connection one sync client uses, held from the client's construction until its shutdown
/// ends (or its destruction): its HTTP transport (the Pellwire client) and its notification
/// client. The subscription service keeps subscriptions per connection and the Pellwire client
/// hands every notification to every notification client over it, so two sync clients over one
/// connection would end each other's subscriptions and hear each other's events: a second claim
/// of a transport or notification client that a live claim holds is refused.
class TSConnectionClaim
{
public:
    /// The text of the refusal.
    static const char* const IN_USE_MESSAGE;

    /// Claims whatever of the three is given (an empty one claims nothing); throws
    /// `std::invalid_argument` with `IN_USE_MESSAGE` when a live claim holds any of them.
    TSConnectionClaim(const std::weak_ptr<void>& transport, const std::weak_ptr<void>& notificator,
                      const std::weak_ptr<void>& transportState);
    ~TSConnectionClaim();
    TSConnectionClaim(const TSConnectionClaim&) = delete;
    TSConnectionClaim& operator=(const TSConnectionClaim&) = delete;

private:
    std::vector<std::weak_ptr<void>> _held;
};

/// The sync client: builds and owns the core components (service provider, registry,
/// subscription manager, notification router, data service), wires them to the notification
/// client and runs every open through one open chain (see `ITSClient`).
///
/// Threads: opens and shutdown may come from any thread. `_mutex` guards only the components
/// and the shut-down flag: an open copies what it needs under it and builds and starts its
/// object outside, so no lock of the client is held while objects, futures, continuations or
/// observers run, and all of them may call the client, `shutdown` included. An open that took
/// its components before a shutdown runs to its answer on them (a request still in flight at
/// the drain is cancelled and answered). Each shutdown stops only the components it took away:
/// a second or concurrent one finds none and returns at once.
class TSClient : public ITSClient, public TLLoggable, public std::enable_shared_from_this<TSClient>
{
public:
    /// The client's copy of `info` with the defaults filled in.
    static TSClientInfo withDefaults(TSClientInfo info);
    /// The client-info header text: compact JSON, members sorted.
    static std::string clientInfoText(const TSClientInfo& info);

    /// Throws what building a component throws (for one, `std::runtime_error` when the pool
    /// cannot be locked), and `std::invalid_argument` before it builds anything when the
    /// transport or the notification client serves a sync client already (see
    /// `TSConnectionClaim`): each sync client needs a Pellwire client and a notification client
    /// of its own. They are free again once that client's shutdown has ended.
    TSClient(const std::shared_ptr<AbstractExecutor>& pool, std::shared_ptr<ITSJsonParser> parser,
             std::shared_ptr<notify::INotificator> notificator, std::shared_ptr<notify::ITransportState> transportState,
             std::weak_ptr<ITNHttpTransport> transport, std::shared_ptr<ITDConfigurationProvider> configuration,
             const TSClientInfo& clientInfo, const Timings& timings);
    ~TSClient() override;

    future<DocumentResult> openDocument(std::weak_ptr<ITSDocumentObserver> observer,
                                        const ITSOpenOptions& options) override;
    future<ListResult> openList(std::weak_ptr<ITSListObserver> observer, const ITSOpenOptions& options) override;
    future<MapResult> openMap(std::weak_ptr<ITSMapObserver> observer, const ITSOpenOptions& options) override;
    future<StreamResult> openStream(std::weak_ptr<ITSStreamObserver> observer, const ITSOpenOptions& options) override;
    void shutdown(int timeoutMs) override;

private:
    /// What an open needs of the client, copied under `_mutex`.
    struct Components
    {
        std::shared_ptr<TSRegistry> registry;
        std::shared_ptr<ITSActivityExecutor> activities;
        std::weak_ptr<ITSSubscriptions> subscriptions;
    };

    /// The open chain of every kind: `make` builds the object from the components, with the
    /// observer in its observer set; `initialData` is what a create sends.
    template <typename I, typename Obs, typename Make>
    future<TSOperationResult<std::shared_ptr<I>>> openObject(const Obs& observer, const ITSOpenOptions& options,
                                                             std::shared_ptr<ITSJsonObject> initialData,
                                                             const Make& make);

    executors::Asio _executor;
    std::shared_ptr<TSRegistry> _registry;
    std::shared_ptr<TSServiceProvider> _serviceProvider;
    std::shared_ptr<ITSActivityExecutor> _dataService;
    std::shared_ptr<ITDConfigurationProvider> _configProvider;
    std::shared_ptr<TSSubscriptions> _subscriptions;
    std::shared_ptr<TSNotificationRouter> _notificationRouter;
    /// Which messages of each stream the client's instances heard, shared by them.
    std::shared_ptr<TSStreamMemories> _streamMemories;
    std::mutex _mutex;
    bool _terminated = false;
    /// The connection's claim; the shutdown that takes it releases it at its end.
    std::unique_ptr<TSConnectionClaim> _claim;
};

}  // namespace lumo
