#pragma once

// The registration manager: one session per binding and a per-binding count of every message
// type subscribers asked for (see IRegistrationMgr for the contract).
//
// Two mutexes, always taken message types first, sessions second; sessions are called only
// after they are released (a session may report to an observer that stops this manager). The started flag and the token are only written from the notification
// client's serialised calls.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/Locked.h"
#include "Common/Log.h"
#include "Common/Noncopyable.h"
#include "Notify/IRegistrationMgr.h"

namespace lumo {
namespace notify {

class RegistrationMgr : public nonmovable, public IRegistrationMgr, public TLLoggable
{
public:
    /// Orders sessions by the hash of address + binding number.
    struct RegistrationKey
    {
        RegistrationKey(const std::string& address, BindingType binding);
        bool operator<(const RegistrationKey& other) const { return value < other.value; }
        std::uint64_t value;
    };

    RegistrationMgr(const std::weak_ptr<AbstractExecutor>& executor, const std::shared_ptr<IRegistrationModuleProxy>& proxy,
                    const std::string& token, const std::string& productId,
                    const std::weak_ptr<pellwire::IClient>& pellwireClient,
                    const std::shared_ptr<ITDConfigurationProvider>& configuration, const Timings& timings);
    ~RegistrationMgr() override;

    void Register(const BindingType& binding, const std::string& address,
                  const std::weak_ptr<IRegistrationObserver>& observer) override;
    void Unregister(const BindingType& binding, const std::string& address,
                    const std::weak_ptr<IRegistrationObserver>& observer) override;
    void Start() override;
    void Stop() override;
    void SetToken(const std::string& token) override;
    void UpdateToken(const std::string& token) override;
    void AddMessageType(const std::string& messageType, const std::vector<BindingType>& bindings) override;
    void RemoveMessageType(const std::string& messageType, const std::vector<BindingType>& bindings) override;

private:
    using Sessions = std::map<RegistrationKey, std::shared_ptr<IRegSession>>;
    using TypeCounts = std::map<std::string, std::int64_t>;
    using MessageTypes = std::map<BindingType, TypeCounts>;

    void checkStarted();
    std::shared_ptr<IRegSession> getSession(const BindingType& binding, const std::string& address);
    static std::vector<std::string> messageTypeList(const BindingType& binding, const MessageTypes& messageTypes);
    /// A session and the type list to hand it.
    using Updates = std::vector<std::pair<std::shared_ptr<IRegSession>, std::vector<std::string>>>;
    static void collectUpdates(const BindingType& binding, const Sessions& sessions, const MessageTypes& messageTypes,
                               Updates& updates);
    static void apply(const Updates& updates);
    std::vector<std::shared_ptr<IRegSession>> sessionList();

    std::weak_ptr<AbstractExecutor> pool_;
    std::shared_ptr<IRegistrationModuleProxy> moduleProxy_;
    std::string token_;
    std::string productId_;
    std::atomic<bool> started_{false};
    Locked<Sessions> sessions_;
    Locked<MessageTypes> messageTypes_;
    std::shared_ptr<ITDConfigurationProvider> configuration_;
    std::weak_ptr<pellwire::IClient> socketClient_;
    Timings timings_;
};

}  // namespace notify
}  // namespace lumo
