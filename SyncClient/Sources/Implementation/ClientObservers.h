#pragma once

#import "OrvaloSyncClient.h"
#import "ObjectAnchor.h"

#include "Notify/INotificationClient.h"
#include "Pellwire/IObserver.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace lumo::platform {

/// How threads of the library reach the client without keeping it alive (see ObjectAnchor).
using ClientAnchor = ObjectAnchor;

/// Runs `body` on the main queue with the client, retained for the call, when it is still alive
/// then; nothing when it is gone. Any thread.
void withClientOnMainQueue(const std::weak_ptr<ClientAnchor>& anchor, void (^body)(OrvaloSyncClient* client));

/// The client's watch on the notification client's connection state: keeps the public state of
/// the realtime binding and tells the client of each change, on the main queue.
class OrvaloSyncTransportStateObserver : public lumo::notify::ITransportStateObserver
{
public:
    explicit OrvaloSyncTransportStateObserver(std::weak_ptr<ClientAnchor> target);

    void setTarget(std::weak_ptr<ClientAnchor> target);
    /// Changes of the realtime binding only.
    void onTransportStateChanged(lumo::notify::TransportStates state, lumo::notify::BindingType binding) override;
    /// Stores `state`; when it differs from the stored one, the client hears of it.
    void updateState(ZELClientConnectionState state);
    ZELClientConnectionState state() const { return static_cast<ZELClientConnectionState>(state_.load()); }

    /// The public state for a transport state: Connecting 3, Connected 2, Disconnected 1, Denied 4,
    /// Error 5, anything else Unknown.
    static ZELClientConnectionState publicState(lumo::notify::TransportStates state);

private:
    std::atomic<NSInteger> state_{ZELClientConnectionStateUnknown};
    std::mutex targetMutex_;
    std::weak_ptr<ClientAnchor> target_;
};

/// The client's watch on the Pellwire client: passes the token's expiry and near expiry on to the
/// client, on the main queue.
class OrvaloSyncPellwireObserver : public lumo::pellwire::IObserver
{
public:
    explicit OrvaloSyncPellwireObserver(std::weak_ptr<ClientAnchor> target);

    void setTarget(std::weak_ptr<ClientAnchor> target);

    void onConnected() override {}
    void onClientAskedDisconnect() override {}
    void onDisconnecting(const std::string&) override {}
    void onDisconnected(const std::string&) override {}
    void onError(const std::string&, lumo::pellwire::Error) override {}
    void onFatalError(const std::string&, lumo::pellwire::Error) override {}
    void onMessageReceived(const std::string&) override {}
    void onTargetedMessageReceived(const std::string&, const std::shared_ptr<lumo::ITNPayload>&) override {}
    void onTokenExpired() override;
    void onTokenAboutToExpire() override;

private:
    std::weak_ptr<ClientAnchor> target();

    std::mutex targetMutex_;
    std::weak_ptr<ClientAnchor> target_;
};

}  // namespace lumo::platform
