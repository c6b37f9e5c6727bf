/*
 * Connects the sync layer to push notifications. It watches PELLWIRE transport state, subscribes
 * to four message types, parses each notification and passes it to a weakly held listener.
 * Subscription handles and the connected flag are shared between callbacks and guarded by _mutex.
 * The listener hears availability true only while the transport is connected and all four types
 * are subscribed. registerForNotifications must run while the router is owned by a shared_ptr,
 * because it registers itself through shared_from_this. detach removes the transport registration
 * and drops the handles.
 */
#include "Sync/TSNotificationRouter.h"

#include <iterator>
#include <stdexcept>
#include <utility>

#include "Common/ErrorInfo.h"
#include "HttpTransport/ITNPayload.h"
#include "Sync/SyncErrors.h"

namespace lumo {

// The fourth entry marks sync events, which onReceivedNotification flags to the listener.
const char* const TSNotificationRouter::MESSAGE_TYPES[4] = {
    "com.orvalo.lumo.cds.document", "com.orvalo.lumo.cds.list", "com.orvalo.lumo.cds.map", SYNC_EVENT_TYPE};

TSNotificationRouter::TSNotificationRouter(std::shared_ptr<notify::INotificator> notificator,
                                           std::shared_ptr<notify::ITransportState> transportState,
                                           std::shared_ptr<ITSJsonParser> parser,
                                           std::weak_ptr<ITSNotificationListener> listener)
    : TLLoggable("TSNotificationRouter"),
      _notificator(std::move(notificator)),
      _transportState(std::move(transportState)),
      _parser(std::move(parser)),
      _listener(std::move(listener))
{
    TLLogLineHelper(this, TLLogLevel::info) << "constructed";
}

TSNotificationRouter::~TSNotificationRouter()
{
    TLLogLineHelper(this, TLLogLevel::info) << "destructed";
}

void TSNotificationRouter::registerForNotifications()
{
    TLLogLineHelper(this, TLLogLevel::info) << "Registering for notification events";
    const auto self = shared_from_this();
    // Only weak references are handed out, both here and for each subscription below.
    _transportState->AddTransportObserver(std::weak_ptr<notify::ITransportStateObserver>(self));
    for (const char* type : MESSAGE_TYPES) {
        _notificator->Subscribe(type, {notify::BindingType::PELLWIRE},
                                std::weak_ptr<notify::INotificationObserver>(self));
    }
}

void TSNotificationRouter::detach()
{
    _transportState->RemoveTransportObserver(
        std::weak_ptr<notify::ITransportStateObserver>(std::static_pointer_cast<notify::ITransportStateObserver>(
            shared_from_this())));
    // Released after the lock: releasing a handle unsubscribes, which must not run under it.
    std::map<std::string, std::shared_ptr<notify::ISubscription>> released;
    std::lock_guard<std::mutex> lock(_mutex);
    released.swap(_handles);
}

void TSNotificationRouter::onSubscribed(const std::string& messageType,
                                        const std::shared_ptr<notify::ISubscription>& subscription)
{
    TLLogLineHelper(this, TLLogLevel::info) << "Successfully subscribed for notification message type: " << messageType;
    std::shared_ptr<notify::ISubscription> replaced;  // released after the lock
    bool completes = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Availability is announced only on the step to completeness while connected. With three
        // handles stored, a fourth type sets completes to true. A repeated type at four handles
        // only replaces its handle and announces nothing.
        const bool wasComplete = _handles.size() == std::size(MESSAGE_TYPES);
        replaced = std::exchange(_handles[messageType], subscription);
        completes = _connected && !wasComplete && _handles.size() == std::size(MESSAGE_TYPES);
    }
    if (completes) {
        TLLogLineHelper(this, TLLogLevel::info) << "Every message type is subscribed. Is enabled: 1";
        tellAvailability(true);
    }
}

void TSNotificationRouter::onReceivedNotification(const notify::BindingType&, const std::string& messageType,
                                                  const std::shared_ptr<ITNPayload>& payload)
{
    std::shared_ptr<ITSJsonObject> message;
    try {
        // A null payload is parsed as an empty view. Only logic_error is caught, and a rejected
        // message is dropped after logging.
        message = _parser->parseView(payload ? std::string_view(payload->begin(), payload->size()) : std::string_view());
    } catch (const std::logic_error& e) {
        TLLogLineHelper(this, TLLogLevel::error) << "Failed to parse incoming notification: " << e.what();
        return;
    }
    if (auto listener = _listener.lock()) {
        listener->onMessage(std::move(message), messageType == SYNC_EVENT_TYPE);
    }
}

void TSNotificationRouter::onError(const TErrorInfo& error)
{
    TLLogLineHelper(this, TLLogLevel::error) << "Error: " << error.message;
}

void TSNotificationRouter::onTransportStateChanged(notify::TransportStates state, notify::BindingType binding)
{
    // Only PELLWIRE changes count, which matches the binding used when subscribing.
    if (binding != notify::BindingType::PELLWIRE) {
        return;
    }
    bool available = false;
    const bool failed = state == notify::TransportStates::Denied || state == notify::TransportStates::Error;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _connected = state == notify::TransportStates::Connected;
        available = _connected && _handles.size() == std::size(MESSAGE_TYPES);
    }
    TLLogLineHelper(this, TLLogLevel::info) << "Transport state changed. Is enabled: " << (available ? 1 : 0);
    // Availability is sent on every PELLWIRE change, even when it has not changed.
    tellAvailability(available);
    if (failed) {
        // Heard once per change into a failure: what waits for the transport hears it as an error.
        if (auto listener = _listener.lock()) {
            listener->onTransportFailed(TErrorInfo(0, SyncError::UNREACHABLE, SyncError::UNREACHABLE_MESSAGE));
        }
    }
}

void TSNotificationRouter::tellAvailability(bool available)
{
    if (auto listener = _listener.lock()) {
        listener->onTransportAvailabilityChanged(available);
    }
}

}  // namespace lumo
