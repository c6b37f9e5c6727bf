#pragma once

// The registration manager and the sessions it owns.
//
// IRegistrationMgr keeps, per binding, a count of every message type subscribers asked for and
// one session per binding; whenever a binding's set of types changes its sessions get the
// complete sorted list. Misuse (not started, started twice, removing an unknown type) is
// reported by throwing TNException; the outcome of a registration itself goes to the
// registration observer. Callers serialise the calls (the notification client's strand), except
// Stop at shutdown.
//
// IRegSession registers one binding: RegPellwireSession for the Pellwire binding (a
// notification context on the Pellwire client), RegSession for the others (the HTTP
// registration service).

#include <memory>
#include <string>
#include <vector>

#include "Common/Timings.h"
#include "Notify/INotificationClient.h"

namespace lumo {
namespace notify {

class IRegistrationMgr : public IRegistrar
{
public:
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void SetToken(const std::string& token) = 0;
    virtual void UpdateToken(const std::string& token) = 0;
    virtual void AddMessageType(const std::string& messageType, const std::vector<BindingType>& bindings) = 0;
    virtual void RemoveMessageType(const std::string& messageType, const std::vector<BindingType>& bindings) = 0;
};

class IRegSession
{
public:
    virtual ~IRegSession() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void SetToken(const std::string& token) = 0;
    virtual void UpdateToken(const std::string& token) = 0;
    virtual BindingType GetType() = 0;
    virtual void StartRegistration(const BindingType& binding, const std::string& address,
                                   const std::vector<std::string>& messageTypes,
                                   const std::weak_ptr<IRegistrationObserver>& observer) = 0;
    virtual void UpdateRegistration(const std::vector<std::string>& messageTypes) = 0;
    virtual void StopRegistration(const BindingType& binding, const std::string& address,
                                  const std::weak_ptr<IRegistrationObserver>& observer) = 0;
};

class RegistrationMgrFactory
{
public:
    static std::shared_ptr<IRegistrationMgr> CreateRegistrationMgr(
        const std::weak_ptr<AbstractExecutor>& executor, const std::shared_ptr<IRegistrationModuleProxy>& proxy,
        const std::string& token, const std::string& productId, const std::weak_ptr<pellwire::IClient>& pellwireClient,
        const std::shared_ptr<ITDConfigurationProvider>& configuration, const Timings& timings = Timings{});
};

class RegSessionFactory
{
public:
    /// A RegPellwireSession for the Pellwire binding; a RegSession for any other binding while the
    /// pool lives, else an empty pointer (logged as "Executor is destroyed. Returning nullptr.").
    static std::shared_ptr<IRegSession> CreateRegSession(
        const std::weak_ptr<AbstractExecutor>& executor, const BindingType& binding,
        const std::shared_ptr<IRegistrationModuleProxy>& proxy, const std::string& token,
        const std::string& productId, const std::weak_ptr<pellwire::IClient>& pellwireClient,
        const std::shared_ptr<ITDConfigurationProvider>& configuration, const Timings& timings = Timings{});
};

}  // namespace notify
}  // namespace lumo
