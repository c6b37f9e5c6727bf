#include "Sync/TSCoreDataActivity.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "Common/JsonText.h"
#include "Common/ServiceAddress.h"
#include "Common/UidGenerator.h"
#include "HttpTransport/ITNHttpTransport.h"
#include "Sync/SyncErrors.h"
#include "Sync/TSCoreDataService.h"
#include "Sync/TSPublicationOrder.h"

namespace lumo {

namespace {

const char* const PLAIN_PREFIX = "TSCoreDataActivity";
const std::string CLIENT_INFO_HEADER = "Orvalo-Sync-Client-Info";
const std::string REQUEST_ID_HEADER = "Orvalo-Request-Id";
const std::string RETRY_AFTER_HEADER = "Retry-After";
const std::string JSON_CONTENT_TYPE = "application/json; charset=utf-8";
// Configuration keys are character arrays: no exit handler destroys them under a pool thread that
// is still reading one while the program exits.
constexpr char DATA_SERVICE_ADDRESS_KEY[] = "LUMODataServiceAddr";
constexpr char MAX_RETRY_PERIOD_KEY[] = "LUMOSyncMaxRetryPeriod";

/// Whole seconds at the start of `text` after blanks; 0 when there are none.
long long leadingSeconds(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    long long seconds = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        seconds = seconds * 10 + (text[i] - '0');
        if (seconds > 1000000) {
            break;  // far out of range already; avoid overflow
        }
    }
    return seconds;
}

std::string bodyText(const std::shared_ptr<TNHttpResponse>& response)
{
    if (!response->payload) {
        return {};
    }
    if (response->payload->size() == 0) {
        return "<empty payload>";
    }
    return std::string(response->payload->begin(), response->payload->size());
}

void injectMetadata(const std::shared_ptr<ITSJsonParser>& parser, const std::shared_ptr<TSObjectMetadata>& metadata,
                    const std::shared_ptr<ITSJsonObject>& object)
{
    if (metadata && object && metadata->ttl != -1) {
        object->set("ttl", parser->create(static_cast<int>(metadata->ttl)));
    }
}

/// The activity that `start` is starting on this thread with its first attempt here, if any.
thread_local const TSCoreDataActivity* startingHere = nullptr;
/// Whether a first attempt made by `start` is running on this thread.
thread_local bool attemptingHere = false;

/// Marks the calling thread for as long as it lives.
template <typename T>
class ThreadMark
{
public:
    ThreadMark(T& mark, T value) : _mark(mark), _outer(std::exchange(mark, value)) {}
    ~ThreadMark() { _mark = _outer; }
    ThreadMark(const ThreadMark&) = delete;
    ThreadMark& operator=(const ThreadMark&) = delete;

private:
    T& _mark;
    const T _outer;
};

/// How many transport calls (sends and cancels) the calling thread is inside. An answer that the
/// transport completes within one is never handled there: the thread may hold activities' locks.
thread_local int transportCalls = 0;

class TransportCall
{
public:
    TransportCall() { ++transportCalls; }
    ~TransportCall() { --transportCalls; }
    TransportCall(const TransportCall&) = delete;
    TransportCall& operator=(const TransportCall&) = delete;
};

/// How many activities' handlings the calling thread is inside, and the references let go of
/// meanwhile, which the outermost lets go of once it is over.
thread_local int handlingDepth = 0;
thread_local std::vector<std::shared_ptr<void>> heldUntilHandled;

}  // namespace

TSCoreDataActivity::HandlingMark::HandlingMark() : _outermost(handlingDepth++ == 0) {}

TSCoreDataActivity::HandlingMark::~HandlingMark()
{
    --handlingDepth;
    if (!_outermost || heldUntilHandled.empty()) {
        return;
    }
    auto held = std::exchange(heldUntilHandled, {});
    if (TSTransportThread::active()) {
        TSTransportThread::post([held = std::move(held)] {});
    }
    // Otherwise they go here, with nothing of an activity held: whatever they end may take any
    // activity's lock, and what ends marks the thread afresh.
}

void TSCoreDataActivity::endOutsideHandling(std::shared_ptr<void> held)
{
    if (!held) {
        return;
    }
    if (handlingDepth > 0) {
        heldUntilHandled.push_back(std::move(held));
    } else if (TSTransportThread::active()) {
        TSTransportThread::post([held = std::move(held)] {});
    }
}

std::chrono::milliseconds callRetryPeriod(ITSCoreDataActivityContext& context)
{
    const auto configured = context.getConfiguration()->getString(MAX_RETRY_PERIOD_KEY);
    return configured ? std::chrono::milliseconds(std::stoi(*configured)) : context.getTimings().sync.maxRetryPeriod;
}

TSCoreDataActivity::TSCoreDataActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                       std::weak_ptr<ITSEntityInstanceObserver> instanceObserver, int requestId,
                                       std::string logName)
    : TLLoggable(std::move(logName)),
      _requestId(requestId),
      _instanceObserver(std::move(instanceObserver)),
      _context(context),
      _executor(context ? context->getExecutor() : std::weak_ptr<AbstractExecutor>()),
      _timings(context ? context->getTimings().sync : Timings().sync),
      _storedError(0, SyncError::UNREACHABLE, SyncError::UNREACHABLE_MESSAGE)
{
    TLLogLineHelper(this, TLLogLevel::info) << "constructed";
    auto executor = _executor.lock();
    if (!executor) {
        TLLogLineHelper(this, TLLogLevel::debug) << "Error creating TSCoreDataActivity: executor is destroyed!";
        throw std::runtime_error("Error creating TSCoreDataActivity: executor is destroyed!");
    }
    const auto maxRetryPeriod = callRetryPeriod(*context).count();
    _retryTimer = executor->allocateTimer();
    initialDelay = _timings.activityInitialDelay.count();
    firstDelay = _timings.activityFirstRetryDelay.count();
    maxDelay = _timings.activityMaxRetryDelay.count();
    jitterFactor = 0.2f;
    maxAttempts = 0;
    maxRetryTime = maxRetryPeriod;
    growth = Growth::Exponential;
}

TSCoreDataActivity::~TSCoreDataActivity()
{
    TLLogLineHelper(this, TLLogLevel::info) << "destructed";
    if (auto executor = _executor.lock()) {
        executor->deallocateTimer(_retryTimer);
    }
}

bool TSCoreDataActivity::start(FirstAttempt first)
{
    TLLogLineHelper(this, TLLogLevel::info) << "start " << _requestId;
    int fresh = New;
    if (!_state.compare_exchange_strong(fresh, Running)) {
        return false;
    }
    _started.store(true);
    // The retrier plans the first attempt at once through `retryOperation`, which makes it here
    // instead of arming the timer when this thread is marked as starting this activity.
    const bool here = first == FirstAttempt::Here && !attemptingHere && !TSTransportThread::active();
    const ThreadMark<const TSCoreDataActivity*> starting(startingHere, here ? this : startingHere);
    // The retry period counts from the call, which may have waited behind others of its object.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _callMade);
    startRetryableOperation(timestamp() - std::max<std::int64_t>(waited.count(), 0));
    return true;
}

void TSCoreDataActivity::cancel()
{
    const HandlingMark handling;
    std::unique_lock<std::recursive_mutex> lock(_mutex);
    const auto pending = _pendingRequest;
    if (pending) {
        // Withdrawn before anyone hears the end: a transport that still holds the request back
        // (it waits for the connection) must not send it once the caller has been answered. An
        // answer that the transport completes inside its cancel is handled elsewhere, later, and
        // finds the activity no longer running.
        _state.store(Cancelled);
        TransportCall call;
        pending->cancel();
    }
    // Reports 1403 through retrierFailed when the activity was retrying.
    cancelRetryableOperation();
    if (!pending) {
        return;
    }
    _state.store(Cancelled);
    lock.unlock();
    completeActivity();
}

void TSCoreDataActivity::terminate()
{
    int fresh = New;
    if (_state.compare_exchange_strong(fresh, Failed)) {
        // Never started, so never counted by the scheduler: the error is all there is to report.
        const HandlingMark handling;
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        _storedError = TErrorInfo(0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE);
        reportStoredError();
        return;
    }
    cancel();
}

bool TSCoreDataActivity::withdraw()
{
    const HandlingMark handling;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        int fresh = New;
        if (_state.compare_exchange_strong(fresh, Failed)) {
            return true;  // never started, so never counted by the scheduler
        }
        if (_state.load() != Running) {
            return false;
        }
        // Under the lock no attempt is being made: none was, or the only one is with the transport.
        if (_attemptsSent > 1 || _unansweredAttempt.load()) {
            return false;
        }
        if (_attemptsSent == 1) {
            const auto context = _context.lock();
            const auto transport = context ? context->getClientSession().lock() : nullptr;
            if (!transport || !transport->withdrawRequest(_lastRequest)) {
                return false;
            }
        }
        TLLogLineHelper(this, TLLogLevel::info) << "withdrawn before it went out";
        _state.store(Failed);
        abandonRetryableOperation();
    }
    completeActivity();
    return true;
}

void TSCoreDataActivity::completeActivity()
{
    // A subclass that ends its own running activity (after a failure of its own) leaves it
    // failed, with no retrying left that could report a second time.
    int running = Running;
    if (_state.compare_exchange_strong(running, Failed)) {
        abandonRetryableOperation();
    }
    if (!_started.load() || _completionReported.exchange(true)) {
        return;
    }
    if (auto context = _context.lock()) {
        context->completeActivity(shared_from_this());
    }
}

std::shared_ptr<ITSJsonParser> TSCoreDataActivity::getJsonParser() const
{
    auto context = _context.lock();
    if (!context) {
        TLLogLineHelper(this, TLLogLevel::error) << "getJsonParser" << " _context is nullptr";
        throw std::logic_error("getJsonParser() failed, _context is null");
    }
    return context->getJsonParser();
}

std::shared_ptr<ITDConfigurationProvider> TSCoreDataActivity::getConfiguration() const
{
    auto context = _context.lock();
    if (!context) {
        TLLogLineHelper(this, TLLogLevel::error) << "getConfiguration" << " _context is nullptr";
        throw std::logic_error("getConfiguration() failed, _context is null");
    }
    return context->getConfiguration();
}

std::shared_ptr<TNHttpRequest> TSCoreDataActivity::buildHttpRequest(HttpMethod method, const TSUri& uri,
                                                                    std::string body,
                                                                    const std::string& clientInfo, Headers headers,
                                                                    std::chrono::milliseconds timeout)
{
    std::shared_ptr<ITNPayload> payload;
    if (!body.empty()) {
        payload = std::make_shared<TNPayloadHelper<std::string>>(std::move(body));
    }
    // The headers are completed in the request, which would otherwise take a copy of them.
    auto request = std::make_shared<TNHttpRequest>(uri.getUri(), method, Headers(), timeout, std::move(payload));
    auto& all = request->headers();
    all = std::move(headers);
    all.emplace(CLIENT_INFO_HEADER, clientInfo);
    all.emplace(REQUEST_ID_HEADER, UidGenerator::getRequestId());
    all.emplace(HTTP_CONTENT_TYPE, JSON_CONTENT_TYPE);
    return request;
}

std::shared_ptr<TNHttpRequest> TSCoreDataActivity::buildHttpRequest(HttpMethod method, const TSUri& uri,
                                                                    std::string body, Headers headers) const
{
    auto context = _context.lock();
    if (!context) {
        TLLogLineHelper(this, TLLogLevel::error) << "buildHttpRequest" << " _context is nullptr";
        return {};
    }
    auto request = buildHttpRequest(method, uri, std::move(body), context->getClientInfo(), std::move(headers),
                                    _timings.requestTimeout);
    TLLogLineHelper(this, TLLogLevel::info) << "query [" << static_cast<int>(method) << "] " << uri.path()
                                            << (uri.query().empty() ? "" : "?") << uri.query();
    return request;
}

std::string TSCoreDataActivity::dataServiceAddress() const
{
    return getConfiguration()->getString(DATA_SERVICE_ADDRESS_KEY).value_or(DEFAULT_DATA_SERVICE_ADDRESS);
}

TSUri TSCoreDataActivity::dataServiceUri() const
{
    return TSUri(dataServiceAddress());
}

TSUri TSCoreDataActivity::serviceUri(const std::string& url) const
{
    // A pure function of the URL and the address, asked for every request of an object with the
    // same two: the thread keeps its last accepted pair and the URI made of it.
    struct Accepted
    {
        std::string url;
        std::string address;
        optional<TSUri> uri;
    };
    thread_local Accepted last;
    auto address = dataServiceAddress();
    if (last.uri && last.url == url && last.address == address) {
        return *last.uri;
    }
    if (!isAtService(url, address)) {
        throw std::invalid_argument("Refusing a URL outside the data service: " + url);
    }
    TSUri uri(url);
    last.uri.reset();
    last.url = url;
    last.address = std::move(address);
    last.uri = uri;
    return uri;
}

std::string TSCoreDataActivity::formatCreateBody(const char* dataMember, const std::shared_ptr<ITSJsonObject>& data,
                                                 const optional<std::string>& uniqueName,
                                                 const std::shared_ptr<TSObjectMetadata>& metadata,
                                                 const optional<std::string>& purpose) const
{
    const auto parser = getJsonParser();
    auto body = parser->createObject();
    if (uniqueName) {
        body->set("unique_name", parser->create(*uniqueName));
    }
    if (purpose) {
        body->set("purpose", parser->create(*purpose));
    }
    if (data) {
        body->set(dataMember, data);
    }
    injectMetadata(parser, metadata, body);
    return body->serialize();
}

std::string TSCoreDataActivity::formatDocumentCreateBody(const std::shared_ptr<ITSJsonObject>& data,
                                                         const optional<std::string>& uniqueName,
                                                         const std::shared_ptr<TSObjectMetadata>& metadata,
                                                         const optional<std::string>& purpose) const
{
    return formatCreateBody("data", data, uniqueName, metadata, purpose);
}

std::string TSCoreDataActivity::formatEntityUpdateBody(const std::shared_ptr<ITSJsonObject>& data,
                                                       const std::shared_ptr<TSObjectMetadata>& metadata)
{
    return formatWriteBody(data ? data.get() : nullptr, {}, {}, metadata);
}

std::string TSCoreDataActivity::formatWriteBody(const ITSJsonObject* data, const optional<std::int64_t>& index,
                                                const optional<std::string>& key,
                                                const std::shared_ptr<TSObjectMetadata>& metadata)
{
    // Written as the JSON layer writes a body object holding these members (compact, keys in
    // order), without first copying the data into one.
    std::string dataText = data ? data->serialize() : std::string();
    std::string body;
    body.reserve(dataText.size() + 64);
    const auto member = [&body](const char* name) {
        body += body.empty() ? '{' : ',';
        body += '"';
        body += name;
        body += "\":";
    };
    if (data) {
        member("data");
        body += dataText;
    }
    if (index) {
        member("index");
        body += std::to_string(*index);
    }
    if (key) {
        member("key");
        appendJsonString(body, *key);
    }
    if (metadata && metadata->ttl != -1) {
        member("ttl");
        body += std::to_string(static_cast<int>(metadata->ttl));
    }
    if (body.empty()) {
        body += '{';
    }
    body += '}';
    return body;
}

std::string TSCoreDataActivity::formatMetadataUpdateBody(const std::shared_ptr<TSObjectMetadata>& metadata) const
{
    const auto parser = getJsonParser();
    auto body = parser->createObject();
    injectMetadata(parser, metadata, body);
    return body->serialize();
}

std::string TSCoreDataActivity::revisionToETag(const std::string& revision)
{
    return "\"" + revision + "\"";
}

std::string TSCoreDataActivity::getHeaderData(const Headers& headers, const std::string& name)
{
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

std::int64_t TSCoreDataActivity::timestamp()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void TSCoreDataActivity::retryOperation(std::chrono::milliseconds delay)
{
    if (startingHere == this && delay.count() <= 0) {
        if (auto self = weak_from_this().lock()) {
            // Once the calling thread has released the object's queue lock that it may hold:
            // this activity's lock is taken before its object's, never after. A start made from
            // inside the attempt (a failure reported at once starting the object's next request)
            // goes to the pool, so a queue of such requests never nests.
            TSAfterQueueLock::run([self](bool) {
                const ThreadMark<bool> attempting(attemptingHere, true);
                self->retrierAttempt();
                return true;
            });
            return;
        }
    }
    auto timer = _retryTimer.lock();
    if (!timer) {
        return;
    }
    timer->expires_from_now(delay);
    timer->async_wait([weak = weak_from_this(), delay](const boost::system::error_code& error) {
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        TLPlainLogLineHelper(TLLogLevel::debug)(PLAIN_PREFIX, 0) << "retryOperation " << delay.count();
        auto self = weak.lock();
        if (error || !self) {
            return;
        }
        TLPlainLogLineHelper(TLLogLevel::debug)(PLAIN_PREFIX, 0) << "retryOperation calling retrierAttempt";
        self->retrierAttempt();
    });
}

void TSCoreDataActivity::cancelRetrier()
{
    TLLogLineHelper(this, TLLogLevel::debug) << "cancelRetrier";
    if (auto timer = _retryTimer.lock()) {
        timer->cancel();
    }
}

void TSCoreDataActivity::retrierSucceeded()
{
    completeActivity();
}

void TSCoreDataActivity::retrierFailed(TSharedError error, const std::string&)
{
    _state.store(Failed);
    if (error == TSharedError::Cancelled) {
        // Cancelled only by the scheduler's shutdown: the client is going away.
        _storedError = TErrorInfo(0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE);
    }
    reportStoredError();
    completeActivity();
}

void TSCoreDataActivity::endWith(const TErrorInfo& error)
{
    int running = Running;
    if (!_state.compare_exchange_strong(running, Failed)) {
        return;
    }
    abandonRetryableOperation();
    _storedError = error;
    reportStoredError();
    completeActivity();
}

void TSCoreDataActivity::reportStoredError()
{
    callGuarded([this] { onError(_storedError); });
}

void TSCoreDataActivity::callGuarded(const std::function<void()>& call)
{
    callLoggingThrows(call, "TSCoreDataActivity");
}

void TSCoreDataActivity::retrierAttempt()
{
    const HandlingMark handling;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (_state.load() != Running) {
        return;
    }
    if (const auto context = _context.lock(); context && context->hasShutDown()) {
        // Nothing goes out once the client's shutdown has begun: not a retry, not a first
        // attempt that came due after it.
        endWith(TErrorInfo(0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE));
        return;
    }
    if (attempts() == 1 && pastTimeLimit()) {
        // The call's whole retry period went by before its first attempt (it waited to be
        // started): it is answered unsent, and its request (a mutator with it) is never made.
        endWith(_storedError);
        return;
    }
    std::shared_ptr<TNHttpRequest> request;
    try {
        request = makeRequest();
    } catch (const std::exception& e) {
        // A subclass reports its own failures; one that escapes would leave the activity
        // running for ever.
        TLLogLineHelper(this, TLLogLevel::error) << "Building the request failed: " << e.what();
        endWith(TErrorInfo(0, SyncError::INTERNAL, e.what()));
        return;
    }
    if (!request) {
        return;
    }
    auto context = _context.lock();
    if (!context) {
        TLLogLineHelper(this, TLLogLevel::error) << "asyncHttpRequestResponse" << " _context is nullptr";
        endWith(_storedError);
        return;
    }
    auto transport = context->getClientSession().lock();
    if (!transport) {
        TLPlainLogLineHelper(TLLogLevel::warning)(PLAIN_PREFIX, 0)
            << "HTTP transport destroyed, not sending request " << request->uri();
        endWith(_storedError);
        return;
    }

    TransportCall call;
    cancellable_future<TNHttpRequest::Result, std::exception_ptr> sent;
    try {
        sent = transport->sendRequest(request);
        // A failed future never reaches a continuation; a transport that refuses the request at
        // once (stopped, shutting down) hands back one that has failed already.
        (void)sent.get(std::chrono::milliseconds(0));
    } catch (const std::exception& e) {
        TLLogLineHelper(this, TLLogLevel::warning) << "Sending failed: " << e.what();
        endWith(_storedError);
        return;
    } catch (...) {
        TLLogLineHelper(this, TLLogLevel::warning) << "Sending failed";
        endWith(_storedError);
        return;
    }
    ++_attemptsSent;
    _lastRequest = request;
    const bool handledWhereItArrives = handlesAnswersWhereTheyArrive();
    _pendingRequest = sent.then([weak = weak_from_this(), executor = _executor,
                                 handledWhereItArrives](TNHttpRequest::Result result) {
        // Never handled inside a send or a cancel, whose thread may hold this activity's lock:
        // the transport may complete the request there. Elsewhere (the transport's own thread)
        // an activity that allows it handles its answer at once, as a transport thread; the
        // others' answers are handled on the pool. A pool that is gone or has stopped runs
        // nothing more: the answer is dropped, as one posted to it would be, not handled here.
        auto pool = executor.lock();
        if (!pool || pool->get_context().stopped()) {
            return;
        }
        if (handledWhereItArrives && transportCalls == 0) {
            if (auto self = weak.lock()) {
                TSTransportThread::Scope transportThread(executor);
                self->handleOutcome(result);
                if (pool->get_context().stopped()) {
                    // The application may have let the stopped pool go meanwhile: the last holder
                    // destroys it, and what it frees unrun answers its callers, which is no work
                    // for a transport thread.
                    TSTransportThread::runOnAThreadOfItsOwn([last = std::move(pool)] {});
                }
            }
            return;
        }
        boost::asio::post(pool->get_context(), [weak, result = std::move(result)] {
            if (auto self = weak.lock()) {
                self->handleOutcome(result);
            }
        });
    });
}

void TSCoreDataActivity::handleOutcome(const TNHttpRequest::Result& result)
{
    if (result.error != TSharedError::None || !result.value) {
        // A transport failure: the plain back-off, the stored error unchanged. A cancelled
        // activity plans nothing more; its cancel reports its end.
        _unansweredAttempt.store(true);
        if (_state.load() == Running && isActive()) {
            scheduleNext();
        }
        return;
    }
    handleResponse(result.value);
}

void TSCoreDataActivity::handleResponse(const std::shared_ptr<TNHttpResponse>& response)
{
    const HandlingMark handling;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    const std::string body = bodyText(response);
    if (response->status < 300) {
        TLLogLineHelper(this, TLLogLevel::info)
            << "response status " << response->status << " body " << body.size() << " bytes";
    } else {
        TLLogLineHelper(this, TLLogLevel::info) << "response status " << response->status << " body \"" << body
                                                << "\" (" << body.size() << " bytes)";
    }
    const int state = _state.load();
    if (state != Running) {
        TLLogLineHelper(this, TLLogLevel::info) << "Skip processing response, state is " << state;
        return;
    }
    const auto parser = lumo::visit(_context, [](const std::shared_ptr<ITSCoreDataActivityContext>& context) {
        return context->getJsonParser();
    });
    try {
        switch (onResponse(response, body)) {
        case ResponseAction::Done:
            _state.store(Succeeded);
            finishRetryableOperation();
            break;
        case ResponseAction::Failed:
            endWith(TSCoreDataService::httpResponseToClientError(parser, response));
            break;
        case ResponseAction::Retry:
            if (isTemporaryStatus(response->status)) {
                // A gateway's answer: the service may have carried the attempt out behind it.
                _unansweredAttempt.store(true);
            }
            if (response->status >= 200 && response->status < 300) {
                // The request took effect: sending it again could repeat a write.
                TLLogLineHelper(this, TLLogLevel::error) << "Refusing to resend after status " << response->status;
                endWith(TErrorInfo(0, SyncError::INTERNAL, SyncError::UNEXPECTED_RETRY_MESSAGE));
            } else if (attempts() == 1) {
                const long long seconds = leadingSeconds(getHeaderData(response->headers, RETRY_AFTER_HEADER));
                _storedError = TSCoreDataService::httpResponseToClientError(parser, response);
                const auto delay = seconds >= 1 && seconds <= _timings.retryAfterMax.count()
                                       ? std::chrono::milliseconds(seconds * 1000)
                                       : _timings.retryAfterFallback;
                if (isActive()) {
                    scheduleNext(delay);
                }
            } else if (isActive()) {
                scheduleNext();
            }
            break;
        default: break;
        }
    } catch (const std::exception& e) {
        // Nothing else would ever end the activity.
        TLLogLineHelper(this, TLLogLevel::error) << "Handling the response failed: " << e.what();
        endWith(TErrorInfo(0, SyncError::INTERNAL, e.what()));
    }
}

}  // namespace lumo
