#include "Sync/TSClient.h"

#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "Sync/SyncErrors.h"
#include "Sync/TSActivityScheduler.h"
#include "Sync/TSCollection.h"
#include "Sync/TSCoreDataService.h"
#include "Sync/TSDocument.h"
#include "Sync/TSStream.h"

namespace lumo {

namespace {

template <typename I>
using OpenResult = TSOperationResult<std::shared_ptr<I>>;
template <typename I>
using OpenPromise = promise<OpenResult<I>, std::exception_ptr>;

constexpr const char* TYPE_MISMATCH_MESSAGE = "Entity type mismatch";
constexpr const char* INVALID_MODE_MESSAGE = "Invalid open mode";

/// True for object kinds whose `open` takes the options' strategy (collections); documents do
/// not read it.
template <typename E, typename = void>
struct OpensWithStrategy : std::false_type
{
};
template <typename E>
struct OpensWithStrategy<E, std::void_t<decltype(std::declval<E&>().open(std::string(), true,
                                                                         ITSOpenOptions::Strategy::OnDemand))>>
    : std::true_type
{
};

/// One open call from its first request to the caller's answer: the open, the create, or the
/// open followed by the create when the object does not exist (404). When a request has
/// succeeded, the registry decides which instance the caller gets: the one already live under
/// the SID, or this object (a dying one counts as absent). Only the instance the registry hands
/// out holds the SID's subscription. The caller is always answered before its observer hears
/// `onOpened`, and at most once.
///
/// The object's futures settle inline on the thread that completes its request; the chain keeps
/// itself alive through the continuations it hangs on them.
template <typename I, typename E, typename Obs>
class OpenChain : public std::enable_shared_from_this<OpenChain<I, E, Obs>>
{
public:
    OpenChain(std::shared_ptr<E> object, Obs observer, std::shared_ptr<TSRegistry> registry,
              std::shared_ptr<OpenPromise<I>> caller, const ITSOpenOptions& options,
              std::shared_ptr<ITSJsonObject> initialData)
        : _object(std::move(object)), _observer(std::move(observer)), _registry(std::move(registry)),
          _caller(std::move(caller)), _name(options.sidOrUniqueName()), _purpose(options.purpose()),
          _initialData(std::move(initialData)), _strategy(options.strategy()), _ttl(options.ttl())
    {
    }

    /// Queues the first request of `mode` (one of `ITSOpenOptions::OpenMode`); the returned
    /// future is to be handed to `attach`.
    future<OpenResult<I>> start(std::int32_t mode)
    {
        switch (mode) {
        case ITSOpenOptions::OpenOrCreate: return open(true);
        case ITSOpenOptions::OpenExisting: return open(false);
        default: return create();
        }
    }

    /// Resolves the caller when `step` settles; after a first step of open-or-create, a 404
    /// leads to the create instead.
    void attach(const future<OpenResult<I>>& step, bool createWhenMissing)
    {
        auto self = this->shared_from_this();
        step.then([self, createWhenMissing](OpenResult<I> result) {
            self->guarded([&] {
                if (createWhenMissing && result.error.status == 404) {
                    self->attach(self->create(), false);
                } else {
                    self->resolve(std::move(result));
                }
            });
        });
    }

private:
    future<OpenResult<I>> open(bool openOrCreate)
    {
        if constexpr (OpensWithStrategy<E>::value) {
            return _object->open(_name, openOrCreate, _strategy);
        } else {
            return _object->open(_name, openOrCreate);
        }
    }

    future<OpenResult<I>> create() { return _object->create(_name, _purpose, _initialData, _ttl); }

    void resolve(OpenResult<I> result)
    {
        if (!result.success) {
            // The object has told its observers already when the failed action reports errors.
            answer(std::move(result));
            return;
        }
        const auto observer = _observer.lock();
        const auto entity = _registry->upsertEntity(_object);
        const bool own = entity.get() == static_cast<ITSEntity*>(_object.get());
        if (own) {
            // Subscribed at its open already, unless another instance held the SID then and
            // has gone since: it takes the subscription now.
            _object->subscribe();
        }
        const auto registered = std::dynamic_pointer_cast<I>(entity);
        if (!registered) {
            const TErrorInfo error(0, SyncError::INTERNAL, TYPE_MISMATCH_MESSAGE);
            answer(OpenResult<I>::failed(error));
            if (observer) {
                observer->onErrorOccurred(error);
            }
            return;
        }
        answer(OpenResult<I>::succeeded(registered));
        if (!observer) {
            return;
        }
        const auto listenable = own ? nullptr : std::dynamic_pointer_cast<TSListenable<Obs>>(registered);
        if (!listenable) {
            // This object's own observer, one of its listeners since it was made.
            observer->onOpened(registered);
            return;
        }
        // Joining an instance already open, whose changes go on meanwhile: told and added in the
        // instance's publication order, so that it misses none after its "opened".
        listenable->addListenerAfter(_observer, [registered](const auto& joining) { joining->onOpened(registered); });
    }

    void answer(OpenResult<I> result)
    {
        if (!_answered.exchange(true)) {
            _caller->set_value(std::move(result));
        }
    }

    /// A step that throws (a request that cannot even be queued, an observer that throws)
    /// must not leave the caller waiting: it is answered with the failure unless it was before.
    template <typename F>
    void guarded(F&& step)
    {
        try {
            step();
        } catch (const std::exception& e) {
            TLPlainLogLineHelper(TLLogLevel::error)("SyncClient", 0) << "open failed: " << e.what();
            answer(OpenResult<I>::failed(TErrorInfo(0, SyncError::INTERNAL, e.what())));
        } catch (...) {
            TLPlainLogLineHelper(TLLogLevel::error)("SyncClient", 0) << "open failed";
            answer(OpenResult<I>::failed(TErrorInfo(0, SyncError::INTERNAL, "Open failed")));
        }
    }

    const std::shared_ptr<E> _object;
    const Obs _observer;
    const std::shared_ptr<TSRegistry> _registry;
    const std::shared_ptr<OpenPromise<I>> _caller;
    const std::string _name;
    const std::string _purpose;
    const std::shared_ptr<ITSJsonObject> _initialData;
    const ITSOpenOptions::Strategy _strategy;
    const int _ttl;
    std::atomic<bool> _answered{false};
};

/// Whether `pointer` names an object (also one that has ended), not nothing.
bool namesAnObject(const std::weak_ptr<void>& pointer)
{
    const std::weak_ptr<void> none;
    return pointer.owner_before(none) || none.owner_before(pointer);
}

bool sameObject(const std::weak_ptr<void>& a, const std::weak_ptr<void>& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

/// Every live claim's objects, by the claim that holds them. Never destroyed, so that a client
/// still alive at exit may let go of its claim.
struct ConnectionClaims
{
    std::mutex mutex;
    std::vector<std::pair<const TSConnectionClaim*, std::weak_ptr<void>>> held;
};

ConnectionClaims& connectionClaims()
{
    static auto* const claims = new ConnectionClaims;
    return *claims;
}

bool knownMode(std::int32_t mode)
{
    return mode == ITSOpenOptions::OpenOrCreate || mode == ITSOpenOptions::OpenExisting ||
           mode == ITSOpenOptions::CreateNew;
}

}  // namespace

const char* const TSConnectionClaim::IN_USE_MESSAGE =
    "The connection serves a sync client already: each sync client needs a Pellwire client and a "
    "notification client of its own";

TSConnectionClaim::TSConnectionClaim(const std::weak_ptr<void>& transport, const std::weak_ptr<void>& notificator,
                                     const std::weak_ptr<void>& transportState)
{
    for (const auto& object : {transport, notificator, transportState}) {
        if (namesAnObject(object)) {
            _held.push_back(object);
        }
    }
    auto& claims = connectionClaims();
    std::lock_guard<std::mutex> lock(claims.mutex);
    for (const auto& [claim, object] : claims.held) {
        for (const auto& wanted : _held) {
            if (sameObject(object, wanted)) {
                throw std::invalid_argument(IN_USE_MESSAGE);
            }
        }
    }
    for (const auto& object : _held) {
        claims.held.emplace_back(this, object);
    }
}

TSConnectionClaim::~TSConnectionClaim()
{
    auto& claims = connectionClaims();
    std::lock_guard<std::mutex> lock(claims.mutex);
    claims.held.erase(std::remove_if(claims.held.begin(), claims.held.end(),
                                     [this](const auto& entry) { return entry.first == this; }),
                      claims.held.end());
}

TSClientInfo TSClient::withDefaults(TSClientInfo info)
{
    struct utsname system;
    std::memset(&system, 0, sizeof(system));
    const bool known = ::uname(&system) == 0;
    const auto fill = [](std::string& field, const char* value) {
        if (field.empty()) {
            field = value;
        }
    };
    fill(info.sdk, "cpp");
    fill(info.os, known ? system.sysname : "");
    fill(info.osVer, known ? system.release : "");
    fill(info.pl, known ? system.machine : "");
    return info;
}

std::string TSClient::clientInfoText(const TSClientInfo& info)
{
    // nlohmann's object keeps its members sorted by key: os, osVer, pl, plVer, sdk, sdkVer.
    const nlohmann::json text = {{"sdk", info.sdk}, {"sdkVer", info.sdkVer}, {"os", info.os},
                                 {"osVer", info.osVer}, {"pl", info.pl},   {"plVer", info.plVer}};
    return text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TSClient::TSClient(const std::shared_ptr<AbstractExecutor>& pool, std::shared_ptr<ITSJsonParser> parser,
                   std::shared_ptr<notify::INotificator> notificator,
                   std::shared_ptr<notify::ITransportState> transportState, std::weak_ptr<ITNHttpTransport> transport,
                   std::shared_ptr<ITDConfigurationProvider> configuration, const TSClientInfo& clientInfo,
                   const Timings& timings)
    : TLLoggable("SyncClient"), _executor(pool), _configProvider(std::move(configuration))
{
    try {
        _claim = std::make_unique<TSConnectionClaim>(transport, notificator, transportState);
    } catch (const std::invalid_argument& e) {
        TLLogLineHelper(this, TLLogLevel::error) << "Not built: " << e.what();
        throw;
    }
    const TSClientInfo info = withDefaults(clientInfo);
    TLLogLineHelper(this, TLLogLevel::info) << "initializing sdk: " << info.sdk << "/" << info.sdkVer
                                            << " os: " << info.os << "/" << info.osVer << " platform: " << info.pl
                                            << "/" << info.plVer;
    TLLogLineHelper(this, TLLogLevel::info) << "build #1 release:  branch: ";

    _serviceProvider = std::make_shared<TSServiceProvider>(pool, _configProvider, parser, transportState,
                                                           std::move(transport), clientInfoText(info), timings);
    _registry = std::make_shared<TSRegistry>();
    _streamMemories = std::make_shared<TSStreamMemories>(timings.sync.streamMemoryLifetime);
    _subscriptions = std::make_shared<TSSubscriptions>(pool, _serviceProvider, parser);
    _notificationRouter = std::make_shared<TSNotificationRouter>(std::move(notificator), std::move(transportState),
                                                                 parser, _subscriptions);

    // The scheduler's copy goes through the injected parser: it is the text every request sends.
    auto schedulerInfo = parser->createObject();
    schedulerInfo->set("sdk", parser->create(info.sdk));
    schedulerInfo->set("sdkVer", parser->create(info.sdkVer));
    schedulerInfo->set("os", parser->create(info.os));
    schedulerInfo->set("osVer", parser->create(info.osVer));
    schedulerInfo->set("pl", parser->create(info.pl));
    schedulerInfo->set("plVer", parser->create(info.plVer));
    _dataService = std::make_shared<TSCoreDataService>(
        _serviceProvider, _registry, std::make_shared<TSActivityScheduler>(_serviceProvider, schedulerInfo->serialize()));

    _notificationRouter->registerForNotifications();
}

TSClient::~TSClient()
{
    TLLogLineHelper(this, TLLogLevel::info) << "destructed";
}

template <typename I, typename Obs, typename Make>
future<TSOperationResult<std::shared_ptr<I>>> TSClient::openObject(const Obs& observer, const ITSOpenOptions& options,
                                                                   std::shared_ptr<ITSJsonObject> initialData,
                                                                   const Make& make)
{
    using Object = typename decltype(make(std::declval<Components>()))::element_type;
    using Chain = OpenChain<I, Object, Obs>;

    auto caller = std::make_shared<OpenPromise<I>>(executors::Sync::get());
    auto result = caller->get_future();
    const std::int32_t mode = options.openMode();
    Components components;
    bool terminated = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        terminated = _terminated;
        components = Components{_registry, _dataService, _subscriptions};
    }
    // Everything else runs outside the lock: objects, futures and observers take locks of their
    // own and call the client back from callbacks. An open that took its components before a
    // shutdown still runs to its answer on them.
    if (terminated) {
        caller->set_value(OpenResult<I>::failed(TErrorInfo(0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE)));
        return result;
    }
    if (!knownMode(mode)) {
        TLLogLineHelper(this, TLLogLevel::error) << "Open of " << options.sidOrUniqueName()
                                                 << " refused: unknown open mode " << mode;
        caller->set_value(OpenResult<I>::failed(TErrorInfo(0, SyncError::INTERNAL, INVALID_MODE_MESSAGE)));
        return result;
    }
    std::shared_ptr<Chain> chain;
    future<OpenResult<I>> first;
    try {
        chain = std::make_shared<Chain>(make(components), observer, components.registry, caller, options,
                                        std::move(initialData));
        first = chain->start(mode);
    } catch (const std::exception& e) {
        TLLogLineHelper(this, TLLogLevel::error) << "Open of " << options.sidOrUniqueName() << " failed: " << e.what();
        caller->set_value(OpenResult<I>::failed(TErrorInfo(0, SyncError::INTERNAL, e.what())));
        return result;
    }
    chain->attach(first, mode == ITSOpenOptions::OpenOrCreate);
    return result;
}

future<ITSClient::DocumentResult> TSClient::openDocument(std::weak_ptr<ITSDocumentObserver> observer,
                                                         const ITSOpenOptions& options)
{
    return openObject<ITSDocument>(observer, options, options.data(), [&](const Components& components) {
        return std::make_shared<TSDocument>(components.registry, components.activities, components.subscriptions,
                                            _executor, observer);
    });
}

future<ITSClient::ListResult> TSClient::openList(std::weak_ptr<ITSListObserver> observer, const ITSOpenOptions& options)
{
    return openObject<ITSList>(observer, options, options.context(), [&](const Components& components) {
        return std::make_shared<TSList>(components.registry, components.activities, components.subscriptions,
                                        _executor, observer);
    });
}

future<ITSClient::MapResult> TSClient::openMap(std::weak_ptr<ITSMapObserver> observer, const ITSOpenOptions& options)
{
    return openObject<ITSMap>(observer, options, options.context(), [&](const Components& components) {
        return std::make_shared<TSMap>(components.registry, components.activities, components.subscriptions,
                                       _executor, observer);
    });
}

future<ITSClient::StreamResult> TSClient::openStream(std::weak_ptr<ITSStreamObserver> observer,
                                                     const ITSOpenOptions& options)
{
    return openObject<ITSStream>(observer, options, options.context(), [&](const Components& components) {
        return std::make_shared<TSStream>(components.registry, components.activities, components.subscriptions,
                                          _executor, observer, _streamMemories);
    });
}

void TSClient::shutdown(int timeoutMs)
{
    TLLogLineHelper(this, TLLogLevel::info) << "Shutdown called. Timeout: " << timeoutMs;
    std::shared_ptr<ITSActivityExecutor> dataService;
    std::shared_ptr<TSSubscriptions> subscriptions;
    std::shared_ptr<TSNotificationRouter> router;
    std::vector<std::shared_ptr<ITSEntity>> objects;
    std::unique_ptr<TSConnectionClaim> claim;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        claim = std::move(_claim);
        objects = _registry->clear();
        _serviceProvider.reset();
        _configProvider.reset();
        // Taken out here so that each component is stopped by exactly one shutdown.
        dataService = std::move(_dataService);
        subscriptions = std::move(_subscriptions);
        router = std::move(_notificationRouter);
        _terminated = true;
    }
    // No subscription goes out once the shutdown has begun, also for an object whose open
    // completes during the drain.
    if (subscriptions) {
        subscriptions->shutdown();
        subscriptions.reset();
    }
    if (dataService) {
        // From here on nothing is sent: every request in flight or retrying is answered 1403,
        // and so is each operation queued behind it once it would start.
        dataService->waitActivitiesCompleted(timeoutMs);
        dataService.reset();
    }
    // Operations whose start a transport thread left to the pool are answered here, in case the
    // application stops the pool before it runs them.
    for (const auto& object : objects) {
        object->onClientShutDown();
    }
    objects.clear();
    if (router) {
        router->detach();
        router.reset();
    }
    // Quiet now: another sync client may take the connection.
    claim.reset();
    TLLogLineHelper(this, TLLogLevel::info) << "Shutdown finished.";
}

}  // namespace lumo
