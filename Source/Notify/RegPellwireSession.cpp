/*
 * Keeps one notification context at a pellwire client for the message types an observer registers,
 * and reports the client's answers back to that observer. Registration calls and token changes
 * store the wanted types and go through requestContext, which lets only one add or update be out
 * at a time and folds later changes into one follow-up request. The client's callbacks,
 * onStateChanged, onDeleted and onFatalError, close that request through contextAnswered. Each of
 * these entry points holds a Serialized guard, which locks mutex_ and, once released, delivers the
 * observer reports queued meanwhile, so observer callbacks run without the lock.
 */
#include "Notify/RegPellwireSession.h"

#include "Common/ErrorInfo.h"
#include "Notify/Errors.h"

namespace lumo {
namespace notify {

// Sent with every add and update of the context.
const std::string NOTIFICATION_PROTOCOL_VERSION = "3";

namespace {

// The pellwire state is converted by its numeric value, so it is named as the notify state with
// the same number.
std::string ctxStateName(pellwire::INotificationCtxObserver::RegistrationStates state)
{
    return registrationStateName(static_cast<notify::RegistrationStates>(state));
}

}  // namespace

// Only stores its arguments; nothing is sent to the client until a registration starts.
RegPellwireSession::RegPellwireSession(const std::string& token, const std::string& productId,
                                       const std::weak_ptr<pellwire::IClient>& pellwireClient,
                                       const std::shared_ptr<ITDConfigurationProvider>& configuration,
                                       std::chrono::seconds contextLifetime)
    : TLLoggable("RegPellwireSession"),
      token_(token),
      productId_(productId),
      pellwireClient_(pellwireClient),
      configuration_(configuration),
      contextLifetime_(contextLifetime)
{
}

// keepAlive_ holds the session for the guard's whole life, so a report delivered at its end cannot
// destroy the session while it is still in use; it is empty when the session has no shared owner.
RegPellwireSession::Serialized::Serialized(RegPellwireSession& session)
    : session_(session), keepAlive_(session.weak_from_this().lock()), lock_(session.mutex_)
{
}

RegPellwireSession::Serialized::~Serialized()
{
    // Unlocks first, so an observer callback that calls back into this session does not block on
    // the mutex this thread would still hold.
    lock_.unlock();
    session_.reports_.deliver();
}

RegPellwireSession::~RegPellwireSession()
{
    TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::debug) << "~RegPellwireSession - begin";
    // Stop clears the observer and any reports not yet delivered.
    Stop();
    TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::debug) << "~RegPellwireSession - end";
}

// While a request is out, a change only sets askAgain_, and the answer then sends messageTypes_ as
// it stands. For example, StartRegistration with [a] and then UpdateRegistration to [a, b] before
// any answer sends [a] once, then [a, b] when [a] is answered.
void RegPellwireSession::requestContext()
{
    if (asked_) {
        askAgain_ = true;
        return;
    }
    sendContext();
}

void RegPellwireSession::sendContext()
{
    askAgain_ = false;
    auto client = pellwireClient_.lock();
    if (!client) {
        // Nobody will answer: the types will not be taken through this session.
        asked_.reset();
        reportAnswer(messageTypes_, false);
        return;
    }
    // A copy of the types sent, so the answer reports exactly these even if messageTypes_ changes
    // meanwhile.
    asked_ = messageTypes_;
    // The first request adds a context and keeps the id the client returns; later requests update
    // that id.
    if (contextId_.empty()) {
        contextId_ = client->addNotificationCtx(messageTypes_, productId_, contextLifetime_,
                                                NOTIFICATION_PROTOCOL_VERSION, weak_from_this());
    } else {
        client->updateNotificationCtx(contextId_, messageTypes_, contextLifetime_, NOTIFICATION_PROTOCOL_VERSION,
                                      weak_from_this());
    }
}

void RegPellwireSession::contextAnswered(bool taken)
{
    if (!asked_) {
        // The client put the context again by itself (a new connection): it holds the types sent last.
        if (taken) {
            reportAnswer(messageTypes_, true);
        }
        return;
    }
    // Taken out before any resend, because sendContext sets asked_ again for the follow-up.
    const auto types = std::move(*asked_);
    asked_.reset();
    // For example, with [a] out and [a, b] waiting: if [a] is refused, nothing is reported for it
    // and [a, b] is sent; if it is taken, [a] is reported as taken and [a, b] is sent.
    const bool more = askAgain_;
    if (more) {
        sendContext();
    }
    // A refused request followed by another is answered by that one.
    if (taken || !more) {
        reportAnswer(types, taken);
    }
}

void RegPellwireSession::forgetRequest()
{
    asked_.reset();
    askAgain_ = false;
}

void RegPellwireSession::reportAnswer(const std::vector<std::string>& messageTypes, bool taken)
{
    // The observer is copied when the report is queued, and the report runs only if that observer
    // still lives when the guard delivers it.
    reports_.add([observer = observer_, messageTypes, taken] {
        if (auto alive = observer.lock()) {
            alive->onMessageTypesAnswered(BindingType::PELLWIRE, messageTypes, taken);
        }
    });
}

void RegPellwireSession::reportFatal(const std::weak_ptr<IRegistrationObserver>& observer, notify::Error code,
                                     const std::string& message)
{
    // Reports to the observer passed in, which may not be observer_, as on a wrong-binding call
    // made before any registration.
    reports_.add([observer, code, message] {
        if (auto alive = observer.lock()) {
            alive->onFatalError(TErrorInfo{0, static_cast<std::uint32_t>(code), message});
        }
    });
}

std::string RegPellwireSession::wrongChannelMessage(const BindingType& binding) const
{
    return "Wrong channel type '" + bindingTypeName(binding) +
           "'. This type of session supports only 'pellwire' binding type.";
}

void RegPellwireSession::Start()
{
    TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::debug) << "Start";
    // Only marks the session as started; onDeleted adds back a lost context only while this is
    // set.
    started_ = true;
}

void RegPellwireSession::Stop()
{
    TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::debug) << "Stop";
    std::lock_guard<std::mutex> lock(mutex_);  // the reports held back are dropped
    started_ = false;
    forgetRequest();
    messageTypes_.clear();
    observer_.reset();
    reports_.clear();
    // With the client dropped, any later request is refused at once by sendContext.
    pellwireClient_.reset();
    configuration_.reset();
}

BindingType RegPellwireSession::GetType()
{
    return BindingType::PELLWIRE;
}

void RegPellwireSession::StartRegistration(const BindingType& binding, const std::string& address,
                                           const std::vector<std::string>& messageTypes,
                                           const std::weak_ptr<IRegistrationObserver>& observer)
{
    TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::debug) << "StartRegistration";
    // The guard is taken before the binding check, so even the fatal report is delivered only
    // after the lock is released.
    Serialized lock(*this);
    if (binding != BindingType::PELLWIRE) {
        const auto message = wrongChannelMessage(binding);
        TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::critical) << message;
        reportFatal(observer, notify::Error::UnsupportedBinding, message);
        return;
    }
    address_ = address;
    // Replaces the types; if a request is already out, they wait for the follow-up.
    messageTypes_ = messageTypes;
    observer_ = observer;
    requestContext();
}

void RegPellwireSession::UpdateRegistration(const std::vector<std::string>& messageTypes)
{
    TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::debug) << "UpdateRegistration";
    Serialized lock(*this);
    // An empty id means no context was added, or it was deleted; the update is refused, the types
    // are reported as refused, and no context is added.
    if (contextId_.empty()) {
        const std::string message = "Can not update registration. Notification context id is empty";
        TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::critical) << message;
        reportFatal(observer_, notify::Error::NoNotificationCtx, message);
        reportAnswer(messageTypes, false);
        return;
    }
    messageTypes_ = messageTypes;
    requestContext();
}

void RegPellwireSession::StopRegistration(const BindingType& binding, const std::string& address,
                                          const std::weak_ptr<IRegistrationObserver>& observer)
{
    TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::debug) << "StopRegistration";
    Serialized lock(*this);
    // Passing true means a request still out is reported as refused.
    stopRegistration(binding, address, observer, true);
}

void RegPellwireSession::stopRegistration(const BindingType& binding, const std::string& address,
                                          const std::weak_ptr<IRegistrationObserver>& observer, bool answerRequest)
{
    if (binding != BindingType::PELLWIRE) {
        const auto message = wrongChannelMessage(binding);
        TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::critical) << message;
        reportFatal(observer, notify::Error::UnsupportedBinding, message);
        return;
    }
    // An empty stored address accepts any address that is given.
    if (!address_.empty() && address_ != address) {
        const auto message = "Mismatch of notification IDs '" + address_ + "' and '" + address + "'";
        TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::critical) << message;
        reportFatal(observer, notify::Error::NotificationIdMismatch, message);
        return;
    }
    if (contextId_.empty()) {
        const std::string message = "Can not delete registration. Notification context id is empty";
        TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::critical) << message;
        reportFatal(observer, notify::Error::NoNotificationCtx, message);
        return;
    }
    address_ = address;
    observer_ = observer;
    if (auto client = pellwireClient_.lock()) {
        client->deleteNotificationCtx(contextId_, weak_from_this());
    }
    // Cleared at once, so the client's later onDeleted for this id finds no id of ours and is not
    // taken for an expired context.
    contextId_.clear();
    // The request out, and the changes waiting for its answer, will not be answered now.
    if (answerRequest && asked_) {
        // For example, [a] out with [b] waiting reports [a, b] as refused.
        auto types = *asked_;
        if (askAgain_) {
            types.insert(types.end(), messageTypes_.begin(), messageTypes_.end());
        }
        reportAnswer(types, false);
    }
    forgetRequest();
}

// Runs in three separate locked steps: remove the context without answering the request out, take
// the new token and the wanted types, then start again through StartRegistration, which takes its
// own guard. Reports queued by the first step are delivered before the second step starts. A
// failed check in stopRegistration is only reported, and the registration is started again anyway.
void RegPellwireSession::SetToken(const std::string& token)
{
    TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::debug) << "SetToken";
    std::string address;
    std::vector<std::string> messageTypes;
    std::weak_ptr<IRegistrationObserver> observer;
    {
        Serialized lock(*this);
        address = address_;
        observer = observer_;
        // The new context carries the types of a request still out, and its answer tells them.
        stopRegistration(BindingType::PELLWIRE, address, observer, false);
    }
    {
        Serialized lock(*this);
        token_ = token;
        // Read after the stop, so types changed by a call that ran between the steps are the ones
        // used.
        messageTypes = messageTypes_;
    }
    StartRegistration(BindingType::PELLWIRE, address, messageTypes, observer);
}

void RegPellwireSession::UpdateToken(const std::string& token)
{
    TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::debug) << "UpdateToken";
    Serialized lock(*this);
    token_ = token;
    // With a context, this sends an update of it; without one, it adds a new context.
    requestContext();
}

void RegPellwireSession::onStateChanged(const std::string& ctxId, RegistrationStates state)
{
    Serialized lock(*this);
    TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::debug)
        << "onStateChanged ctxId: " << ctxId << " - state: " << ctxStateName(state)
        << ", cur state: " << ctxStateName(registrationState_);
    // A callback for another context is ignored; when this session has no context id, any id is
    // accepted.
    if (!contextId_.empty() && contextId_ != ctxId) {
        TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::warning)
            << "Mismatch of notification context IDs '" << contextId_ << "' and '" << ctxId << "'";
        return;
    }
    // Each Registered for our context closes the request out as taken, even when the state is
    // unchanged.
    if (state == Registered && !contextId_.empty()) {
        contextAnswered(true);
    }
    // Observers hear only changes: Registering then Registered gives two reports, but Registered
    // twice gives one.
    if (state == registrationState_) {
        return;
    }
    registrationState_ = state;
    switch (state) {
    case Unregistered:
    case Registering:
    case Registered:
        // The observer and address are copied as they are now, so the report names the address of
        // this registration.
        reports_.add([observer = observer_, address = address_, state] {
            if (auto alive = observer.lock()) {
                alive->onRegStateChanged(BindingType::PELLWIRE, address, static_cast<notify::RegistrationStates>(state));
            }
        });
        break;
    // For a value outside the three known states, the state is still stored but nothing is
    // reported.
    default:
        TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::error) << "Unknown state!";
        break;
    }
}

void RegPellwireSession::onDeleted(const std::string& ctxId)
{
    TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::debug) << "onDeleted ctxId: " << ctxId;
    Serialized lock(*this);
    if (!contextId_.empty() && contextId_ != ctxId) {
        TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::warning)
            << "Mismatch of notification context IDs '" << contextId_ << "' and '" << ctxId << "'";
        return;
    }
    // A context that disappears while it is still ours was not deleted on our request (that
    // clears the id at once): its lifetime ran out. Put a new one, or the connection would stop
    // receiving notifications for good.
    const bool lostWhileRegistered = !contextId_.empty() && started_;
    contextId_.clear();
    if (lostWhileRegistered) {
        TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::info)
            << "Notification context " << ctxId << " is gone, adding a new one";
        // Its request out, if any, went with it: the new one carries its types.
        forgetRequest();
        // With the id cleared, this adds a new context for messageTypes_ as they stand and stores
        // its id.
        sendContext();
    }
    TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::debug) << "onDeleted ctxId: " << ctxId << " - end";
}

void RegPellwireSession::onFatalError(const std::string& text, pellwire::Error code)
{
    TLLogLineHelper<RegPellwireSession>(this, TLLogLevel::warning)
        << "Could not operate notification context in pellwire. Error " << static_cast<int>(code);
    Serialized lock(*this);
    // An error status from the gateway is final: the client puts again what may pass by itself.
    const bool refused = code == pellwire::Error::REQUEST_FAILED || code == pellwire::Error::NOT_FOUND ||
                         code == pellwire::Error::UNAUTHORIZED;
    // The fatal report is queued first; then the request out is closed as refused, or resent if
    // changes are waiting.
    reportFatal(observer_, refused ? notify::Error::NotificationCtxRefused : notify::Error::NotificationCtxFailed, text);
    contextAnswered(false);
}

}  // namespace notify
}  // namespace lumo
