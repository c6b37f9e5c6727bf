/*
 * Carries out one HTTP request for a stream, of the kind in _kind: create, open, remove, setTtl or
 * publish. makeRequest builds the request, onResponse sorts the status into retry, failure or
 * success, and readAnswer parses a successful body and passes the values to the stream through its
 * weak observer. Failures pass through reportFailure, which for a publish also settles the
 * caller's promise directly.
 */
#include "Sync/TSStreamActivity.h"

#include <functional>
#include <stdexcept>

#include "Sync/JsonHelper.h"
#include "Sync/ResponseReaders.h"
#include "Sync/SyncErrors.h"

namespace lumo {

namespace {

// Both tables are indexed by the Kind's integer value, in the order of className's names. The
// empty open crafting entry is never read. The remove parsing entry is not read either, because
// onResponse finishes a remove without reading its body.
const char* const CRAFTING_FAILURES[] = {
    "Failed crafting stream create request",
    "",  // the open reports the exception's own text
    "Failed crafting stream remove request",
    "Failed crafting stream update metadata request",
    "Failed crafting message publication request",
};

const char* const PARSING_FAILURES[] = {
    "Failed parsing stream create response",
    "Failed parsing stream open response",
    "",
    "Failed parsing stream update metadata response",
    "Failed parsing message publication response",
};

const char* const STREAM_GONE = "Stream is gone";

}  // namespace

TSStreamActivity::TSStreamActivity(Kind kind, const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                   std::weak_ptr<ITSEntityInstanceObserver> instanceObserver, int requestId,
                                   std::weak_ptr<ITSStreamActivityObserver> observer, Arguments arguments)
    : TSCoreDataActivity(context, std::move(instanceObserver), requestId, className(kind)), _kind(kind),
      _observer(std::move(observer)), _args(std::move(arguments))
{
}

TSStreamActivity::~TSStreamActivity()
{
    // A publish whose stream went away before the report, or that ended without one, must not
    // leave its caller waiting.
    if (_args.promise) {
        // OUTCOME_UNKNOWN_MESSAGE is used when anAttemptWentOut() is true, STREAM_GONE otherwise.
        _args.promise->complete(TSOperationResult<std::string>::failed(
            TErrorInfo(0, SyncError::INTERNAL, anAttemptWentOut() ? SyncError::OUTCOME_UNKNOWN_MESSAGE : STREAM_GONE)));
    }
}

// Relies on Kind values running from 0 in the order create, open, remove, setTtl, publish. The
// name is handed to the base class by the constructor.
const char* TSStreamActivity::className(Kind kind)
{
    static const char* const names[] = {"TSStreamCreateActivity", "TSStreamOpenActivity", "TSStreamRemoveActivity",
                                        "TSStreamMetadataUpdateActivity", "TSStreamPublishActivity"};
    return names[static_cast<int>(kind)];
}

std::shared_ptr<TNHttpRequest> TSStreamActivity::makeRequest()
{
    try {
        // Create and open address the data service's /v3/Streams collection, open with the sid or
        // name as a path segment. Remove, setTtl and publish use the url kept from the stream's
        // open.
        switch (_kind) {
        case Kind::Create:
            return buildHttpRequest(HttpMethod::POST, dataServiceUri().addSubpath("/v3/Streams"),
                                    formatDocumentCreateBody(nullptr, _args.uniqueName, _args.metadata, {}), {});
        case Kind::Open:
            return buildHttpRequest(HttpMethod::GET,
                                    dataServiceUri().addSubpath("/v3/Streams").addPathSegment(_args.sidOrUniqueName),
                                    "", {});
        case Kind::Remove: return buildHttpRequest(HttpMethod::DELETE, serviceUri(_args.url), "", {});
        case Kind::SetTtl:
            return buildHttpRequest(HttpMethod::POST, serviceUri(_args.url), formatMetadataUpdateBody(_args.metadata), {});
        case Kind::Publish:
            return buildHttpRequest(HttpMethod::POST, serviceUri(_args.url), formatEntityUpdateBody(_args.data, nullptr),
                                    {});
        }
    } catch (const std::exception& e) {
        TLLogLineHelper(this, TLLogLevel::error) << "aborted, exception: " << e.what();
        // An open reports the exception's own text; the other kinds report their fixed text from
        // CRAFTING_FAILURES. The activity is then completed and nullptr returned.
        reportFailure(TErrorInfo(0, SyncError::INTERNAL,
                                 _kind == Kind::Open ? e.what() : CRAFTING_FAILURES[static_cast<int>(_kind)]));
        completeActivity();
    }
    return nullptr;
}

int TSStreamActivity::onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body)
{
    const auto status = response->status;
    // The extra 429 test applies only to an open.
    if (isTemporaryStatus(status) || (status == 429 && _kind == Kind::Open)) {
        return ResponseAction::Retry;
    }
    // Create and publish need 201. Remove accepts 200, 204 or a status that
    // removedByAnUnansweredAttempt accepts. Open and setTtl need 200, so, for example, a create
    // answered with 200 fails.
    const bool success = (_kind == Kind::Create || _kind == Kind::Publish) ? status == 201
                         : _kind == Kind::Remove ? (status == 200 || status == 204 || removedByAnUnansweredAttempt(status))
                                                 : status == 200;
    if (!success) {
        return ResponseAction::Failed;
    }
    if (_kind == Kind::Remove) {
        reportTo(_observer, [this](ITSStreamActivityObserver& o) { o.onStreamRemoved(requestId()); });
        return ResponseAction::Done;
    }
    return readAnswer(body);
}

int TSStreamActivity::readAnswer(const std::string& body)
{
    // Values are read first; the stream's own calls are made afterwards, outside the readers'
    // error handling, so that a throwing stream is not taken for a bad answer.
    std::function<void(ITSStreamActivityObserver&)> report;
    std::string messageSid;
    try {
        const JsonHelper json(getJsonParser(), body);
        switch (_kind) {
        case Kind::Create:
        case Kind::Open: {
            // A missing links object, or a missing sid, url or messages field, throws and is
            // handled below.
            const JsonHelper links(json.getObject("links"));
            const auto sid = json.get<std::string>("sid");
            const auto url = json.get<std::string>("url");
            const auto messagesUrl = links.get<std::string>("messages");
            // A create keeps the name it asked for. An open takes the server's unique_name, and
            // the name is left empty when that field is absent or null.
            optional<std::string> uniqueName = _args.uniqueName;
            if (_kind == Kind::Open) {
                uniqueName = json.hasNonNull("unique_name") ? optional<std::string>(json.get<std::string>("unique_name"))
                                                            : optional<std::string>();
            }
            const auto expires = readExpirationDate(json);
            // The registry hears of the sid before the stream's report, and even when the stream
            // is gone.
            if (auto registry = instanceObserver().lock()) {
                registry->onEntityCreated(requestId(), sid);
            }
            // Captures by value because the report runs after json has left scope.
            report = [=, id = requestId()](ITSStreamActivityObserver& o) {
                o.onStreamOpened(id, sid, uniqueName, url, messagesUrl, expires);
            };
            break;
        }
        case Kind::SetTtl: {
            const auto expires = readExpirationDate(json);
            report = [=, id = requestId()](ITSStreamActivityObserver& o) { o.onMetadataUpdated(id, expires); };
            break;
        }
        case Kind::Publish: {
            messageSid = json.get<std::string>("sid");
            report = [this, messageSid](ITSStreamActivityObserver& o) {
                o.onMessagePublished(requestId(), messageSid, _args.data, *_args.promise);
            };
            break;
        }
        case Kind::Remove: break;
        }
    } catch (const std::logic_error& e) {
        if (_kind == Kind::Create) {
            TLLogLineHelper(this, TLLogLevel::error) << "failed parsing response: " << e.what();
        } else if (_kind == Kind::SetTtl) {
            TLLogLineHelper(this, TLLogLevel::warning) << "Exception: " << e.what();
        }
        reportFailure(TErrorInfo(0, SyncError::INTERNAL, PARSING_FAILURES[static_cast<int>(_kind)]));
        return ResponseAction::Failed;
    } catch (const std::exception& e) {
        TLLogLineHelper(this, TLLogLevel::warning) << "Exception: " << e.what();
        if (_kind == Kind::SetTtl) {
            reportFailure(TErrorInfo(0, SyncError::INTERNAL, PARSING_FAILURES[static_cast<int>(_kind)]));
            return ResponseAction::Failed;
        }
        // A 2xx answer is never sent again: the frame ends the request with 1400.
        return ResponseAction::Retry;
    }
    // For a publish, reportTo returning false means no stream took the result. The memory is then
    // told the message is stored, so the stream's next instance takes its event as already heard.
    if (!reportTo(_observer, report) && _kind == Kind::Publish) {
        if (_args.inFlight) {
            _args.inFlight->storedWithoutStream(messageSid);
        }
        // The message is stored: its publisher hears so, whatever became of the stream.
        _args.promise->complete(TSOperationResult<std::string>::succeeded(messageSid));
    }
    return ResponseAction::Done;
}

void TSStreamActivity::reportFailure(const TErrorInfo& error)
{
    if (_kind == Kind::Publish) {
        // The first failure settles the caller; a later one (the frame's report of the same
        // unreadable answer) is dropped, so observers hear of it once too.
        if (_args.promise->isCompleted()) {
            return;
        }
        // The caller is answered whatever the stream's report does.
        reportTo(_observer, [&](ITSStreamActivityObserver& o) { o.onOutOfBandError(*_args.promise, error); });
        _args.promise->complete(TSOperationResult<std::string>::failed(error));
        return;
    }
    // Other kinds go to the stream's onErrorOccurred, which settles the action with this request
    // id.
    reportTo(_observer, [&](ITSStreamActivityObserver& o) { o.onErrorOccurred(requestId(), error); });
}

void TSStreamActivity::onError(const TErrorInfo& error)
{
    reportFailure(error);
}

}  // namespace lumo
