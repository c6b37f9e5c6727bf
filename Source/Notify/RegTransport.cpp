/*
 * Sends the create, update and delete requests of the HTTP registration service, one at a time.
 * Each request is queued as an Operation of three callbacks: prepare builds the request (or
 * returns empty to skip it, or throws), finish reads the answer and tells the observer or throws,
 * and fail, run inside a catch block, turns the exception in flight into an observer onError. send
 * hands the request to the HTTP transport and races its reply against a time-out timer; both post
 * answered to the strand with the request's id, and whichever arrives first finishes the operation
 * and starts the next one. Statuses 400 and 401 are thrown as BadRequest and Unauthorized, which
 * RegSession treats as fatal.
 */
#include "Notify/RegTransport.h"

#include <algorithm>
#include <cctype>

#include <boost/exception/diagnostic_information.hpp>
#include <nlohmann/json.hpp>

#include "Common/AbstractExecutor.h"
#include "Common/ErrorInfo.h"
#include "Common/JsonText.h"
#include "Common/ServiceAddress.h"
#include "Common/Timer.h"
#include "Common/TUri.h"
#include "HttpTransport/HttpMethod.h"
#include "HttpTransport/TNHttpRequest.h"
#include "HttpTransport/TNHttpResponse.h"

namespace lumo {
namespace notify {

const std::string ORVALO_AUTH_HEADER = "X-Orvalo-Token";
const std::string HTTP_CONTENT_TYPE_JSON = "application/json";
const std::string VERSION = "3";
const std::string ERS_DEFAULT_URL = "https://ers.us1.orvalo.com";

namespace {

const char* const REG_TRANSPORT_PREFIX = "RegTransport";
const std::string REGISTRATIONS_PATH = "/v1/registrations";
const std::string UNKNOWN_PUBLIC_ERROR = "Unknown public error code";

// Assigns the whole query, so any query already on the URI is replaced by the single productId
// parameter.
std::string withProductId(const std::string& uri, const std::string& productId)
{
    TUri parsed(uri);
    parsed.query = {{"productId", productId}};
    return parsed.toString();
}

}  // namespace

std::shared_ptr<IRegTransport> RegTransportFactory::CreateRegTransport(
    const std::weak_ptr<AbstractExecutor>& executor, const std::weak_ptr<ITNHttpTransport>& transport,
    const std::shared_ptr<ITDConfigurationProvider>&, const Timings& timings)
{
    auto pool = executor.lock();
    if (!pool) {
        TLPlainLogLineHelper(TLLogLevel::warning)("RegTransport.Factory", 0) << "Executor is destroyed. Returning nullptr.";
        // With the executor gone the caller gets an empty pointer; otherwise the request time-out
        // comes from the timing record.
        return {};
    }
    return std::make_shared<RegTransport>(pool, transport, timings.notify.registrationRequestTimeout);
}

// One time-out timer is allocated here and reused for every request. The pool is kept weakly so
// the destructor can give the timer back only while the pool still lives.
RegTransport::RegTransport(const std::shared_ptr<AbstractExecutor>& executor,
                           const std::weak_ptr<ITNHttpTransport>& transport, std::chrono::milliseconds requestTimeout)
    : TLLoggable(REG_TRANSPORT_PREFIX),
      ActiveObject<RegTransport>(executor),
      transport_(transport),
      requestTimeout_(requestTimeout),
      pool_(executor),
      timeoutTimer_(executor->allocateTimer())
{
}

RegTransport::~RegTransport()
{
    if (auto pool = pool_.lock()) {
        pool->deallocateTimer(timeoutTimer_);
    }
}

void RegTransport::CreateRegistration(const std::string& token, const std::string& productId,
                                      const BindingType& binding, const std::string& address,
                                      const std::vector<std::string>& messageTypes,
                                      const std::weak_ptr<IRegTransportObserver>& observer,
                                      const std::string& serviceUrl)
{
    createMethod_(token, productId, binding, address, messageTypes, observer, serviceUrl);
}

void RegTransport::UpdateRegistration(const std::string& token, const std::string& productId,
                                      const std::string& registrationUri, const BindingType& binding,
                                      const std::string& address, const std::vector<std::string>& messageTypes,
                                      const std::weak_ptr<IRegTransportObserver>& observer)
{
    updateMethod_(token, productId, registrationUri, binding, address, messageTypes, observer);
}

void RegTransport::DeleteRegistration(const std::string& token, const std::string& productId,
                                      const std::string& registrationUri,
                                      const std::weak_ptr<IRegTransportObserver>& observer)
{
    deleteMethod_(token, productId, registrationUri, observer);
}

std::string RegTransport::bindingType(BindingType binding)
{
    return bindingTypeName(binding);
}

// The mobile push bindings carry the address as registration_id and the Pellwire binding as url.
// Any other binding throws UnsupportedBinding; inside prepare that exception is caught by
// startNext and passed to fail.
std::string RegTransport::notificationData(BindingType binding, const std::string& address)
{
    nlohmann::json data = nlohmann::json::object();
    switch (binding) {
    case BindingType::APN:
    case BindingType::GCM:
    case BindingType::FCM: data["registration_id"] = address; break;
    case BindingType::PELLWIRE: data["url"] = address; break;
    default: throw TNException("Unknown channel type", Error::UnsupportedBinding);
    }
    return data.dump();
}

// Returns the body's public error code and message. A missing payload, unparsable JSON or a
// missing code all give 0 and the default message, a negative code becomes 0, and a missing
// message keeps the code. Example: a body of {"code": 42} gives 42 with the default message.
std::pair<std::uint32_t, std::string> RegTransport::parseUpstreamError(const TNHttpResponse& response)
{
    std::uint32_t code = 0;
    std::string message = UNKNOWN_PUBLIC_ERROR;
    if (!response.payload) {
        return {code, message};
    }
    // An empty payload is replaced by placeholder text, which fails to parse and so yields 0 and
    // the default message.
    const std::string body = response.payload->size() == 0
                                 ? std::string("<empty payload>")
                                 : std::string(response.payload->begin(), response.payload->size());
    nlohmann::json parsed;
    try {
        parsed = parseJsonText(body);
        const auto value = parsed.at("code").get<long long>();
        code = value < 0 ? 0 : static_cast<std::uint32_t>(value);
    } catch (const std::exception& e) {
        TLPlainLogLineHelper(TLLogLevel::warning)(REG_TRANSPORT_PREFIX, 0) << "Error accessing payload JSON from response. JSON might be malformed. Cause: "
                                      << e.what();
        return {0, UNKNOWN_PUBLIC_ERROR};
    }
    try {
        message = parsed.at("message").get<std::string>();
    } catch (const std::exception& e) {
        TLPlainLogLineHelper(TLLogLevel::warning)(REG_TRANSPORT_PREFIX, 0) << "Error accessing payload JSON from response. JSON might be malformed. Cause: "
                                      << e.what();
    }
    return {code, message};
}

// Called only for 400 and 401. Status 400 becomes BadRequest and anything else Unauthorized, and
// the body's public code is kept on the exception.
void RegTransport::throwForErrorStatus(const TNHttpResponse& response)
{
    const auto error = parseUpstreamError(response);
    const bool badRequest = response.status == 400;
    TLPlainLogLineHelper(TLLogLevel::warning)(REG_TRANSPORT_PREFIX, 0) << (badRequest ? "Received bad request answer: " : "Received unauthorized answer: ")
                                  << error.second << ", statusCode: " << response.status
                                  << ", HTTP status: " << response.statusText << ", public error code: " << error.first;
    throw TNException(error.second, badRequest ? Error::BadRequest : Error::Unauthorized, error.first);
}

namespace {

std::shared_ptr<TNHttpRequest> makeRequest(const std::string& uri, HttpMethod method, const std::string& token,
                                           const std::string* body, std::chrono::milliseconds timeout)
{
    // Every request carries the token header. Content type, length and payload are added only when
    // there is a body, so DELETE requests have none; the length counts the body's bytes.
    std::multimap<std::string, std::string> headers{{ORVALO_AUTH_HEADER, token}};
    std::shared_ptr<ITNPayload> payload;
    if (body) {
        headers.emplace(HTTP_CONTENT_TYPE, HTTP_CONTENT_TYPE_JSON);
        headers.emplace(HTTP_CONTENT_LENGTH, std::to_string(body->size()));
        payload = std::make_shared<TNPayloadHelper<std::string>>(*body);
    }
    return std::make_shared<TNHttpRequest>(uri, method, headers, optional<std::chrono::milliseconds>(timeout), payload);
}

std::string registrationBody(BindingType binding, const std::string& address,
                             const std::vector<std::string>& messageTypes)
{
    // data is parsed back from notificationData's text so that it nests as a JSON object rather
    // than as a string. An unsupported binding throws here.
    nlohmann::json body = {
        {"channel_type", bindingTypeName(binding)},
        {"data", nlohmann::json::parse(RegTransport::notificationData(binding, address))},
        {"endpoint_platform", "--"},
        {"message_types", messageTypes},
        {"version", VERSION},
    };
    return body.dump();
}

}  // namespace

// --- One operation at a time, none waiting on a thread ---

void RegTransport::enqueue(Operation operation)
{
    queue_.push_back(std::move(operation));
    startNext();
}

void RegTransport::startNext()
{
    // Keeps starting operations until one is in flight. An operation whose prepare returns empty
    // or throws leaves inFlight_ false, so the next one starts at once in the same loop.
    while (!inFlight_ && !queue_.empty()) {
        current_ = std::move(queue_.front());
        queue_.pop_front();
        try {
            if (auto request = current_.prepare()) {
                send(request);
            }
        } catch (...) {
            // fail runs inside this catch block, where it can rethrow or describe the exception in
            // flight.
            current_.fail();
        }
    }
}

void RegTransport::send(const std::shared_ptr<TNHttpRequest>& request)
{
    // Any exception thrown here escapes to startNext, which calls fail. inFlight_ is set only
    // after the transport has taken the request.
    auto transport = transport_.lock();
    if (!transport) {
        throw TNException("HTTP Transport is dead", Error::Unknown);
    }
    auto reply = transport->sendRequest(request);
    // A transport that refuses the request does so at once, with an exception: report it now.
    reply.get(std::chrono::milliseconds(0));
    // Each request gets a new id, so answered ignores a late answer or time-out that belongs to an
    // earlier request.
    const auto id = ++currentId_;
    inFlight_ = true;
    std::weak_ptr<RegTransport> weakSelf = weak_from_this();
    // Runs on whichever thread completes the reply (at once when it is complete already, so
    // an answer at hand always reaches the strand before the time-out can): only hands it on.
    // A failure skips the handler and is kept by the future `then` makes: the time-out reads it.
    reply_ = reply.then([weakSelf, id](const TNHttpRequest::Result& result) {
        if (auto self = weakSelf.lock()) {
            boost::asio::post(self->strand(), [self, id, result] { self->answered(id, result); });
        }
    });
    // If the timer is gone, no time-out is armed and only the reply can finish the operation.
    if (auto timer = timeoutTimer_.lock()) {
        timer->expires_after(requestTimeout_);
        timer->async_wait([weakSelf, id](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            if (auto self = weakSelf.lock()) {
                boost::asio::post(self->strand(), [self, id] { self->answered(id, {}); });
            }
        });
    }
}

void RegTransport::answered(std::uint64_t id, const optional<TNHttpRequest::Result>& result)
{
    if (!inFlight_ || id != currentId_) {
        return;  // the other of answer and time-out came first
    }
    // inFlight_ is cleared first, so the second of the answer and time-out pair, arriving with the
    // same id, returns at once.
    inFlight_ = false;
    if (auto timer = timeoutTimer_.lock()) {
        timer->cancel();
    }
    // The operation and the reply are moved out before finish runs, leaving current_ and reply_
    // free for startNext to fill with the next operation.
    Operation operation = std::move(current_);
    current_ = Operation{};
    Reply reply = std::move(reply_);
    reply_ = Reply{};
    // Any exception from classify, from the rethrown failure or from finish goes to the
    // operation's fail, which reports it to the observer.
    try {
        Answer answer;
        if (result) {
            answer = classify(*result);
        } else {
            reply.get(std::chrono::milliseconds(0));  // a failure that came after the request left
        }
        operation.finish(answer);
    } catch (...) {
        operation.fail();
    }
    // The next queued operation starts only after this one has finished or failed, which keeps one
    // request out at a time.
    startNext();
}

RegTransport::Answer RegTransport::classify(const TNHttpRequest::Result& result)
{
    Answer answer;
    // A transport failure or a missing response becomes TransportError, carrying the failure's
    // name for the log; error values of 5 and above are logged as Unknown.
    if (result.error != TSharedError::None || !result.value) {
        answer.outcome = Outcome::TransportError;
        const auto index = static_cast<std::uint32_t>(result.error);
        answer.errorName = index < 5 ? TSharedError_Names[index] : "Unknown";
        return answer;
    }
    answer.outcome = Outcome::Answered;
    answer.response = result.value;
    // Statuses 400 and 401 throw here, before finish runs, so they reach fail as BadRequest or
    // Unauthorized. Every other status is left for finish to judge.
    if (answer.response->status == 400 || answer.response->status == 401) {
        throwForErrorStatus(*answer.response);
    }
    return answer;
}

// --- Create ---

std::shared_ptr<TNHttpRequest> RegTransport::createRequest(const std::string& token, const std::string& productId,
                                                           const BindingType& binding, const std::string& address,
                                                           const std::vector<std::string>& messageTypes,
                                                           const std::string& base)
{
    TLLogLineHelper<RegTransport>(this, TLLogLevel::debug)
        << "Creating registration: " << bindingTypeName(binding) << " - " << address;
    // An empty list throws before any request is built, so nothing is sent and fail reports
    // EmptyMessageTypes to the observer.
    if (messageTypes.empty()) {
        TLLogLineHelper<RegTransport>(this, TLLogLevel::info) << "createRegistrationImpl" << ": Message type list is empty";
        throw TNException("Message type list is empty", Error::EmptyMessageTypes);
    }
    // Example: a base of B and product P give B/v1/registrations?productId=P.
    const std::string url = withProductId(base + REGISTRATIONS_PATH, productId);
    const std::string body = registrationBody(binding, address, messageTypes);
    TLPlainLogLineHelper(TLLogLevel::debug)(REG_TRANSPORT_PREFIX, 0) << "Send post request to: " << url;
    return makeRequest(url, HttpMethod::POST, token, &body, requestTimeout_);
}

void RegTransport::created(const Answer& answer, const std::weak_ptr<IRegTransportObserver>& observer,
                           const std::string& base)
{
    if (answer.outcome == Outcome::TimedOut) {
        TLLogLineHelper<RegTransport>(this, TLLogLevel::warning) << "Create Registration timed out";
        throw TNException("Couldn't create registration", Error::RegistrationFailed);
    }
    if (answer.outcome == Outcome::TransportError) {
        TLLogLineHelper<RegTransport>(this, TLLogLevel::warning) << "Receive error occurred: " << answer.errorName;
        throw TNException("Couldn't create registration", Error::RegistrationFailed);
    }
    const auto& response = *answer.response;
    // Only 201 counts as created. Any other status, as well as a time-out or a transport error, is
    // thrown as RegistrationFailed.
    if (response.status != 201) {
        TLLogLineHelper<RegTransport>(this, TLLogLevel::warning)
            << "Received wrong answer: " << response.status << " - " << response.statusText;
        throw TNException("Couldn't create registration", Error::RegistrationFailed);
    }
    // The Location header is what onCreated receives as the registration's URI; a missing or empty
    // one is thrown as WrongRegisterLocation.
    auto location = response.headers.find("Location");
    if (location == response.headers.end() || location->second.empty()) {
        TLLogLineHelper<RegTransport>(this, TLLogLevel::error) << "Wrong register location";
        throw TNException("Wrong register location", Error::WrongRegisterLocation);
    }
    // Later requests carry the token to this address: never let the answer send it elsewhere.
    if (!isAtService(location->second, base)) {
        TLLogLineHelper<RegTransport>(this, TLLogLevel::error)
            << "Wrong register location: " << location->second << " is not at " << base;
        throw TNException("Wrong register location", Error::WrongRegisterLocation);
    }
    TLLogLineHelper<RegTransport>(this, TLLogLevel::debug) << "Registration is created, location: " << location->second;
    if (auto alive = observer.lock()) {
        alive->onCreated(location->second);
    }
}

// --- Update ---

void RegTransport::updated(const Answer& answer, bool deleted, const std::string& registrationUri,
                           const std::weak_ptr<IRegTransportObserver>& observer)
{
    // When the list was empty the request was a DELETE. Even its success (200 or 204) is thrown as
    // EmptyMessageTypes, so the observer gets onError, never onUpdated.
    if (deleted) {
        if (answer.outcome == Outcome::TimedOut) {
            TLLogLineHelper<RegTransport>(this, TLLogLevel::warning)
                << "Delete Registration during Update Registration timed out";
            throw TNException("Couldn't delete registration during update", Error::RegistrationFailed);
        }
        if (answer.outcome == Outcome::TransportError) {
            TLLogLineHelper<RegTransport>(this, TLLogLevel::warning) << "Receive error occured: " << answer.errorName;
            throw TNException("Couldn't delete registration during update", Error::RegistrationFailed);
        }
        if (answer.response->status == 200 || answer.response->status == 204) {
            TLLogLineHelper<RegTransport>(this, TLLogLevel::debug) << "Registration is removed";
            throw TNException("Message type list is empty", Error::EmptyMessageTypes);
        }
        TLLogLineHelper<RegTransport>(this, TLLogLevel::warning)
            << "Received wrong answer: " << answer.response->status << " - " << answer.response->statusText;
        throw TNException("Couldn't update registration", Error::RegistrationFailed);
    }
    // A PUT succeeds only on 200, and the same registration URI is reported back to the observer.
    if (answer.outcome == Outcome::Answered && answer.response->status == 200) {
        TLLogLineHelper<RegTransport>(this, TLLogLevel::debug) << "Registration is updated, location: " << registrationUri;
        if (auto alive = observer.lock()) {
            alive->onUpdated(registrationUri);
        }
        return;
    }
    if (answer.outcome == Outcome::Answered) {
        TLLogLineHelper<RegTransport>(this, TLLogLevel::warning)
            << "Receive wrong answer: " << answer.response->status << " - " << answer.response->statusText;
    } else if (answer.outcome == Outcome::TimedOut) {
        TLLogLineHelper<RegTransport>(this, TLLogLevel::warning) << "Update Registration timed out";
    } else {
        TLLogLineHelper<RegTransport>(this, TLLogLevel::warning) << "Receive error occured: " << answer.errorName;
    }
    throw TNException("Couldn't update registration", Error::RegistrationFailed);
}

// --- Delete ---

void RegTransport::deleted(const Answer& answer, const std::string& url,
                           const std::weak_ptr<IRegTransportObserver>& observer)
{
    // A delete succeeds on 200 or 204. Any other outcome is thrown as RegistrationFailed and
    // reaches the operation's fail.
    if (answer.outcome == Outcome::Answered && (answer.response->status == 200 || answer.response->status == 204)) {
        TLLogLineHelper<RegTransport>(this, TLLogLevel::debug) << "Registration is deleted: " << url;
        if (auto alive = observer.lock()) {
            alive->onDeleted();
        }
        return;
    }
    if (answer.outcome == Outcome::Answered) {
        TLLogLineHelper<RegTransport>(this, TLLogLevel::warning)
            << "Receive wrong answer: " << answer.response->status << " - " << answer.response->statusText;
    } else if (answer.outcome == Outcome::TimedOut) {
        TLLogLineHelper<RegTransport>(this, TLLogLevel::warning) << "Delete Registration timed out";
    } else {
        TLLogLineHelper<RegTransport>(this, TLLogLevel::warning) << "Receive error occured: " << answer.errorName;
    }
    throw TNException("Couldn't delete registration", Error::RegistrationFailed);
}

// --- The queued operations ---

// Called from inside a catch block: logs the exception in flight and hands it to the observer.
void RegTransport::reportFailure(const char* action, bool tellingObserver,
                                 const std::weak_ptr<IRegTransportObserver>& observer)
{
    std::uint32_t status = 0;
    std::uint32_t code = 0;
    std::string text;
    // Rethrows the exception in flight to sort it. A TNException supplies its public code as the
    // first field and its error as the code, a std::exception gives code 0, and anything else
    // gives Unknown. tellingObserver only adds a log line; the observer, if still alive, is told
    // in every case.
    try {
        throw;
    } catch (const TNException& e) {
        text = std::string("Notification exception during ") + action + ": " + e.DisplayText();
        TLLogLineHelper<RegTransport>(this, TLLogLevel::warning) << text;
        if (tellingObserver && !observer.expired()) {
            TLLogLineHelper<RegTransport>(this, TLLogLevel::warning) << "= TELLING OBSERVER TOO =";
        }
        status = e.publicErrorCode();
        code = static_cast<std::uint32_t>(e.error());
    } catch (const std::exception& e) {
        text = std::string("STD exception during ") + action + ": " + e.what();
        TLLogLineHelper<RegTransport>(this, TLLogLevel::error) << text;
    } catch (...) {
        text = std::string("Unknown exception during ") + action;
        TLLogLineHelper<RegTransport>(this, TLLogLevel::error) << text;
        code = static_cast<std::uint32_t>(Error::Unknown);
    }
    if (auto alive = observer.lock()) {
        alive->onError(TErrorInfo{status, code, text});
    }
}

void RegTransport::createRegistrationImpl(const std::string& token, const std::string& productId,
                                          const BindingType& binding, const std::string& address,
                                          const std::vector<std::string>& messageTypes,
                                          const std::weak_ptr<IRegTransportObserver>& observer,
                                          const std::string& serviceUrl)
{
    // An empty serviceUrl falls back to the default service. The same base serves both for the
    // request and for checking the Location answer.
    const std::string base = serviceUrl.empty() ? ERS_DEFAULT_URL : serviceUrl;
    Operation operation;
    // The lambdas capture the arguments by value, so the operation keeps its own copies while it
    // waits in the queue.
    operation.prepare = [=] { return createRequest(token, productId, binding, address, messageTypes, base); };
    operation.finish = [=](const Answer& answer) { created(answer, observer, base); };
    operation.fail = [=] { reportFailure("registration", false, observer); };
    enqueue(std::move(operation));
}

void RegTransport::updateRegistrationImpl(const std::string& token, const std::string& productId,
                                          const std::string& registrationUri, const BindingType& binding,
                                          const std::string& address, const std::vector<std::string>& messageTypes,
                                          const std::weak_ptr<IRegTransportObserver>& observer)
{
    // An empty list leaves nothing to register: the registration is deleted instead.
    const bool deleting = messageTypes.empty();
    Operation operation;
    // deleting is fixed when the operation is queued. It decides both the request (a DELETE
    // without a body, or a PUT with one) and how updated reads the answer. This operation's fail
    // passes tellingObserver as true, which only adds a log line.
    operation.prepare = [=]() {
        TLLogLineHelper<RegTransport>(this, TLLogLevel::debug) << "Updating registration: " << bindingTypeName(binding)
                                                               << " - " << address << ", reg uri: " << registrationUri;
        const std::string url = withProductId(registrationUri, productId);
        if (deleting) {
            TLLogLineHelper<RegTransport>(this, TLLogLevel::info) << "updateRegistrationImpl" << ": Message type list is empty";
            TLLogLineHelper<RegTransport>(this, TLLogLevel::debug) << "Send delete request to: " << url;
            return makeRequest(url, HttpMethod::DELETE, token, nullptr, requestTimeout_);
        }
        const std::string body = registrationBody(binding, address, messageTypes);
        TLLogLineHelper<RegTransport>(this, TLLogLevel::debug) << "Send put request to: " << url;
        return makeRequest(url, HttpMethod::PUT, token, &body, requestTimeout_);
    };
    operation.finish = [=](const Answer& answer) { updated(answer, deleting, registrationUri, observer); };
    operation.fail = [=] { reportFailure("registration update", true, observer); };
    enqueue(std::move(operation));
}

void RegTransport::deleteRegistrationImpl(const std::string& token, const std::string& productId,
                                          const std::string& registrationUri,
                                          const std::weak_ptr<IRegTransportObserver>& observer)
{
    // prepare and finish hold separate copies of this pointer, so finish logs the URL that prepare
    // built.
    auto url = std::make_shared<std::string>();
    Operation operation;
    operation.prepare = [=]() -> std::shared_ptr<TNHttpRequest> {
        // With an empty token or URI the observer is told at once and prepare returns empty. No
        // request goes out, finish never runs, and startNext moves on to the next operation.
        if (token.empty() || registrationUri.empty()) {
            if (auto alive = observer.lock()) {
                alive->onError(
                    TErrorInfo{0, static_cast<std::uint32_t>(Error::Unknown), "Empty token or registration URI"});
            }
            return {};
        }
        *url = withProductId(registrationUri, productId);
        TLLogLineHelper<RegTransport>(this, TLLogLevel::debug) << "Send delete request to: " << *url;
        return makeRequest(*url, HttpMethod::DELETE, token, nullptr, requestTimeout_);
    };
    operation.finish = [=](const Answer& answer) { deleted(answer, *url, observer); };
    operation.fail = [=] {
        // Runs inside the catch block in startNext or answered, where boost can describe the
        // current exception. Every failure is reported as Unknown with that description.
        const auto text = "Exception during registration remove:\n" + boost::current_exception_diagnostic_information();
        TLLogLineHelper<RegTransport>(this, TLLogLevel::error) << text;
        if (auto alive = observer.lock()) {
            alive->onError(TErrorInfo{0, static_cast<std::uint32_t>(Error::Unknown), text});
        }
    };
    enqueue(std::move(operation));
}

}  // namespace notify
}  // namespace lumo
