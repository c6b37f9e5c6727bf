#pragma once

#include <string>

#include "Pellwire/Error.h"

namespace lumo::pellwire {

/// The observer of one notification context: its registration state on the gateway and the
/// failures of operations on it. Held weakly by the client and called from the client's strand
/// (the final failure of a stop on the thread that stops the client).
class INotificationCtxObserver
{
public:
    enum RegistrationStates
    {
        Unregistered = 0,  ///< not active on the gateway (the connection went down, or deleted)
        Registering = 1,   ///< accepted locally, the put is sent or waits for the connection
        Registered = 2,    ///< the gateway confirmed the put
    };

    virtual ~INotificationCtxObserver() = default;

    virtual void onStateChanged(const std::string& ctxId, RegistrationStates state) = 0;
    /// The context left the client's registry (deleted, or its lifetime ran out).
    virtual void onDeleted(const std::string& ctxId) = 0;
    /// An operation on the context failed for good.
    virtual void onFatalError(const std::string& text, Error code) = 0;
};

}  // namespace lumo::pellwire
