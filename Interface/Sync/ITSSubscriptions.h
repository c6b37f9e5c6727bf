#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/ErrorInfo.h"
#include "Common/Json.h"

namespace lumo {

/// Where an object's remote-event subscription stands.
enum class TSSubscriptionState : std::int32_t
{
    Unsubscribed = 0,
    Pending = 1,
    Receiving = 2,
    Established = 3,
};

/// An object that the subscription manager keeps subscribed and feeds with remote events.
class TSSubscribable
{
public:
    virtual ~TSSubscribable() = default;

    virtual std::string sid() const = 0;
    /// The event id of the last change the object applied.
    virtual std::int32_t lastEventId() const = 0;
    virtual std::string type() const = 0;
    virtual void onSubscriptionUpdated(TSSubscriptionState state) = 0;
    /// May throw `std::logic_error` for an event it cannot read; the caller logs it.
    virtual void onRemoteEvent(const std::string& eventType, std::shared_ptr<ITSJsonObject> event, bool committed) = 0;
    /// The subscription was refused (status 404: the object is gone), or could not be
    /// established for now (status 0, `SyncError::UNREACHABLE`).
    virtual void onSubscriptionError(const TErrorInfo& error) = 0;

    /// Read and written by the subscription manager only.
    std::int32_t retryCount = 0;
};

/// The subscription manager as the objects see it.
class ITSSubscriptions
{
public:
    enum PokeReason : std::int32_t
    {
        None = 0,
        TransportAvailable = 1,
        TtlExpired = 2,
    };

    /// Makes `subscribable` the holder of its SID's subscription; it takes the place of another
    /// instance that held it. It is established from its `lastEventId()` of now, the state it
    /// read, also when it takes over a subscription that is established or on its way, and hears
    /// Pending and then what becomes of its own establish; a second call by the holder changes
    /// nothing.
    virtual void subscribe(std::shared_ptr<TSSubscribable> subscribable) = 0;
    /// Gives up the SID's subscription when `instance` holds it, whatever became of its establish:
    /// nothing stays subscribed at the service for a SID that no instance holds. Otherwise (a
    /// stale instance, or one that never held it) nothing changes. `instance` is only compared,
    /// never called: it may be in the middle of its destructor.
    virtual void unsubscribe(const std::string& sid, const TSSubscribable* instance) = 0;
    virtual void poke(PokeReason reason) = 0;
    virtual ~ITSSubscriptions() = default;
};

}  // namespace lumo
