/*
 * Implements how each registration state reacts to the session's operations and to the outcomes of
 * its transport calls, and how saved events are replayed. Registering and Unregistering have a
 * transport call outstanding, so they save client requests as events on the session instead of
 * acting on them. Unregistered, Active and Retrying act at once, usually by starting a create,
 * update or delete call and moving to Registering or Unregistering. The outcome handlers
 * (RegCreated, RegUpdated, RegDeleted, ErsError, ErsFatalError) move the session on to Active,
 * Retrying or Unregistered. Handlers read and write the session's fields directly.
 */
#include "Notify/RegistrationStates.h"

#include "HttpTransport/ITDConfigurationProvider.h"
#include "Notify/RegSession.h"

namespace lumo {
namespace notify {

namespace events {

// Passes every stored field unchanged, including an observer that may have expired since it was
// saved.
void Register::SendEvent(const std::shared_ptr<RegSession>& session)
{
    session->StartRegistration(binding, address, messageTypes, observer);
}

void Unregister::SendEvent(const std::shared_ptr<RegSession>& session)
{
    session->StopRegistration(binding, address, observer);
}

void Update::SendEvent(const std::shared_ptr<RegSession>& session)
{
    // Carries only the type list; binding, address and token are whatever the session holds at
    // replay.
    session->UpdateRegistration(messageTypes);
}

void SetToken::SendEvent(const std::shared_ptr<RegSession>& session)
{
    // Kept apart from UpdateToken because Active treats them differently: SetToken deletes and
    // re-creates the registration, while UpdateToken updates it in place.
    session->SetToken(token);
}

void UpdateToken::SendEvent(const std::shared_ptr<RegSession>& session)
{
    session->UpdateToken(token);
}

}  // namespace events

namespace states {

// The log tag is built from the constructor argument, not from Name(). For example, Active logs as
// "RegState.Active" although its Name() is "Registered".
Base::Base(std::string name) : TLLoggable("RegState." + name) {}

void Base::unexpected(const char* event)
{
    TLLogLineHelper<Base>(this, TLLogLevel::warning) << "Unexpected event: " << event;
}

// Builds the event on the heap from the forwarded arguments and hands it to the session's store;
// nothing is sent now. Because the template is defined in this file, code elsewhere cannot
// instantiate it.
template <typename Event, typename... Args>
void Base::save(const Session& s, Args&&... args)
{
    s->saveEvent(std::make_shared<Event>(std::forward<Args>(args)...));
}

// Every default handler only logs the event as unexpected; a state overrides just the events it
// handles.
void Base::StartRegistration(const Session&, const BindingType&, const std::string&, const Types&, const Observer&)
{
    unexpected("StartRegistration");
}
void Base::StopRegistration(const Session&, const BindingType&, const std::string&, const Observer&)
{
    unexpected("StopRegistration");
}
void Base::UpdateRegistration(const Session&, const Types&) { unexpected("UpdateRegistration"); }
void Base::SetToken(const Session&, const std::string&) { unexpected("SetToken"); }
void Base::UpdateToken(const Session&, const std::string&) { unexpected("UpdateToken"); }
void Base::RegCreated(const Session&, const std::string&) { unexpected("RegCreated"); }
void Base::RegUpdated(const Session&, const std::string&) { unexpected("RegUpdated"); }
void Base::RegDeleted(const Session&) { unexpected("RegDeleted"); }
void Base::ErsError(const Session&, const TErrorInfo&) { unexpected("ErsError"); }
void Base::ErsFatalError(const Session&, const TErrorInfo&) { unexpected("ErsFatalError"); }
void Base::RetryTimer(const Session&) { unexpected("RetryTimer"); }

void Base::Enter(const Session&)
{
    TLLogLineHelper<Base>(this, TLLogLevel::info) << "Entering state: " << Name();
}

void Base::Leave(const Session&)
{
    TLLogLineHelper<Base>(this, TLLogLevel::info) << "Leaving state: " << Name();
}

// With update=true the existing registration at registrationLocation_ is updated. Otherwise a new
// one is created, and the service address is taken from configuration; it is empty when there is
// no configuration or no value. The session is passed as the callback target. Without a transport
// no call is made, but the state still changes to Registering.
void Base::gotoRegistering(const Session& s, bool update)
{
    if (s->transport_) {
        if (update) {
            s->transport_->UpdateRegistration(s->token_, s->productId_, s->registrationLocation_, s->GetType(),
                                              s->address_, s->messageTypes_, s);
        } else {
            std::string serviceUrl;
            if (s->configuration_) {
                serviceUrl = s->configuration_->getString(ConfigKeys::registrationServiceAddr).value_or("");
            }
            s->transport_->CreateRegistration(s->token_, s->productId_, s->GetType(), s->address_, s->messageTypes_,
                                              s, serviceUrl);
        }
    }
    s->changeState(Registering::instance());
}

// Deletes the registration at registrationLocation_. As in gotoRegistering, the state changes to
// Unregistering even when there is no transport.
void Base::gotoUnregistering(const Session& s)
{
    if (s->transport_) {
        s->transport_->DeleteRegistration(s->token_, s->productId_, s->registrationLocation_, s);
    }
    s->changeState(Unregistering::instance());
}

// --- Unregistered ---

void Unregistered::StartRegistration(const Session& s, const BindingType& b, const std::string& a, const Types& t,
                                     const Observer& o)
{
    // Every request field is stored on the session first, because gotoRegistering sends the values
    // from there.
    s->setBinding(b);
    s->address_ = a;
    s->messageTypes_ = t;
    s->observer_ = o;
    gotoRegistering(s, false);
}

// Even with nothing registered, this still issues a delete call, using whatever
// registrationLocation_ the session currently holds.
void Unregistered::StopRegistration(const Session& s, const BindingType& b, const std::string& a, const Observer& o)
{
    s->setBinding(b);
    s->address_ = a;
    s->observer_ = o;
    gotoUnregistering(s);
}

void Unregistered::UpdateRegistration(const Session&, const Types&)
{
    TLLogLineHelper<Base>(this, TLLogLevel::warning) << "Ignored update in 'Unregistered' state";
}

// The token is only stored; the next create call sends it.
void Unregistered::SetToken(const Session& s, const std::string& token)
{
    s->token_ = token;
}

void Unregistered::UpdateToken(const Session& s, const std::string& token)
{
    s->token_ = token;
}

void Unregistered::Enter(const Session& s)
{
    Base::Enter(s);
    // The state is reported before resetContext runs, so observers hear of it while the session's
    // context is still in place.
    s->notifyRegStateChanged(RegistrationStates::Unregistered);
    s->resetContext();
}

// --- Registering ---

void Registering::StartRegistration(const Session& s, const BindingType& b, const std::string& a, const Types& t,
                                    const Observer& o)
{
    // A call is outstanding, so each client request in this state is saved rather than acted on or
    // dropped.
    save<events::Register>(s, b, a, t, o);
}

void Registering::StopRegistration(const Session& s, const BindingType& b, const std::string& a, const Observer& o)
{
    save<events::Unregister>(s, b, a, o);
}

void Registering::UpdateRegistration(const Session& s, const Types& t)
{
    save<events::Update>(s, t);
}

void Registering::SetToken(const Session& s, const std::string& token)
{
    save<events::SetToken>(s, token);
}

void Registering::UpdateToken(const Session& s, const std::string& token)
{
    save<events::UpdateToken>(s, token);
}

void Registering::RegCreated(const Session& s, const std::string& location)
{
    // The location returned by create is kept; later update and delete calls address it.
    s->registrationLocation_ = location;
    s->changeState(Active::instance());
}

void Registering::RegUpdated(const Session& s, const std::string& location)
{
    // An empty location keeps the previous one. For example, an update reply without a location
    // leaves registrationLocation_ as the create call set it.
    if (!location.empty()) {
        s->registrationLocation_ = location;
    }
    s->changeState(Active::instance());
}

// A recoverable error: the observer is told, and Retrying then arms a timer. When the timer fires
// it creates the registration anew, even if the failed call was an update.
void Registering::ErsError(const Session& s, const TErrorInfo& error)
{
    s->notifyError(error);
    s->changeState(Retrying::instance());
}

// Goes back to Unregistered, whose Enter reports the state and resets the context.
void Registering::ErsFatalError(const Session& s, const TErrorInfo& error)
{
    s->notifyFatalError(error);
    s->changeState(Unregistered::instance());
}

void Registering::Enter(const Session& s)
{
    Base::Enter(s);
    s->notifyRegStateChanged(RegistrationStates::Registering);
}

// --- Active ("Registered") ---

void Active::StartRegistration(const Session& s, const BindingType&, const std::string& a, const Types& t,
                               const Observer& o)
{
    // The binding argument is ignored. With the same address, the new types and observer are
    // pushed as an update. With a different address, the old registration is deleted and the
    // Register is saved while Unregistering, carrying the session's current binding.
    s->messageTypes_ = t;
    s->observer_ = o;
    if (a == s->address_) {
        gotoRegistering(s, true);
        return;
    }
    // Read before the delete so that the saved Register does not depend on later changes to the
    // session.
    const BindingType binding = s->GetType();
    gotoUnregistering(s);
    save<events::Register>(s, binding, a, t, o);
}

void Active::StopRegistration(const Session& s, const BindingType&, const std::string&, const Observer& o)
{
    // Only the observer is taken from the request. The binding and address arguments are ignored,
    // and the current registration is deleted.
    s->observer_ = o;
    gotoUnregistering(s);
}

void Active::UpdateRegistration(const Session& s, const Types& t)
{
    s->messageTypes_ = t;
    gotoRegistering(s, true);
}

// A new token is not applied to the live registration. Its binding, address, types and observer
// are copied, the registration is deleted, and then SetToken and Register are saved in that order,
// so the token is set before re-registering.
void Active::SetToken(const Session& s, const std::string& token)
{
    const BindingType binding = s->GetType();
    const std::string address = s->address_;
    const Types types = s->messageTypes_;
    const Observer observer = s->observer_;
    gotoUnregistering(s);
    save<events::SetToken>(s, token);
    save<events::Register>(s, binding, address, types, observer);
}

void Active::UpdateToken(const Session& s, const std::string& token)
{
    // Unlike SetToken, this keeps the registration and sends the new token with an update call.
    s->token_ = token;
    gotoRegistering(s, true);
}

void Active::Enter(const Session& s)
{
    Base::Enter(s);
    // retryInterval_ is zeroed on every successful create or update, so a later retry sequence
    // starts again from zero.
    s->retryInterval_ = std::chrono::milliseconds(0);
    s->notifyRegStateChanged(RegistrationStates::Registered);
}

// --- Retrying ---

void Retrying::StartRegistration(const Session& s, const BindingType& b, const std::string& a, const Types& t,
                                 const Observer& o)
{
    s->setBinding(b);
    s->address_ = a;
    s->messageTypes_ = t;
    s->observer_ = o;
    // No call is outstanding, so the request acts at once. Leave cancels the armed timer on the
    // way to Registering.
    gotoRegistering(s, false);
}

void Retrying::StopRegistration(const Session& s, const BindingType& b, const std::string& a, const Observer& o)
{
    s->setBinding(b);
    s->address_ = a;
    // An expired observer does not overwrite the session's observer. For example, a replayed
    // Unregister whose observer has died still reports to the current one.
    if (!o.expired()) {
        s->observer_ = o;
    }
    gotoUnregistering(s);
}

void Retrying::UpdateRegistration(const Session& s, const Types& t)
{
    s->messageTypes_ = t;
    // Creates rather than updates, because no registration was confirmed before the retry.
    gotoRegistering(s, false);
}

void Retrying::SetToken(const Session& s, const std::string& token)
{
    // The token is only stored; the next create, from the timer or from a request, sends it.
    s->token_ = token;
}

void Retrying::UpdateToken(const Session& s, const std::string& token)
{
    s->token_ = token;
}

void Retrying::RetryTimer(const Session& s)
{
    gotoRegistering(s, false);
}

void Retrying::Enter(const Session& s)
{
    Base::Enter(s);
    // Enter arms the timer and Leave cancels it, so the timer only runs while the session is
    // Retrying.
    s->armRetryTimer();
}

void Retrying::Leave(const Session& s)
{
    Base::Leave(s);
    s->cancelRetryTimer();
}

// --- Unregistering ---

void Unregistering::StartRegistration(const Session& s, const BindingType& b, const std::string& a, const Types& t,
                                      const Observer& o)
{
    // Start and Stop requests are saved, but type updates are dropped below, unlike in
    // Registering, which saves them.
    save<events::Register>(s, b, a, t, o);
}

void Unregistering::StopRegistration(const Session& s, const BindingType& b, const std::string& a, const Observer& o)
{
    save<events::Unregister>(s, b, a, o);
}

void Unregistering::UpdateRegistration(const Session&, const Types&)
{
    TLLogLineHelper<Base>(this, TLLogLevel::warning) << "Ignore update into 'Unregistering' state";
}

void Unregistering::SetToken(const Session& s, const std::string& token)
{
    save<events::SetToken>(s, token);
}

void Unregistering::UpdateToken(const Session& s, const std::string& token)
{
    save<events::UpdateToken>(s, token);
}

void Unregistering::RegDeleted(const Session& s)
{
    s->changeState(Unregistered::instance());
}

// A failed delete is not retried; the observer is told and the session is treated as unregistered.
void Unregistering::ErsError(const Session& s, const TErrorInfo& error)
{
    s->notifyError(error);
    s->changeState(Unregistered::instance());
}

void Unregistering::ErsFatalError(const Session& s, const TErrorInfo& error)
{
    s->notifyFatalError(error);
    s->changeState(Unregistered::instance());
}

}  // namespace states
}  // namespace notify
}  // namespace lumo
