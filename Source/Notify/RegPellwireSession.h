#pragma once

// Registers the Pellwire binding: keeps one notification context on the Pellwire client with
// the binding's message types, follows every change of the list, and passes the context's
// state reports on to the registration observer as registration states.
//
// One mutex serialises operations and the context callbacks (which arrive on the Pellwire
// client's strand); reports to the observer are made under it but delivered, in order, once it
// is released, so an observer may stop the session or release its owners from a report. Failures go to the observer's
// onFatalError; nothing is thrown. When the client deletes the context by itself (its lifetime
// ran out) while the session is started, the session adds a new context with the same message
// types, so a long-lived connection keeps receiving notifications.
//
// One request for the context (an add or an update) is out at a time: a change made meanwhile
// goes out, with every change before it, once the client answers the one out. So each answer
// tells which types the gateway holds, and the observer hears them (onMessageTypesAnswered).

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/Log.h"
#include "Common/Noncopyable.h"
#include "Notify/Errors.h"
#include "Notify/IRegistrationMgr.h"
#include "Notify/ReportQueue.h"
#include "Pellwire/IClient.h"

namespace lumo {
namespace notify {

/// The notification protocol version every context carries.
extern const std::string NOTIFICATION_PROTOCOL_VERSION;

class RegPellwireSession : public nonmovable,
                           public IRegSession,
                           public pellwire::INotificationCtxObserver,
                           public TLLoggable,
                           public std::enable_shared_from_this<RegPellwireSession>
{
public:
    RegPellwireSession(const std::string& token, const std::string& productId,
                       const std::weak_ptr<pellwire::IClient>& pellwireClient,
                       const std::shared_ptr<ITDConfigurationProvider>& configuration,
                       std::chrono::seconds contextLifetime);
    ~RegPellwireSession() override;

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

    void onStateChanged(const std::string& ctxId, RegistrationStates state) override;
    void onDeleted(const std::string& ctxId) override;
    void onFatalError(const std::string& text, pellwire::Error code) override;

private:
    /// Holds the mutex (and the session) for an operation; on release delivers the reports the
    /// operation queued.
    class Serialized
    {
    public:
        explicit Serialized(RegPellwireSession& session);
        ~Serialized();
        Serialized(const Serialized&) = delete;
        Serialized& operator=(const Serialized&) = delete;

    private:
        RegPellwireSession& session_;
        std::shared_ptr<RegPellwireSession> keepAlive_;
        std::unique_lock<std::mutex> lock_;
    };

    // These run with the mutex held.
    /// Sends the types unless a request is out; then they go once it is answered.
    void requestContext();
    /// Sends the types now: an add when there is no context, else an update.
    void sendContext();
    /// The client answered the request out (a put the client makes again by itself, after a
    /// reconnect, is answered too): `taken` or not.
    void contextAnswered(bool taken);
    /// Forgets the request out without a word: what comes next carries its types.
    void forgetRequest();
    void reportAnswer(const std::vector<std::string>& messageTypes, bool taken);
    void stopRegistration(const BindingType& binding, const std::string& address,
                          const std::weak_ptr<IRegistrationObserver>& observer, bool answerRequest);
    void reportFatal(const std::weak_ptr<IRegistrationObserver>& observer, notify::Error code, const std::string& message);
    std::string wrongChannelMessage(const BindingType& binding) const;

    std::string token_;
    std::string productId_;
    std::weak_ptr<pellwire::IClient> pellwireClient_;
    std::shared_ptr<ITDConfigurationProvider> configuration_;
    std::string address_;
    std::vector<std::string> messageTypes_;
    std::weak_ptr<IRegistrationObserver> observer_;
    std::mutex mutex_;
    ReportQueue reports_;
    std::string contextId_;
    RegistrationStates registrationState_ = RegistrationStates::Unregistered;
    /// The types of the request out, not answered yet.
    std::optional<std::vector<std::string>> asked_;
    /// The types changed while a request was out: they go once it is answered.
    bool askAgain_ = false;
    std::atomic<bool> started_{false};
    const std::chrono::seconds contextLifetime_;
};

}  // namespace notify
}  // namespace lumo
