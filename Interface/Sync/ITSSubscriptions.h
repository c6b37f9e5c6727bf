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

    virtual void subscribe(std::shared_ptr<TSSubscribable> subscribable) = 0;
    virtual void unsubscribe(const std::string& sid) = 0;
    virtual void poke(PokeReason reason) = 0;
    virtual ~ITSSubscriptions() = default;
};

}  // namespace lumo
