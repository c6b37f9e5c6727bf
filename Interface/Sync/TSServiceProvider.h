#pragma once

#include <memory>
#include <string>

#include "Common/AbstractExecutor.h"
#include "Common/Json.h"
#include "Common/Timings.h"
#include "HttpTransport/ITDConfigurationProvider.h"
#include "HttpTransport/ITNHttpTransport.h"

namespace lumo {

namespace notify {
class ITransportState;
}

/// The shared services of one sync client, handed to everything the client builds.
class ITSServiceProvider
{
public:
    virtual ~ITSServiceProvider() = default;

    virtual std::shared_ptr<ITDConfigurationProvider> getConfigProvider() const = 0;
    /// The carrier of data-service requests (the Pellwire client); held weakly.
    virtual std::weak_ptr<ITNHttpTransport> getHttpTransport() const = 0;
    virtual std::shared_ptr<ITSJsonParser> getJsonParser() const = 0;
    virtual std::weak_ptr<AbstractExecutor> getExecutor() const = 0;
    virtual std::shared_ptr<notify::ITransportState> getTransportState() const = 0;
    /// The text of the client-info header of every data-service request.
    virtual const std::string& getClientInfo() const = 0;
    virtual const Timings& getTimings() const = 0;
};

/// Holds what it is given; immutable after construction, so safe from any thread.
class TSServiceProvider : public ITSServiceProvider
{
public:
    TSServiceProvider(std::weak_ptr<AbstractExecutor> executor, std::shared_ptr<ITDConfigurationProvider> configuration,
                      std::shared_ptr<ITSJsonParser> parser, std::shared_ptr<notify::ITransportState> transportState,
                      std::weak_ptr<ITNHttpTransport> transport, std::string clientInfo, Timings timings);

    std::shared_ptr<ITDConfigurationProvider> getConfigProvider() const override { return _configuration; }
    std::weak_ptr<ITNHttpTransport> getHttpTransport() const override { return _transport; }
    std::shared_ptr<ITSJsonParser> getJsonParser() const override { return _parser; }
    std::weak_ptr<AbstractExecutor> getExecutor() const override { return _executor; }
    std::shared_ptr<notify::ITransportState> getTransportState() const override { return _transportState; }
    const std::string& getClientInfo() const override { return _clientInfo; }
    const Timings& getTimings() const override { return _timings; }

private:
    const std::weak_ptr<AbstractExecutor> _executor;
    const std::shared_ptr<ITDConfigurationProvider> _configuration;
    const std::shared_ptr<ITSJsonParser> _parser;
    const std::shared_ptr<notify::ITransportState> _transportState;
    const std::weak_ptr<ITNHttpTransport> _transport;
    const std::string _clientInfo;
    const Timings _timings;
};

}  // namespace lumo
