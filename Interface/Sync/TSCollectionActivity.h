#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/Json.h"
#include "Common/Log.h"
#include "Common/TOptional.h"
#include "Sync/ITSActivityObserver.h"
#include "Sync/ITSContext.h"
#include "Sync/ITSOpenOptions.h"
#include "Sync/ResponseReaders.h"
#include "Sync/TSCoreDataActivity.h"

namespace lumo {

/// What the collection requests report to the list or map that made them, keyed by the
/// request id it drew from the activity executor. Calls arrive on the pool thread that handles
/// the answer. After a request whose answer could not be read the same request id may be
/// reported twice through `onErrorOccurred`; the second report must be ignored.
class ITSCollectionActivityObserver : public ITSActivityObserver
{
public:
    using Items = std::vector<std::shared_ptr<TSItemQueryResult>>;

    /// Create (no items; context, unique name and purpose as sent) or open (as answered).
    virtual void onCollectionOpened(int requestId, const std::string& sid, const optional<std::string>& uniqueName,
                                    const std::string& url, const std::string& itemsUrl, const std::string& contextUrl,
                                    optional<std::shared_ptr<ITSJsonObject>> context, const std::string& revision,
                                    const optional<std::string>& purpose, int lastEventId, const Items& items,
                                    std::int64_t expirationDate) = 0;
    virtual void onCollectionItemAdded(int requestId, const TSItemId& itemId, const std::string& itemUrl,
                                       std::shared_ptr<ITSJsonObject> data, const std::string& revision,
                                       int lastEventId, std::int64_t expirationDate) = 0;
    virtual void onCollectionItemUpdated(int requestId, const TSItemId& itemId, const std::string& itemUrl,
                                         std::shared_ptr<ITSJsonObject> data, const std::string& revision,
                                         int lastEventId, std::int64_t expirationDate) = 0;
    virtual void onCollectionItemRemoved(int requestId, const TSItemId& itemId, int lastEventId) = 0;
    /// A removal resent after an attempt that got no answer found the item gone: that attempt
    /// removed it, and the event id of its removal is unknown.
    virtual void onItemRemovedAfterLostReply(int requestId, const TSItemId& itemId) = 0;
    virtual void onCollectionItemMetadataUpdated(int requestId, const TSItemId& itemId,
                                                 std::int64_t expirationDate) = 0;
    virtual void onCollectionContextFetched(int requestId, std::shared_ptr<ITSJsonObject> data,
                                            const std::string& revision, int lastEventId) = 0;
    virtual void onCollectionContextUpdated(int requestId, std::shared_ptr<ITSJsonObject> data,
                                            const std::string& revision, int lastEventId) = 0;
    virtual void onCollectionItemsQueried(int requestId, const Items& items, TSQueryOrder order,
                                          const optional<std::string>& previousToken,
                                          const optional<std::string>& nextToken) = 0;
    virtual void onCollectionRemoved(int requestId) = 0;
    /// An insert found its key taken; `itemUrl` is the existing item's. Only maps act on it.
    virtual void onCollectionItemAddConflictOccurred(int /*requestId*/, const std::string& /*itemUrl*/) {}
    /// The same, met by the retry of an insert whose earlier attempt got no answer: that attempt,
    /// carrying `written`, may have made the item itself.
    virtual void onItemAddConflictAfterLostReply(int requestId, const std::string& itemUrl,
                                                 std::shared_ptr<ITSJsonObject> /*written*/)
    {
        onCollectionItemAddConflictOccurred(requestId, itemUrl);
    }
    virtual void onMutationSucceeded(int requestId, const TSItemId& itemId, const std::string& itemUrl,
                                     std::shared_ptr<ITSJsonObject> data, const std::string& revision,
                                     int lastEventId, std::int64_t expirationDate) = 0;
    /// The item changed under the mutation; the object reruns it on fresh data.
    virtual void onMutationNeedsRetry(int requestId) = 0;
    /// A retried mutation met a conflict after an attempt that got no answer; `written` is the
    /// data that attempt carried, which the service may have stored.
    virtual void onMutationConflictAfterLostReply(int requestId, std::shared_ptr<ITSJsonObject> /*written*/)
    {
        onMutationNeedsRetry(requestId);
    }
    virtual void onMetadataUpdated(int requestId, std::int64_t expirationDate) = 0;
    /// An insert, update or mutation was stored (the service answered its success status) but
    /// its answer could not be read, so the item's revision and event id are unknown. `itemId`
    /// is empty when only the answer could name the item (a list add whose "Location" names no
    /// index); `written` is the data sent.
    virtual void onCollectionItemStored(int requestId, const TSItemId& itemId,
                                        std::shared_ptr<ITSJsonObject> written) = 0;
};

/// The context that lists and maps hand out: their context data, never changed afterwards.
class TSContext : public ITSContext
{
public:
    explicit TSContext(std::shared_ptr<ITSJsonObject> data) : _data(std::move(data)) {}
    std::shared_ptr<ITSJsonObject> getData() const override { return _data; }

private:
    const std::shared_ptr<ITSJsonObject> _data;
};

/// "/v3/Lists" or "/v3/Maps"; "" for any other value.
const char* collectionPath(TSObjectType type);
/// "list" or "map"; "" for any other value.
const char* collectionName(TSObjectType type);

/// What the twelve collection requests share: the weak object they report to, the guard
/// around building a request, the verdict on retried statuses and the reading of a success
/// body with the request's own failure report.
///
/// A request that cannot be built (a URL that does not parse or does not name the data
/// service, a context that is gone) reports status 0, code 1400 and its fixed text, completes
/// and sends nothing. Every URL that came from the service is checked to name the data service
/// in use before anything is sent to it. Exceptions of the object's callbacks are caught and
/// never change the verdict.
class TSCollectionActivity : public TSCoreDataActivity
{
public:
    TSCollectionActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                         std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                         std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                         std::string logName);

protected:
    using Report = std::function<void(ITSCollectionActivityObserver&)>;

    /// How a success body that cannot be read ends: the log line, the report (status 0, code
    /// 1400, `message`, or the exception's own text when it is null) and the verdict.
    struct ReadFailure
    {
        TLLogLevel level;
        const char* logLead;
        const char* message;
        int verdict;
    };

    /// Runs `build`; on an exception logs `logLead` and its text, reports `failure` and
    /// completes the activity, answering no request.
    std::shared_ptr<TNHttpRequest> craft(const char* failure, const std::function<std::shared_ptr<TNHttpRequest>()>& build,
                                         const char* logLead = "aborted, exception: ");
    /// The verdict of `verdictOnStatus` when the answer is the success status.
    static constexpr int READ_BODY = -1;
    /// Retry for 502, 503 and 504, and for 429 when the request only reads; `READ_BODY` for
    /// `success`; Failed for any other status.
    static int verdictOnStatus(std::uint32_t status, std::uint32_t success, bool onlyReads);
    /// Reads a success body with `read`, which returns the object's call; that call is made
    /// after the reading, so a throwing object is never taken for a bad answer. A
    /// `std::logic_error` ends as `failure` gives; any other exception is logged and answers
    /// Retry (which the engine refuses for a 2xx answer: a write is never sent twice).
    int readBody(const std::string& body, bool viaHelperText, const ReadFailure& failure,
                 const std::function<Report(const JsonHelper&)>& read);
    /// Reads the success body of a write with `read` like `readBody`, but a body that cannot
    /// be read still means the write is stored: the object hears `onCollectionItemStored` with
    /// `stored` and `written`, and nothing is sent again (it could overwrite a newer write of
    /// another client).
    int readWriteBody(const std::string& body, const TSItemId& stored, std::shared_ptr<ITSJsonObject> written,
                      const std::function<Report(const JsonHelper&)>& read);
    /// Calls the object when it is still there; its exceptions are logged and dropped.
    void report(const Report& call);
    void reportInternal(const std::string& message);
    /// The optional string member, unset when absent or null.
    static optional<std::string> optionalString(const JsonHelper& json, const std::string& key);

    void onError(const TErrorInfo& error) final;

    const std::weak_ptr<ITSCollectionActivityObserver> observer;

private:
    /// Parses `body` and returns what `read` makes of it; throws what either throws. The parsed
    /// answer is handed out in `parsed` so that the caller drops it after the report: a page's tree
    /// is freed after the object heard of it, not before.
    Report parseBody(const std::string& body, bool viaHelperText, const std::function<Report(const JsonHelper&)>& read,
                     std::shared_ptr<ITSJsonObject>& parsed);
};

/// Creates a list or map: POST to the data service's collection path. 201: "Location" is the
/// collection URL, "links" its items and context URLs.
class TSCollectionCreateActivity : public TSCollectionActivity
{
public:
    TSCollectionCreateActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                               std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                               std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                               TSObjectType objectType, const optional<std::string>& uniqueName,
                               const optional<std::string>& purpose,
                               optional<std::shared_ptr<ITSJsonObject>> collectionContext,
                               const std::shared_ptr<TSObjectMetadata>& metadata);

protected:
    std::shared_ptr<TNHttpRequest> makeRequest() override;
    int onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body) override;

private:
    const TSObjectType objectType;
    const optional<std::string> uniqueName;
    const optional<std::string> purpose;
    const optional<std::shared_ptr<ITSJsonObject>> context;
    const std::shared_ptr<TSObjectMetadata> metadata;
};

/// Opens a list or map by SID or unique name; with `Prefetch` the answer carries the items.
class TSCollectionOpenActivity : public TSCollectionActivity
{
public:
    TSCollectionOpenActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                             std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                             std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                             TSObjectType objectType, const std::string& sidOrUniqueName,
                             ITSOpenOptions::Strategy strategy);

protected:
    std::shared_ptr<TNHttpRequest> makeRequest() override;
    int onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body) override;

private:
    const TSObjectType objectType;
    const std::string sidOrUniqueName;
    const ITSOpenOptions::Strategy strategy;
};

/// Deletes a collection at its URL; 200 and 204 both succeed.
class TSCollectionRemoveActivity : public TSCollectionActivity
{
public:
    TSCollectionRemoveActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                               std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                               std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                               const std::string& collectionUrl);

protected:
    std::shared_ptr<TNHttpRequest> makeRequest() override;
    int onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body) override;

private:
    const std::string collectionUrl;
};

/// Sets a collection's time to live. A 200 answer that cannot be read is reported (1400), so
/// that the object's operation always ends.
class TSCollectionMetadataUpdateActivity : public TSCollectionActivity
{
public:
    TSCollectionMetadataUpdateActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                       std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                       std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                                       const std::string& collectionUrl,
                                       const std::shared_ptr<TSObjectMetadata>& metadata);

protected:
    std::shared_ptr<TNHttpRequest> makeRequest() override;
    int onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body) override;

private:
    const std::string collectionUrl;
    const std::shared_ptr<TSObjectMetadata> metadata;
};

/// Adds an item: POST to the items URL, with the map's key (a list's index is the service's
/// choice). 409: the key is taken, reported with the existing item's URL.
class TSCollectionInsertActivity : public TSCollectionActivity
{
public:
    /// An empty `data` is sent (and reported) as an empty object.
    TSCollectionInsertActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                               std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                               std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                               TSObjectType objectType, const std::string& itemsUrl, const TSItemId& itemId,
                               std::shared_ptr<ITSJsonObject> data, const std::shared_ptr<TSObjectMetadata>& metadata);

protected:
    std::shared_ptr<TNHttpRequest> makeRequest() override;
    int onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body) override;
    /// An added item settles callers whose continuations run on the pool, so its answer needs
    /// no trip through the pool first.
    bool handlesAnswersWhereTheyArrive() const override { return true; }

private:
    /// The list item that `location` names when it is an item URL under `itemsUrl`; empty when not.
    TSItemId listItemAt(const std::string& location) const;

    const TSObjectType objectType;
    const std::string itemsUrl;
    const std::shared_ptr<ITSJsonObject> data;
    const TSItemId itemId;
    const std::shared_ptr<TSObjectMetadata> metadata;
};

/// Deletes an item, on condition of `revision` when given. Only 200 succeeds: the object needs
/// the answer's "last_event_id".
class TSCollectionItemRemoveActivity : public TSCollectionActivity
{
public:
    TSCollectionItemRemoveActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                   std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                   std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                                   const TSItemId& itemId, const std::string& itemUrl, optional<std::string> revision);

protected:
    std::shared_ptr<TNHttpRequest> makeRequest() override;
    int onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body) override;

private:
    const TSItemId itemId;
    const std::string itemUrl;
    const optional<std::string> revision;
};

/// Sets an item's time to live.
class TSCollectionItemUpdateMetadataActivity : public TSCollectionActivity
{
public:
    TSCollectionItemUpdateMetadataActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                           std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                           std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                                           const TSItemId& itemId, const std::string& itemUrl,
                                           const std::shared_ptr<TSObjectMetadata>& metadata);

protected:
    std::shared_ptr<TNHttpRequest> makeRequest() override;
    int onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body) override;

private:
    const TSItemId itemId;
    const std::string itemUrl;
    const std::shared_ptr<TSObjectMetadata> metadata;
};

/// Replaces an item's data (update) or writes the result of a mutation (mutate), on condition of
/// `revision` when given. A mutation answered 412 is handed back for a rerun; an update answered
/// 412 fails.
class TSCollectionItemWriteActivity : public TSCollectionActivity
{
public:
    TSCollectionItemWriteActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                  std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                  std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                                  const std::string& logName, bool isMutation, const std::string& itemUrl,
                                  const TSItemId& itemId, std::shared_ptr<ITSJsonObject> data,
                                  const std::shared_ptr<TSObjectMetadata>& metadata, optional<std::string> revision);

protected:
    std::shared_ptr<TNHttpRequest> makeRequest() override;
    int onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body) override;

private:
    const bool isMutation;
    const TSItemId itemId;
    const std::string itemUrl;
    const std::shared_ptr<ITSJsonObject> data;
    const std::shared_ptr<TSObjectMetadata> metadata;
    const optional<std::string> revision;
};

class TSCollectionItemUpdateActivity : public TSCollectionItemWriteActivity
{
public:
    TSCollectionItemUpdateActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                   std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                   std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                                   const std::string& itemUrl, const TSItemId& itemId,
                                   std::shared_ptr<ITSJsonObject> data,
                                   const std::shared_ptr<TSObjectMetadata>& metadata, optional<std::string> revision);
};

class TSCollectionItemMutateActivity : public TSCollectionItemWriteActivity
{
public:
    TSCollectionItemMutateActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                   std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                   std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                                   const std::string& itemUrl, const TSItemId& itemId,
                                   std::shared_ptr<ITSJsonObject> data,
                                   const std::shared_ptr<TSObjectMetadata>& metadata, optional<std::string> revision);
};

/// Reads one item by index or key, or one page in either order from the end of the collection
/// or from a start item. The page's "meta" tokens are passed on, never sent back.
class TSCollectionItemQueryActivity : public TSCollectionActivity
{
public:
    /// One item ("Index" or "Key").
    TSCollectionItemQueryActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                  std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                  std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                                  TSObjectType objectType, const std::string& itemsUrl, const TSItemId& id);
    /// One page from `from`, counting it when `inclusive`.
    TSCollectionItemQueryActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                  std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                  std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                                  TSObjectType objectType, const std::string& itemsUrl, TSQueryOrder order,
                                  const TSItemId& from, bool inclusive);
    /// One page from the end of the collection that `order` starts at.
    TSCollectionItemQueryActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                  std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                  std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                                  TSObjectType objectType, const std::string& itemsUrl, TSQueryOrder order);

    /// The item records of an answer's "items" (see `lumo::extractItemList`).
    static std::vector<std::shared_ptr<TSItemQueryResult>> extractItemList(const JsonHelper& json, TSObjectType type)
    {
        return lumo::extractItemList(json, type);
    }

protected:
    std::shared_ptr<TNHttpRequest> makeRequest() override;
    int onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body) override;

private:
    TSCollectionItemQueryActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                  std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                  std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                                  const char* logName, TSObjectType objectType, const std::string& itemsUrl,
                                  int queryKind, const TSItemId& itemId, TSQueryOrder order, bool inclusive);

    const TSObjectType objectType;
    const std::string itemsUrl;
    const int queryKind;  ///< 0 one item, 1 a page
    const TSItemId itemId;
    const TSQueryOrder order;
    const bool inclusive;
};

/// Reads (no `data`) or replaces (with `data`, on condition of `revision` when given) the
/// collection's context, together with the collection's revision and last event id.
class TSCollectionContextActivity : public TSCollectionActivity
{
public:
    TSCollectionContextActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                                const std::string& logName, bool isUpdate, TSObjectType objectType,
                                const std::string& contextUrl, std::shared_ptr<ITSJsonObject> data,
                                optional<std::string> revision);

protected:
    std::shared_ptr<TNHttpRequest> makeRequest() override;
    int onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body) override;

private:
    const bool isUpdate;
    const TSObjectType objectType;
    const std::string contextUrl;
    const std::shared_ptr<ITSJsonObject> data;
    const optional<std::string> revision;
};

class TSCollectionContextFetchActivity : public TSCollectionContextActivity
{
public:
    TSCollectionContextFetchActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                     std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                     std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                                     TSObjectType objectType, const std::string& contextUrl);
};

class TSCollectionContextUpdateActivity : public TSCollectionContextActivity
{
public:
    TSCollectionContextUpdateActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context,
                                      std::weak_ptr<ITSEntityInstanceObserver> instanceObserver,
                                      std::weak_ptr<ITSCollectionActivityObserver> observer, int requestId,
                                      TSObjectType objectType, const std::string& contextUrl,
                                      std::shared_ptr<ITSJsonObject> data, optional<std::string> revision);
};

}  // namespace lumo
