/*
 * Declares the registration states and the events saved for replay. Each event class keeps the
 * arguments of one session operation by value, holding the observer weakly. Each state derives
 * from Base, which supplies the default handlers, Enter and Leave logging, and the helpers that
 * start transport calls. Each state also derives from TSingleton, so one instance serves every
 * session.
 */
#pragma once

// The states of an HTTP registration session and the events it saves for later.
//
// States are process-wide singletons without per-session data; every handler receives the
// session and runs with the session's recursive mutex held. A handler that the state does not
// expect logs "Unexpected event: <name>" and does nothing.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Common/ErrorInfo.h"
#include "Common/Log.h"
#include "Common/Singleton.h"
#include "Notify/INotificationClient.h"

namespace lumo {
namespace notify {

// In this header the events and states only take it by shared_ptr.
class RegSession;

namespace events {

// Saved events are created by Base::save through make_shared; the virtual destructor lets the
// store release any event kind through this base.
class RegEvent
{
public:
    virtual ~RegEvent() = default;
    /// Replays the saved call through the session's public operation of the same name.
    virtual void SendEvent(const std::shared_ptr<RegSession>& session) = 0;
};

// The arguments of StartRegistration. Registering, Active and Unregistering save this event.
class Register : public RegEvent
{
public:
    Register(BindingType binding, std::string address, std::vector<std::string> messageTypes,
             std::weak_ptr<IRegistrationObserver> observer)
        : binding(binding), address(std::move(address)), messageTypes(std::move(messageTypes)), observer(std::move(observer))
    {
    }
    void SendEvent(const std::shared_ptr<RegSession>& session) override;
    BindingType binding;
    std::string address;
    std::vector<std::string> messageTypes;
    // Held weakly, so a saved event does not keep the observer alive.
    std::weak_ptr<IRegistrationObserver> observer;
};

// The arguments of StopRegistration; only Registering and Unregistering save it.
class Unregister : public RegEvent
{
public:
    Unregister(BindingType binding, std::string address, std::weak_ptr<IRegistrationObserver> observer)
        : binding(binding), address(std::move(address)), observer(std::move(observer))
    {
    }
    void SendEvent(const std::shared_ptr<RegSession>& session) override;
    BindingType binding;
    std::string address;
    std::weak_ptr<IRegistrationObserver> observer;
};

// Only Registering saves this event; Unregistering drops type updates.
class Update : public RegEvent
{
public:
    explicit Update(std::vector<std::string> messageTypes) : messageTypes(std::move(messageTypes)) {}
    void SendEvent(const std::shared_ptr<RegSession>& session) override;
    std::vector<std::string> messageTypes;
};

// Saved by Registering and Unregistering, and by Active ahead of the Register it re-queues.
class SetToken : public RegEvent
{
public:
    explicit SetToken(std::string token) : token(std::move(token)) {}
    void SendEvent(const std::shared_ptr<RegSession>& session) override;
    std::string token;
};

// Saved by Registering and Unregistering only; Active applies new tokens at once.
class UpdateToken : public RegEvent
{
public:
    explicit UpdateToken(std::string token) : token(std::move(token)) {}
    void SendEvent(const std::shared_ptr<RegSession>& session) override;
    std::string token;
};

}  // namespace events

namespace states {

using Session = std::shared_ptr<RegSession>;
using Types = std::vector<std::string>;
using Observer = std::weak_ptr<IRegistrationObserver>;

class Base : public TLLoggable
{
public:
    // The name only forms the log tag; Name() can differ from it, for example "Retry register" for
    // Retrying.
    explicit Base(std::string name);

    virtual void StartRegistration(const Session& s, const BindingType& b, const std::string& a, const Types& t,
                                   const Observer& o);
    virtual void StopRegistration(const Session& s, const BindingType& b, const std::string& a, const Observer& o);
    virtual void UpdateRegistration(const Session& s, const Types& t);
    virtual void SetToken(const Session& s, const std::string& token);
    virtual void UpdateToken(const Session& s, const std::string& token);
    // The location is the one the transport returned for the new registration.
    virtual void RegCreated(const Session& s, const std::string& location);
    virtual void RegUpdated(const Session& s, const std::string& location);
    virtual void RegDeleted(const Session& s);
    virtual void ErsError(const Session& s, const TErrorInfo& error);
    virtual void ErsFatalError(const Session& s, const TErrorInfo& error);
    // Enter and Leave only log; each override calls the Base version first.
    virtual void Enter(const Session& s);
    virtual void Leave(const Session& s);
    // This is the text used in the Enter and Leave log lines.
    virtual std::string Name() const = 0;
    // Only Retrying handles this event; every other state logs it as unexpected.
    virtual void RetryTimer(const Session& s);

protected:
    void unexpected(const char* event);
    // These helpers are static because they act only on the session passed in.
    static void gotoRegistering(const Session& s, bool update);
    static void gotoUnregistering(const Session& s);
    template <typename Event, typename... Args>
    static void save(const Session& s, Args&&... args);
};

// Nothing is registered. Start and Stop requests act at once, and tokens are stored.
class Unregistered : public Base, public TSingleton<Unregistered>
{
public:
    Unregistered() : Base("Unregistered") {}
    std::string Name() const override { return "Unregistered"; }
    void StartRegistration(const Session& s, const BindingType& b, const std::string& a, const Types& t,
                           const Observer& o) override;
    void StopRegistration(const Session& s, const BindingType& b, const std::string& a, const Observer& o) override;
    void UpdateRegistration(const Session& s, const Types& t) override;
    void SetToken(const Session& s, const std::string& token) override;
    void UpdateToken(const Session& s, const std::string& token) override;
    void Enter(const Session& s) override;
};

// A create or update call is outstanding. Client requests are saved, and outcomes move the session
// to Active, Retrying or Unregistered.
class Registering : public Base, public TSingleton<Registering>
{
public:
    Registering() : Base("Registering") {}
    std::string Name() const override { return "Registering"; }
    void StartRegistration(const Session& s, const BindingType& b, const std::string& a, const Types& t,
                           const Observer& o) override;
    void StopRegistration(const Session& s, const BindingType& b, const std::string& a, const Observer& o) override;
    void UpdateRegistration(const Session& s, const Types& t) override;
    void SetToken(const Session& s, const std::string& token) override;
    void UpdateToken(const Session& s, const std::string& token) override;
    void RegCreated(const Session& s, const std::string& location) override;
    void RegUpdated(const Session& s, const std::string& location) override;
    void ErsError(const Session& s, const TErrorInfo& error) override;
    void ErsFatalError(const Session& s, const TErrorInfo& error) override;
    void Enter(const Session& s) override;
};

class Active : public Base, public TSingleton<Active>
{
public:
    Active() : Base("Active") {}
    // Returns the name under which the state is reported, which matches
    // RegistrationStates::Registered, not the log tag "Active".
    std::string Name() const override { return "Registered"; }
    void StartRegistration(const Session& s, const BindingType& b, const std::string& a, const Types& t,
                           const Observer& o) override;
    void StopRegistration(const Session& s, const BindingType& b, const std::string& a, const Observer& o) override;
    void UpdateRegistration(const Session& s, const Types& t) override;
    void SetToken(const Session& s, const std::string& token) override;
    void UpdateToken(const Session& s, const std::string& token) override;
    void Enter(const Session& s) override;
};

// Waits on the retry timer; requests act at once and the timer re-creates the registration.
class Retrying : public Base, public TSingleton<Retrying>
{
public:
    Retrying() : Base("Retrying") {}
    std::string Name() const override { return "Retry register"; }
    void StartRegistration(const Session& s, const BindingType& b, const std::string& a, const Types& t,
                           const Observer& o) override;
    void StopRegistration(const Session& s, const BindingType& b, const std::string& a, const Observer& o) override;
    void UpdateRegistration(const Session& s, const Types& t) override;
    void SetToken(const Session& s, const std::string& token) override;
    void UpdateToken(const Session& s, const std::string& token) override;
    void RetryTimer(const Session& s) override;
    void Enter(const Session& s) override;
    void Leave(const Session& s) override;
};

// A delete call is outstanding. There is no Enter override, so entering only logs and reports no
// state change.
class Unregistering : public Base, public TSingleton<Unregistering>
{
public:
    Unregistering() : Base("Unregistering") {}
    std::string Name() const override { return "Unregistering"; }
    void StartRegistration(const Session& s, const BindingType& b, const std::string& a, const Types& t,
                           const Observer& o) override;
    void StopRegistration(const Session& s, const BindingType& b, const std::string& a, const Observer& o) override;
    void UpdateRegistration(const Session& s, const Types& t) override;
    void SetToken(const Session& s, const std::string& token) override;
    void UpdateToken(const Session& s, const std::string& token) override;
    void RegDeleted(const Session& s) override;
    void ErsError(const Session& s, const TErrorInfo& error) override;
    void ErsFatalError(const Session& s, const TErrorInfo& error) override;
};

}  // namespace states
}  // namespace notify
}  // namespace lumo
