/*
 * Builds a provider that stores what it is given: an executor and HTTP transport held only weakly,
 * plus shared configuration, JSON parser, transport state, a client info string and timings.
 */
#include "Sync/TSServiceProvider.h"

#include "Notify/INotificationClient.h"

namespace lumo {

// Every argument is moved into its member. The executor and transport are weak pointers, so the
// provider does not keep them alive, and a user must lock them and handle their absence.
TSServiceProvider::TSServiceProvider(std::weak_ptr<AbstractExecutor> executor,
                                     std::shared_ptr<ITDConfigurationProvider> configuration,
                                     std::shared_ptr<ITSJsonParser> parser,
                                     std::shared_ptr<notify::ITransportState> transportState,
                                     std::weak_ptr<ITNHttpTransport> transport, std::string clientInfo,
                                     Timings timings)
    : _executor(std::move(executor)),
      _configuration(std::move(configuration)),
      _parser(std::move(parser)),
      _transportState(std::move(transportState)),
      _transport(std::move(transport)),
      _clientInfo(std::move(clientInfo)),
      _timings(timings)
{
}

}  // namespace lumo
