/*
 * Supplies core-data activities with what they share: a scheduler that queues and drains them, a
 * JSON parser and an executor taken from the service provider, and one entity-instance observer.
 * Activities go in through executeActivity, and the scheduler itself is handed back as the context
 * they run against. Request ids come from a counter that is stepped on each call. HTTP error
 * responses become TErrorInfo values, taking the code and message from the server's JSON body when
 * it has them and otherwise a fixed text chosen by HTTP status.
 */
#include "Sync/TSCoreDataService.h"

#include <stdexcept>

#include "Sync/JsonHelper.h"
#include "Sync/TSCoreDataActivity.h"

namespace lumo {

// The methods below dereference _services and _scheduler without a check, so both must be
// non-null.
TSCoreDataService::TSCoreDataService(std::shared_ptr<ITSServiceProvider> services,
                                     std::shared_ptr<ITSEntityInstanceObserver> observer,
                                     std::shared_ptr<TSActivityScheduler> scheduler)
    : TLLoggable("TSCoreDataService"),
      _services(std::move(services)),
      _observer(std::move(observer)),
      _scheduler(std::move(scheduler))
{
    TLLogLineHelper(this, TLLogLevel::info) << "constructed";
}

TSCoreDataService::~TSCoreDataService()
{
    TLLogLineHelper(this, TLLogLevel::info) << "destructed";
}

void TSCoreDataService::executeActivity(const std::shared_ptr<TSCoreDataActivity>& activity)
{
    _scheduler->addActivity(activity);
}

bool TSCoreDataService::waitActivitiesCompleted(int timeoutMs)
{
    return _scheduler->drainAllActivities(timeoutMs);
}

std::shared_ptr<ITSJsonParser> TSCoreDataService::getJsonParser() const
{
    return _services->getJsonParser();
}

std::shared_ptr<ITSEntityInstanceObserver> TSCoreDataService::getObserver() const
{
    return _observer;
}

std::shared_ptr<ITSCoreDataActivityContext> TSCoreDataService::getContext() const
{
    // The scheduler doubles as the activity context; the shared pointer converts to the interface
    // type on return.
    return _scheduler;
}

int TSCoreDataService::generateNewRequestID()
{
    // The counter is stepped before it is returned, so the first id is one above the counter's
    // starting value.
    return ++_requestIds;
}

std::weak_ptr<AbstractExecutor> TSCoreDataService::getExecutor() const
{
    return _services->getExecutor();
}

const char* TSCoreDataService::statusMessage(std::uint32_t status)
{
    // Used only when the body gives no usable code and message; any status not listed, 500
    // included, yields the generic text.
    switch (status) {
    case 400: return "Malformed request, data or parameters are invalid";
    case 401: return "Provided grant token is not authentic or has expired";
    case 403: return "Access to resource with provided grant token is forbidden";
    case 404: return "Requested resource was not found";
    case 409: return "Resource with given name or index exists already";
    case 412: return "Precondition failed, optimistic concurrency error";
    case 413: return "Supplied payload size is too large to fit the storage";
    case 429: return "Request was rate limited due to too many requests. User must back off and retry later";
    case 502: return "Sync service is temporarily unavailable due to bad gateway";
    case 503: return "Sync service is temporarily unavailable";
    case 504: return "Sync service is temporarily unavailable due to gateway timeout";
    default: return "Unknown service error";
    }
}

TErrorInfo TSCoreDataService::httpResponseToClientError(const std::shared_ptr<ITSJsonParser>& parser,
                                                        const std::shared_ptr<TNHttpResponse>& response)
{
    if (response->payload) {
        // An empty payload goes to the parser as a placeholder text, not as an empty string.
        const std::string body = response->payload->size() == 0
                                     ? std::string("<empty payload>")
                                     : std::string(response->payload->begin(), response->payload->size());
        try {
            const JsonHelper json(parser, body);
            // Both code and message must be present; a parse or lookup error thrown as
            // std::logic_error is logged and falls through, while any other exception leaves this
            // function.
            const int code = json.get<int>("code");
            return TErrorInfo(response->status, static_cast<std::uint32_t>(code), json.get<std::string>("message"));
        } catch (const std::logic_error& e) {
            TLPlainLogLineHelper(TLLogLevel::warning) << "Failed to parse server answer: " << e.what();
        }
    }
    // Also taken when there is no payload: a 429 with no body yields status 429, code 0 and the
    // rate-limit text.
    return TErrorInfo(response->status, 0, statusMessage(response->status));
}

}  // namespace lumo
