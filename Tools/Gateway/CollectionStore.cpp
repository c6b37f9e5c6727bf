/*
 * Serves the list and map requests of the local data service from memory. `handle` takes the lock
 * and passes the request to `collectionRequest`, which creates a collection or looks one up. It
 * then hands off to `itemsRequest`, `itemRequest` or `contextRequest` according to the path
 * segments. Collections live in `collections_` keyed by SID; a deleted one stays there marked
 * removed, so `find` skips it. Creation, inserts, item updates and context writes record the new
 * state in `stored_`. Item and context writes and deletions raise the collection's event id and,
 * once `publishTo` has set a subscription service, publish an event under that id.
 */
#include "CollectionStore.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <set>
#include <sstream>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "DataService.h"
#include "SubscriptionService.h"

namespace lumo::gateway {

namespace {

// Wraps a JSON body in a response; every code below 300 gets the status text "OK", every other
// code "Error".
UpstreamResponse json(unsigned code, const nlohmann::json& body)
{
    UpstreamResponse response;
    response.code = code;
    response.statusText = code < 300 ? "OK" : "Error";
    response.body = body.dump();
    return response;
}

UpstreamResponse notFound(const std::string& what)
{
    return UpstreamResponse::error(404, "Not Found", 54100, what + " not found");
}

UpstreamResponse badRequest(const std::string& why)
{
    return UpstreamResponse::error(400, "Bad Request", 54001, why);
}

/// "date_expires" of a time to live from now, in the service's date-time form.
std::string expiresIn(long long seconds)
{
    // Takes the current time in UTC through gmtime_r so the trailing "Z" holds; for example, 60
    // seconds gives the UTC time one minute from now.
    const std::time_t at = std::time(nullptr) + static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&at, &parts);
    std::ostringstream text;
    text << std::put_time(&parts, "%Y-%m-%dT%H:%M:%SZ");
    return text.str();
}

/// Applies a "ttl" member: a positive one sets the expiry, 0 clears it.
void applyTtl(const nlohmann::json& body, std::string& expires)
{
    // A "ttl" that is missing or not an integer leaves `expires` as it was; a negative one clears
    // it just as 0 does, so ttl -5 gives an empty string.
    if (body.contains("ttl") && body["ttl"].is_number_integer()) {
        const auto ttl = body["ttl"].get<long long>();
        expires = ttl > 0 ? expiresIn(ttl) : std::string();
    }
}

std::string queryValue(const DataRequest& read, const std::string& name)
{
    const auto found = read.query.find(name);
    // A missing parameter gives an empty string, so this cannot tell absent from empty;
    // `itemsRequest` uses `count` where that difference matters.
    return found == read.query.end() ? std::string() : found->second;
}

bool parseIndex(const std::string& text, long long& out)
{
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // Accepts only plain decimal digits, at most 18 of them, so `std::stoll` cannot overflow,
    // since 999999999999999999 fits in a long long. A sign, spaces or empty text fail.
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), isDigit)) {
        return false;
    }
    out = std::stoll(text);
    return true;
}

/// A list index as the client writes it: an optional minus sign and decimal digits.
bool parseSigned(const std::string& text, long long& out)
{
    // "-3" drops the sign, parses 3 and yields -3; "-" and "--3" fail because `parseIndex` rejects
    // the empty or signed remainder.
    const bool negative = !text.empty() && text[0] == '-';
    if (!parseIndex(negative ? text.substr(1) : text, out))
        return false;
    out = negative ? -out : out;
    return true;
}

/// The items of one page in the page's order, and whether the collection goes on before and after
/// them in that order.
template <typename Item>
struct Slice
{
    // Pointers into the collection's map, used only while the same locked request builds its
    // response.
    std::vector<const Item*> items;
    bool itemsBefore = false;
    bool itemsAfter = false;
};

/// One page of `items` (ordered by key) in the page's order: up to `size` items from the start
/// (the first item, or the one at or beyond `from`).
template <typename Items, typename Key>
Slice<typename Items::mapped_type> pageOf(const Items& items, bool ascending, const Key* from, bool inclusive,
                                          long long size)
{
    Slice<typename Items::mapped_type> slice;
    // `begin` is the first position in the walk's direction. Anything between it and `start` was
    // skipped, which sets `itemsBefore`. Stopping short of `end` because `size` items were taken
    // sets `itemsAfter`.
    const auto take = [&](auto begin, auto start, auto end) {
        slice.itemsBefore = start != begin;
        for (; start != end && static_cast<long long>(slice.items.size()) < size; ++start)
            slice.items.push_back(&start->second);
        slice.itemsAfter = start != end;
    };
    if (ascending) {
        // Inclusive starts at the first key not below `from`, exclusive at the first key above it.
        // With keys 1, 3, 5 and `from` 3, inclusive starts at 3 and exclusive at 5.
        const auto start = !from ? items.begin() : inclusive ? items.lower_bound(*from) : items.upper_bound(*from);
        take(items.begin(), start, items.end());
    } else {
        // A reverse iterator stands on the item before its base.
        const auto base = !from ? items.end() : inclusive ? items.upper_bound(*from) : items.lower_bound(*from);
        // With keys 1, 3, 5 and `from` 3: inclusive takes base upper_bound (5), and the reverse
        // iterator stands on 3; exclusive takes base lower_bound (3), and the reverse iterator
        // stands on 1.
        take(items.rbegin(), std::make_reverse_iterator(base), items.rend());
    }
    return slice;
}

}  // namespace

// Until this is called, `handles` answers false for every path.
void CollectionStore::keep()
{
    std::lock_guard<std::mutex> lock(mutex_);
    keep_ = true;
}

void CollectionStore::publishTo(SubscriptionService& events)
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_ = &events;
}

void CollectionStore::publish(const Collection& collection, const std::string& change, const Item* item,
                              const std::string& base)
{
    // Runs with `mutex_` already held by the request handlers that call it. Without `publishTo`
    // nothing goes out, but the caller has already raised the event id.
    if (!events_)
        return;
    const std::string kind = collection.isMap ? "map" : "list";
    // Every event carries the collection's SID under "list_sid" or "map_sid" and its current event
    // id.
    nlohmann::json event{{kind + "_sid", collection.sid}, {"id", collection.eventId}};
    if (item) {
        if (collection.isMap)
            event["item_key"] = item->key;
        else
            event["item_index"] = item->index;
        event["item_data"] = item->data;
        // A removal event keeps the item's data but carries no revision or URL, because the item
        // is erased right after publishing.
        if (change != "item_removed") {
            event["item_revision"] = std::to_string(item->revision);
            event[kind + "_revision"] = std::to_string(collection.revision);
            event["item_url"] = itemUrl(collection, *item, base);
        }
    } else if (change == "context_updated") {
        event[kind + "_revision"] = std::to_string(collection.revision);
        event["context_data"] = collection.context;
    }
    // The event name joins the kind and the change; for example, "item_added" on a map publishes
    // "map_item_added".
    events_->publish(collection.sid, kind + "_" + change, std::move(event), collection.eventId);
}

void CollectionStore::failPreconditions(int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // `preconditionFails` consumes this count, one per conditional write.
    forcedPreconditionFailures_ = count;
}

bool CollectionStore::handles(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Reads `keep_` under the lock because `keep` may run on another thread.
    return keep_ && (boost::starts_with(path, "/v3/Lists") || boost::starts_with(path, "/v3/Maps"));
}

std::string CollectionStore::encode(const std::string& segment)
{
    static const char* const HEX = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : segment) {
        // Letters, digits and "-._~`" pass through. Every other byte becomes "%" and two lowercase
        // hex digits, so a space becomes "%20" and "a/b" becomes "a%2fb".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '`') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // `c >> 4` is the high nibble and `c & 15` the low one.
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string CollectionStore::collectionUrl(const Collection& collection, const std::string& base)
{
    return base + (collection.isMap ? "/v3/Maps/" : "/v3/Lists/") + collection.sid;
}

std::string CollectionStore::itemUrl(const Collection& collection, const Item& item, const std::string& base)
{
    // Map items are addressed by their encoded key, list items by their decimal index; for
    // example, index 7 of list ES00000001 gives base + "/v3/Lists/ES00000001/Items/7".
    return collectionUrl(collection, base) + "/Items/" +
           (collection.isMap ? encode(item.key) : std::to_string(item.index));
}

nlohmann::json CollectionStore::collectionJson(const Collection& collection, const std::string& base)
{
    const auto url = collectionUrl(collection, base);
    // The revision goes out as a string while "last_event_id" stays a number.
    nlohmann::json out{{"sid", collection.sid},
                       {"url", url},
                       {"revision", std::to_string(collection.revision)},
                       {"last_event_id", collection.eventId},
                       {"links", {{"items", url + "/Items"}, {"context", url + "/Context"}}}};
    // Optional members appear only when they are set.
    if (!collection.uniqueName.empty())
        out["unique_name"] = collection.uniqueName;
    if (!collection.purpose.empty())
        out["purpose"] = collection.purpose;
    if (!collection.expires.empty())
        out["date_expires"] = collection.expires;
    return out;
}

nlohmann::json CollectionStore::itemJson(const Collection& collection, const Item& item, const std::string& base)
{
    nlohmann::json out{{"url", itemUrl(collection, item, base)},
                       {"revision", std::to_string(item.revision)},
                       {"last_event_id", item.eventId},
                       {"data", item.data}};
    if (collection.isMap) {
        out["key"] = item.key;
        out["map_sid"] = collection.sid;
    } else {
        out["index"] = item.index;
        out["list_sid"] = collection.sid;
    }
    if (!item.expires.empty())
        out["date_expires"] = item.expires;
    return out;
}

bool CollectionStore::preconditionFails(const UpstreamRequest& request, int revision)
{
    // Without "If-Match" the write is unconditional and no forced failure is used up.
    const auto ifMatch = request.header("If-Match");
    if (!ifMatch)
        return false;
    if (forcedPreconditionFailures_ > 0) {
        --forcedPreconditionFailures_;
        return true;
    }
    // The header must be the revision in double quotes; revision 3 matches only "\"3\"".
    return *ifMatch != "\"" + std::to_string(revision) + "\"";
}

CollectionStore::Collection* CollectionStore::find(const std::string& sidOrName, bool isMap)
{
    // A SID of the right kind wins. Only otherwise does the scan over unique names of live
    // collections of that kind run.
    auto found = collections_.find(sidOrName);
    if (found == collections_.end() || found->second.isMap != isMap)
        for (auto it = collections_.begin(); it != collections_.end(); ++it)
            if (!it->second.removed && it->second.isMap == isMap && it->second.uniqueName == sidOrName)
                found = it;
    // Rejects a failed scan as well as a SID that names a removed collection or one of the other
    // kind.
    if (found == collections_.end() || found->second.removed || found->second.isMap != isMap)
        return nullptr;
    return &found->second;
}

CollectionStore::Item& CollectionStore::add(Collection& collection, Item item)
{
    // List indexes come from `nextIndex`, which starts at 0 and is never lowered, so a deleted
    // index is not handed out again.
    if (!collection.isMap)
        item.index = collection.nextIndex++;
    // The event id rises before it is stored, so the first item written to a fresh collection gets
    // event id 1.
    item.eventId = ++collection.eventId;
    // Records the state while `item` is still intact, before it is moved into the map.
    stored_.stored(collection.sid, partOf(collection, item), item.data);
    if (collection.isMap) {
        // Copies the key first because `item` is moved in the same expression that uses it as the
        // map index.
        const auto key = item.key;
        return collection.mapItems[key] = std::move(item);
    }
    const auto index = item.index;
    return collection.listItems[index] = std::move(item);
}

bool CollectionStore::addListItems(const std::string& list, const std::vector<nlohmann::json>& data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto* const collection = find(list, false);
    if (!collection)
        return false;
    // Inserts like a client POST but publishes nothing.
    for (const auto& each : data) {
        Item item;
        item.data = each;
        add(*collection, std::move(item));
    }
    return true;
}

bool CollectionStore::addMapItems(const std::string& map,
                                  const std::vector<std::pair<std::string, nlohmann::json>>& items)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto* const collection = find(map, true);
    if (!collection)
        return false;
    // Checks every key before adding any, so a key already in the map or repeated in `items`
    // returns false with nothing added.
    std::set<std::string> keys;
    for (const auto& [key, data] : items)
        if (collection->mapItems.count(key) || !keys.insert(key).second)
            return false;
    for (const auto& [key, data] : items) {
        Item item;
        item.key = key;
        item.data = data;
        add(*collection, std::move(item));
    }
    return true;
}

StateCounts CollectionStore::storedStates(const std::string& sid) const
{
    return stored_.of(sid);
}

std::string CollectionStore::partOf(const Collection& collection, const Item& item)
{
    return collection.isMap ? item.key : std::to_string(item.index);
}

UpstreamResponse CollectionStore::handle(const UpstreamRequest& request, const DataRequest& read)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Picks maps or lists by the path prefix; `handles` has already limited the paths to these
    // two.
    return collectionRequest(request, read, boost::starts_with(request.path, "/v3/Maps"));
}

UpstreamResponse CollectionStore::collectionRequest(const UpstreamRequest& request, const DataRequest& read, bool isMap)
{
    // Every URL handed out is built on the request's host with https.
    const std::string base = "https://" + request.host;
    const auto& segments = read.segments;
    // An empty body counts as an empty object. A body that fails to parse becomes a discarded
    // value, which is not an object, so it answers 400.
    const auto body = request.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object())
        return badRequest("Malformed request body");

    // A POST to the type's root, with two path segments, creates a collection.
    if (segments.size() == 2 && request.method == "POST") {
        Collection collection;
        collection.isMap = isMap;
        if (body.contains("unique_name") && body["unique_name"].is_string()) {
            collection.uniqueName = body["unique_name"].get<std::string>();
            // Unique names clash only with live collections of the same kind, so a list and a map
            // may share one.
            for (const auto& [sid, other] : collections_)
                if (!other.removed && other.isMap == isMap && other.uniqueName == collection.uniqueName)
                    return UpstreamResponse::error(409, "Conflict", 54301, "Unique name is in use already");
        }
        if (body.contains("purpose") && body["purpose"].is_string())
            collection.purpose = body["purpose"].get<std::string>();
        if (body.contains("context") && body["context"].is_object())
            collection.context = body["context"];
        applyTtl(body, collection.expires);
        char sid[16];
        // A SID is "MP" or "ES" plus eight hex digits of a counter that lists and maps share; the
        // third collection created is ES00000003 or MP00000003. The 16-byte buffer holds those 10
        // characters and the terminator.
        std::snprintf(sid, sizeof sid, "%s%08x", isMap ? "MP" : "ES", ++nextCollection_);
        collection.sid = sid;
        auto& stored = collections_[collection.sid] = collection;
        // The initial context is counted as a stored state at creation.
        stored_.stored(stored.sid, CONTEXT_PART, stored.context);
        auto response = json(201, collectionJson(stored, base));
        response.headers.emplace("Location", collectionUrl(stored, base));
        return response;
    }
    if (segments.size() < 3)
        return notFound("Collection");
    // The third segment is the SID or unique name.
    auto* const found = find(segments[2], isMap);
    if (!found)
        return notFound(isMap ? "Map" : "List");
    auto& collection = *found;

    if (segments.size() == 3) {
        if (request.method == "GET") {
            auto out = collectionJson(collection, base);
            // Only one of `listItems` and `mapItems` is ever filled for a collection, because
            // `add` chooses by `isMap`. The two loops therefore never mix kinds.
            if (queryValue(read, "Include") == "items") {
                out["items"] = nlohmann::json::array();
                const auto add = [&](const Item& item) { out["items"].push_back(itemJson(collection, item, base)); };
                for (const auto& entry : collection.listItems)
                    add(entry.second);
                for (const auto& entry : collection.mapItems)
                    add(entry.second);
            }
            return json(200, out);
        }
        if (request.method == "DELETE") {
            // Deletion only marks the collection. `find` then returns null for it, so later
            // requests answer 404 and its unique name is free again.
            collection.removed = true;
            ++collection.eventId;
            publish(collection, "removed", nullptr, base);
            UpstreamResponse response;
            response.code = 204;
            response.statusText = "No Content";
            return response;
        }
        if (request.method == "POST") {
            // A POST to the collection itself only changes the time to live.
            applyTtl(body, collection.expires);
            return json(200, collectionJson(collection, base));
        }
        return notFound("Resource");
    }
    // The fourth segment picks items or the context; the item URL adds a fifth segment, the index
    // or key.
    if (segments[3] == "Items" && segments.size() == 4)
        return itemsRequest(collection, request, read, base);
    if (segments[3] == "Items" && segments.size() == 5)
        return itemRequest(collection, request, segments[4], base);
    if (segments[3] == "Context" && segments.size() == 4)
        return contextRequest(collection, request, read, base);
    return notFound("Resource");
}

UpstreamResponse CollectionStore::itemsRequest(Collection& collection, const UpstreamRequest& request,
                                               const DataRequest& read, const std::string& base)
{
    const auto body = request.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(request.body, nullptr, false);
    if (request.method == "POST") {
        Item item;
        if (collection.isMap) {
            // A map insert needs a string key; list inserts ignore any key.
            if (!body.contains("key") || !body["key"].is_string())
                return badRequest("A map item needs a key");
            item.key = body["key"].get<std::string>();
            const auto existing = collection.mapItems.find(item.key);
            if (existing != collection.mapItems.end()) {
                auto response = UpstreamResponse::error(409, "Conflict", 54208, "Item with given key exists already");
                // Re-parses the error body to add a link to the existing item.
                auto out = nlohmann::json::parse(response.body);
                out["links"] = {{"item", itemUrl(collection, existing->second, base)}};
                response.body = out.dump();
                return response;
            }
        }
        // Data that is missing or not an object leaves the item's empty object.
        if (body.contains("data") && body["data"].is_object())
            item.data = body["data"];
        applyTtl(body, item.expires);
        // `add` assigns the index and event id; `stored` refers to the item inside the map, which
        // publishing and the response then read.
        auto& stored = add(collection, std::move(item));
        publish(collection, "item_added", &stored, base);
        auto response = json(201, itemJson(collection, stored, base));
        response.headers.emplace("Location", itemUrl(collection, stored, base));
        return response;
    }
    if (request.method != "GET")
        return notFound("Resource");

    const auto page = [&](const std::vector<const Item*>& items, const nlohmann::json& meta) {
        nlohmann::json out{{"items", nlohmann::json::array()}, {"meta", meta}};
        for (const auto* item : items)
            out["items"].push_back(itemJson(collection, *item, base));
        return json(200, out);
    };

    // One item.
    const auto index = read.query.find("Index");
    const auto key = read.query.find("Key");
    // "Index" or "Key" selects one item and skips paging. A list ignores "Key" and a map ignores
    // "Index". A missing item or an unparsable index gives an empty page with empty "meta".
    if (index != read.query.end() || key != read.query.end()) {
        std::vector<const Item*> one;
        long long wanted = 0;
        if (collection.isMap && key != read.query.end()) {
            const auto found = collection.mapItems.find(key->second);
            if (found != collection.mapItems.end())
                one.push_back(&found->second);
        } else if (!collection.isMap && index != read.query.end() && parseSigned(index->second, wanted)) {
            const auto found = collection.listItems.find(wanted);
            if (found != collection.listItems.end())
                one.push_back(&found->second);
        }
        return page(one, nlohmann::json::object());
    }

    // A page.
    const auto order = queryValue(read, "Order");
    // "Order" is required; there is no default direction.
    if (order != "asc" && order != "desc")
        return badRequest("Order must be asc or desc");
    long long pageSize = 50;
    // The page size defaults to 50. "0", a sign or non-digits answer 400.
    if (read.query.count("PageSize") && (!parseIndex(queryValue(read, "PageSize"), pageSize) || pageSize < 1))
        return badRequest("PageSize must be a positive number");
    const bool hasFrom = read.query.count("From") > 0;
    const auto from = queryValue(read, "From");
    // Bounds are inclusive unless the parameter is exactly "exclusive".
    const bool inclusive = queryValue(read, "Bounds") != "exclusive";
    long long fromIndex = 0;
    // For a list, "From" must be a signed integer; for a map, it is used as the key text as given.
    if (hasFrom && !collection.isMap && !parseSigned(from, fromIndex))
        return badRequest("From must be an index");
    const auto slice = collection.isMap
                           ? pageOf(collection.mapItems, order == "asc", hasFrom ? &from : nullptr, inclusive, pageSize)
                           : pageOf(collection.listItems, order == "asc", hasFrom ? &fromIndex : nullptr, inclusive,
                                    pageSize);
    nlohmann::json meta = nlohmann::json::object();
    // Tokens are opaque to the client; they name nothing it could send back. Each is left out
    // only where the collection ends on that side of the page, in the page's order.
    char token[32];
    if (slice.itemsBefore) {
        // Each token takes a fresh number from `nextToken_`. For example, a first ascending page
        // with more items after it gets only "next_token", such as NT00000001.
        std::snprintf(token, sizeof token, "PT%08x", ++nextToken_);
        meta["previous_token"] = token;
    }
    if (slice.itemsAfter) {
        std::snprintf(token, sizeof token, "NT%08x", ++nextToken_);
        meta["next_token"] = token;
    }
    return page(slice.items, meta);
}

UpstreamResponse CollectionStore::itemRequest(Collection& collection, const UpstreamRequest& request,
                                              const std::string& id, const std::string& base)
{
    Item* item = nullptr;
    long long index = 0;
    if (collection.isMap) {
        const auto found = collection.mapItems.find(id);
        item = found == collection.mapItems.end() ? nullptr : &found->second;
    } else if (parseIndex(id, index)) {
        const auto found = collection.listItems.find(index);
        item = found == collection.listItems.end() ? nullptr : &found->second;
    }
    if (!item)
        return notFound("Item");
    if (request.method == "GET")
        return json(200, itemJson(collection, *item, base));
    if (request.method != "POST" && request.method != "DELETE")
        return notFound("Resource");
    // Only the writes, POST and DELETE, are conditional; a GET never uses up a forced failure.
    if (preconditionFails(request, item->revision))
        return UpstreamResponse::error(412, "Precondition Failed", 54103, "The revision of the item does not match");
    if (request.method == "DELETE") {
        // The response is built before the erase, because `item` points into the map.
        nlohmann::json out = itemJson(collection, *item, base);
        out.erase("data");
        // The removal takes a new event id, and the response reports it.
        out["last_event_id"] = ++collection.eventId;
        // Publishes before erasing, since the event reads the item's key or index and data.
        publish(collection, "item_removed", item, base);
        if (collection.isMap)
            collection.mapItems.erase(item->key);
        else
            collection.listItems.erase(item->index);
        return json(200, out);
    }
    const auto body = request.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(request.body, nullptr, false);
    // A time to live alone neither raises the revision nor publishes; only new object data does.
    applyTtl(body, item->expires);
    if (body.contains("data") && body["data"].is_object()) {
        item->data = body["data"];
        stored_.stored(collection.sid, partOf(collection, *item), item->data);
        ++item->revision;
        item->eventId = ++collection.eventId;
        publish(collection, "item_updated", item, base);
    }
    return json(200, itemJson(collection, *item, base));
}

UpstreamResponse CollectionStore::contextRequest(Collection& collection, const UpstreamRequest& request,
                                                 const DataRequest& read, const std::string& base)
{
    const std::string member = collection.isMap ? "map" : "list";
    // "Metadata" must be exactly "list" for a list or "map" for a map.
    if (queryValue(read, "Metadata") != member)
        return badRequest("Metadata must name the collection type");
    if (request.method == "POST") {
        if (preconditionFails(request, collection.revision))
            return UpstreamResponse::error(412, "Precondition Failed", 54103,
                                           "The revision of the collection does not match");
        // A body that is not an object with object "data" keeps the old context, yet the revision
        // and event id still rise and an event is published.
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_object() && body.contains("data") && body["data"].is_object())
            collection.context = body["data"];
        stored_.stored(collection.sid, CONTEXT_PART, collection.context);
        ++collection.revision;
        ++collection.eventId;
        publish(collection, "context_updated", nullptr, base);
    } else if (request.method != "GET") {
        return notFound("Resource");
    }
    // Answers with the context beside the collection's own JSON, under "list" or "map".
    return json(200, nlohmann::json{{"data", collection.context}, {member, collectionJson(collection, base)}});
}

}  // namespace lumo::gateway
