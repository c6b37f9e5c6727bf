#pragma once

// The registration service's HTTP client (see IRegTransport for the contract).
//
// Requests travel through an HTTP-style transport (the Pellwire client) held weakly. Operations
// run one at a time in call order on the transport's strand: each sends its request and ends when
// the answer arrives, or when the registration request timeout runs out, and reports the outcome
// to the observer; nothing escapes a queued operation. No thread waits for the answer (it needs
// the pool's threads to arrive), so the next operation only starts once the current one has ended. A
// created registration's "Location" is accepted only when it points at the registration service
// the request was sent to (same scheme, host and port): later requests carry the token there.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/ActiveObject.h"
#include "Common/Log.h"
#include "Common/Noncopyable.h"
#include "HttpTransport/ITNHttpTransport.h"
#include "Notify/Errors.h"
#include "Notify/IRegTransport.h"

namespace lumo {

class Timer;

namespace notify {

extern const std::string ORVALO_AUTH_HEADER;      ///< "X-Orvalo-Token"
extern const std::string HTTP_CONTENT_TYPE_JSON;  ///< "application/json"
extern const std::string VERSION;                 ///< "3"
extern const std::string ERS_DEFAULT_URL;         ///< the default registration service, without path

class RegTransport : public nonmovable,
                     public IRegTransport,
                     public TLLoggable,
                     public ActiveObject<RegTransport>,
                     public std::enable_shared_from_this<RegTransport>
{
public:
    RegTransport(const std::shared_ptr<AbstractExecutor>& executor, const std::weak_ptr<ITNHttpTransport>& transport,
                 std::chrono::milliseconds requestTimeout);
    ~RegTransport() override;

    void CreateRegistration(const std::string& token, const std::string& productId, const BindingType& binding,
                            const std::string& address, const std::vector<std::string>& messageTypes,
                            const std::weak_ptr<IRegTransportObserver>& observer,
                            const std::string& serviceUrl) override;
    void UpdateRegistration(const std::string& token, const std::string& productId, const std::string& registrationUri,
                            const BindingType& binding, const std::string& address,
                            const std::vector<std::string>& messageTypes,
                            const std::weak_ptr<IRegTransportObserver>& observer) override;
    void DeleteRegistration(const std::string& token, const std::string& productId, const std::string& registrationUri,
                            const std::weak_ptr<IRegTransportObserver>& observer) override;

    /// "apn", "gcm", "fcm", "pellwire", "unknown"; "<invalid>" otherwise.
    static std::string bindingType(BindingType binding);
    /// {"registration_id": address} for bindings 0 to 2, {"url": address} for 3; throws
    /// TNException (error 4) for any other binding.
    static std::string notificationData(BindingType binding, const std::string& address);
    /// Code and message of a service error body; code 0 and "Unknown public error code" when it
    /// has none.
    static std::pair<std::uint32_t, std::string> parseUpstreamError(const TNHttpResponse& response);

private:
    enum class Outcome
    {
        Answered,
        TimedOut,
        TransportError,
    };
    struct Answer
    {
        Outcome outcome = Outcome::TimedOut;
        std::shared_ptr<TNHttpResponse> response;
        std::string errorName;
    };

    void createRegistrationImpl(const std::string& token, const std::string& productId, const BindingType& binding,
                                const std::string& address, const std::vector<std::string>& messageTypes,
                                const std::weak_ptr<IRegTransportObserver>& observer, const std::string& serviceUrl);
    void updateRegistrationImpl(const std::string& token, const std::string& productId,
                                const std::string& registrationUri, const BindingType& binding,
                                const std::string& address, const std::vector<std::string>& messageTypes,
                                const std::weak_ptr<IRegTransportObserver>& observer);
    void deleteRegistrationImpl(const std::string& token, const std::string& productId,
                                const std::string& registrationUri, const std::weak_ptr<IRegTransportObserver>& observer);

    /// One queued operation. `prepare` builds its request (empty: the operation ended without
    /// one), `finish` handles the answer; both may throw, and `fail`, called inside the catch
    /// block, reports the exception in flight.
    struct Operation
    {
        std::function<std::shared_ptr<TNHttpRequest>()> prepare;
        std::function<void(const Answer&)> finish;
        std::function<void()> fail;
    };
    using Reply = cancellable_future<void, std::exception_ptr>;

    std::shared_ptr<TNHttpRequest> createRequest(const std::string& token, const std::string& productId,
                                                 const BindingType& binding, const std::string& address,
                                                 const std::vector<std::string>& messageTypes, const std::string& base);
    void created(const Answer& answer, const std::weak_ptr<IRegTransportObserver>& observer, const std::string& base);
    void updated(const Answer& answer, bool deleted, const std::string& registrationUri,
                 const std::weak_ptr<IRegTransportObserver>& observer);
    void deleted(const Answer& answer, const std::string& url, const std::weak_ptr<IRegTransportObserver>& observer);
    void reportFailure(const char* action, bool tellingObserver, const std::weak_ptr<IRegTransportObserver>& observer);

    // On the strand only.
    void enqueue(Operation operation);
    void startNext();
    void send(const std::shared_ptr<TNHttpRequest>& request);
    void answered(std::uint64_t id, const optional<TNHttpRequest::Result>& result);
    Answer classify(const TNHttpRequest::Result& result);
    [[noreturn]] void throwForErrorStatus(const TNHttpResponse& response);

    std::weak_ptr<ITNHttpTransport> transport_;
    const std::chrono::milliseconds requestTimeout_;
    std::weak_ptr<AbstractExecutor> pool_;
    std::weak_ptr<Timer> timeoutTimer_;
    std::deque<Operation> queue_;
    Operation current_;
    bool inFlight_ = false;
    std::uint64_t currentId_ = 0;
    Reply reply_;


    using Self = RegTransport;
    ActiveMethod<void (Self::*)(const std::string&, const std::string&, const BindingType&, const std::string&,
                                const std::vector<std::string>&, const std::weak_ptr<IRegTransportObserver>&,
                                const std::string&)>
        createMethod_{this, &Self::createRegistrationImpl};
    ActiveMethod<void (Self::*)(const std::string&, const std::string&, const std::string&, const BindingType&,
                                const std::string&, const std::vector<std::string>&,
                                const std::weak_ptr<IRegTransportObserver>&)>
        updateMethod_{this, &Self::updateRegistrationImpl};
    ActiveMethod<void (Self::*)(const std::string&, const std::string&, const std::string&,
                                const std::weak_ptr<IRegTransportObserver>&)>
        deleteMethod_{this, &Self::deleteRegistrationImpl};
};

}  // namespace notify
}  // namespace lumo
