#pragma once

// The HTTP client of the registration service ("/v1/registrations").
//
// Each operation is queued on the transport's strand and returns at once; the outcome reaches
// the observer (onCreated, onUpdated, onDeleted or onError), never the caller. A queued request
// blocks one pool thread for at most the registration request timeout. A call made while the
// transport is shutting down does nothing.

#include <memory>
#include <string>
#include <vector>

#include "Common/Timings.h"
#include "Notify/NotifyTypes.h"

namespace lumo {

class AbstractExecutor;
class ITNHttpTransport;
class ITDConfigurationProvider;
struct TErrorInfo;

namespace notify {

class IRegTransportObserver
{
public:
    virtual ~IRegTransportObserver() = default;
    virtual void onCreated(const std::string& location) = 0;
    virtual void onUpdated(const std::string& location) = 0;
    virtual void onDeleted() = 0;
    virtual void onError(const TErrorInfo& error) = 0;
};

class IRegTransport
{
public:
    virtual ~IRegTransport() = default;
    /// `serviceUrl` empty means the default registration service.
    virtual void CreateRegistration(const std::string& token, const std::string& productId, const BindingType& binding,
                                    const std::string& address, const std::vector<std::string>& messageTypes,
                                    const std::weak_ptr<IRegTransportObserver>& observer,
                                    const std::string& serviceUrl) = 0;
    /// An empty `messageTypes` deletes the registration instead (reported as error 16).
    virtual void UpdateRegistration(const std::string& token, const std::string& productId,
                                    const std::string& registrationUri, const BindingType& binding,
                                    const std::string& address, const std::vector<std::string>& messageTypes,
                                    const std::weak_ptr<IRegTransportObserver>& observer) = 0;
    virtual void DeleteRegistration(const std::string& token, const std::string& productId,
                                    const std::string& registrationUri,
                                    const std::weak_ptr<IRegTransportObserver>& observer) = 0;
};

class RegTransportFactory
{
public:
    static std::shared_ptr<IRegTransport> CreateRegTransport(
        const std::weak_ptr<AbstractExecutor>& executor, const std::weak_ptr<ITNHttpTransport>& transport,
        const std::shared_ptr<ITDConfigurationProvider>& configuration, const Timings& timings = Timings{});
};

}  // namespace notify
}  // namespace lumo
