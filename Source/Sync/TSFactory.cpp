/*
 * Creates the sync client and hands it an owning reference to the executor pool together with the
 * other dependencies.
 */
#include <memory>

#include "Common/Json.h"
#include "Common/Log.h"
#include "Sync/TSClient.h"

namespace lumo {

std::shared_ptr<ITSClient> ITSFactory::createClient(const std::weak_ptr<AbstractExecutor>& pool,
                                                    std::shared_ptr<ITSJsonParser> parser,
                                                    std::shared_ptr<notify::INotificator> notificator,
                                                    std::shared_ptr<notify::ITransportState> transportState,
                                                    std::weak_ptr<ITNHttpTransport> transport,
                                                    std::shared_ptr<ITDConfigurationProvider> configuration,
                                                    const TSClientInfo& clientInfo, const Timings& timings)
{
    // The pool is held weakly. If it is already destroyed, no client is made: a warning is logged
    // and nullptr is returned, so callers must check the result.
    const auto locked = pool.lock();
    if (!locked) {
        TLPlainLogLineHelper(TLLogLevel::warning)("SyncClient.Factory", 0) << "Executor is destroyed. Returning nullptr.";
        return nullptr;
    }
    return std::make_shared<TSClient>(locked, std::move(parser), std::move(notificator), std::move(transportState),
                                      std::move(transport), std::move(configuration), clientInfo, timings);
}

}  // namespace lumo
