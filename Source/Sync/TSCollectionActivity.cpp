/*
 * Implements the network activities behind collection operations. Each activity builds one HTTP
 * request to the collection service and turns the response into one call on the collection's
 * activity observer. The shared base crafts requests, reporting a build failure as an internal
 * error and ending the activity. It also gives every activity the same status verdict, maps
 * failures while reading a JSON body to a verdict, and delivers the observer call. Activities keep
 * copies of the URLs, ids, data and revisions they were created with. Revisions go out as If-Match
 * headers, and an item write whose answer cannot be read is still reported as stored.
 */
#include "Sync/TSCollectionActivity.h"

#include <stdexcept>

#include "Sync/JsonHelper.h"
#include "Sync/SyncErrors.h"

namespace lumo {

namespace {

// This configuration key's string value, when set, is sent as PageSize on page queries. Without it
// no page size is sent and the service's default applies.
constexpr char PAGE_SIZE_KEY[] = "LUMOSyncItemPageSize";

/// The revision a write depends on, as its "If-Match" header; no header without one.
TSCoreDataActivity::Headers conditionOn(const optional<std::string>& revision)
{
    TSCoreDataActivity::Headers headers;
    // With no revision there is no header, so the write does not depend on the item's current
    // revision.
    if (revision.has_value()) {
        // The revision is turned into an entity tag by revisionToETag, not sent raw.
        headers.emplace("If-Match", TSCoreDataActivity::revisionToETag(*revision));
    }
    return headers;
}

/// A new empty JSON object from the context's parser; empty when there is none to ask.
std::shared_ptr<ITSJsonObject> emptyObject(const std::shared_ptr<ITSCoreDataActivityContext>& context)
{
    // Used when an insert has no data, so the request still carries an object. Without a context
    // or a parser it returns null and makeRequest tries again.
    const auto parser = context ? context->getJsonParser() : nullptr;
    return parser ? parser->createObject() : nullptr;
}

}  // namespace

// The service path of a collection type, appended to the data service address for create and open.
// Any other enum value gives an empty string.
const char* collectionPath(TSObjectType type)
{
    switch (type) {
    case TSObjectType::List: return "/v3/Lists";
    case TSObjectType::Map: return "/v3/Maps";
    }
    return "";
}

// The lowercase name sent as the Metadata query value for context requests. The same name is the
// member of the context answer that holds the collection's revision and last event id. Any other
// value gives an empty string.
const char* collectionName(TSObjectType type)
{
    switch (type) {
    case TSObjectType::List: return "list";
    case TSObjectType::Map: return "map";
    }
    return "";
}

// ---- shared frame ----

TSCollectionActivity::TSCollectionActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                           std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                           std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                                           std::string logName)
    : TSCoreDataActivity(context, std::move(instanceObserver), requestId, std::move(logName)),
      observer(std::move(observer))
{
}

// Runs `build` and returns its request. If it throws, the error is logged with `logLead`, the
// observer gets an internal error with the `failure` text, the activity is completed, and null is
// returned.
std::shared_ptr<TNHttpRequest> TSCollectionActivity::craft(const char* failure,
                                                           const std::function<std::shared_ptr<TNHttpRequest>()>& build,
                                                           const char* logLead)
{
    try {
        return build();
    } catch (const std::exception& e) {
        TLLogLineHelper(this, TLLogLevel::error) << logLead << e.what();
        reportInternal(failure);
        completeActivity();
    }
    return nullptr;
}

// 502, 503 and 504 are always retried, and 429 only when `onlyReads` is set. Only the expected
// status gives READ_BODY; any other gives Failed. For example, a 429 on an open is retried while
// the same status on an insert fails, and 200 where 201 is expected also fails.
int TSCollectionActivity::verdictOnStatus(std::uint32_t status, std::uint32_t success, bool onlyReads)
{
    if (status == 502 || status == 503 || status == 504 || (onlyReads && status == 429)) {
        return ResponseAction::Retry;
    }
    return status == success ? READ_BODY : ResponseAction::Failed;
}

// Parses the body, lets `read` build the observer call, reports it and returns Done. A logic_error
// from parsing or reading counts as a bad answer: it is logged at failure.level when a lead is
// given, reported as an internal error with failure.message or else the exception's text, and
// failure.verdict is returned. Any other exception is logged and retried with no report.
int TSCollectionActivity::readBody(const std::string& body, bool viaHelperText, const ReadFailure& failure,
                                   const std::function<Report(const JsonHelper&)>& read)
{
    Report call;
    std::shared_ptr<ITSJsonObject> parsed;
    // logic_error is caught before std::exception, which it derives from; otherwise a bad answer
    // would be retried instead of reported.
    try {
        call = parseBody(body, viaHelperText, read, parsed);
    } catch (const std::logic_error& e) {
        if (failure.logLead) {
            TLLogLineHelper(this, failure.level) << failure.logLead << e.what();
        }
        reportInternal(failure.message ? failure.message : e.what());
        return failure.verdict;
    } catch (const std::exception& e) {
        TLLogLineHelper(this, TLLogLevel::warning) << "Exception: " << e.what();
        return ResponseAction::Retry;
    }
    report(call);
    return ResponseAction::Done;
}

TSCollectionActivity::Report TSCollectionActivity::parseBody(const std::string& body, bool viaHelperText,
                                                             const std::function<Report(const JsonHelper&)>& read,
                                                             std::shared_ptr<ITSJsonObject>& parsed)
{
    const auto parser = getJsonParser();
    // With `viaHelperText`, JsonHelper parses the text itself; otherwise the parser's result is
    // wrapped.
    const auto json = viaHelperText ? JsonHelper(parser, body) : JsonHelper(parser->parse(body));
    auto call = read(json);
    // `parsed` is set only after `read` succeeds; if anything throws, it keeps its old value.
    parsed = json.object();
    return call;
}

// Reads the answer to a write the service accepted. Any exception while reading, not only
// logic_error, still reports the item as stored under `stored` with the data sent, but without a
// revision or event id. The verdict is always Done, so the write is never resent.
int TSCollectionActivity::readWriteBody(const std::string& body, const TSItemId& stored,
                                        std::shared_ptr<ITSJsonObject> written,
                                        const std::function<Report(const JsonHelper&)>& read)
{
    Report call;
    // Released after the report: the callers hear their result without waiting for it.
    std::shared_ptr<ITSJsonObject> answer;
    try {
        call = parseBody(body, false, read, answer);
    } catch (const std::exception& e) {
        TLLogLineHelper(this, TLLogLevel::warning) << "Stored; answer unreadable: " << e.what();
        call = [id = requestId(), stored, written](ITSCollectionActivityObserver& o) {
            o.onCollectionItemStored(id, stored, written);
        };
    }
    report(call);
    return ResponseAction::Done;
}

// An empty call sends nothing, so a `read` that builds no call reports nothing.
void TSCollectionActivity::report(const Report& call)
{
    if (call) {
        reportTo(observer, call);
    }
}

// Internal errors carry status 0 and SyncError::INTERNAL with the given text, under this
// activity's request id.
void TSCollectionActivity::reportInternal(const std::string& message)
{
    report([&](ITSCollectionActivityObserver& o) {
        o.onErrorOccurred(requestId(), TErrorInfo(0, SyncError::INTERNAL, message));
    });
}

// A missing or null member gives an empty optional instead of throwing.
optional<std::string> TSCollectionActivity::optionalString(const JsonHelper& json, const std::string& key)
{
    return json.hasNonNull(key) ? optional<std::string>(json.get<std::string>(key)) : optional<std::string>();
}

// Errors passed in reach the observer unchanged, with this activity's request id.
void TSCollectionActivity::onError(const TErrorInfo& error)
{
    report([&](ITSCollectionActivityObserver& o) { o.onErrorOccurred(requestId(), error); });
}

// ---- create ----

TSCollectionCreateActivity::TSCollectionCreateActivity(
    const std::shared_ptr<ITSCoreDataActivityContext>& context, std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
    std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId, TSObjectType objectType,
    const optional<std::string>& uniqueName, const optional<std::string>& purpose,
    optional<std::shared_ptr<ITSJsonObject>> collectionContext, const std::shared_ptr<TSObjectMetadata>& metadata)
    : TSCollectionActivity(context, std::move(instanceObserver), std::move(observer), requestId,
                           "TSCollectionCreateActivity"),
      objectType(objectType), uniqueName(uniqueName), purpose(purpose), context(std::move(collectionContext)),
      metadata(metadata)
{
}

// POSTs to the collection path of `objectType` with the context, unique name, metadata and purpose
// in the body, and no If-Match header.
std::shared_ptr<TNHttpRequest> TSCollectionCreateActivity::makeRequest()
{
    return craft("Failed crafting collection create request", [&] {
        return buildHttpRequest(HttpMethod::POST, TSUri(dataServiceAddress() + collectionPath(objectType)),
                                formatCreateBody("context", context ? *context : nullptr, uniqueName, metadata, purpose),
                                {});
    });
}

int TSCollectionCreateActivity::onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body)
{
    // Only 201 counts as success; the collection URL comes from the Location header, not from the
    // body.
    if (const int verdict = verdictOnStatus(response->status, 201, false); verdict != READ_BODY) {
        return verdict;
    }
    const auto url = getHeaderData(response->headers, "Location");
    return readBody(body, false,
                    {TLLogLevel::error, "failed parsing response json: ", "Failed parsing collection create response",
                     ResponseAction::Done},
                    [&](const JsonHelper& json) -> Report {
                        // Every member read here is required. A missing one throws, is reported as
                        // an internal error and ends with Done, so a create is not resent after a
                        // bad answer.
                        const JsonHelper links(json.getObject("links"));
                        const auto sid = json.get<std::string>("sid");
                        const auto revision = json.get<std::string>("revision");
                        const auto lastEventId = json.get<int>("last_event_id");
                        const auto itemsUrl = links.get<std::string>("items");
                        const auto contextUrl = links.get<std::string>("context");
                        const auto expires = readExpirationDate(json);
                        // The registry learns the new sid while the body is read, before the
                        // observer's call is made. A registry that is already gone is skipped.
                        if (auto registry = instanceObserver().lock()) {
                            registry->onEntityCreated(requestId(), sid);
                        }
                        return [=, id = requestId()](ITSCollectionActivityObserver& o) {
                            // The context that was sent is reported back as the collection's
                            // context, and an empty item list is passed.
                            o.onCollectionOpened(id, sid, uniqueName, url, itemsUrl, contextUrl, context, revision,
                                                 purpose, lastEventId, {}, expires);
                        };
                    });
}

// ---- open ----

TSCollectionOpenActivity::TSCollectionOpenActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                                   std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                                   std::weak_ptr<ITSCollectionActivityObserver> observer,
                                                   int requestId, TSObjectType objectType,
                                                   const std::string& sidOrUniqueName,
                                                   ITSOpenOptions::Strategy strategy)
    : TSCollectionActivity(context, std::move(instanceObserver), std::move(observer), requestId,
                           "TSCollectionOpenActivity"),
      objectType(objectType), sidOrUniqueName(sidOrUniqueName), strategy(strategy)
{
}

// GETs the collection by sid or unique name. Prefetch adds Include=items so the answer also
// carries items.
std::shared_ptr<TNHttpRequest> TSCollectionOpenActivity::makeRequest()
{
    return craft(
        "Failed crafting collection open request",
        [&] {
            auto uri = dataServiceUri();
            uri.addSubpath(collectionPath(objectType)).addPathSegment(sidOrUniqueName);
            if (strategy == ITSOpenOptions::Strategy::Prefetch) {
                uri.addQueryParameter("Include", "items");
            }
            return buildHttpRequest(HttpMethod::GET, uri, "", {});
        },
        "aborted, ");
}

int TSCollectionOpenActivity::onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body)
{
    // Open only reads, so a 429 is retried; success is 200.
    if (const int verdict = verdictOnStatus(response->status, 200, true); verdict != READ_BODY) {
        return verdict;
    }
    return readBody(body, false,
                    {TLLogLevel::error, "failed parsing response json: ", "Failed parsing collection open response",
                     ResponseAction::Done},
                    [&](const JsonHelper& json) -> Report {
                        const auto sid = json.get<std::string>("sid");
                        const auto url = json.get<std::string>("url");
                        const auto revision = json.get<std::string>("revision");
                        const auto lastEventId = json.get<int>("last_event_id");
                        // Unique name and purpose may be absent or null; the other fields must be
                        // present or the answer is bad.
                        const auto uniqueName = optionalString(json, "unique_name");
                        const auto purpose = optionalString(json, "purpose");
                        const auto expires = readExpirationDate(json);
                        const auto links = json.getObject("links");
                        // Links are taken as they come: one that is missing stays empty.
                        std::string itemsUrl, contextUrl;
                        links->get("items")->get(itemsUrl);
                        links->get("context")->get(contextUrl);
                        // The items are read from the same answer, so a Prefetch open reports them
                        // together with the collection.
                        auto items = extractItemList(json, objectType);
                        if (auto registry = instanceObserver().lock()) {
                            registry->onEntityOpened(requestId(), sid);
                        }
                        return [=, id = requestId()](ITSCollectionActivityObserver& o) {
                            // Open passes an empty context: it does not read one.
                            o.onCollectionOpened(id, sid, uniqueName, url, itemsUrl, contextUrl, {}, revision, purpose,
                                                 lastEventId, items, expires);
                        };
                    });
}

// ---- remove ----

TSCollectionRemoveActivity::TSCollectionRemoveActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                                       std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                                       std::weak_ptr<ITSCollectionActivityObserver> observer,
                                                       int requestId, const std::string& collectionUrl)
    : TSCollectionActivity(context, std::move(instanceObserver), std::move(observer), requestId,
                           "TSCollectionRemoveActivity"),
      collectionUrl(collectionUrl)
{
}

std::shared_ptr<TNHttpRequest> TSCollectionRemoveActivity::makeRequest()
{
    // A DELETE of the collection URL with no revision condition.
    return craft("Failed crafting collection remove request",
                 [&] { return buildHttpRequest(HttpMethod::DELETE, serviceUri(collectionUrl), "", {}); });
}

int TSCollectionRemoveActivity::onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string&)
{
    const auto status = response->status;
    const bool done = removedByAnUnansweredAttempt(status);
    // Both 200 and 204 count as success, because the expected status is chosen from the status
    // itself. When removedByAnUnansweredAttempt accepts the status, onCollectionRemoved is
    // reported even though the verdict is Failed. The body is never read.
    if (const int verdict = verdictOnStatus(status, status == 204 ? 204 : 200, false); verdict != READ_BODY && !done) {
        return verdict;
    }
    report([id = requestId()](ITSCollectionActivityObserver& o) { o.onCollectionRemoved(id); });
    return ResponseAction::Done;
}

// ---- collection time to live ----

TSCollectionMetadataUpdateActivity::TSCollectionMetadataUpdateActivity(
    const std::shared_ptr<ITSCoreDataActivityContext>& context, std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
    std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId, const std::string& collectionUrl,
    const std::shared_ptr<TSObjectMetadata>& metadata)
    : TSCollectionActivity(context, std::move(instanceObserver), std::move(observer), requestId,
                           "TSCollectionMetadataUpdateActivity"),
      collectionUrl(collectionUrl), metadata(metadata)
{
}

std::shared_ptr<TNHttpRequest> TSCollectionMetadataUpdateActivity::makeRequest()
{
    // POSTs only the metadata to the collection URL, with no revision condition.
    return craft("Failed crafting metadata updated request for collection", [&] {
        return buildHttpRequest(HttpMethod::POST, serviceUri(collectionUrl), formatMetadataUpdateBody(metadata), {});
    });
}

int TSCollectionMetadataUpdateActivity::onResponse(const std::shared_ptr<TNHttpResponse>& response,
                                                   const std::string& body)
{
    if (const int verdict = verdictOnStatus(response->status, 200, false); verdict != READ_BODY) {
        return verdict;
    }
    // The object waits for one of the two calls; an unreadable answer must end its operation.
    return readBody(body, false,
                    {TLLogLevel::error, "failed parsing response json: ",
                     "Failed parsing collection metadata update response", ResponseAction::Done},
                    [&](const JsonHelper& json) -> Report {
                        // Only the expiration date is read from the answer.
                        const auto expires = readExpirationDate(json);
                        return [=, id = requestId()](ITSCollectionActivityObserver& o) {
                            o.onMetadataUpdated(id, expires);
                        };
                    });
}

// ---- insert ----

TSCollectionInsertActivity::TSCollectionInsertActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                                       std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                                       std::weak_ptr<ITSCollectionActivityObserver> observer,
                                                       int requestId, TSObjectType objectType,
                                                       const std::string& itemsUrl, const TSItemId& itemId,
                                                       std::shared_ptr<ITSJsonObject> data,
                                                       const std::shared_ptr<TSObjectMetadata>& metadata)
    : TSCollectionActivity(context, std::move(instanceObserver), std::move(observer), requestId,
                           "TSCollectionInsertActivity"),
      objectType(objectType), itemsUrl(itemsUrl),
      data(data ? std::move(data) : emptyObject(context)), itemId(itemId),
      metadata(metadata)
{
}

// The constructor already replaced null data with an empty object when it could. If the context
// had no parser, the data is still null and an empty object is made here, so the body always has
// item data. The id's index and key are both passed, and either may be empty.
std::shared_ptr<TNHttpRequest> TSCollectionInsertActivity::makeRequest()
{
    return craft("Failed crafting collection insert request", [&] {
        const auto empty = data ? nullptr : getJsonParser()->createObject();
        return buildHttpRequest(HttpMethod::POST, serviceUri(itemsUrl),
                                formatWriteBody(data ? data.get() : empty.get(), itemId.index, itemId.key, metadata), {});
    });
}

int TSCollectionInsertActivity::onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body)
{
    // 409 means the index or key already exists. The answer must name the existing item under
    // links.item; if that cannot be read, the insert fails. When an earlier attempt went
    // unanswered, the conflict is reported apart and carries the data that was sent.
    if (response->status == 409) {
        std::string existing;
        try {
            existing = JsonHelper(JsonHelper(getJsonParser()->parse(body)).getObject("links")).get<std::string>("item");
        } catch (const std::exception&) {
            return ResponseAction::Failed;
        }
        report([&, id = requestId(), lost = anAttemptWentUnanswered()](ITSCollectionActivityObserver& o) {
            if (lost) {
                o.onItemAddConflictAfterLostReply(id, existing, data);
            } else {
                o.onCollectionItemAddConflictOccurred(id, existing);
            }
        });
        return ResponseAction::Done;
    }
    if (const int verdict = verdictOnStatus(response->status, 201, false); verdict != READ_BODY) {
        return verdict;
    }
    const auto url = getHeaderData(response->headers, "Location");
    // For a list, the stored id comes from the Location header because the service picks the
    // index; a map keeps the key it sent. This id is used only when the answer cannot be read.
    return readWriteBody(body, objectType == TSObjectType::List ? listItemAt(url) : itemId, data,
                         [&](const JsonHelper& json) -> Report {
                             const auto revision = json.get<std::string>("revision");
                             const auto lastEventId = json.get<int>("last_event_id");
                             const auto expires = readExpirationDate(json);
                             TSItemId added;
                             // On a readable answer, the reported id comes from the body: "key"
                             // for a map, "index" for a list.
                             if (objectType == TSObjectType::Map) {
                                 added.key = json.get<std::string>("key");
                             } else if (objectType == TSObjectType::List) {
                                 added.index = static_cast<std::int64_t>(json.get<long long>("index"));
                             } else {
                                 throw std::logic_error("Unexpected collection type");
                             }
                             return [=, data = data, id = requestId()](ITSCollectionActivityObserver& o) {
                                 o.onCollectionItemAdded(id, added, url, data, revision, lastEventId, expires);
                             };
                         });
}

TSItemId TSCollectionInsertActivity::listItemAt(const std::string& location) const
{
    // The item URL is the items URL with the decimal index as one more segment.
    TSItemId id;
    const auto slash = location.rfind('/');
    // Trailing slashes of the items URL are ignored when comparing. An items URL ending in Items/
    // and a location ending in Items/42 match and give index 42; any other prefix, or a location
    // with no slash, leaves the id empty.
    if (slash == std::string::npos || location.compare(0, slash, itemsUrl, 0, itemsUrl.find_last_not_of('/') + 1) != 0) {
        return id;
    }
    const auto segment = location.substr(slash + 1);
    // At most 18 digits keeps the value below 10^18, so std::stoll cannot overflow a 64-bit
    // integer. A sign, an empty segment or a longer one leaves the id empty.
    if (segment.empty() || segment.size() > 18 || segment.find_first_not_of("0123456789") != std::string::npos) {
        return id;
    }
    id.index = std::stoll(segment);
    return id;
}

// ---- item remove ----

TSCollectionItemRemoveActivity::TSCollectionItemRemoveActivity(
    const std::shared_ptr<ITSCoreDataActivityContext>& context, std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
    std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId, const TSItemId& itemId,
    const std::string& itemUrl, optional<std::string> revision)
    : TSCollectionActivity(context, std::move(instanceObserver), std::move(observer), requestId,
                           "TSCollectionItemRemoveActivity"),
      itemId(itemId), itemUrl(itemUrl), revision(std::move(revision))
{
}

std::shared_ptr<TNHttpRequest> TSCollectionItemRemoveActivity::makeRequest()
{
    return craft("Failed crafting collection item remove request", [&] {
        // The revision given at creation, if any, becomes the If-Match condition of the delete.
        return buildHttpRequest(HttpMethod::DELETE, serviceUri(itemUrl), "", conditionOn(revision));
    });
}

int TSCollectionItemRemoveActivity::onResponse(const std::shared_ptr<TNHttpResponse>& response,
                                               const std::string& body)
{
    // A removal done by an unanswered attempt is settled before the status is judged, and its
    // report carries no event id.
    if (removedByAnUnansweredAttempt(response->status)) {
        report([id = requestId(), removed = itemId](ITSCollectionActivityObserver& o) {
            o.onItemRemovedAfterLostReply(id, removed);
        });
        return ResponseAction::Done;
    }
    // 204 fails too: the object needs the answer's "last_event_id".
    if (const int verdict = verdictOnStatus(response->status, 200, false); verdict != READ_BODY) {
        return verdict;
    }
    // The body is parsed as helper text. A bad answer is logged as a warning, reported with the
    // exception's own text, and ends Failed, unlike create and open, which end Done.
    return readBody(body, true,
                    {TLLogLevel::warning, "Failed to handle response: ", nullptr, ResponseAction::Failed},
                    [&](const JsonHelper& json) -> Report {
                        const auto lastEventId = json.get<int>("last_event_id");
                        return [=, id = requestId(), removed = itemId](ITSCollectionActivityObserver& o) {
                            o.onCollectionItemRemoved(id, removed, lastEventId);
                        };
                    });
}

// ---- item time to live ----

TSCollectionItemUpdateMetadataActivity::TSCollectionItemUpdateMetadataActivity(
    const std::shared_ptr<ITSCoreDataActivityContext>& context, std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
    std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId, const TSItemId& itemId,
    const std::string& itemUrl, const std::shared_ptr<TSObjectMetadata>& metadata)
    : TSCollectionActivity(context, std::move(instanceObserver), std::move(observer), requestId,
                           "TSCollectionItemUpdateMetadataActivity"),
      itemId(itemId), itemUrl(itemUrl), metadata(metadata)
{
}

std::shared_ptr<TNHttpRequest> TSCollectionItemUpdateMetadataActivity::makeRequest()
{
    return craft("Failed crafting item metadata update request", [&] {
        // POSTs only the metadata to the item URL, with no revision condition.
        return buildHttpRequest(HttpMethod::POST, serviceUri(itemUrl), formatMetadataUpdateBody(metadata), {});
    });
}

int TSCollectionItemUpdateMetadataActivity::onResponse(const std::shared_ptr<TNHttpResponse>& response,
                                                       const std::string& body)
{
    if (const int verdict = verdictOnStatus(response->status, 200, false); verdict != READ_BODY) {
        return verdict;
    }
    // Parsing works as for an item removal; only the expiration date is read, and it is reported
    // with the item's id.
    return readBody(body, true,
                    {TLLogLevel::warning, "Failed to handle response: ", nullptr, ResponseAction::Failed},
                    [&](const JsonHelper& json) -> Report {
                        const auto expires = readExpirationDate(json);
                        return [=, id = requestId(), item = itemId](ITSCollectionActivityObserver& o) {
                            o.onCollectionItemMetadataUpdated(id, item, expires);
                        };
                    });
}

// ---- item update and mutation ----

TSCollectionItemWriteActivity::TSCollectionItemWriteActivity(
    const std::shared_ptr<ITSCoreDataActivityContext>& context, std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
    std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId, const std::string& logName, bool isMutation,
    const std::string& itemUrl, const TSItemId& itemId, std::shared_ptr<ITSJsonObject> data,
    const std::shared_ptr<TSObjectMetadata>& metadata, optional<std::string> revision)
    : TSCollectionActivity(context, std::move(instanceObserver), std::move(observer), requestId, logName),
      isMutation(isMutation), itemId(itemId), itemUrl(itemUrl), data(std::move(data)), metadata(metadata),
      revision(std::move(revision))
{
}

// Update and mutation share this request: a POST of data and metadata to the item URL, conditional
// on `revision` when one is set.
std::shared_ptr<TNHttpRequest> TSCollectionItemWriteActivity::makeRequest()
{
    return craft(isMutation ? "Failed crafting collection item mutation request"
                            : "Failed crafting collection item update request",
                 [&] {
                     return buildHttpRequest(HttpMethod::POST, serviceUri(itemUrl),
                                             formatEntityUpdateBody(data, metadata), conditionOn(revision));
                 });
}

int TSCollectionItemWriteActivity::onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body)
{
    // Only a mutation treats 412 as an outcome of its own: the revision it was based on no longer
    // matches. After an unanswered attempt the sent data is reported back; otherwise the mutation
    // is asked to retry. An update's 412 goes through verdictOnStatus and fails.
    if (isMutation && response->status == 412) {
        report([id = requestId(), lost = anAttemptWentUnanswered(), sent = data](ITSCollectionActivityObserver& o) {
            if (lost) {
                o.onMutationConflictAfterLostReply(id, sent);
            } else {
                o.onMutationNeedsRetry(id);
            }
        });
        return ResponseAction::Done;
    }
    if (const int verdict = verdictOnStatus(response->status, 200, false); verdict != READ_BODY) {
        return verdict;
    }
    // The reported data is what was sent, not what the answer carries; the answer supplies only
    // the revision, last event id and expiration.
    return readWriteBody(body, itemId, data,
                         [&](const JsonHelper& json) -> Report {
                             const auto revision = json.get<std::string>("revision");
                             const auto lastEventId = json.get<int>("last_event_id");
                             const auto expires = readExpirationDate(json);
                             return [=, mutation = isMutation, id = requestId(), item = itemId, url = itemUrl,
                                     sent = data](ITSCollectionActivityObserver& o) {
                                 if (mutation) {
                                     o.onMutationSucceeded(id, item, url, sent, revision, lastEventId, expires);
                                 } else {
                                     o.onCollectionItemUpdated(id, item, url, sent, revision, lastEventId, expires);
                                 }
                             };
                         });
}

TSCollectionItemUpdateActivity::TSCollectionItemUpdateActivity(
    const std::shared_ptr<ITSCoreDataActivityContext>& context, std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
    std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId, const std::string& itemUrl,
    const TSItemId& itemId, std::shared_ptr<ITSJsonObject> data, const std::shared_ptr<TSObjectMetadata>& metadata,
    optional<std::string> revision)
    : TSCollectionItemWriteActivity(context, std::move(instanceObserver), std::move(observer), requestId,
                                    "TSCollectionItemUpdateActivity", false, itemUrl, itemId, std::move(data), metadata,
                                    std::move(revision))
{
}

TSCollectionItemMutateActivity::TSCollectionItemMutateActivity(
    const std::shared_ptr<ITSCoreDataActivityContext>& context, std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
    std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId, const std::string& itemUrl,
    const TSItemId& itemId, std::shared_ptr<ITSJsonObject> data, const std::shared_ptr<TSObjectMetadata>& metadata,
    optional<std::string> revision)
    : TSCollectionItemWriteActivity(context, std::move(instanceObserver), std::move(observer), requestId,
                                    "TSCollectionItemMutateActivity", true, itemUrl, itemId, std::move(data), metadata,
                                    std::move(revision))
{
}

// ---- item query ----

TSCollectionItemQueryActivity::TSCollectionItemQueryActivity(
    const std::shared_ptr<ITSCoreDataActivityContext>& context, std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
    std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId, const char* logName, TSObjectType objectType,
    const std::string& itemsUrl, int queryKind, const TSItemId& itemId, TSQueryOrder order, bool inclusive)
    : TSCollectionActivity(context, std::move(instanceObserver), std::move(observer), requestId, logName),
      objectType(objectType), itemsUrl(itemsUrl), queryKind(queryKind), itemId(itemId), order(order),
      inclusive(inclusive)
{
}

// A single-item query, kind 0. The ascending order and inclusive flag given here are not used by
// that kind.
TSCollectionItemQueryActivity::TSCollectionItemQueryActivity(
    const std::shared_ptr<ITSCoreDataActivityContext>& context, std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
    std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId, TSObjectType objectType,
    const std::string& itemsUrl, const TSItemId& id)
    : TSCollectionItemQueryActivity(context, std::move(instanceObserver), std::move(observer), requestId,
                                    "TSCollectionItemQueryActivity(1)", objectType, itemsUrl, 0, id,
                                    TSQueryOrder::Ascending, true)
{
}

// A page query, kind 1, starting at `from` with the given bounds.
TSCollectionItemQueryActivity::TSCollectionItemQueryActivity(
    const std::shared_ptr<ITSCoreDataActivityContext>& context, std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
    std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId, TSObjectType objectType,
    const std::string& itemsUrl, TSQueryOrder order, const TSItemId& from, bool inclusive)
    : TSCollectionItemQueryActivity(context, std::move(instanceObserver), std::move(observer), requestId,
                                    "TSCollectionItemQueryActivity(2)", objectType, itemsUrl, 1, from, order, inclusive)
{
}

// A page query, kind 1, with an empty id, so no Bounds or From is sent.
TSCollectionItemQueryActivity::TSCollectionItemQueryActivity(
    const std::shared_ptr<ITSCoreDataActivityContext>& context, std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
    std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId, TSObjectType objectType,
    const std::string& itemsUrl, TSQueryOrder order)
    : TSCollectionItemQueryActivity(context, std::move(instanceObserver), std::move(observer), requestId,
                                    "TSCollectionItemQueryActivity(3)", objectType, itemsUrl, 1, TSItemId{}, order,
                                    true)
{
}

std::shared_ptr<TNHttpRequest> TSCollectionItemQueryActivity::makeRequest()
{
    return craft("Failed crafting collection query request", [&] {
        auto uri = serviceUri(itemsUrl);
        // The index text is made once, because either kind may send it.
        const auto index = itemId.index ? std::to_string(*itemId.index) : std::string();
        if (queryKind == 0) {
            // An index wins over a key, and an id with neither sends no selector at all.
            if (itemId.index) {
                uri.addQueryParameter("Index", index);
            } else if (itemId.key) {
                uri.addQueryParameter("Key", *itemId.key);
            }
        } else {
            uri.addQueryParameter("Order", order == TSQueryOrder::Descending ? "desc" : "asc");
            if (const auto pageSize = getConfiguration()->getString(PAGE_SIZE_KEY)) {
                uri.addQueryParameter("PageSize", *pageSize);
            }
            // Bounds and From go out only with a start id. For example, descending from index 10
            // exclusive adds Order=desc, Bounds=exclusive and From=10, plus PageSize when it is
            // configured.
            if (itemId.index || itemId.key) {
                uri.addQueryParameter("Bounds", inclusive ? "inclusive" : "exclusive");
                uri.addQueryParameter("From", itemId.index ? index : *itemId.key);
            }
        }
        return buildHttpRequest(HttpMethod::GET, uri, "", {});
    });
}

int TSCollectionItemQueryActivity::onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body)
{
    // Queries only read, so a 429 is retried; success is 200.
    if (const int verdict = verdictOnStatus(response->status, 200, true); verdict != READ_BODY) {
        return verdict;
    }
    return readBody(body, false,
                    {TLLogLevel::error, "failed parsing query response: ", "Failed parsing collection query response",
                     ResponseAction::Done},
                    [&](const JsonHelper& json) -> Report {
                        // The items are read first; a missing "meta" object then throws and is
                        // reported as an internal error with Done.
                        auto items = extractItemList(json, objectType);
                        const JsonHelper meta(json.getObject("meta"));
                        // Opaque page tokens: handed to the object, never logged or sent back here.
                        const auto previousToken = optionalString(meta, "previous_token");
                        const auto nextToken = optionalString(meta, "next_token");
                        return [=, id = requestId(), order = order](ITSCollectionActivityObserver& o) {
                            o.onCollectionItemsQueried(id, items, order, previousToken, nextToken);
                        };
                    });
}

// ---- context fetch and update ----

TSCollectionContextActivity::TSCollectionContextActivity(
    const std::shared_ptr<ITSCoreDataActivityContext>& context, std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
    std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId, const std::string& logName, bool isUpdate,
    TSObjectType objectType, const std::string& contextUrl, std::shared_ptr<ITSJsonObject> data,
    optional<std::string> revision)
    : TSCollectionActivity(context, std::move(instanceObserver), std::move(observer), requestId, logName),
      isUpdate(isUpdate), objectType(objectType), contextUrl(contextUrl), data(std::move(data)),
      revision(std::move(revision))
{
}

// Both requests carry Metadata=list or Metadata=map. A fetch is a GET; an update is a POST of
// `data`, conditional on `revision` when one is set.
std::shared_ptr<TNHttpRequest> TSCollectionContextActivity::makeRequest()
{
    return craft(isUpdate ? "Failed crafting collection context update request"
                          : "Failed crafting collection context fetch request",
                 [&] {
                     auto uri = serviceUri(contextUrl);
                     uri.addQueryParameter("Metadata", collectionName(objectType));
                     if (!isUpdate) {
                         return buildHttpRequest(HttpMethod::GET, uri, "", {});
                     }
                     return buildHttpRequest(HttpMethod::POST, uri, formatEntityUpdateBody(data, nullptr),
                                             conditionOn(revision));
                 });
}

int TSCollectionContextActivity::onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body)
{
    // Only a fetch counts as read-only, so only a fetch is retried on 429.
    if (const int verdict = verdictOnStatus(response->status, 200, !isUpdate); verdict != READ_BODY) {
        return verdict;
    }
    // An unreadable context answer ends Failed, not Done as for create and open.
    return readBody(body, false,
                    {TLLogLevel::error, "failed parsing context json: ",
                     isUpdate ? "Failed parsing collection context update response"
                              : "Failed parsing collection context fetch response",
                     ResponseAction::Failed},
                    [&](const JsonHelper& json) -> Report {
                        // The answer's own "data" is not read for an update: the object keeps what it sent.
                        const auto context = isUpdate ? data : json.getObject("data");
                        // The revision and last event id come from the member named by
                        // collectionName, for example "list" for a list.
                        const JsonHelper collection(json.getObject(collectionName(objectType)));
                        const auto revision = collection.get<std::string>("revision");
                        const auto lastEventId = collection.get<int>("last_event_id");
                        return [=, update = isUpdate, id = requestId()](ITSCollectionActivityObserver& o) {
                            if (update) {
                                o.onCollectionContextUpdated(id, context, revision, lastEventId);
                            } else {
                                o.onCollectionContextFetched(id, context, revision, lastEventId);
                            }
                        };
                    });
}

// A fetch has no data and no revision, so its request carries no body and no If-Match header.
TSCollectionContextFetchActivity::TSCollectionContextFetchActivity(
    const std::shared_ptr<ITSCoreDataActivityContext>& context, std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
    std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId, TSObjectType objectType,
    const std::string& contextUrl)
    : TSCollectionContextActivity(context, std::move(instanceObserver), std::move(observer), requestId,
                                  "TSCollectionContextFetchActivity", false, objectType, contextUrl, nullptr, {})
{
}

// An update sends `data`, with If-Match when `revision` is set.
TSCollectionContextUpdateActivity::TSCollectionContextUpdateActivity(
    const std::shared_ptr<ITSCoreDataActivityContext>& context, std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
    std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId, TSObjectType objectType,
    const std::string& contextUrl, std::shared_ptr<ITSJsonObject> data, optional<std::string> revision)
    : TSCollectionContextActivity(context, std::move(instanceObserver), std::move(observer), requestId,
                                  "TSCollectionContextUpdateActivity", true, objectType, contextUrl, std::move(data),
                                  std::move(revision))
{
}

}  // namespace lumo
