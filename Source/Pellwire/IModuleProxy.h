#pragma once

#include <memory>

#include "Pellwire/Websocket/ITransport.h"

namespace lumo::pellwire {

/// An injection point for the client's transport: when the client has one, it asks it for its
/// transport instead of making a websocket transport. The factory never sets one; tests do.
class IModuleProxy
{
public:
    virtual ~IModuleProxy() = default;

    /// The transport to use; an expired pointer leaves the client without transport.
    virtual std::weak_ptr<ITransport> GetTransport() = 0;
};

}  // namespace lumo::pellwire
