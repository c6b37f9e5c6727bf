/*
 * Keeps one registration session per key and a per-binding count of message types, and tells each
 * session of a binding its new list of types whenever a type is first added for that binding or
 * its count drops to zero. Start must come before Register, Unregister, AddMessageType,
 * RemoveMessageType and Stop, each of which throws WrongLifecycleState otherwise. Two mutexes
 * guard the sessions map and the type counts; when both are needed, the counts lock is taken
 * first. Session calls that update registrations are made after the locks are released, using a
 * snapshot or a collected list.
 */
#include "Notify/RegistrationMgr.h"

#include <functional>

#include "Notify/Errors.h"
#include "Pellwire/Protocol/LogMask.h"

namespace lumo {
namespace notify {

namespace {
const char* const REG_MGR_PREFIX = "RegistrationMgr";
}

// The key is the hash of the address followed by the decimal binding number, so an empty address
// with binding 3 hashes "3".
RegistrationMgr::RegistrationKey::RegistrationKey(const std::string& address, BindingType binding)
    : value(std::hash<std::string>{}(address + std::to_string(static_cast<int>(binding))))
{
}

// Returns a manager that has not been started; no session exists until the first Register or
// Unregister.
std::shared_ptr<IRegistrationMgr> RegistrationMgrFactory::CreateRegistrationMgr(
    const std::weak_ptr<AbstractExecutor>& executor, const std::shared_ptr<IRegistrationModuleProxy>& proxy,
    const std::string& token, const std::string& productId, const std::weak_ptr<pellwire::IClient>& pellwireClient,
    const std::shared_ptr<ITDConfigurationProvider>& configuration, const Timings& timings)
{
    return std::make_shared<RegistrationMgr>(executor, proxy, token, productId, pellwireClient, configuration, timings);
}

RegistrationMgr::RegistrationMgr(const std::weak_ptr<AbstractExecutor>& executor,
                                 const std::shared_ptr<IRegistrationModuleProxy>& proxy, const std::string& token,
                                 const std::string& productId, const std::weak_ptr<pellwire::IClient>& pellwireClient,
                                 const std::shared_ptr<ITDConfigurationProvider>& configuration, const Timings& timings)
    : TLLoggable(REG_MGR_PREFIX),
      pool_(executor),
      moduleProxy_(proxy),
      token_(token),
      productId_(productId),
      configuration_(configuration),
      socketClient_(pellwireClient),
      timings_(timings)
{
}

RegistrationMgr::~RegistrationMgr()
{
    TLLogLineHelper<RegistrationMgr>(this, TLLogLevel::debug) << "~RegistrationMgr";
}

void RegistrationMgr::checkStarted()
{
    if (!started_) {
        TLLogLineHelper<RegistrationMgr>(this, TLLogLevel::warning) << "Manager has not been started";
        throw TNException("RegistrationMgr has not been started", Error::WrongLifecycleState);
    }
}

// The sessions lock is held for the whole lookup, creation and Start, so two callers asking for
// the same key get the same session, and it is started once. A session from the module proxy, when
// the proxy returns one, wins over a newly created one.
std::shared_ptr<IRegSession> RegistrationMgr::getSession(const BindingType& binding, const std::string& address)
{
    std::lock_guard<std::mutex> lock(sessions_.mutex);
    const RegistrationKey key(address, binding);
    auto it = sessions_.value.find(key);
    if (it != sessions_.value.end()) {
        return it->second;
    }
    std::shared_ptr<IRegSession> session;
    lumo::optional<std::shared_ptr<IRegSession>> proxied;
    if (moduleProxy_) {
        proxied = moduleProxy_->GetRegisterSession(binding);
    }
    if (proxied) {
        session = proxied.value();
    } else {
        session = RegSessionFactory::CreateRegSession(pool_, binding, moduleProxy_, token_, productId_, socketClient_,
                                                      configuration_, timings_);
    }
    // Without a session (the pool is gone) there is nothing to store or start: the caller's
    // operation is refused as an unsupported binding.
    if (!session) {
        throw TNException("Can not create registration session for channel: " + bindingTypeName(binding),
                          Error::UnsupportedBinding);
    }
    // The session is stored before Start is called, and later calls for this key return it without
    // starting it again.
    sessions_.value.emplace(key, session);
    session->Start();
    return session;
}

// Yields the type names in the count map's order, or an empty list when the binding has no counted
// types.
std::vector<std::string> RegistrationMgr::messageTypeList(const BindingType& binding, const MessageTypes& messageTypes)
{
    std::vector<std::string> list;
    auto it = messageTypes.find(binding);
    if (it != messageTypes.end()) {
        for (const auto& entry : it->second) {
            list.push_back(entry.first);
        }
    }
    return list;
}

// The list is built once from the current counts, and each session whose GetType matches the
// binding is paired with it.
void RegistrationMgr::collectUpdates(const BindingType& binding, const Sessions& sessions,
                                     const MessageTypes& messageTypes, Updates& updates)
{
    const auto list = messageTypeList(binding, messageTypes);
    for (const auto& entry : sessions) {
        if (entry.second->GetType() == binding) {
            updates.emplace_back(entry.second, list);
        }
    }
}

// Runs without the manager's locks, so a session's UpdateRegistration never runs under them.
void RegistrationMgr::apply(const Updates& updates)
{
    for (const auto& update : updates) {
        update.first->UpdateRegistration(update.second);
    }
}

// Copies the sessions under the lock so the token calls below reach them after it is released.
std::vector<std::shared_ptr<IRegSession>> RegistrationMgr::sessionList()
{
    std::vector<std::shared_ptr<IRegSession>> list;
    std::lock_guard<std::mutex> lock(sessions_.mutex);
    for (const auto& entry : sessions_.value) {
        list.push_back(entry.second);
    }
    return list;
}

void RegistrationMgr::Register(const BindingType& binding, const std::string& address,
                               const std::weak_ptr<IRegistrationObserver>& observer)
{
    checkStarted();
    // Only the binding selects the session, since the address passed here is always empty; the
    // address goes to StartRegistration instead.
    auto session = getSession(binding, "");
    std::vector<std::string> list;
    {
        std::lock_guard<std::mutex> lock(messageTypes_.mutex);
        list = messageTypeList(binding, messageTypes_.value);
    }
    session->StartRegistration(binding, address, list, observer);
}

void RegistrationMgr::Unregister(const BindingType& binding, const std::string& address,
                                 const std::weak_ptr<IRegistrationObserver>& observer)
{
    checkStarted();
    auto session = getSession(binding, "");
    session->StopRegistration(binding, address, observer);
}

// Repeated adds only raise the count: adding "chat" for apn twice gives count 1 and an update the
// first time, then count 2 and no update.
void RegistrationMgr::AddMessageType(const std::string& messageType, const std::vector<BindingType>& bindings)
{
    checkStarted();
    Updates updates;
    {
        std::lock_guard<std::mutex> typesLock(messageTypes_.mutex);
        std::lock_guard<std::mutex> sessionsLock(sessions_.mutex);
        for (const auto binding : bindings) {
            // operator[] creates an empty count map the first time a binding is seen.
            auto& counts = messageTypes_.value[binding];
            auto it = counts.find(messageType);
            if (it != counts.end()) {
                ++it->second;
                continue;
            }
            TLLogLineHelper<RegistrationMgr>(this, TLLogLevel::debug)
                << "New message type: " << messageType << ", for channel: " << bindingTypeName(binding);
            counts.emplace(messageType, 1);
            collectUpdates(binding, sessions_.value, messageTypes_.value, updates);
        }
    }
    apply(updates);
}

// Only the drop to zero changes sessions: with "chat" counted 2, one remove leaves 1 and no
// update, and a second remove erases it and sends the list without it. A type unknown for some
// binding stops the loop there, leaving later bindings untouched, and its exception is thrown only
// after the earlier updates are applied.
void RegistrationMgr::RemoveMessageType(const std::string& messageType, const std::vector<BindingType>& bindings)
{
    checkStarted();
    Updates updates;
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> typesLock(messageTypes_.mutex);
        std::lock_guard<std::mutex> sessionsLock(sessions_.mutex);
        for (const auto binding : bindings) {
            // operator[] adds an empty count map even for a binding never seen before.
            auto& counts = messageTypes_.value[binding];
            auto it = counts.find(messageType);
            if (it == counts.end()) {
                TLLogLineHelper<RegistrationMgr>(this, TLLogLevel::error)
                    << "Trying to remove unknown message type: " << messageType
                    << ", for channel: " << bindingTypeName(binding);
                failure = std::make_exception_ptr(
                    TNException("Trying to remove unknown message type: " + messageType, Error::UnknownMessageType));
                break;
            }
            // A stored count of zero is left as is rather than decremented, then erased below.
            if (it->second > 0) {
                --it->second;
            }
            if (it->second > 0) {
                continue;
            }
            TLLogLineHelper<RegistrationMgr>(this, TLLogLevel::debug)
                << "Remove message type: " << messageType << ", for channel: " << bindingTypeName(binding);
            counts.erase(it);
            collectUpdates(binding, sessions_.value, messageTypes_.value, updates);
        }
    }
    // The bindings handled before the unknown one keep their updates.
    apply(updates);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Only sets the flag; a second Start without a Stop in between throws WrongLifecycleState.
void RegistrationMgr::Start()
{
    TLLogLineHelper<RegistrationMgr>(this, TLLogLevel::debug) << "Starting...";
    if (started_) {
        TLLogLineHelper<RegistrationMgr>(this, TLLogLevel::warning) << "Manager has been already started";
        throw TNException("RegistrationMgr has been already started", Error::WrongLifecycleState);
    }
    started_ = true;
    TLLogLineHelper<RegistrationMgr>(this, TLLogLevel::debug) << "Started";
}

// The flag is cleared and the sessions are taken out under the sessions lock, so the map starts
// empty after Stop. Each taken session is stopped after the locks are released, and the manager
// can be started again.
void RegistrationMgr::Stop()
{
    TLLogLineHelper<RegistrationMgr>(this, TLLogLevel::debug) << "Stopping...";
    checkStarted();
    Sessions sessions;
    {
        std::lock_guard<std::mutex> lock(sessions_.mutex);
        started_ = false;
        sessions.swap(sessions_.value);
    }
    {
        std::lock_guard<std::mutex> lock(messageTypes_.mutex);
        messageTypes_.value.clear();
    }
    for (auto& entry : sessions) {
        entry.second->Stop();
    }
    TLLogLineHelper<RegistrationMgr>(this, TLLogLevel::debug) << "Stopped";
}

// The stored token is used for sessions created later; existing sessions get it through the
// snapshot, and neither token call checks that the manager was started.
void RegistrationMgr::SetToken(const std::string& token)
{
    TLLogLineHelper<RegistrationMgr>(this, TLLogLevel::debug) << "setting token... " << pellwire::SECRET_MASK;
    token_ = token;
    for (auto& session : sessionList()) {
        session->SetToken(token);
    }
    TLLogLineHelper<RegistrationMgr>(this, TLLogLevel::debug) << "token is set";
}

void RegistrationMgr::UpdateToken(const std::string& token)
{
    TLLogLineHelper<RegistrationMgr>(this, TLLogLevel::debug) << "updating token... " << pellwire::SECRET_MASK;
    token_ = token;
    for (auto& session : sessionList()) {
        session->UpdateToken(token);
    }
    TLLogLineHelper<RegistrationMgr>(this, TLLogLevel::debug) << "token is updated";
}

}  // namespace notify
}  // namespace lumo
