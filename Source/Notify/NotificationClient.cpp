/*
 * Runs the notification client. Public calls and transport callbacks go through *Method_ members
 * of the ActiveObject base. The pellwire and registration events build one aggregated transport
 * state, which is reported to observers. initImpl starts the notification manager, gets or creates
 * a registration manager and registers the internal pellwire address, and Shutdown undoes this and
 * fails subscriptions still waiting. A subscription that includes pellwire reaches its observer
 * only after the registration manager answers that its message type was carried, when such answers
 * are awaited. Shared state is split between atomics and separate mutexes for components, token,
 * observers, waiting subscriptions and life cycle.
 */
#include "Notify/NotificationClient.h"

#include <algorithm>
#include <iterator>

#include <boost/exception/diagnostic_information.hpp>

#include "Common/AbstractExecutor.h"
#include "Common/ErrorInfo.h"
#include "Notify/Errors.h"
#include "Pellwire/Protocol/LogMask.h"

namespace lumo {
namespace notify {

namespace {

// The address under which initImpl registers the pellwire binding with the registration manager.
const char* const PELLWIRE_ADDRESS = "internal pellwire address";
// The same text is logged and handed to observers when a call arrives before Init or after
// Shutdown.
const char* const NOT_INITIALIZED = "Notification client isn't initialized";

// SOCKET_LOST marks a connected session that began disconnecting; only SOCKET_NOT_CONNECTED makes
// the aggregated state Disconnected, and a lost socket counts as Connecting.
enum SocketState
{
    SOCKET_NOT_CONNECTED = 0,
    SOCKET_LOST = 1,
    SOCKET_CONNECTED = 2,
};

std::uint32_t codeOf(Error error)
{
    return static_cast<std::uint32_t>(error);
}

// Reports only to an observer that is still alive, always with status 0.
void reportError(const std::weak_ptr<INotificationObserver>& observer, std::uint32_t code, const std::string& message)
{
    if (auto alive = observer.lock()) {
        alive->onError(TErrorInfo{0, code, message});
    }
}

}  // namespace

std::shared_ptr<ITNHttpTransport> PrivateModuleProxy::GetHttpTransport(
    const std::shared_ptr<ITDConfigurationProvider>& configuration)
{
    return proxy_->GetHttpTransport(configuration);
}

std::shared_ptr<INotificationClient> NotificationClientFactory::CreateNotificationClient(
    const std::weak_ptr<AbstractExecutor>& executor, const std::shared_ptr<IModuleProxy>& proxy,
    const std::string& token, const std::weak_ptr<pellwire::IClient>& pellwireClient,
    const std::shared_ptr<ITDConfigurationProvider>& configuration, const Timings& timings)
{
    std::shared_ptr<IRegistrationModuleProxy> moduleProxy;
    // Without a module proxy the client has no proxied registration manager and builds its own at
    // Init.
    if (proxy) {
        moduleProxy = std::make_shared<PrivateModuleProxy>(proxy);
    }
    auto pool = executor.lock();
    // A destroyed executor yields null, because the client needs it to run its method members.
    if (!pool) {
        TLPlainLogLineHelper(TLLogLevel::warning)("NotificationClient.Factory", 0)
            << "Executor is destroyed. Returning nullptr.";
        return {};
    }
    auto client = std::make_shared<NotificationClient>(pool, moduleProxy, token, pellwireClient, configuration, timings);
    TLLogLineHelper<NotificationClient>(client.get(), TLLogLevel::info) << "Constructed";
    return client;
}

// --- Subscription handle ---

NotificationClient::Subscription::Subscription(std::weak_ptr<NotificationClient> client, std::string messageType,
                                               std::vector<BindingType> bindings,
                                               std::weak_ptr<INotificationObserver> observer)
    : client_(std::move(client)),
      messageType_(std::move(messageType)),
      bindings_(std::move(bindings)),
      observer_(std::move(observer))
{
}

NotificationClient::Subscription::~Subscription()
{
    // When persistent_ is set, dropping the handle leaves the subscription in place; otherwise the
    // handle unsubscribes through the client, if the client still lives.
    if (persistent_) {
        return;
    }
    if (auto client = client_.lock()) {
        client->unsubscribeMethod_(messageType_, bindings_, observer_);
    }
}

// --- Construction ---

NotificationClient::NotificationClient(const std::shared_ptr<AbstractExecutor>& executor,
                                       const std::shared_ptr<IRegistrationModuleProxy>& moduleProxy,
                                       const std::string& token,
                                       const std::weak_ptr<pellwire::IClient>& pellwireClient,
                                       const std::shared_ptr<ITDConfigurationProvider>& configuration,
                                       const Timings& timings)
    : TLLoggable("NotificationClient"),
      ActiveObject<NotificationClient>(executor),
      token_(token),
      moduleProxy_(moduleProxy),
      configuration_(configuration),
      notificationMgr_(std::make_unique<NotificationMgr>(1)),
      pellwireClient_(pellwireClient),
      executor_(executor),
      timings_(timings)
{
}

NotificationClient::~NotificationClient()
{
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::debug) << "~NotificationClient - begin";
    // Shutdown returns at once when the client is already shut down or was never initialised, so
    // destroying the client after an explicit Shutdown does no second teardown.
    Shutdown();
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::debug) << "~NotificationClient - end";
}

std::shared_ptr<IRegistrationMgr> NotificationClient::registrationMgr()
{
    // initImpl replaces registrationMgr_ and shutdownImpl clears it; callers get a copy they can
    // use without holding the lock.
    std::lock_guard<std::mutex> lock(componentsMutex_);
    return registrationMgr_;
}

// --- Public operations ---

void NotificationClient::Init(const std::string& productId)
{
    initMethod_(productId);
}

void NotificationClient::SetNewToken(const std::string& token)
{
    setTokenMethod_(token);
}

void NotificationClient::UpdateToken(const std::string& token)
{
    updateTokenMethod_(token);
}

void NotificationClient::Subscribe(const std::string& messageType, const std::vector<BindingType>& bindings,
                                   const std::weak_ptr<INotificationObserver>& observer)
{
    subscribeMethod_(messageType, bindings, observer);
}

void NotificationClient::Register(const BindingType& binding, const std::string& address,
                                  const std::weak_ptr<IRegistrationObserver>& observer)
{
    registerMethod_(binding, address, observer);
}

void NotificationClient::Unregister(const BindingType& binding, const std::string& address,
                                    const std::weak_ptr<IRegistrationObserver>& observer)
{
    unregisterMethod_(binding, address, observer);
}

void NotificationClient::AddTransportObserver(const std::weak_ptr<ITransportStateObserver>& observer)
{
    addTransportObserverMethod_(observer);
}

void NotificationClient::RemoveTransportObserver(const std::weak_ptr<ITransportStateObserver>& observer)
{
    std::lock_guard<std::mutex> lock(observerMutex_);
    // Removal is done at once under observerMutex_, not through a method member like adding.
    transportObservers_.erase(observer);
}

template <typename F>
void NotificationClient::guardIncoming(F&& deliver)
{
    try {
        // Every exception is logged and swallowed, so one bad message never reaches the transport
        // that delivered it.
        deliver();
    } catch (const TNException& e) {
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::error)
            << "Notification exception while processing incoming message: " << e.DisplayText();
    } catch (const std::exception& e) {
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::critical)
            << "Std exception while processing incoming message: " << e.what();
    } catch (...) {
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::critical)
            << "Unknown exception while processing incoming message";
    }
}

void NotificationClient::ReceivedNotification(const BindingType& binding, const std::string& text)
{
    guardIncoming([&] { notificationMgr_->ReceivedNotification(binding, text); });
}

void NotificationClient::ReceivedTargetedNotification(const BindingType& binding, const std::string& messageType,
                                                      const std::shared_ptr<ITNPayload>& payload)
{
    guardIncoming([&] { notificationMgr_->ReceivedTargetedNotification(binding, messageType, payload); });
}

void NotificationClient::ProcessDeferredQueue()
{
    try {
        notificationMgr_->ProcessDeferredQueue();
    } catch (...) {
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::critical)
            << "Unknown exception while processing deferred messages:\n"
            << boost::current_exception_diagnostic_information();
    }
}

// --- Pellwire observer ---

void NotificationClient::onConnected()
{
    onPellwireConnectedMethod_();
}

void NotificationClient::onClientAskedDisconnect()
{
    onPellwireClientDisconnectMethod_();
}

void NotificationClient::onDisconnecting(const std::string& reason)
{
    onPellwireDisconnectedMethod_(reason);
}

// Disconnecting and disconnected are handled alike; the first one moves a connected socket to
// lost.
void NotificationClient::onDisconnected(const std::string& reason)
{
    onPellwireDisconnectedMethod_(reason);
}

void NotificationClient::onError(const std::string& text, pellwire::Error code)
{
    onPellwireErrorMethod_(text, code);
}

void NotificationClient::onFatalError(const std::string& text, pellwire::Error code)
{
    onPellwireFatalErrorMethod_(text, code);
}

void NotificationClient::onMessageReceived(const std::string& payload)
{
    // Untargeted text messages and targeted ones, already split into type and payload, both go
    // through the same exception guard.
    ReceivedNotification(BindingType::PELLWIRE, payload);
}

void NotificationClient::onTargetedMessageReceived(const std::string& messageType,
                                                   const std::shared_ptr<ITNPayload>& payload)
{
    ReceivedTargetedNotification(BindingType::PELLWIRE, messageType, payload);
}

void NotificationClient::onTokenExpired()
{
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::error) << "Token has expired";
}

void NotificationClient::onTokenAboutToExpire()
{
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::warning) << "Token is going to expire soon";
}

// --- Registration observer ---

void NotificationClient::onRegStateChanged(const BindingType& binding, const std::string& address,
                                           RegistrationStates state)
{
    onRegStateChangedMethod_(binding, address, state);
}

void NotificationClient::onError(const TErrorInfo& info)
{
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::warning)
        << "Error while registering pellwire connection: " << info.status << ": " << info.message
        << ", public error code: " << info.code;
}

void NotificationClient::onFatalError(const TErrorInfo& info)
{
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::warning)
        << "Fatal error while registering pellwire connection: " << info.status << ": " << info.message
        << ", public error code: " << info.code;
    // Only a refused notification context changes the transport state; other fatal registration
    // errors are only logged.
    if (info.code == codeOf(Error::NotificationCtxRefused)) {
        contextRefusedMethod_(info.message);
    }
}

void NotificationClient::onMessageTypesAnswered(const BindingType& binding, const std::vector<std::string>& messageTypes,
                                                bool taken)
{
    // Answers for other bindings are ignored, because only pellwire subscriptions wait for them.
    if (binding == BindingType::PELLWIRE) {
        messageTypesAnsweredMethod_(messageTypes, taken);
    }
}

// --- Life cycle ---

void NotificationClient::initImpl(const std::string& productId)
{
    // The flag is set before the work and stays set if initialization fails or throws, so a second
    // Init does nothing until Shutdown clears it.
    if (initialized_.exchange(true)) {
        return;
    }
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    try {
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::debug) << "Initializing...";
        notificationMgr_->Start();

        std::shared_ptr<IRegistrationModuleProxy> proxy;
        {
            std::lock_guard<std::mutex> lock(componentsMutex_);
            proxy = moduleProxy_;
        }
        lumo::optional<std::shared_ptr<IRegistrationMgr>> proxied;
        if (proxy) {
            // A proxy may supply its own registration manager; only when it supplies none is one
            // created here with the current token.
            proxied = proxy->GetRegistrationMgr();
        }
        std::shared_ptr<IRegistrationMgr> manager;
        if (proxied) {
            manager = proxied.value();
        } else {
            // token_ is read under tokenMutex_ because changeToken may write it at the same time.
            std::lock_guard<std::mutex> tokenLock(tokenMutex_);
            manager = RegistrationMgrFactory::CreateRegistrationMgr(executor_, proxy, token_, productId,
                                                                    pellwireClient_, configuration_, timings_);
        }
        {
            std::lock_guard<std::mutex> lock(componentsMutex_);
            registrationMgr_ = manager;
        }
        // A null manager is stored too, so later registrations find no manager and are refused.
        if (!manager) {
            TLLogLineHelper<NotificationClient>(this, TLLogLevel::error) << "Cannot create registration mgr";
            return;
        }
        manager->Start();
        // Each initialization starts the transport state from Disconnected, with no fatal flags
        // set.
        resetTransportState();
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::debug) << "Inited!";

        if (auto client = pellwireClient_.lock()) {
            client->addObserver(std::weak_ptr<pellwire::IObserver>(shared_from_this()));
            // Answers come on this strand, after this operation.
            const bool registered = changeRegistration(BindingType::PELLWIRE, PELLWIRE_ADDRESS,
                                                       std::weak_ptr<IRegistrationObserver>(shared_from_this()), true);
            // Answers are awaited only when the pellwire registration reached the manager;
            // otherwise pellwire subscriptions are confirmed at once.
            std::lock_guard<std::mutex> lock(waitingMutex_);
            answersAwaited_ = registered;
        } else {
            TLLogLineHelper<NotificationClient>(this, TLLogLevel::warning) << "Pellwire is not used!";
        }
    } catch (const TNException& e) {
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::error)
            << "Notification exception during initialization: " << e.DisplayText();
    } catch (const std::exception& e) {
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::error)
            << "STD exception during initialization: " << e.what();
    } catch (...) {
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::critical) << "Uknown exception during initialization";
    }
}

void NotificationClient::Shutdown()
{
    // The flag is cleared before the teardown, so Impl calls arriving meanwhile see the client as
    // not initialised.
    if (!initialized_.exchange(false)) {
        return;
    }
    std::vector<Waiting> unanswered;
    {
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        shutdownImpl();
        std::lock_guard<std::mutex> lock(waitingMutex_);
        // Subscriptions still waiting are taken out under the lock and failed only after every
        // lock is released.
        unanswered.swap(waiting_);
        answersAwaited_ = false;
        pellwireSubscriptions_.clear();
        answeredTypes_.clear();
    }
    // Told without the client's locks; their handles find the client shut down.
    for (const auto& subscription : unanswered) {
        reportError(subscription.observer, codeOf(Error::WrongLifecycleState),
                    "Notification client was shut down before the subscription took effect");
    }
}

void NotificationClient::shutdownImpl()
{
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::trace) << "Shutting down...";
    try {
        {
            std::lock_guard<std::mutex> lock(observerMutex_);
            transportObservers_.clear();
        }
        std::shared_ptr<IRegistrationMgr> manager;
        {
            std::lock_guard<std::mutex> lock(componentsMutex_);
            // The manager is taken out under the lock and stopped outside it, so its Stop never
            // runs while componentsMutex_ is held.
            manager = std::move(registrationMgr_);
            registrationMgr_.reset();
        }
        if (manager) {
            manager->Stop();
            manager.reset();
        }
        if (auto client = pellwireClient_.lock()) {
            client->removeObserver(std::weak_ptr<pellwire::IObserver>(weak_from_this()));
        }
        notificationMgr_->Stop();
        {
            std::lock_guard<std::mutex> lock(componentsMutex_);
            moduleProxy_.reset();
        }
        resetTransportState();
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::debug) << "Shut down complete!";
    } catch (const TNException& e) {
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::error)
            << "Notification exception during shutdown: " << e.DisplayText();
    } catch (const std::exception& e) {
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::error) << "STD exception during shutdown: " << e.what();
    } catch (...) {
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::error) << "Unknown exception during shutdown";
    }
}

void NotificationClient::setTokenImpl(const std::string& token)
{
    changeToken(token, false);
}

void NotificationClient::updateTokenImpl(const std::string& token)
{
    changeToken(token, true);
}

void NotificationClient::changeToken(const std::string& token, bool update)
{
    // The same text names the operation in every error line below.
    const char* what = update ? "updating token" : "setting new token";
    try {
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::debug)
            << (update ? "Updating token... [" : "Setting new token... [") << pellwire::SECRET_MASK << "]";
        {
            std::lock_guard<std::mutex> lock(tokenMutex_);
            token_ = token;
        }
        // Before Init or after Shutdown the token is only stored, and initImpl hands it to a newly
        // created manager.
        if (!initialized_) {
            return;
        }
        // A new token may end an authorisation failure, so the fatal flags are dropped; the
        // aggregated state is recomputed only at the next transport event.
        fatalDenied_ = false;
        fatalOther_ = false;
        if (auto manager = registrationMgr()) {
            if (update) {
                manager->UpdateToken(token);
            } else {
                manager->SetToken(token);
            }
        }
    } catch (const TNException& e) {
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::error)
            << "Notification exception during " << what << ": " << e.DisplayText();
    } catch (const std::exception& e) {
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::error)
            << "STD exception during " << what << ": " << e.what();
    } catch (...) {
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::error) << "Unknown exception during " << what;
    }
}

// --- Subscriptions ---

// Called from inside a catch block: logs the exception in flight and hands it to the observer.
void NotificationClient::reportSubscriptionFailure(const std::string& action,
                                                   const std::weak_ptr<INotificationObserver>& observer) const
{
    std::string text;
    std::uint32_t code = 0;
    try {
        // Rethrowing the exception in flight lets one function sort it by type; called outside a
        // catch block this rethrow would terminate the process.
        throw;
    } catch (const TNException& e) {
        text = "Notification exception during " + action + ": " + e.DisplayText();
        code = codeOf(e.error());
    } catch (const std::exception& e) {
        // A standard exception reports code 0, and an unknown one reports Error::Unknown.
        text = "STD exception during " + action + ": " + e.what();
    } catch (...) {
        text = "Unknown exception during " + action;
        code = codeOf(Error::Unknown);
    }
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::error) << text;
    reportError(observer, code, text);
}

void NotificationClient::subscribeImpl(const std::string& messageType, const std::vector<BindingType>& bindings,
                                       const std::weak_ptr<INotificationObserver>& observer)
{
    try {
        for (const auto binding : bindings) {
            TLLogLineHelper<NotificationClient>(this, TLLogLevel::debug)
                << "Creating subscription..., mt: " << messageType << ", channel: " << bindingTypeName(binding);
        }
        // An uninitialised client refuses with WrongLifecycleState and creates no handle.
        if (!initialized_) {
            TLPlainLogLineHelper(TLLogLevel::warning) << NOT_INITIALIZED;
            reportError(observer, codeOf(Error::WrongLifecycleState), NOT_INITIALIZED);
            return;
        }
        // The type is added to the notification manager and to the registration manager before the
        // handle exists, so messages can arrive before the observer holds it.
        notificationMgr_->Subscribe(messageType, bindings, observer);
        if (auto manager = registrationMgr()) {
            manager->AddMessageType(messageType, bindings);
        }
        // The handle holds the client weakly; releasing it unsubscribes the same type, bindings
        // and observer.
        auto subscription = std::make_shared<Subscription>(weak_from_this(), messageType, bindings, observer);
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::debug) << "Subscription is created, mt: " << messageType;
        // A waiting handle stays in waiting_ until messageTypesAnsweredImpl hands it to the
        // observer or Shutdown fails it.
        if (awaitsAnswer(messageType, bindings, observer, subscription)) {
            TLLogLineHelper<NotificationClient>(this, TLLogLevel::debug)
                << "Subscription waits for the registration to carry mt: " << messageType;
            return;
        }
        if (auto alive = observer.lock()) {
            alive->onSubscribed(messageType, subscription);
        }
    } catch (...) {
        reportSubscriptionFailure("subscribing", observer);
    }
}

bool NotificationClient::awaitsAnswer(const std::string& messageType, const std::vector<BindingType>& bindings,
                                      const std::weak_ptr<INotificationObserver>& observer,
                                      const std::shared_ptr<Subscription>& handle)
{
    if (std::find(bindings.begin(), bindings.end(), BindingType::PELLWIRE) == bindings.end()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(waitingMutex_);
    // Every pellwire subscription is counted, waiting or not, so unsubscribing can tell when the
    // last one for a type is gone.
    ++pellwireSubscriptions_[messageType];
    // No wait happens when answers are not awaited or the type was already answered, so a second
    // subscription to a carried type is confirmed at once.
    if (!answersAwaited_ || answeredTypes_.count(messageType) != 0) {
        return false;
    }
    waiting_.push_back(Waiting{messageType, observer, handle});
    return true;
}

void NotificationClient::messageTypesAnsweredImpl(const std::vector<std::string>& messageTypes, bool taken)
{
    std::vector<Waiting> answered;
    {
        std::lock_guard<std::mutex> lock(waitingMutex_);
        // Answers that arrive after Shutdown find the flag cleared and are dropped.
        if (!initialized_) {
            return;
        }
        for (const auto& type : messageTypes) {
            // Types that no pellwire subscription counts are not remembered, so a later
            // subscription to them still waits for its own answer.
            if (pellwireSubscriptions_.count(type) != 0) {
                answeredTypes_.insert(type);
            }
        }
        const auto carried = [&messageTypes](const Waiting& subscription) {
            return std::find(messageTypes.begin(), messageTypes.end(), subscription.messageType) != messageTypes.end();
        };
        // stable_partition keeps the unanswered entries in front, in order, and moves those whose
        // type the answer lists to the back, which is then moved out.
        const auto split = std::stable_partition(waiting_.begin(), waiting_.end(),
                                                 [&carried](const Waiting& subscription) { return !carried(subscription); });
        std::move(split, waiting_.end(), std::back_inserter(answered));
        waiting_.erase(split, waiting_.end());
    }
    for (const auto& subscription : answered) {
        // Even a refused answer confirms the subscription; only a warning is logged.
        if (!taken) {
            TLLogLineHelper<NotificationClient>(this, TLLogLevel::warning)
                << "The registration was not taken with mt: " << subscription.messageType
                << "; it goes on and is put again with the next connection";
        }
        if (auto alive = subscription.observer.lock()) {
            alive->onSubscribed(subscription.messageType, subscription.handle);
        }
    }
}

void NotificationClient::unsubscribeImpl(const std::string& messageType, const std::vector<BindingType>& bindings,
                                         const std::weak_ptr<INotificationObserver>& observer)
{
    try {
        for (const auto binding : bindings) {
            TLLogLineHelper<NotificationClient>(this, TLLogLevel::debug)
                << "Removing subscription..., mt: " << messageType << ", for channel: " << bindingTypeName(binding);
        }
        if (!initialized_) {
            return;
        }
        if (std::find(bindings.begin(), bindings.end(), BindingType::PELLWIRE) != bindings.end()) {
            std::lock_guard<std::mutex> lock(waitingMutex_);
            const auto found = pellwireSubscriptions_.find(messageType);
            // Two pellwire subscriptions to one type keep it answered until both are removed: a
            // count going from 2 to 1 keeps the type, and from 1 to 0 erases it.
            if (found != pellwireSubscriptions_.end() && --found->second <= 0) {
                // A later subscription waits for the request that carries the type again.
                pellwireSubscriptions_.erase(found);
                answeredTypes_.erase(messageType);
            }
        }
        notificationMgr_->Unsubscribe(messageType, bindings, observer);
        if (auto manager = registrationMgr()) {
            manager->RemoveMessageType(messageType, bindings);
        }
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::debug) << "subscription is removed, mt: " << messageType;
    } catch (...) {
        reportSubscriptionFailure("unsubscribing", observer);
    }
}

// --- Registrations ---

bool NotificationClient::refuseRegistration(const std::weak_ptr<IRegistrationObserver>& observer)
{
    TLPlainLogLineHelper(TLLogLevel::warning) << NOT_INITIALIZED;
    if (auto alive = observer.lock()) {
        alive->onError(TErrorInfo{0, codeOf(Error::WrongLifecycleState), NOT_INITIALIZED});
    }
    // Always true, so callers can refuse and return in one step.
    return true;
}

void NotificationClient::registerImpl(const BindingType& binding, const std::string& address,
                                      const std::weak_ptr<IRegistrationObserver>& observer)
{
    changeRegistration(binding, address, observer, true);
}

void NotificationClient::unregisterImpl(const BindingType& binding, const std::string& address,
                                        const std::weak_ptr<IRegistrationObserver>& observer)
{
    changeRegistration(binding, address, observer, false);
}

bool NotificationClient::changeRegistration(const BindingType& binding, const std::string& address,
                                            const std::weak_ptr<IRegistrationObserver>& observer, bool add)
{
    const char* what = add ? "registration" : "unregistration";
    auto report = [&observer](std::uint32_t status, std::uint32_t code, const std::string& message) {
        if (auto alive = observer.lock()) {
            alive->onError(TErrorInfo{status, code, message});
        }
    };
    try {
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::debug)
            << (add ? "Starting registration..., id: " : "Removing registration..., id: ") << address;
        auto manager = registrationMgr();
        // A registration needs both the flag and a manager, because initImpl can leave the flag
        // set with no manager.
        if (!initialized_ || !manager) {
            refuseRegistration(observer);
            return false;
        }
        if (add) {
            manager->Register(binding, address, observer);
        } else {
            manager->Unregister(binding, address, observer);
        }
        return true;
    } catch (const TNException& e) {
        const auto text = std::string("Notification exception during ") + what + ": " + e.DisplayText();
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::error) << text;
        // A TNException reports its public code as the status and its Error as the code; other
        // exceptions report status 0.
        report(e.publicErrorCode(), codeOf(e.error()), text);
    } catch (const std::exception& e) {
        const auto text = std::string("STD exception during ") + what + ": " + e.what();
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::error) << text;
        report(0, 0, text);
    } catch (...) {
        const auto text = std::string("Unknown exception during ") + what;
        TLLogLineHelper<NotificationClient>(this, TLLogLevel::error) << text;
        report(0, codeOf(Error::Unknown), text);
    }
    // Any exception answers false, so initImpl does not await answers for a registration that
    // failed.
    return false;
}

// --- Aggregated transport state ---

void NotificationClient::resetTransportState()
{
    aggregatedState_ = TransportStates::Disconnected;
    registrationState_ = RegistrationStates::Unregistered;
    socketState_ = SOCKET_NOT_CONNECTED;
    fatalDenied_ = false;
    fatalOther_ = false;
}

void NotificationClient::updateAggregatedTransportState()
{
    // Each shared value is read once, so all the checks below see the same values.
    const bool initialized = initialized_;
    const int socket = socketState_;
    const bool denied = fatalDenied_;
    const bool other = fatalOther_;
    const RegistrationStates registration = registrationState_;

    // The order of checks sets precedence: not initialised or no socket gives Disconnected, then
    // Denied, then Error, then Connected only with a connected socket and Registered; anything
    // else, such as a lost socket or Registering, is Connecting.
    TransportStates state = TransportStates::Connecting;
    if (!initialized || socket == SOCKET_NOT_CONNECTED) {
        state = TransportStates::Disconnected;
    } else if (denied) {
        state = TransportStates::Denied;
    } else if (other) {
        state = TransportStates::Error;
    } else if (socket == SOCKET_CONNECTED && registration == RegistrationStates::Registered) {
        state = TransportStates::Connected;
    }

    const TransportStates old = aggregatedState_;
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::info)
        << "updateAggregatedTransportState" << ", old state: " << static_cast<int>(old) << ", new state "
        << static_cast<int>(state);
    // An unchanged state is logged but not reported again.
    if (state == old) {
        return;
    }
    aggregatedState_ = state;
    // Called without the lock: an observer may add or remove observers, or shut the client down.
    // Only the strand reports, so each observer still sees the states in order.
    decltype(transportObservers_) observers;
    {
        std::lock_guard<std::mutex> lock(observerMutex_);
        observers = transportObservers_;
    }
    for (const auto& entry : observers) {
        if (auto observer = entry.lock()) {
            observer->onTransportStateChanged(state, BindingType::PELLWIRE);
        }
    }
}

void NotificationClient::addTransportObserverImpl(const std::weak_ptr<ITransportStateObserver>& observer)
{
    {
        std::lock_guard<std::mutex> lock(observerMutex_);
        transportObservers_.insert(observer);
    }
    if (auto alive = observer.lock()) {
        // A new observer is told the current state at once, even if it was already in the set.
        alive->onTransportStateChanged(aggregatedState_, BindingType::PELLWIRE);
    }
}

bool NotificationClient::notInitedWarning()
{
    if (initialized_) {
        return false;
    }
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::warning) << "Notification client is not inited";
    return true;
}

void NotificationClient::onPellwireConnectedImpl()
{
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::info) << "onPellwireConnected";
    if (notInitedWarning()) {
        return;
    }
    socketState_ = SOCKET_CONNECTED;
    // A session established again means the credentials are accepted now: an earlier fatal
    // error must not keep the state denied for the client's whole life.
    fatalDenied_ = false;
    fatalOther_ = false;
    updateAggregatedTransportState();
}

void NotificationClient::onPellwireClientDisconnectImpl()
{
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::info) << "onPellwireClientDisconnect";
    if (notInitedWarning()) {
        return;
    }
    socketState_ = SOCKET_NOT_CONNECTED;
    updateAggregatedTransportState();
}

void NotificationClient::onPellwireDisconnectedImpl(const std::string& reason)
{
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::info) << "onPellwireDisconnected: " << reason;
    if (notInitedWarning()) {
        return;
    }
    int connected = SOCKET_CONNECTED;
    // Only a connected socket becomes lost; a socket that is not connected stays so and keeps the
    // state Disconnected.
    socketState_.compare_exchange_strong(connected, SOCKET_LOST);
    updateAggregatedTransportState();
}

void NotificationClient::onPellwireErrorImpl(const std::string& text, pellwire::Error code)
{
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::warning)
        << "onPellwireError: " << static_cast<int>(code) << " - " << text;
    // A non-fatal error changes no state and is only logged.
    notInitedWarning();
}

void NotificationClient::onPellwireFatalErrorImpl(const std::string& text, pellwire::Error code)
{
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::warning)
        << "onPellwireFatalError: " << static_cast<int>(code) << " - " << text;
    if (notInitedWarning()) {
        return;
    }
    // UNAUTHORIZED makes the state Denied; any other fatal error makes it Error.
    if (code == pellwire::Error::UNAUTHORIZED) {
        fatalDenied_ = true;
    } else {
        fatalOther_ = true;
    }
    updateAggregatedTransportState();
}

void NotificationClient::contextRefusedImpl(const std::string& text)
{
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::warning) << "contextRefused: " << text;
    if (notInitedWarning()) {
        return;
    }
    // Cleared, as any fatal error, when a session is established again: that session puts the
    // context anew.
    fatalOther_ = true;
    updateAggregatedTransportState();
}

void NotificationClient::onRegStateChangedImpl(const BindingType& binding, const std::string& address,
                                               RegistrationStates state)
{
    if (notInitedWarning()) {
        return;
    }
    const char* name = state == RegistrationStates::Registering  ? "Registering"
                       : state == RegistrationStates::Registered ? "Registered"
                                                                 : "Unregistered";
    TLLogLineHelper<NotificationClient>(this, TLLogLevel::info)
        << "onRegStateChanged: " << bindingTypeName(binding) << ": '" << address << "', state: " << name;
    registrationState_ = state;
    // Registering alone does not recompute the state; it moves when registration ends one way or
    // the other.
    if (state == RegistrationStates::Unregistered || state == RegistrationStates::Registered) {
        updateAggregatedTransportState();
    }
}

}  // namespace notify
}  // namespace lumo
