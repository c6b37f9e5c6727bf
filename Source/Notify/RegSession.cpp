/*
 * Creates registration sessions and runs the one that registers through the HTTP service. Each
 * public operation and each transport or timer callback takes the Serialized guard, checks that
 * the session is started, and hands the event to the current state object. That state may call
 * back into changeState, saveEvent, the notify methods and the retry timer. The guard is recursive
 * and counts its depth, so a state calling back into the session nests, and the reports it queues
 * reach the observer only once the outermost guard is released and the mutex is unlocked. Events a
 * state saves are replayed on the next state change; stopping drops them together with any
 * undelivered reports.
 */
#include "Notify/RegSession.h"

#include <typeinfo>

#include "Common/AbstractExecutor.h"
#include "Common/Timer.h"
#include "Notify/RegPellwireSession.h"

namespace lumo {
namespace notify {

// Pellwire bindings get a RegPellwireSession, which needs neither the executor nor the proxy. The
// context lifetime is truncated to whole seconds, so 1500 ms becomes 1 s.
std::shared_ptr<IRegSession> RegSessionFactory::CreateRegSession(
    const std::weak_ptr<AbstractExecutor>& executor, const BindingType& binding,
    const std::shared_ptr<IRegistrationModuleProxy>& proxy, const std::string& token, const std::string& productId,
    const std::weak_ptr<pellwire::IClient>& pellwireClient,
    const std::shared_ptr<ITDConfigurationProvider>& configuration, const Timings& timings)
{
    if (binding == BindingType::PELLWIRE) {
        return std::make_shared<RegPellwireSession>(token, productId, pellwireClient, configuration,
                                                    std::chrono::duration_cast<std::chrono::seconds>(
                                                        timings.notify.notificationContextLifetime));
    }
    // Every other binding needs a live executor for its transport and retry timer; without one the
    // caller gets an empty pointer.
    if (executor.expired()) {
        TLPlainLogLineHelper(TLLogLevel::warning)("RegSession.Factory", 0) << "Executor is destroyed. Returning nullptr.";
        return {};
    }
    // A transport from the proxy is used when the proxy offers one; otherwise transport stays
    // empty and the RegSession constructor builds its own.
    std::shared_ptr<IRegTransport> transport;
    if (proxy) {
        auto proxied = proxy->GetRegisterTransport();
        if (proxied) {
            transport = proxied.value();
        }
    }
    return std::make_shared<RegSession>(executor, configuration, token, productId, transport, pellwireClient, timings);
}

RegSession::RegSession(const std::weak_ptr<AbstractExecutor>& pool,
                       const std::shared_ptr<ITDConfigurationProvider>& configuration, const std::string& token,
                       const std::string& productId, std::shared_ptr<IRegTransport> transport,
                       const std::weak_ptr<ITNHttpTransport>& httpTransport, const Timings& timings)
    : TLLoggable("RegSession"),
      configuration_(configuration),
      token_(token),
      productId_(productId),
      state_(&states::Unregistered::instance()),
      transport_(std::move(transport)),
      pool_(pool),
      timings_(timings)
{
    // With no transport given, one is made from the pool and the HTTP transport. If the pool is
    // already gone, that factory returns empty and transport_ stays empty.
    if (!transport_) {
        transport_ = RegTransportFactory::CreateRegTransport(pool, httpTransport, configuration, timings);
    }
    // Without a live executor no timer is allocated, and armRetryTimer then returns without
    // scheduling any retry.
    if (auto executor = pool.lock()) {
        retryTimer_ = executor->allocateTimer();
    }
}

// keepAlive_ is released only after the destructor body has run, so a report delivered there
// cannot destroy the session while it is still in use. During the session's own destruction the
// lock yields an empty pointer.
RegSession::Serialized::Serialized(RegSession& session)
    : session_(session), keepAlive_(session.weak_from_this().lock())
{
    session_.sessionMutex_.lock();
    ++session_.lockDepth_;
}

RegSession::Serialized::~Serialized()
{
    // The depth is decremented while the mutex is still held, and only the outermost guard
    // delivers, after unlocking, so observer callbacks run without the session mutex. Example:
    // StartRegistration holds depth 1 and calls a state that nests to depth 2; releasing the inner
    // guard delivers nothing, releasing the outer one delivers everything queued.
    const bool outermost = --session_.lockDepth_ == 0;
    session_.sessionMutex_.unlock();
    if (outermost) {
        session_.reports_.deliver();
    }
}

RegSession::~RegSession()
{
    // The recursive mutex lets Stop take the guard a second time inside this one.
    Serialized lock(*this);
    TLLogLineHelper<RegSession>(this, TLLogLevel::debug) << "~RegSession - begin";
    if (started_) {
        Stop();
    }
    if (auto executor = pool_.lock()) {
        executor->deallocateTimer(retryTimer_);
    }
    TLLogLineHelper<RegSession>(this, TLLogLevel::debug) << "~RegSession - end";
}

std::string RegSession::stateName()
{
    Serialized lock(*this);
    return state_->Name();
}

// Each event entry point below drops its work with a warning while the session is stopped; Start,
// SetToken and UpdateToken do not make this check.
bool RegSession::refuseWhenStopped()
{
    if (started_) {
        return false;
    }
    TLLogLineHelper<RegSession>(this, TLLogLevel::warning) << "Session is not in started state";
    return true;
}

void RegSession::Start()
{
    Serialized lock(*this);
    started_ = true;
    TLLogLineHelper<RegSession>(this, TLLogLevel::debug) << "Started";
}

void RegSession::Stop()
{
    Serialized lock(*this);
    TLLogLineHelper<RegSession>(this, TLLogLevel::debug) << "Stopping... : " << bindingTypeName(GetType());
    // The timer is cancelled before started_ is cleared. A retry handler that is already waiting
    // on the mutex therefore finds the session stopped, and onRetryTimer refuses it.
    cancelRetryTimer();
    started_ = false;
    // Saved events, the observer and any reports queued but not yet delivered are all dropped, so
    // nothing queued before the stop reaches the observer.
    savedEvents_.clear();
    observer_.reset();
    reports_.clear();
    TLLogLineHelper<RegSession>(this, TLLogLevel::debug) << "Stopped";
}

void RegSession::SetToken(const std::string& token)
{
    Serialized lock(*this);
    TLLogLineHelper<RegSession>(this, TLLogLevel::info) << "SetToken >> " << state_->Name();
    state_->SetToken(shared_from_this(), token);
}

void RegSession::UpdateToken(const std::string& token)
{
    Serialized lock(*this);
    TLLogLineHelper<RegSession>(this, TLLogLevel::info) << "UpdateToken >> " << state_->Name();
    state_->UpdateToken(shared_from_this(), token);
}

// binding_ has its own mutex, so GetType can answer without the session mutex and the notify
// methods can call it while holding that mutex.
BindingType RegSession::GetType()
{
    std::lock_guard<std::mutex> lock(contextMutex_);
    return binding_;
}

void RegSession::setBinding(BindingType binding)
{
    std::lock_guard<std::mutex> lock(contextMutex_);
    binding_ = binding;
}

void RegSession::StartRegistration(const BindingType& binding, const std::string& address,
                                   const std::vector<std::string>& messageTypes,
                                   const std::weak_ptr<IRegistrationObserver>& observer)
{
    Serialized lock(*this);
    if (refuseWhenStopped()) {
        return;
    }
    TLLogLineHelper<RegSession>(this, TLLogLevel::info) << "StartRegistration >> " << state_->Name();
    state_->StartRegistration(shared_from_this(), binding, address, messageTypes, observer);
}

void RegSession::UpdateRegistration(const std::vector<std::string>& messageTypes)
{
    Serialized lock(*this);
    if (refuseWhenStopped()) {
        return;
    }
    TLLogLineHelper<RegSession>(this, TLLogLevel::info) << "UpdateRegistration >> " << state_->Name();
    state_->UpdateRegistration(shared_from_this(), messageTypes);
}

void RegSession::StopRegistration(const BindingType& binding, const std::string& address,
                                  const std::weak_ptr<IRegistrationObserver>& observer)
{
    Serialized lock(*this);
    if (refuseWhenStopped()) {
        return;
    }
    TLLogLineHelper<RegSession>(this, TLLogLevel::info) << "StopRegistration >> " << state_->Name();
    state_->StopRegistration(shared_from_this(), binding, address, observer);
}

void RegSession::onCreated(const std::string& location)
{
    Serialized lock(*this);
    if (refuseWhenStopped()) {
        return;
    }
    TLLogLineHelper<RegSession>(this, TLLogLevel::info) << "onCreated >> " << state_->Name();
    state_->RegCreated(shared_from_this(), location);
}

void RegSession::onUpdated(const std::string& location)
{
    Serialized lock(*this);
    if (refuseWhenStopped()) {
        return;
    }
    TLLogLineHelper<RegSession>(this, TLLogLevel::info) << "onUpdated >> " << state_->Name();
    state_->RegUpdated(shared_from_this(), location);
}

void RegSession::onDeleted()
{
    Serialized lock(*this);
    if (refuseWhenStopped()) {
        return;
    }
    TLLogLineHelper<RegSession>(this, TLLogLevel::info) << "onDeleted >> " << state_->Name();
    state_->RegDeleted(shared_from_this());
}

void RegSession::onError(const TErrorInfo& error)
{
    TLLogLineHelper<RegSession>(this, TLLogLevel::info) << "onError" << ": " << error.code << ", " << error.message;
    Serialized lock(*this);
    if (refuseWhenStopped()) {
        return;
    }
    // 400 and 401 answers: retrying the same request cannot succeed.
    if (error.code == static_cast<std::uint32_t>(Error::Unauthorized) ||
        error.code == static_cast<std::uint32_t>(Error::BadRequest)) {
        TLLogLineHelper<RegSession>(this, TLLogLevel::info) << "ErsFatalError >> " << state_->Name();
        state_->ErsFatalError(shared_from_this(), error);
    } else {
        TLLogLineHelper<RegSession>(this, TLLogLevel::info) << "ErsError >> " << state_->Name();
        state_->ErsError(shared_from_this(), error);
    }
}

void RegSession::changeState(states::Base& newState)
{
    // Leave runs while the old state is still current, and Enter runs after state_ points at the
    // new one.
    auto self = shared_from_this();
    state_->Leave(self);
    TLLogLineHelper<RegSession>(this, TLLogLevel::info)
        << "Change state: " << state_->Name() << " --> " << newState.Name();
    state_ = &newState;
    state_->Enter(self);

    // Saved events are swapped out first, so an event the new state saves again during replay goes
    // into savedEvents_ for the next change instead of being replayed in this loop. If a replayed
    // event stops the session, the remaining ones are dropped.
    std::deque<std::shared_ptr<events::RegEvent>> pending;
    pending.swap(savedEvents_);
    while (started_ && !pending.empty()) {
        auto event = pending.front();
        pending.pop_front();
        const events::RegEvent& replayed = *event;
        TLLogLineHelper<RegSession>(this, TLLogLevel::debug)
            << "State: " << state_->Name() << ", post deferred event: " << typeid(replayed).name() << " ("
            << pending.size() << " events remain)";
        event->SendEvent(self);
    }
}

void RegSession::saveEvent(std::shared_ptr<events::RegEvent> event)
{
    const events::RegEvent& saved = *event;
    TLLogLineHelper<RegSession>(this, TLLogLevel::debug)
        << "State: " << state_->Name() << ", saving event for future processing: " << typeid(saved).name()
        << " (current size: " << savedEvents_.size() << ")";
    savedEvents_.push_back(std::move(event));
}

void RegSession::notifyRegStateChanged(RegistrationStates state)
{
    // Observer, binding and address are copied when the report is queued, so a later Stop or
    // resetContext does not change what gets reported. An observer that has expired by delivery
    // time is skipped.
    reports_.add([observer = observer_, binding = GetType(), address = address_, state] {
        if (auto alive = observer.lock()) {
            alive->onRegStateChanged(binding, address, state);
        }
    });
}

void RegSession::notifyError(const TErrorInfo& error)
{
    TLLogLineHelper<RegSession>(this, TLLogLevel::info) << "notifyError" << ": " << error.code << ", " << error.message;
    // The observer is captured now and locked only at delivery, after the session mutex is
    // released.
    reports_.add([observer = observer_, error] {
        if (auto alive = observer.lock()) {
            alive->onError(error);
        }
    });
}

void RegSession::notifyFatalError(const TErrorInfo& error)
{
    TLLogLineHelper<RegSession>(this, TLLogLevel::info)
        << "notifyFatalError" << ": " << error.code << ", " << error.message;
    reports_.add([observer = observer_, error] {
        if (auto alive = observer.lock()) {
            alive->onFatalError(error);
        }
    });
}

// Clears what the registration was for. Setting retryInterval_ back to zero makes the next
// armRetryTimer start again from the minimum delay.
void RegSession::resetContext()
{
    TLLogLineHelper<RegSession>(this, TLLogLevel::info) << "Reset session context";
    registrationLocation_.clear();
    setBinding(BindingType::UNKNOWN);
    address_.clear();
    messageTypes_.clear();
    retryInterval_ = std::chrono::milliseconds(0);
}

void RegSession::armRetryTimer()
{
    const auto minDelay = timings_.notify.registrationRetryMinDelay;
    const auto maxDelay = timings_.notify.registrationRetryMaxDelay;
    // Worked example with a 1 s minimum and an 8 s maximum: the first call clamps 0 up to 1 s, and
    // the interval doubles after each arming to 2, 4 and 8 s. On the next call 16 s is clamped
    // back to 8 s.
    retryInterval_ = std::max(minDelay, std::min(retryInterval_, maxDelay));
    auto timer = retryTimer_.lock();
    if (!timer) {
        return;
    }
    TLLogLineHelper<RegSession>(this, TLLogLevel::info) << "Retrying registration in " << retryInterval_.count() << " ms";
    timer->expires_after(retryInterval_);
    std::weak_ptr<RegSession> weakSelf = weak_from_this();
    // A cancelled wait arrives with an error and is ignored. The weak pointer keeps a session that
    // has been destroyed from being touched.
    timer->async_wait([weakSelf](const boost::system::error_code& error) {
        if (error) {
            return;
        }
        if (auto self = weakSelf.lock()) {
            self->onRetryTimer();
        }
    });
    retryInterval_ *= 2;
}

void RegSession::cancelRetryTimer()
{
    if (auto timer = retryTimer_.lock()) {
        timer->cancel();
    }
}

// Runs on a pool thread, so it takes the guard and checks the started flag like every other entry
// point.
void RegSession::onRetryTimer()
{
    Serialized lock(*this);
    if (refuseWhenStopped()) {
        return;
    }
    TLLogLineHelper<RegSession>(this, TLLogLevel::info) << "onRetryTimer >> " << state_->Name();
    state_->RetryTimer(shared_from_this());
}

}  // namespace notify
}  // namespace lumo
