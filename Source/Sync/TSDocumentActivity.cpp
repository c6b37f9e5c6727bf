/*
 * Builds, sends and interprets the HTTP request for one document operation chosen by Kind: create,
 * open, remove, metadata update, update, read or mutate. makeRequest turns the stored Arguments
 * into a request, onResponse sorts the status into retry, failure or success, and readAnswer
 * parses a successful body and hands its values to the document observer. Each table here is
 * indexed by the integer value of Kind, so every table has to follow the enum's order. Failures go
 * through onError to the same observer that hears results.
 */
#include "Sync/TSDocumentActivity.h"

#include <stdexcept>

#include "Sync/JsonHelper.h"
#include "Sync/ResponseReaders.h"
#include "Sync/SyncErrors.h"

namespace lumo {

namespace {

const char* const CRAFTING_FAILURES[] = {
    "Failed crafting document create request",          "",  // the open reports the exception's own text
    "Failed crafting document remove request",          "Failed crafting document update metadata request",
    "Failed crafting document update request",          "Failed crafting document fetch request",
    "Failed crafting document mutation request",
};

// The empty entries are Remove, Update and Mutate. Remove never reaches readAnswer, and Update and
// Mutate go to storedWithoutState instead of reading this table.
const char* const PARSING_FAILURES[] = {
    "Failed parsing document create response",         "Failed parsing document open response",
    "",                                                "Failed parsing document update metadata response",
    "",                                                "Failed parsing document fetch response",
    "",
};

}  // namespace

TSDocumentActivity::TSDocumentActivity(Kind kind, const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                       std::weak_ptr<ITSEntityInstanceObserver> instanceObserver, int requestId,
                                       std::weak_ptr<ITSDocumentActivityObserver> observer, Arguments arguments)
    : TSCoreDataActivity(context, std::move(instanceObserver), requestId, className(kind)), _kind(kind),
      _observer(std::move(observer)), _args(std::move(arguments))
{
}

const char* TSDocumentActivity::className(Kind kind)
{
    static const char* const names[] = {"TSDocumentCreateActivity", "TSDocumentOpenActivity",
                                        "TSDocumentRemoveActivity", "TSDocumentMetadataUpdateActivity",
                                        "TSDocumentUpdateActivity", "TSDocumentReadActivity",
                                        "TSDocumentMutateActivity"};
    // There is no range check, so kind must be one of the seven listed values.
    return names[static_cast<int>(kind)];
}

std::shared_ptr<TNHttpRequest> TSDocumentActivity::makeRequest()
{
    try {
        Headers headers;
        // A revision becomes an If-Match precondition only for the kinds that change an existing
        // document. Create, Open, SetTtl and Read never send it, even when a revision is set.
        if (_args.revision.has_value() && (_kind == Kind::Remove || _kind == Kind::Update || _kind == Kind::Mutate)) {
            headers.emplace("If-Match", revisionToETag(*_args.revision));
        }
        switch (_kind) {
        case Kind::Create:
            return buildHttpRequest(HttpMethod::POST, dataServiceUri().addSubpath("/v3/Documents"),
                                    formatDocumentCreateBody(_args.data, _args.uniqueName, _args.metadata, _args.purpose),
                                    headers);
        // Open addresses the document by sid or unique name under the collection path. Every later
        // kind uses the url given in the arguments.
        case Kind::Open:
            return buildHttpRequest(HttpMethod::GET,
                                    dataServiceUri().addSubpath("/v3/Documents").addPathSegment(_args.sidOrUniqueName),
                                    "", headers);
        case Kind::Remove: return buildHttpRequest(HttpMethod::DELETE, serviceUri(_args.url), "", headers);
        case Kind::SetTtl:
            return buildHttpRequest(HttpMethod::POST, serviceUri(_args.url), formatMetadataUpdateBody(_args.metadata),
                                    headers);
        // Update and Mutate send the same body. They differ only in how their answers and a 412
        // are handled.
        case Kind::Update:
        case Kind::Mutate:
            return buildHttpRequest(HttpMethod::POST, serviceUri(_args.url),
                                    formatEntityUpdateBody(_args.data, _args.metadata), headers);
        case Kind::Read: return buildHttpRequest(HttpMethod::GET, serviceUri(_args.url), "", headers);
        }
    } catch (const std::exception& e) {
        TLLogLineHelper(this, TLLogLevel::error) << "aborted, exception: " << e.what();
        // A throw while building ends the activity: the error is reported, the activity is
        // completed, and the caller gets nullptr.
        reportInternal(_kind == Kind::Open ? e.what() : CRAFTING_FAILURES[static_cast<int>(_kind)]);
        completeActivity();
    }
    return nullptr;
}

void TSDocumentActivity::reportInternal(const std::string& message)
{
    onError(TErrorInfo(0, SyncError::INTERNAL, message));
}

int TSDocumentActivity::onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body)
{
    const auto status = response->status;
    if (isTemporaryStatus(status)) {
        return ResponseAction::Retry;
    }
    // Rate limiting is retried only for the read-only kinds Open and Read. For other kinds a 429
    // goes on to the success test below.
    if (status == 429 && (_kind == Kind::Open || _kind == Kind::Read)) {
        return ResponseAction::Retry;
    }
    // On Mutate, a failed If-Match is not reported as an error. If an earlier attempt went
    // unanswered, the observer hears of a conflict together with the data that was sent. Otherwise
    // it is asked to retry. Either way the activity is done.
    if (status == 412 && _kind == Kind::Mutate) {
        reportTo(_observer, [this](ITSDocumentActivityObserver& o) {
            if (anAttemptWentUnanswered()) {
                o.onMutationConflictAfterLostReply(requestId(), _args.data);
            } else {
                o.onMutationNeedsRetry(requestId());
            }
        });
        return ResponseAction::Done;
    }
    // Create needs 201, and Remove accepts 200, 204 or any status that
    // removedByAnUnansweredAttempt approves. Every other kind needs 200, so an Update answered
    // with 204 returns Failed.
    const bool success = _kind == Kind::Create ? status == 201
                         : _kind == Kind::Remove ? (status == 200 || status == 204 || removedByAnUnansweredAttempt(status))
                                                 : status == 200;
    if (!success) {
        return ResponseAction::Failed;
    }
    // A successful Remove reads no body.
    if (_kind == Kind::Remove) {
        reportTo(_observer, [this](ITSDocumentActivityObserver& o) { o.onDocumentRemoved(requestId()); });
        return ResponseAction::Done;
    }
    return readAnswer(body);
}

// If any exception occurs, Update and Mutate, which already got a 200, end as stored. For the
// other kinds, a logic_error fails with an internal error. Any other exception fails SetTtl but
// retries Create, Open and Read.
int TSDocumentActivity::readAnswer(const std::string& body)
{
    // Values are read first; the document's own calls are made afterwards, outside the
    // readers' error handling, so that a throwing document is not taken for a bad answer.
    std::function<void(ITSDocumentActivityObserver&)> report;
    // Released after the report: the callers hear their result without waiting for it.
    std::shared_ptr<ITSJsonObject> answer;
    try {
        const JsonHelper json(getJsonParser(), body);
        answer = json.object();
        switch (_kind) {
        case Kind::Create:
        case Kind::Open: {
            const auto sid = json.get<std::string>("sid");
            const auto url = json.get<std::string>("url");
            const auto revision = json.get<std::string>("revision");
            const auto eventId = json.get<int>("last_event_id");
            auto data = _args.data;
            optional<std::string> uniqueName = _args.uniqueName;
            // Open takes data and unique name from the answer, while Create reports the ones it
            // sent. A null or absent unique_name gives an empty optional.
            if (_kind == Kind::Open) {
                data = json.getObject("data");
                uniqueName = json.hasNonNull("unique_name") ? optional<std::string>(json.get<std::string>("unique_name"))
                                                            : optional<std::string>();
            }
            const auto expires = readExpirationDate(json);
            // The registry hears of the sid before the observer does, and it is skipped if it is
            // already gone.
            if (auto registry = instanceObserver().lock()) {
                if (_kind == Kind::Create) {
                    registry->onEntityCreated(requestId(), sid);
                } else {
                    registry->onEntityOpened(requestId(), sid);
                }
            }
            report = [=, id = requestId()](ITSDocumentActivityObserver& o) {
                o.onDocumentOpened(id, sid, uniqueName, url, revision, eventId, expires, data);
            };
            break;
        }
        case Kind::SetTtl: {
            const auto expires = readExpirationDate(json);
            report = [=, id = requestId()](ITSDocumentActivityObserver& o) { o.onMetadataUpdated(id, expires); };
            break;
        }
        case Kind::Update:
        case Kind::Mutate: {
            const auto revision = json.get<std::string>("revision");
            const auto eventId = json.get<int>("last_event_id");
            const auto expires = readExpirationDate(json);
            const auto data = _args.data;
            if (_kind == Kind::Update) {
                report = [=, id = requestId()](ITSDocumentActivityObserver& o) {
                    o.onDocumentUpdated(id, revision, eventId, data, expires);
                };
            } else {
                report = [=, id = requestId()](ITSDocumentActivityObserver& o) {
                    o.onMutationSucceeded(id, data, expires, revision, eventId);
                };
            }
            break;
        }
        case Kind::Read: {
            json.get<std::string>("sid");
            const auto revision = json.get<std::string>("revision");
            const auto eventId = json.get<int>("last_event_id");
            const auto data = json.getObject("data");
            report = [=, id = requestId()](ITSDocumentActivityObserver& o) { o.onDocumentRead(id, data, revision, eventId); };
            break;
        }
        // Remove is settled in onResponse, so it never arrives here.
        case Kind::Remove: break;
        }
    } catch (const std::logic_error& e) {
        switch (_kind) {
        case Kind::Update:
        // The write was accepted with status 200, so it stands even though its answer cannot be
        // read.
        case Kind::Mutate: return storedWithoutState(e.what());
        case Kind::Create: TLLogLineHelper(this, TLLogLevel::error) << "failed parsing response: " << e.what(); break;
        case Kind::Read: TLLogLineHelper(this, TLLogLevel::warning) << "Failed to parse server response: " << e.what(); break;
        case Kind::Open: break;  // the report names the fault; the text adds nothing
        default: TLLogLineHelper(this, TLLogLevel::warning) << "Exception: " << e.what(); break;
        }
        reportInternal(PARSING_FAILURES[static_cast<int>(_kind)]);
        return ResponseAction::Failed;
    } catch (const std::exception& e) {
        if (_kind == Kind::Update || _kind == Kind::Mutate) {
            return storedWithoutState(e.what());
        }
        TLLogLineHelper(this, TLLogLevel::warning) << "Exception: " << e.what();
        if (_kind == Kind::SetTtl) {
            reportInternal(PARSING_FAILURES[static_cast<int>(_kind)]);
            return ResponseAction::Failed;
        }
        // Only Create, Open and Read reach this retry.
        return ResponseAction::Retry;
    }
    reportTo(_observer, report);
    return ResponseAction::Done;
}

// Reports the sent data as stored, with no revision, event id or expiry, and ends the activity as
// done.
int TSDocumentActivity::storedWithoutState(const char* what)
{
    TLLogLineHelper(this, TLLogLevel::warning) << "Stored; answer unreadable: " << what;
    reportTo(_observer, [this](ITSDocumentActivityObserver& o) { o.onDocumentStored(requestId(), _args.data); });
    return ResponseAction::Done;
}

void TSDocumentActivity::onError(const TErrorInfo& error)
{
    reportTo(_observer, [&](ITSDocumentActivityObserver& o) { o.onErrorOccurred(requestId(), error); });
}

}  // namespace lumo
