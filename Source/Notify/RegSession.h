#pragma once

// Registers one binding other than the Pellwire binding with the HTTP registration service,
// through a state machine of five states (see RegistrationStates.h).
//
// Everything runs under one recursive mutex: public operations, transport callbacks (from the
// registration transport's strand) and the retry timer (a pool thread). Reports to the observer
// are made under it and delivered, in order, once the outermost holder lets go of it, so an
// observer may stop the session or release its owners from a report. Requests are queued on
// the transport while the mutex is held and before the state changes, so their answers always
// find the new state. An operation that arrives while a request is in flight is saved and
// replayed after the next state change. Retryable failures are retried after a delay that
// doubles from the timing record's minimum to its maximum; failures reach the observer, nothing
// is thrown.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Log.h"
#include "Common/Noncopyable.h"
#include "Notify/IRegTransport.h"
#include "Notify/IRegistrationMgr.h"
#include "Notify/RegistrationStates.h"
#include "Notify/ReportQueue.h"

namespace lumo {

class Timer;

namespace notify {

class RegSession : public nonmovable,
                   public IRegSession,
                   public IRegTransportObserver,
                   public TLLoggable,
                   public std::enable_shared_from_this<RegSession>
{
public:
    /// `transport` empty means: made from the pool, the Pellwire client and the configuration.
    RegSession(const std::weak_ptr<AbstractExecutor>& pool, const std::shared_ptr<ITDConfigurationProvider>& configuration,
               const std::string& token, const std::string& productId, std::shared_ptr<IRegTransport> transport,
               const std::weak_ptr<ITNHttpTransport>& httpTransport, const Timings& timings);
    ~RegSession() override;

    void Start() override;
    void Stop() override;
    void SetToken(const std::string& token) override;
    void UpdateToken(const std::string& token) override;
    BindingType GetType() override;
    void StartRegistration(const BindingType& binding, const std::string& address,
                           const std::vector<std::string>& messageTypes,
                           const std::weak_ptr<IRegistrationObserver>& observer) override;
    void UpdateRegistration(const std::vector<std::string>& messageTypes) override;
    void StopRegistration(const BindingType& binding, const std::string& address,
                          const std::weak_ptr<IRegistrationObserver>& observer) override;

    void onCreated(const std::string& location) override;
    void onUpdated(const std::string& location) override;
    void onDeleted() override;
    void onError(const TErrorInfo& error) override;

    /// The state's display name, under the session mutex.
    std::string stateName();

private:
    friend class states::Base;
    friend class states::Unregistered;
    friend class states::Registering;
    friend class states::Active;
    friend class states::Retrying;
    friend class states::Unregistering;

    /// Holds the session mutex (and the session); the outermost one delivers, on release, the
    /// reports queued meanwhile.
    class Serialized
    {
    public:
        explicit Serialized(RegSession& session);
        ~Serialized();
        Serialized(const Serialized&) = delete;
        Serialized& operator=(const Serialized&) = delete;

    private:
        RegSession& session_;
        std::shared_ptr<RegSession> keepAlive_;
    };

    void changeState(states::Base& newState);
    void saveEvent(std::shared_ptr<events::RegEvent> event);
    void notifyRegStateChanged(RegistrationStates state);
    void notifyError(const TErrorInfo& error);
    void notifyFatalError(const TErrorInfo& error);
    void armRetryTimer();
    void cancelRetryTimer();
    void onRetryTimer();
    void resetContext();
    void setBinding(BindingType binding);
    bool refuseWhenStopped();

    std::recursive_mutex sessionMutex_;
    int lockDepth_ = 0;  // under sessionMutex_
    ReportQueue reports_;
    std::atomic<bool> started_{false};
    std::shared_ptr<ITDConfigurationProvider> configuration_;
    std::string token_;
    std::string productId_;
    states::Base* state_;
    std::deque<std::shared_ptr<events::RegEvent>> savedEvents_;
    std::shared_ptr<IRegTransport> transport_;
    std::weak_ptr<IRegistrationObserver> observer_;
    std::weak_ptr<AbstractExecutor> pool_;
    std::weak_ptr<Timer> retryTimer_;
    std::chrono::milliseconds retryInterval_{0};
    std::string registrationLocation_;
    std::mutex contextMutex_;
    BindingType binding_ = BindingType::UNKNOWN;
    std::string address_;
    std::vector<std::string> messageTypes_;
    const Timings timings_;
};

}  // namespace notify
}  // namespace lumo
