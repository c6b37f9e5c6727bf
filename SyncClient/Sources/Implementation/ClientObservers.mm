#import "ClientObservers.h"

#import "AutoreleasePool.h"
#import "Dispatch.h"

namespace lumo::platform {

void withClientOnMainQueue(const std::weak_ptr<ClientAnchor>& anchor, void (^body)(OrvaloSyncClient* client))
{
    AutoreleasePoolScope pool;
    std::weak_ptr<ClientAnchor> weakAnchor = anchor;
    void (^copied)(OrvaloSyncClient*) = Block_copy(body);
    dispatch_async(dispatch_get_main_queue(), ^{
        auto strong = weakAnchor.lock();
        OrvaloSyncClient* client = strong ? static_cast<OrvaloSyncClient*>(strong->retainObject()) : nil;
        if (client)
            copied(client);
        Block_release(copied);
        [client release];
    });
}

OrvaloSyncTransportStateObserver::OrvaloSyncTransportStateObserver(std::weak_ptr<ClientAnchor> target)
    : target_(std::move(target))
{
}

void OrvaloSyncTransportStateObserver::setTarget(std::weak_ptr<ClientAnchor> target)
{
    std::lock_guard<std::mutex> lock(targetMutex_);
    target_ = std::move(target);
}

ZELClientConnectionState OrvaloSyncTransportStateObserver::publicState(lumo::notify::TransportStates state)
{
    using lumo::notify::TransportStates;
    switch (state)
    {
        case TransportStates::Connecting:
            return ZELClientConnectionStateConnecting;
        case TransportStates::Connected:
            return ZELClientConnectionStateConnected;
        case TransportStates::Disconnected:
            return ZELClientConnectionStateDisconnected;
        case TransportStates::Denied:
            return ZELClientConnectionStateDenied;
        case TransportStates::Error:
            return ZELClientConnectionStateError;
    }
    return ZELClientConnectionStateUnknown;
}

void OrvaloSyncTransportStateObserver::onTransportStateChanged(lumo::notify::TransportStates state,
                                                               lumo::notify::BindingType binding)
{
    if (binding != lumo::notify::BindingType::PELLWIRE)
        return;
    updateState(publicState(state));
}

void OrvaloSyncTransportStateObserver::updateState(ZELClientConnectionState state)
{
    if (state_.exchange(state) == state)
        return;
    std::weak_ptr<ClientAnchor> target;
    {
        std::lock_guard<std::mutex> lock(targetMutex_);
        target = target_;
    }
    withClientOnMainQueue(target, ^(OrvaloSyncClient* client) {
        [client onConnectionStateChanged:state];
    });
}

OrvaloSyncPellwireObserver::OrvaloSyncPellwireObserver(std::weak_ptr<ClientAnchor> target)
    : target_(std::move(target))
{
}

void OrvaloSyncPellwireObserver::setTarget(std::weak_ptr<ClientAnchor> target)
{
    std::lock_guard<std::mutex> lock(targetMutex_);
    target_ = std::move(target);
}

std::weak_ptr<ClientAnchor> OrvaloSyncPellwireObserver::target()
{
    std::lock_guard<std::mutex> lock(targetMutex_);
    return target_;
}

void OrvaloSyncPellwireObserver::onTokenExpired()
{
    withClientOnMainQueue(target(), ^(OrvaloSyncClient* client) {
        [client onTokenExpired];
    });
}

void OrvaloSyncPellwireObserver::onTokenAboutToExpire()
{
    withClientOnMainQueue(target(), ^(OrvaloSyncClient* client) {
        [client onTokenAboutToExpire];
    });
}

}  // namespace lumo::platform
