#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "FrameRecord.h"
#include "StoredStates.h"

namespace lumo::gateway {

struct DataRequest;
class SubscriptionService;

/// The lists and maps of the local data service, at "/v3/Lists" and "/v3/Maps".
///
/// - Collections: create (POST to the resource: 201 with "Location" and "links" to the items
///   and the context; 409 when the unique name is in use), open by SID or unique name (GET;
///   "Include=items" adds every item), time to live (POST), delete (204). A deleted collection
///   answers 404.
/// - Items, in index order (lists; the service picks the next index) or key order (maps; a key
///   in use answers 409 with "links"."item"): insert (POST to the items URL, 201 with
///   "Location"), a page or one item (GET of the items URL with "Order", "PageSize", "Bounds"
///   and "From", or "Index" / "Key"; "meta" carries opaque page tokens), and at the item URL
///   (items URL + "/" + index or encoded key) read, update or time to live (POST), delete (200
///   with "last_event_id").
/// - The context (GET or POST of the context URL with "Metadata"): "data" beside the "list" or
///   "map" member with the collection's revision and last event id.
/// Writes that carry "If-Match" with another revision answer 412. Every item write and context
/// update raises the collection's event id, which items take on when written; with `publishTo`
/// each is also published to the collection's subscribers under that id ("list_item_added",
/// "map_item_updated", "list_item_removed", "map_context_updated", "list_removed", ...).
///
/// Called by `DataService` under its own lock; the controls may be called from any thread.
class CollectionStore
{
public:
    /// Answers collection requests from here on (scripts still come first).
    void keep();
    /// Publishes item, context and removal events through `events` from here on.
    void publishTo(SubscriptionService& events);
    /// The next `count` conditional writes answer 412 whatever the revision.
    void failPreconditions(int count);
    /// Adds items to the list or map named `list` / `map` (SID or unique name) as inserts would,
    /// all at once and without publishing them: for filling a collection before clients watch
    /// it. List items take the next indexes. False, with nothing added, when there is no such
    /// collection or a map key is in use or given twice.
    bool addListItems(const std::string& list, const std::vector<nlohmann::json>& data);
    bool addMapItems(const std::string& map, const std::vector<std::pair<std::string, nlohmann::json>>& items);
    /// True when kept and `path` is under "/v3/Lists" or "/v3/Maps".
    bool handles(const std::string& path) const;
    UpstreamResponse handle(const UpstreamRequest& request, const DataRequest& read);
    /// How often each item state and context of the collection with that SID was stored (by
    /// insert, fill, update or create), as `StoredStates` keys them.
    StateCounts storedStates(const std::string& sid) const;
    /// The part under which a collection's context is counted.
    static constexpr const char* CONTEXT_PART = "<context>";

    /// The percent-encoding of the client's URL builder, for the URLs this store hands out.
    static std::string encode(const std::string& segment);

private:
    struct Item
    {
        long long index = 0;
        std::string key;
        nlohmann::json data = nlohmann::json::object();
        int revision = 1;
        int eventId = 0;
        std::string expires;
    };
    struct Collection
    {
        bool isMap = false;
        std::string sid;
        std::string uniqueName;
        std::string purpose;
        nlohmann::json context = nlohmann::json::object();
        int revision = 1;
        int eventId = 0;
        std::string expires;
        long long nextIndex = 0;
        std::map<long long, Item> listItems;
        /// Keys compare byte by byte as unsigned bytes, a key before every longer key that starts
        /// with it: the order of the data service, which the string comparison gives.
        std::map<std::string, Item> mapItems;
        bool removed = false;
    };

    UpstreamResponse collectionRequest(const UpstreamRequest& request, const DataRequest& read, bool isMap);
    UpstreamResponse itemsRequest(Collection& collection, const UpstreamRequest& request, const DataRequest& read,
                                  const std::string& base);
    UpstreamResponse itemRequest(Collection& collection, const UpstreamRequest& request, const std::string& id,
                                 const std::string& base);
    UpstreamResponse contextRequest(Collection& collection, const UpstreamRequest& request, const DataRequest& read,
                                    const std::string& base);
    /// The live list or map of that SID or unique name, or null.
    Collection* find(const std::string& sidOrName, bool isMap);
    /// Stores `item` as an insert does: the next index (lists) and the next event id.
    Item& add(Collection& collection, Item item);
    /// The part under which the item's states are counted: its index or key.
    static std::string partOf(const Collection& collection, const Item& item);
    /// True when the write must fail its condition (a forced failure or another revision).
    bool preconditionFails(const UpstreamRequest& request, int revision);

    /// Publishes `change` ("item_added", "context_updated", ...) of `collection` under its
    /// current event id; `item` for the item events.
    void publish(const Collection& collection, const std::string& change, const Item* item, const std::string& base);

    static std::string collectionUrl(const Collection& collection, const std::string& base);
    static std::string itemUrl(const Collection& collection, const Item& item, const std::string& base);
    static nlohmann::json collectionJson(const Collection& collection, const std::string& base);
    static nlohmann::json itemJson(const Collection& collection, const Item& item, const std::string& base);

    mutable std::mutex mutex_;
    bool keep_ = false;
    SubscriptionService* events_ = nullptr;
    int forcedPreconditionFailures_ = 0;
    int nextCollection_ = 0;
    int nextToken_ = 0;
    std::map<std::string, Collection> collections_;
    StoredStates stored_;
};

}  // namespace lumo::gateway
