#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Common/Json.h"
#include "Common/Log.h"
#include "Notify/INotificationClient.h"
#include "Sync/ITSNotificationListener.h"

namespace lumo {

class ITSNotificationRouter
{
public:
    virtual ~ITSNotificationRouter() = default;
};

/// Connects the notification layer to the sync core's subscription manager.
///
/// As a notification observer it parses each notification of the sync core's message types
/// (with the shared JSON parser and its nesting limit) and hands it to the listener, flagged as
/// a sync event exactly for "orvalo.sync.event". As a transport-state observer it reports the
/// Pellwire binding's state as available (connected) or not; other bindings are ignored. The
/// transport counts as available only once every one of its types is subscribed: until then the
/// gateway may not deliver a confirmation or an object's change, so nothing is asked of the
/// service. It keeps the subscription handles the notification client gives it until `detach`.
///
/// Threads: notifications arrive on the notification worker thread, handles and transport
/// states on the notification client's strand. The lock guards only the handle table; the
/// listener is called without it, through a strong reference taken for the call.
class TSNotificationRouter : public notify::INotificationObserver,
                             public notify::ITransportStateObserver,
                             public ITSNotificationRouter,
                             public TLLoggable,
                             public std::enable_shared_from_this<TSNotificationRouter>
{
public:
    /// The message types the router subscribes to, each with the Pellwire binding.
    static const char* const MESSAGE_TYPES[4];
    static constexpr const char* SYNC_EVENT_TYPE = "orvalo.sync.event";

    TSNotificationRouter(std::shared_ptr<notify::INotificator> notificator,
                         std::shared_ptr<notify::ITransportState> transportState, std::shared_ptr<ITSJsonParser> parser,
                         std::weak_ptr<ITSNotificationListener> listener);
    ~TSNotificationRouter() override;

    /// Adds the router as transport-state observer and subscribes it to `MESSAGE_TYPES`; the
    /// outcomes arrive later through `onSubscribed` and `onError`.
    void registerForNotifications();
    /// Removes the router from the transport-state observers and releases its handles, which
    /// ends its subscriptions. Not from inside a transport-state callback.
    void detach();

    void onSubscribed(const std::string& messageType, const std::shared_ptr<notify::ISubscription>& subscription) override;
    void onReceivedNotification(const notify::BindingType& binding, const std::string& messageType,
                                const std::shared_ptr<ITNPayload>& payload) override;
    void onError(const TErrorInfo& error) override;
    void onTransportStateChanged(notify::TransportStates state, notify::BindingType binding) override;

private:
    const std::shared_ptr<notify::INotificator> _notificator;
    const std::shared_ptr<notify::ITransportState> _transportState;
    const std::shared_ptr<ITSJsonParser> _parser;
    const std::weak_ptr<ITSNotificationListener> _listener;
    /// Tells the listener whether the transport is available; called without the lock.
    void tellAvailability(bool available);

    std::mutex _mutex;
    std::map<std::string, std::shared_ptr<notify::ISubscription>> _handles;
    bool _connected = false;  ///< the last transport state heard was connected
};

}  // namespace lumo
