#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Common/AbstractExecutor.h"
#include "Common/ErrorInfo.h"
#include "Common/Json.h"
#include "Common/Log.h"
#include "Common/TFuture.h"
#include "Common/TOptional.h"
#include "Common/Timer.h"
#include "Common/Timings.h"
#include "HttpTransport/HttpMethod.h"
#include "HttpTransport/ITDConfigurationProvider.h"
#include "HttpTransport/TNHttpRequest.h"
#include "HttpTransport/TNHttpResponse.h"
#include "Sync/ITSEntity.h"
#include "Sync/Retrier.h"
#include "Sync/TSActivityScheduler.h"
#include "Sync/TSObjectMetadata.h"
#include "Sync/TSPublicationOrder.h"
#include "Sync/TSUri.h"

namespace lumo {

/// What an activity reports to once its object is gone: something that answers the callers of
/// the object's call in flight (it implements the object kind's activity-observer interface).
class ITSActivityFallback
{
public:
    virtual ~ITSActivityFallback() = default;
};

/// The verdict of `TSCoreDataActivity::onResponse`.
struct ResponseAction
{
    enum : int
    {
        Done = 0,
        Failed = 1,
        Retry = 2,
    };
};

/// The base of every request an object sends to the data service: one operation of one object,
/// keyed by the object's request id, carried out in attempts with back-off.
///
/// A subclass supplies the request of an attempt (`makeRequest`), the verdict on a response
/// (`onResponse`) and the reaction to the one error that ends the activity (`onError`). This
/// base runs the attempts through the transport of its context, retries transport failures and
/// answers judged "retry" with exponential back-off (4000 ms, doubling to 60000 ms, jitter 0.2,
/// all from `Timings::sync`), honours the first answer's "Retry-After" (1 to 179 s; otherwise
/// the fallback delay), gives up after `LUMOSyncMaxRetryPeriod` ms (90000 when not configured;
/// 0 or less: never) counted from when its call was made (`countRetryPeriodFrom`), maps failed
/// answers to errors and reports its end to its context. A call whose period has run out by its
/// first attempt is answered as given up, unsent.
///
/// Every activity ends exactly once, reporting at most one error through `onError`:
/// - done: the subclass has seen the answer; no error;
/// - failed answer: the service's status with its code and message;
/// - given up: 1401 "Unable to establish connection to Orvalo Sync service", or the mapped error
///   of the first answer when that asked for a retry;
/// - transport gone, the send throwing, or a future that carries an exception: the stored error
///   (as for giving up), at once;
/// - a "retry" verdict on a 2xx answer: status 0, code 1400 (a resend could repeat a write that
///   took effect);
/// - ended by the scheduler's shutdown (`terminate`), running or still waiting, or an attempt
///   that came due once the shutdown had begun (nothing is sent then): status 0, code 1403
///   "Client has terminated already".
/// A subclass that reports a failure of its own (its request could not be built) and calls
/// `completeActivity()` ends the activity as failed; nothing is reported after that.
///
/// Threads: attempts run under the activity's lock, the first one on the thread that starts the
/// activity when asked to (`FirstAttempt::Here`), the others on pool threads. Each response is
/// handled under the activity's lock too: on the pool, or, for a subclass that allows it
/// (`handlesAnswersWhereTheyArrive`), on the thread it arrives on, marked as a transport thread
/// so that no application code runs there; never inside a send or a cancel. `start` runs on the
/// scheduler's caller, `cancel` and `terminate` on the shutting-down thread (or on whichever
/// thread releases the scheduler last). Lock order: the activity's lock, then the scheduler's
/// list lock, then the retry timer's lock.
class TSCoreDataActivity : public TLLoggable, public Retrier, public std::enable_shared_from_this<TSCoreDataActivity>
{
public:
    using Headers = std::multimap<std::string, std::string>;

    enum State : int
    {
        New = 0,
        Running = 1,
        Succeeded = 2,
        Failed = 3,
        Cancelled = 4,
    };

    /// Throws `std::runtime_error` when the context's pool is gone, and the number conversion's
    /// exception when `LUMOSyncMaxRetryPeriod` is not a number.
    TSCoreDataActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                       std::weak_ptr<ITSEntityInstanceObserver> instanceObserver, int requestId,
                       std::string logName);
    ~TSCoreDataActivity() override;

    /// Where the first attempt of `start` runs when it is due at once (no initial delay).
    enum class FirstAttempt
    {
        OnPool,  ///< through the retry timer, on a pool thread
        Here,    ///< on the calling thread, before `start` returns
    };

    /// Starts the first attempt (after the initial delay, on the pool; with `FirstAttempt::Here`
    /// and no initial delay, on the calling thread, once it has released the object's queue lock
    /// it holds (`TSAfterQueueLock`), or at once when it holds none; the thread must hold no
    /// other lock the activity or the transport takes, such as the scheduler's list lock). An
    /// attempt started here from inside another one made here on the same thread (a failure
    /// reported at once starting the object's next request) goes to the pool: a queue of
    /// requests that all fail at once never nests deeper than one. False when the activity had
    /// been ended before it could start.
    bool start(FirstAttempt first = FirstAttempt::OnPool);
    /// The call this activity carries out was made at `made` (by default, when the activity was
    /// made): its retry period counts from then, however long it waited to be started. Called
    /// before the activity is executed.
    void countRetryPeriodFrom(std::chrono::steady_clock::time_point made) { _callMade = made; }
    /// Ends a running activity: its retrying stops (reporting 1403 when it was retrying) and the
    /// request in flight is cancelled; its answer is then skipped. A new activity is unchanged.
    void cancel();
    /// Shutdown: ends the activity whatever its state; one that never started reports 1403.
    void terminate();
    /// Ends the activity without a report when nothing of it has gone out and nothing will: it
    /// has not started, no attempt was made yet, or its only attempt still waits for the
    /// connection and the transport takes it back. False when an attempt may have reached the
    /// service (or the activity has ended): it then goes on to its end as if never asked.
    bool withdraw();
    /// Where reports go that find the object gone; set before the activity is executed.
    void setFallback(std::shared_ptr<ITSActivityFallback> fallback) { _fallback = std::move(fallback); }
    /// Reports the end of the activity to its context, once; a subclass calls it after reporting
    /// a failure of its own, which ends the activity as failed.
    void completeActivity();

    int state() const { return _state.load(); }
    int requestId() const { return _requestId; }

    /// The context's; throw `std::logic_error` when the context is gone.
    std::shared_ptr<ITSJsonParser> getJsonParser() const;
    std::shared_ptr<ITDConfigurationProvider> getConfiguration() const;

    /// A request in the data-service frame (client-info header, a fresh "Orvalo-Request-Id",
    /// the JSON content type, the request time-out; no payload for an empty body), or an empty
    /// pointer when the context is gone.
    std::shared_ptr<TNHttpRequest> buildHttpRequest(HttpMethod method, const TSUri& uri, std::string body,
                                                     Headers headers) const;
    static std::shared_ptr<TNHttpRequest> buildHttpRequest(HttpMethod method, const TSUri& uri,
                                                           std::string body, const std::string& clientInfo,
                                                           Headers headers, std::chrono::milliseconds timeout);

    /// The data service's address: `LUMODataServiceAddr`, or the default service address.
    std::string dataServiceAddress() const;
    /// The data-service address as a URI, ready for a sub-path.
    TSUri dataServiceUri() const;
    /// A URL the service handed back ("Location", "url", "links"), as a URI; throws
    /// `std::invalid_argument` unless it names the data service in use (same scheme, host and
    /// port), so that an answer cannot direct requests elsewhere.
    TSUri serviceUri(const std::string& url) const;

    /// A create body: "unique_name", "purpose" and `dataMember` when set, and "ttl" when set.
    std::string formatCreateBody(const char* dataMember, const std::shared_ptr<ITSJsonObject>& data,
                                 const optional<std::string>& uniqueName,
                                 const std::shared_ptr<TSObjectMetadata>& metadata,
                                 const optional<std::string>& purpose) const;
    std::string formatDocumentCreateBody(const std::shared_ptr<ITSJsonObject>& data,
                                         const optional<std::string>& uniqueName,
                                         const std::shared_ptr<TSObjectMetadata>& metadata,
                                         const optional<std::string>& purpose) const;
    /// A write's body: "data" when set, and "ttl" when the metadata sets one.
    static std::string formatEntityUpdateBody(const std::shared_ptr<ITSJsonObject>& data,
                                              const std::shared_ptr<TSObjectMetadata>& metadata);
    /// A write's body with the members that are set: "data", "index", "key", and "ttl" when the
    /// metadata sets one; the text a body object of them would serialize to.
    static std::string formatWriteBody(const ITSJsonObject* data, const optional<std::int64_t>& index,
                                       const optional<std::string>& key,
                                       const std::shared_ptr<TSObjectMetadata>& metadata);
    std::string formatMetadataUpdateBody(const std::shared_ptr<TSObjectMetadata>& metadata) const;
    /// The revision in double quotes, for "If-Match".
    static std::string revisionToETag(const std::string& revision);
    /// The first header of exactly that name, or "".
    static std::string getHeaderData(const Headers& headers, const std::string& name);

    static constexpr const char* DEFAULT_DATA_SERVICE_ADDRESS = "https://cds.us1.orvalo.com";

protected:
    /// The request of one attempt, or an empty pointer after reporting a failure of its own and
    /// calling `completeActivity()`.
    virtual std::shared_ptr<TNHttpRequest> makeRequest() = 0;
    /// The verdict (`ResponseAction`) on an answer that arrived while running.
    virtual int onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body) = 0;
    virtual void onError(const TErrorInfo& error) = 0;

    std::weak_ptr<ITSEntityInstanceObserver> instanceObserver() const { return _instanceObserver; }

    /// True once an attempt ended without an answer (the transport failed or timed out) or with
    /// a gateway's 502, 503 or 504 that is retried: the service may have carried it out, so a
    /// later conflict may be that attempt's own write.
    bool anAttemptWentUnanswered() const { return _unansweredAttempt.load(); }
    /// True once an attempt was handed to the transport (it may have reached the service). Read
    /// under the activity's lock, or once nothing else holds the activity.
    bool anAttemptWentOut() const { return _attemptsSent > 0; }
    /// A removal resent after an attempt that went unanswered, answered 404: that attempt
    /// removed the object or item, so the removal is done.
    bool removedByAnUnansweredAttempt(unsigned status) const { return status == 404 && anAttemptWentUnanswered(); }

    /// 502, 503 and 504: the service is passing through trouble; every request tries again.
    static bool isTemporaryStatus(unsigned status) { return status == 502 || status == 503 || status == 504; }

    /// Calls `report` with the object when it is still alive; false when it is gone. What the
    /// object throws is logged, never taken for a bad answer.
    template <typename Observer, typename Report>
    bool reportTo(const std::weak_ptr<Observer>& observer, Report&& report)
    {
        auto live = observer.lock();
        if (!live) {
            // The object is gone (or going): whoever answers its call in flight hears it.
            if (auto fallback = std::dynamic_pointer_cast<Observer>(_fallback)) {
                callGuarded([&] { report(*fallback); });
            }
            return false;
        }
        callGuarded([&] { report(*live); });
        // This may be the object's last reference (its application let it go meanwhile), and
        // its end is no work for a thread inside the handling.
        endOutsideHandling(std::move(live));
        return true;
    }

    /// Lets `held` go once the calling thread is out of every activity's handling, after the
    /// locks it guarded are released: the end of an object it may be the last reference to
    /// (rejecting its queue, leaving its subscription, ending its data service with every
    /// activity listed there) takes those activities' locks. Where no handling is under way it
    /// goes at once; on a transport thread the pool takes it.
    static void endOutsideHandling(std::shared_ptr<void> held);

    /// Whether an answer is handled on the thread it arrives on (as a transport thread,
    /// `TSTransportThread`) instead of on the pool: for requests whose completion the objects
    /// keep off the application's code there. None by default.
    virtual bool handlesAnswersWhereTheyArrive() const { return false; }

    /// Runs a call out of the activity (to its object) and logs what it throws: nothing the
    /// object does may keep the activity from ending, which gives back its running place.
    void callGuarded(const std::function<void()>& call);

    // Retrier.
    std::int64_t timestamp() override;
    void retryOperation(std::chrono::milliseconds delay) override;
    void cancelRetrier() override;
    void retrierSucceeded() override;
    void retrierFailed(TSharedError error, const std::string& message) override;
    void retrierAttempt() override;

private:
    /// Marks the calling thread as inside an activity's handling from before it takes the
    /// activity's lock until after it releases it. Marks nest; the outermost lets go of what was
    /// held meanwhile (`endOutsideHandling`).
    class HandlingMark
    {
    public:
        HandlingMark();
        ~HandlingMark();
        HandlingMark(const HandlingMark&) = delete;
        HandlingMark& operator=(const HandlingMark&) = delete;

    private:
        const bool _outermost;
    };

    void handleOutcome(const TNHttpRequest::Result& result);
    void handleResponse(const std::shared_ptr<TNHttpResponse>& response);
    /// Ends a running activity as failed with `error`; nothing when it is not running.
    void endWith(const TErrorInfo& error);
    /// `onError` with the stored error, guarded: the end of the activity follows whatever it throws.
    void reportStoredError();

    const int _requestId;
    const std::weak_ptr<ITSEntityInstanceObserver> _instanceObserver;
    const std::weak_ptr<ITSCoreDataActivityContext> _context;
    std::weak_ptr<AbstractExecutor> _executor;
    Timings::Sync _timings;

    /// Recursive: whoever drops the last reference to the scheduler runs its destructor, which
    /// ends every listed activity; that may be a thread inside this activity's own handling.
    std::recursive_mutex _mutex;
    std::atomic<int> _state{New};
    std::atomic<bool> _started{false};
    std::atomic<bool> _completionReported{false};
    std::atomic<bool> _unansweredAttempt{false};
    /// Attempts handed to the transport, and the request of the last one (under `_mutex`).
    int _attemptsSent = 0;
    std::shared_ptr<TNHttpRequest> _lastRequest;
    std::shared_ptr<ITSActivityFallback> _fallback;
    optional<cancellable_future<void, std::exception_ptr>> _pendingRequest;
    std::weak_ptr<Timer> _retryTimer;
    TErrorInfo _storedError;
    std::chrono::steady_clock::time_point _callMade = std::chrono::steady_clock::now();
};

}  // namespace lumo
