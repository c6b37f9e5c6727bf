#pragma once

#include <memory>

#include "Common/ErrorInfo.h"
#include "Common/Json.h"

namespace lumo {

/// What the notification router hands on (the subscription manager implements it); called on
/// the notification worker thread and on the notification client's strand.
class ITSNotificationListener
{
public:
    virtual ~ITSNotificationListener() = default;

    /// A notification's parsed payload (empty when it was not JSON) and whether it came as a
    /// sync event rather than an object-change notification. Handed over: a listener given the
    /// only reference may take parts of it instead of copying them.
    virtual void onMessage(std::shared_ptr<ITSJsonObject> message, bool isSyncEvent) = 0;
    /// Whether the realtime connection can carry requests now.
    virtual void onTransportAvailabilityChanged(bool available) = 0;
    /// The connection failed for good (denied, or its notifications refused): nothing waiting for
    /// it will come until it is made anew.
    virtual void onTransportFailed(const TErrorInfo& /*error*/) {}
};

}  // namespace lumo
