#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "CollectionStore.h"
#include "Connection.h"
#include "FrameRecord.h"

namespace lumo::gateway {

class Gateway;
class StreamStore;
class SubscriptionService;

/// A scripted answer of the data service. In `body` and in header values, "{base}" stands for
/// "https://" and the request's host, so that answers carry absolute URLs of the service the
/// client addressed.
struct DataAnswer
{
    unsigned status = 200;
    std::string body;
    std::multimap<std::string, std::string> headers;  ///< e.g. "Retry-After", "Location"
};

/// A data-service request as the service read it.
struct DataRequest
{
    std::string method;
    std::string path;                   ///< as sent (percent-encoded)
    std::vector<std::string> segments;  ///< the path's segments, percent-decoded
    std::multimap<std::string, std::string> query;  ///< names and values percent-decoded
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::vector<std::string> violations;  ///< how the request broke the request frame
};

/// The data service behind the local gateway: "/v3/Documents", "/v3/Streams", "/v3/Lists" and
/// "/v3/Maps" (the subscription service is `SubscriptionService`).
///
/// It records every request with the frame violations it finds: a missing or malformed
/// "Orvalo-Sync-Client-Info", an "Orvalo-Request-Id" that is not "RQ" and 32 lower-case hex
/// digits or was seen before, a "Content-Type" other than "application/json; charset=utf-8",
/// a body on GET or DELETE, a body that is not compact JSON with sorted keys, and a "ttl" of -1.
/// Answers are scripted per method and path (the path as sent); a request without a script
/// gets 404 with a JSON error body. All calls may be made from any thread; handlers run on the
/// gateway's thread.
class DataService
{
public:
    /// Routes the service's paths of `gateway` to this service, which must outlive the gateway's
    /// use of them.
    void install(Gateway& gateway);

    /// Answers the next `count` requests of `method` ("GET", "POST", ...) at `path` with `answer`;
    /// a negative count: every one until `clearScripts`. Scripts of one method and path are used
    /// in the order given.
    void script(const std::string& method, const std::string& path, DataAnswer answer, int count = 1);
    void clearScripts();

    /// Keeps documents at "/v3/Documents" for requests that no script answers: create (201, 409
    /// on a unique name in use), open by SID or unique name, read, update and time to live (200;
    /// a stale "If-Match" gets 412), delete (204). Each write of data and each delete raises the
    /// document's event id (a write also its revision); a removed document answers 404 with code
    /// 54100. With `publishTo`, each write goes out as "document_updated" ("document_sid", "id",
    /// "document_revision", "document_data") and each delete as "document_removed"
    /// ("document_sid", "id"), under the same event id the HTTP answers report.
    void keepDocuments();
    /// Sends the stores' object events through `events` (to every connection subscribed to the
    /// object, the writer's included), which must outlive this service's use of it. They are
    /// published while the store's lock is held, so an object's events go out in the order of
    /// their ids.
    void publishTo(SubscriptionService& events);
    /// The next `count` document writes that carry "If-Match" answer 412 whatever the revision.
    void failPreconditions(int count);
    /// Keeps message streams at "/v3/Streams" for requests that no script answers (`StreamStore`);
    /// their events go out through `events`, which must outlive this service.
    void keepStreams(SubscriptionService& events);
    /// Lists and maps at "/v3/Lists" and "/v3/Maps" (kept once its `keep` is called).
    CollectionStore& collections() { return collections_; }

    /// How often each state of the document, list or map with that SID was stored, as
    /// `StoredStates` keys them; empty for an object this service never stored.
    StateCounts storedStates(const std::string& sid) const;

    std::vector<DataRequest> requests() const;
    /// Every violation of every request so far.
    std::vector<std::string> violations() const;
    /// Waits until at least `count` requests have arrived; true when they have.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    static std::string percentDecode(const std::string& text);
    /// The service's "date_expires" text for `ttl` seconds from now.
    static std::string expiry(int ttl);

private:
    UpstreamResponse handle(const UpstreamRequest& request);
    DataRequest read(const UpstreamRequest& request);

    struct Document
    {
        std::string sid;
        std::string uniqueName;
        nlohmann::json data = nlohmann::json::object();
        int revision = 1;
        int eventId = 1;
        std::string expires;
        bool removed = false;
    };
    /// The store's answer; the caller holds `mutex_`.
    UpstreamResponse documents(const UpstreamRequest& request, const DataRequest& read);

    struct Script
    {
        DataAnswer answer;
        int count;
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::pair<std::string, std::string>, std::deque<Script>> scripts_;
    std::vector<DataRequest> requests_;
    std::set<std::string> requestIds_;
    SubscriptionService* events_ = nullptr;
    bool keepDocuments_ = false;
    int forcedPreconditionFailures_ = 0;
    int nextDocument_ = 0;
    std::map<std::string, Document> documents_;
    StoredStates stored_;  ///< the documents'
    std::shared_ptr<StreamStore> streams_;
    CollectionStore collections_;
};

}  // namespace lumo::gateway
