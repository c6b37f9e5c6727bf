#pragma once

#include <memory>

#include "Common/Timings.h"
#include "Pellwire/AuthData.h"
#include "Pellwire/IClient.h"

namespace lumo {
class AbstractExecutor;
class ITDConfigurationProvider;
struct ClientMetadata;
}  // namespace lumo

namespace lumo::pellwire {

/// Makes the Pellwire client. The client starts disconnected: its owner adds observers and then
/// calls `connect()`. Returns an empty pointer (and logs a warning) when the pool is gone; throws
/// `std::invalid_argument` when the token of `authData` is not valid UTF-8 (no frame can carry it).
/// `timings` gives every wait of the client and of its websocket transport.
class ClientFactory
{
public:
    static std::shared_ptr<IClient> create(const std::weak_ptr<lumo::AbstractExecutor>& executor,
                                           lumo::AuthData authData,
                                           std::shared_ptr<lumo::ITDConfigurationProvider> configurationProvider,
                                           lumo::ClientMetadata clientMetadata,
                                           const lumo::Timings& timings = lumo::Timings{});
};

}  // namespace lumo::pellwire
