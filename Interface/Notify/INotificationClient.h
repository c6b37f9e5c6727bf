#pragma once

// The notification layer as the rest of the library sees it.
//
// INotificationClient is the facade: the platform layer creates it through
// NotificationClientFactory, calls Init("data_sync"), adds its transport-state observer and at
// the end removes it and calls Shutdown. The sync core subscribes message types through
// INotificator and watches ITransportState.
//
// Threads: most operations are queued on the client's strand and return at once (their outcome
// reaches the observer, never the caller). Shutdown, RemoveTransportObserver and the receiver
// operations run on the caller's thread. Subscribers are called on the notification worker
// thread (onReceivedNotification) or on the strand (onSubscribed, onError; a subscription still
// waiting for the registration's answer hears its error on Shutdown's thread); transport-state
// observers on the strand. No lock of the client is held during a callback: an observer may call
// any operation from it, Shutdown included, and may drop its last reference to the client.

#include <memory>
#include <string>
#include <vector>

#include "Common/TOptional.h"
#include "Common/Timings.h"
#include "Notify/NotifyTypes.h"

namespace lumo {

class AbstractExecutor;
class ITNPayload;
class ITNHttpTransport;
class ITDConfigurationProvider;
struct TErrorInfo;

namespace pellwire {
class IClient;
}

namespace notify {

class ISubscription;
class IRegTransport;
class IRegSession;
class IRegistrationMgr;

/// Handle of one subscription. Dropping the last reference to a handle that is not persistent
/// unsubscribes.
class ISubscription
{
public:
    virtual ~ISubscription() = default;
    virtual void setPersistent(bool persistent) = 0;
    virtual bool isPersistent() = 0;
};

/// Implemented by subscribers.
class INotificationObserver
{
public:
    virtual ~INotificationObserver() = default;
    virtual void onSubscribed(const std::string& messageType, const std::shared_ptr<ISubscription>& subscription) = 0;
    virtual void onReceivedNotification(const BindingType& binding, const std::string& messageType,
                                        const std::shared_ptr<ITNPayload>& payload) = 0;
    virtual void onError(const TErrorInfo& info) = 0;
};

/// Told about the state of a registration.
class IRegistrationObserver
{
public:
    virtual ~IRegistrationObserver() = default;
    virtual void onRegStateChanged(const BindingType& binding, const std::string& address, RegistrationStates state) = 0;
    virtual void onError(const TErrorInfo& info) = 0;
    virtual void onFatalError(const TErrorInfo& info) = 0;
    /// The registration's request that carried `messageTypes` was answered: the service took
    /// them (`taken`), or it will not take them through that request (refused, not sent, or the
    /// registration stopped). Told once per request, in order.
    virtual void onMessageTypesAnswered(const BindingType& /*binding*/, const std::vector<std::string>& /*messageTypes*/,
                                        bool /*taken*/)
    {
    }
};

/// Told every change of the aggregated transport state, always with the Pellwire binding.
class ITransportStateObserver
{
public:
    virtual ~ITransportStateObserver() = default;
    virtual void onTransportStateChanged(TransportStates state, BindingType binding) = 0;
};

class IMessageReceiver
{
public:
    virtual ~IMessageReceiver() = default;
    virtual void ReceivedNotification(const BindingType& binding, const std::string& text) = 0;
    virtual void ReceivedTargetedNotification(const BindingType& binding, const std::string& messageType,
                                              const std::shared_ptr<ITNPayload>& payload) = 0;
    virtual void ProcessDeferredQueue() = 0;
};

class INotificator
{
public:
    virtual ~INotificator() = default;
    virtual void Subscribe(const std::string& messageType, const std::vector<BindingType>& bindings,
                           const std::weak_ptr<INotificationObserver>& observer) = 0;
};

class IRegistrar
{
public:
    virtual ~IRegistrar() = default;
    virtual void Register(const BindingType& binding, const std::string& address,
                          const std::weak_ptr<IRegistrationObserver>& observer) = 0;
    virtual void Unregister(const BindingType& binding, const std::string& address,
                            const std::weak_ptr<IRegistrationObserver>& observer) = 0;
};

class ITransportState
{
public:
    virtual ~ITransportState() = default;
    virtual void AddTransportObserver(const std::weak_ptr<ITransportStateObserver>& observer) = 0;
    virtual void RemoveTransportObserver(const std::weak_ptr<ITransportStateObserver>& observer) = 0;
};

class INotificationClient : public IMessageReceiver, public INotificator, public IRegistrar, public ITransportState
{
public:
    virtual void Init(const std::string& productId) = 0;
    virtual void Shutdown() = 0;
    virtual void SetNewToken(const std::string& token) = 0;
    virtual void UpdateToken(const std::string& token) = 0;
};

/// A library user's hook for supplying its own HTTP transport.
class IModuleProxy
{
public:
    virtual ~IModuleProxy() = default;
    virtual std::shared_ptr<ITNHttpTransport> GetHttpTransport(
        const std::shared_ptr<ITDConfigurationProvider>& configuration) = 0;
};

/// Ready-made registration pieces; an empty answer means "use the built-in factory".
class IRegistrationModuleProxy : public IModuleProxy
{
public:
    virtual lumo::optional<std::shared_ptr<IRegTransport>> GetRegisterTransport() = 0;
    virtual lumo::optional<std::shared_ptr<IRegSession>> GetRegisterSession(const BindingType& binding) = 0;
    virtual lumo::optional<std::shared_ptr<IRegistrationMgr>> GetRegistrationMgr() = 0;
};

class NotificationClientFactory
{
public:
    /// Answers an empty pointer (and logs "Executor is destroyed. Returning nullptr.") when the
    /// executor is gone. The proxy may be empty. `timings` gives the layer's fixed waits.
    static std::shared_ptr<INotificationClient> CreateNotificationClient(
        const std::weak_ptr<AbstractExecutor>& executor, const std::shared_ptr<IModuleProxy>& proxy,
        const std::string& token, const std::weak_ptr<pellwire::IClient>& pellwireClient,
        const std::shared_ptr<ITDConfigurationProvider>& configuration, const Timings& timings = Timings{});
};

}  // namespace notify
}  // namespace lumo
