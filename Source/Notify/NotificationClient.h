#pragma once

// The notification layer's facade (see INotificationClient for the contract).
//
// Strand operations run one at a time on the client's own strand; Shutdown,
// RemoveTransportObserver and the receiver operations run on the caller's thread. The
// registration manager and the module proxy are read on the strand while Shutdown empties them
// on the caller's thread, so both are only touched under `componentsMutex_` (strand operations
// work on copies). The aggregated transport state is recomputed only on the strand.
//
// A subscription with the Pellwire binding is told (onSubscribed) once the gateway has answered
// a request of the connection's registration that carried its type, so that a subscriber's
// first requests do not outrun the gateway's knowledge of where to deliver their answers. A
// refused request tells its subscribers too (they go on as before; the type is carried again by
// the registration's next put, after a reconnect); Shutdown gives those still waiting an error.
// Without a Pellwire registration (no Pellwire client, no registration manager) a subscription
// is told at once.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Common/ActiveObject.h"
#include "Common/Log.h"
#include "Common/Noncopyable.h"
#include "Notify/IRegistrationMgr.h"
#include "Notify/NotificationMgr.h"
#include "Pellwire/IClient.h"

namespace lumo {
namespace notify {

/// Wraps a user-supplied module proxy: forwards GetHttpTransport, and answers nothing for the
/// registration pieces so that the built-in factories are used.
class PrivateModuleProxy : public IRegistrationModuleProxy
{
public:
    explicit PrivateModuleProxy(std::shared_ptr<IModuleProxy> proxy) : proxy_(std::move(proxy)) {}

    std::shared_ptr<ITNHttpTransport> GetHttpTransport(
        const std::shared_ptr<ITDConfigurationProvider>& configuration) override;
    lumo::optional<std::shared_ptr<IRegTransport>> GetRegisterTransport() override { return {}; }
    lumo::optional<std::shared_ptr<IRegSession>> GetRegisterSession(const BindingType&) override { return {}; }
    lumo::optional<std::shared_ptr<IRegistrationMgr>> GetRegistrationMgr() override { return {}; }

private:
    std::shared_ptr<IModuleProxy> proxy_;
};

class NotificationClient : public nonmovable,
                           public INotificationClient,
                           public pellwire::IObserver,
                           public IRegistrationObserver,
                           public TLLoggable,
                           public std::enable_shared_from_this<NotificationClient>,
                           public ActiveObject<NotificationClient>
{
public:
    /// Handle given to a subscriber; unsubscribes when dropped unless made persistent.
    class Subscription : public nonmovable, public ISubscription
    {
    public:
        Subscription(std::weak_ptr<NotificationClient> client, std::string messageType,
                     std::vector<BindingType> bindings, std::weak_ptr<INotificationObserver> observer);
        ~Subscription() override;
        void setPersistent(bool persistent) override { persistent_ = persistent; }
        bool isPersistent() override { return persistent_; }

    private:
        std::atomic<bool> persistent_{false};
        std::weak_ptr<NotificationClient> client_;
        std::string messageType_;
        std::vector<BindingType> bindings_;
        std::weak_ptr<INotificationObserver> observer_;
    };

    NotificationClient(const std::shared_ptr<AbstractExecutor>& executor,
                       const std::shared_ptr<IRegistrationModuleProxy>& moduleProxy, const std::string& token,
                       const std::weak_ptr<pellwire::IClient>& pellwireClient,
                       const std::shared_ptr<ITDConfigurationProvider>& configuration, const Timings& timings);
    ~NotificationClient() override;

    // INotificationClient
    void ReceivedNotification(const BindingType& binding, const std::string& text) override;
    void ReceivedTargetedNotification(const BindingType& binding, const std::string& messageType,
                                      const std::shared_ptr<ITNPayload>& payload) override;
    void ProcessDeferredQueue() override;
    void Subscribe(const std::string& messageType, const std::vector<BindingType>& bindings,
                   const std::weak_ptr<INotificationObserver>& observer) override;
    void Register(const BindingType& binding, const std::string& address,
                  const std::weak_ptr<IRegistrationObserver>& observer) override;
    void Unregister(const BindingType& binding, const std::string& address,
                    const std::weak_ptr<IRegistrationObserver>& observer) override;
    void AddTransportObserver(const std::weak_ptr<ITransportStateObserver>& observer) override;
    void RemoveTransportObserver(const std::weak_ptr<ITransportStateObserver>& observer) override;
    void Init(const std::string& productId) override;
    void Shutdown() override;
    void SetNewToken(const std::string& token) override;
    void UpdateToken(const std::string& token) override;

    // pellwire::IObserver
    void onConnected() override;
    void onClientAskedDisconnect() override;
    void onDisconnecting(const std::string& reason) override;
    void onDisconnected(const std::string& reason) override;
    void onError(const std::string& text, pellwire::Error code) override;
    void onFatalError(const std::string& text, pellwire::Error code) override;
    void onMessageReceived(const std::string& payload) override;
    void onTargetedMessageReceived(const std::string& messageType, const std::shared_ptr<ITNPayload>& payload) override;
    void onTokenExpired() override;
    void onTokenAboutToExpire() override;

    // IRegistrationObserver
    void onRegStateChanged(const BindingType& binding, const std::string& address, RegistrationStates state) override;
    void onError(const TErrorInfo& info) override;
    void onFatalError(const TErrorInfo& info) override;
    void onMessageTypesAnswered(const BindingType& binding, const std::vector<std::string>& messageTypes,
                                bool taken) override;

private:
    /// A subscription waiting for the registration's answer for its type.
    struct Waiting
    {
        std::string messageType;
        std::weak_ptr<INotificationObserver> observer;
        std::shared_ptr<Subscription> handle;
    };

    void initImpl(const std::string& productId);
    /// Shutdown's work, under `lifecycleMutex_`.
    void shutdownImpl();
    void setTokenImpl(const std::string& token);
    void updateTokenImpl(const std::string& token);
    void subscribeImpl(const std::string& messageType, const std::vector<BindingType>& bindings,
                       const std::weak_ptr<INotificationObserver>& observer);
    void unsubscribeImpl(const std::string& messageType, const std::vector<BindingType>& bindings,
                         const std::weak_ptr<INotificationObserver>& observer);
    void reportSubscriptionFailure(const std::string& action,
                                   const std::weak_ptr<INotificationObserver>& observer) const;
    /// Counts the subscription; true when it waits for the registration's answer (kept in `waiting_`).
    bool awaitsAnswer(const std::string& messageType, const std::vector<BindingType>& bindings,
                      const std::weak_ptr<INotificationObserver>& observer,
                      const std::shared_ptr<Subscription>& handle);
    void messageTypesAnsweredImpl(const std::vector<std::string>& messageTypes, bool taken);
    void registerImpl(const BindingType& binding, const std::string& address,
                      const std::weak_ptr<IRegistrationObserver>& observer);
    void unregisterImpl(const BindingType& binding, const std::string& address,
                        const std::weak_ptr<IRegistrationObserver>& observer);
    void addTransportObserverImpl(const std::weak_ptr<ITransportStateObserver>& observer);
    void onPellwireConnectedImpl();
    void onPellwireClientDisconnectImpl();
    void onPellwireDisconnectedImpl(const std::string& reason);
    void onPellwireErrorImpl(const std::string& text, pellwire::Error code);
    void onPellwireFatalErrorImpl(const std::string& text, pellwire::Error code);
    /// The gateway refused the connection's notification context for good: no notification
    /// reaches this connection, which the transport state tells as an error.
    void contextRefusedImpl(const std::string& text);
    void onRegStateChangedImpl(const BindingType& binding, const std::string& address, RegistrationStates state);

    void changeToken(const std::string& token, bool update);
    /// True when the registration manager took the call.
    bool changeRegistration(const BindingType& binding, const std::string& address,
                            const std::weak_ptr<IRegistrationObserver>& observer, bool add);
    bool refuseRegistration(const std::weak_ptr<IRegistrationObserver>& observer);
    template <typename F>
    void guardIncoming(F&& deliver);
    std::shared_ptr<IRegistrationMgr> registrationMgr();
    void updateAggregatedTransportState();
    void resetTransportState();
    bool notInitedWarning();

    std::mutex tokenMutex_;
    std::string token_;
    std::shared_ptr<IRegistrationModuleProxy> moduleProxy_;
    std::shared_ptr<ITDConfigurationProvider> configuration_;
    std::atomic<bool> initialized_{false};
    std::mutex lifecycleMutex_;
    std::unique_ptr<INotificationMgr> notificationMgr_;
    std::mutex componentsMutex_;  // guards registrationMgr_ and moduleProxy_
    std::shared_ptr<IRegistrationMgr> registrationMgr_;
    std::weak_ptr<pellwire::IClient> pellwireClient_;
    std::weak_ptr<AbstractExecutor> executor_;
    Timings timings_;

    std::mutex observerMutex_;
    std::set<std::weak_ptr<ITransportStateObserver>, std::owner_less<std::weak_ptr<ITransportStateObserver>>>
        transportObservers_;
    std::atomic<TransportStates> aggregatedState_{TransportStates::Disconnected};
    std::atomic<RegistrationStates> registrationState_{RegistrationStates::Unregistered};
    std::atomic<int> socketState_{0};
    std::atomic<bool> fatalDenied_{false};
    std::atomic<bool> fatalOther_{false};

    std::mutex waitingMutex_;  // guards the four below: the strand and Shutdown use them
    bool answersAwaited_ = false;  ///< the Pellwire binding is registered: its answers are awaited
    std::vector<Waiting> waiting_;
    std::map<std::string, int> pellwireSubscriptions_;  ///< per message type
    std::set<std::string> answeredTypes_;  ///< subscribed types a registration answer carried

    using Self = NotificationClient;
    ActiveMethod<void (Self::*)(const std::string&)> initMethod_{this, &Self::initImpl};
    ActiveMethod<void (Self::*)(const std::string&)> setTokenMethod_{this, &Self::setTokenImpl};
    ActiveMethod<void (Self::*)(const std::string&)> updateTokenMethod_{this, &Self::updateTokenImpl};
    ActiveMethod<void (Self::*)(const std::string&, const std::vector<BindingType>&,
                                const std::weak_ptr<INotificationObserver>&)>
        subscribeMethod_{this, &Self::subscribeImpl};
    ActiveMethod<void (Self::*)(const std::string&, const std::vector<BindingType>&,
                                const std::weak_ptr<INotificationObserver>&)>
        unsubscribeMethod_{this, &Self::unsubscribeImpl};
    ActiveMethod<void (Self::*)(const std::vector<std::string>&, bool)> messageTypesAnsweredMethod_{
        this, &Self::messageTypesAnsweredImpl};
    ActiveMethod<void (Self::*)(const BindingType&, const std::string&, const std::weak_ptr<IRegistrationObserver>&)>
        registerMethod_{this, &Self::registerImpl};
    ActiveMethod<void (Self::*)(const BindingType&, const std::string&, const std::weak_ptr<IRegistrationObserver>&)>
        unregisterMethod_{this, &Self::unregisterImpl};
    ActiveMethod<void (Self::*)(const std::weak_ptr<ITransportStateObserver>&)> addTransportObserverMethod_{
        this, &Self::addTransportObserverImpl};
    ActiveMethod<void (Self::*)()> onPellwireConnectedMethod_{this, &Self::onPellwireConnectedImpl};
    ActiveMethod<void (Self::*)()> onPellwireClientDisconnectMethod_{this, &Self::onPellwireClientDisconnectImpl};
    ActiveMethod<void (Self::*)(const std::string&)> onPellwireDisconnectedMethod_{this,
                                                                                   &Self::onPellwireDisconnectedImpl};
    ActiveMethod<void (Self::*)(const std::string&, pellwire::Error)> onPellwireErrorMethod_{
        this, &Self::onPellwireErrorImpl};
    ActiveMethod<void (Self::*)(const std::string&)> contextRefusedMethod_{this, &Self::contextRefusedImpl};
    ActiveMethod<void (Self::*)(const std::string&, pellwire::Error)> onPellwireFatalErrorMethod_{
        this, &Self::onPellwireFatalErrorImpl};
    ActiveMethod<void (Self::*)(const BindingType&, const std::string&, RegistrationStates)> onRegStateChangedMethod_{
        this, &Self::onRegStateChangedImpl};
};

}  // namespace notify
}  // namespace lumo
