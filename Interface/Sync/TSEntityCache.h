#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Common/Json.h"
#include "Common/TOptional.h"
#include "Sync/ResponseReaders.h"

namespace lumo {

/// One cached state of an object or item: data with its revision, the event id that produced
/// it and its expiry; or a tombstone, of which only the event id counts. A tombstone stays in
/// the cache so that an older event arriving late cannot bring a removed item back.
struct CachedEntity
{
    enum State : std::int32_t
    {
        live = 1,
        tombstone = 2,
    };

    CachedEntity(std::string ownerSid, std::shared_ptr<ITSJsonObject> data, std::string revision,
                 std::int32_t lastEventId, std::int64_t expirationDate)
        : ownerSid(std::move(ownerSid)), cachedAt(time(nullptr)), data(std::move(data)), revision(std::move(revision)),
          lastEventId(lastEventId), expirationDate(expirationDate), state(live)
    {
    }
    explicit CachedEntity(std::int32_t lastEventId) : lastEventId(lastEventId), state(tombstone) {}

    bool isLive() const { return state == live; }

    std::string ownerSid;
    time_t cachedAt = 0;
    std::shared_ptr<ITSJsonObject> data;
    std::string revision;
    std::int32_t lastEventId = 0;
    std::int64_t expirationDate = 0;
    std::int32_t state = tombstone;
};

/// The order in which the data service sorts item keys: list indexes as signed 64-bit numbers;
/// map keys byte by byte as unsigned bytes, a key before every longer key that starts with it
/// (no locale, no case folding, no Unicode normalisation). Cache entries and query pages are
/// both sorted by it.
template <typename Key>
struct BackendCompatibleComparator
{
    bool operator()(const Key& left, const Key& right) const { return left < right; }
};

template <>
struct BackendCompatibleComparator<std::string>
{
    bool operator()(const std::string& left, const std::string& right) const;
};

/// The member of an item id that names an item of a cache with this key type: the index for a
/// list (an integral key), the key for a map (a string key).
template <typename Key>
struct TSCacheKey
{
    static_assert(std::is_integral<Key>::value, "list caches are keyed by index");
    static optional<Key> of(const TSItemId& id)
    {
        return id.index ? optional<Key>(static_cast<Key>(*id.index)) : optional<Key>();
    }
    static TSItemId idOf(Key index) { return TSItemId{static_cast<std::int64_t>(index), {}}; }
};

template <>
struct TSCacheKey<std::string>
{
    static optional<std::string> of(const TSItemId& id) { return id.key; }
    static TSItemId idOf(const std::string& key) { return TSItemId{{}, key}; }
};

/// The announced event id of an entry whose observers were told nothing yet.
inline constexpr std::int32_t NOTHING_ANNOUNCED = std::numeric_limits<std::int32_t>::min();

/// A known removal (`ItemMapEntry::knownRemoved`) that a state read or written after it ended
/// before the removal's own event came, so the observers are owed it. It is told as what it was,
/// this client's removal or another's (`here`), with the last data this client held of the item
/// (as a removal's event carries the item's data), and counted as told just below the event id of
/// the state that ended it (`before`): the observers hear it before that state, and neither it nor
/// a change made before it again. Any removal of the item told first settles it.
struct OwedRemoval
{
    bool here = false;
    std::shared_ptr<ITSJsonObject> data;
    std::int32_t before = 0;
};

/// One cached item with what is proven about its neighbours. A set flag means nothing proves
/// that the cached entry on that side is the collection's item directly on that side.
///
/// `announced` is the greatest event id about this item that the object's observers were told
/// of. A read stores states they never heard of, so the cached event id may lie above it; an
/// entity replaced by any path keeps it.
///
/// `knownRemoved` is set once this client knows the item is gone while the removal's own event
/// has not come (a removal of ours whose answer was lost found nothing; a read found no item). No
/// event id comes with that knowledge, so the entity stays: reads and writes take the entry as
/// absent, and the events before the removal still replace its state, in order, for the
/// observers. It ends with the removal's event (a tombstone), which tells the observers, or with
/// a state read or written after it, which leaves the removal owed to them (`owedRemoval`).
struct ItemMapEntry
{
    std::shared_ptr<CachedEntity> entity;
    bool gapBefore = true;
    bool gapAfter = true;
    std::int32_t announced = NOTHING_ANNOUNCED;
    bool knownRemoved = false;
    /// Whether `knownRemoved` came from a removal of ours, for what the observers hear of it.
    bool removedHere = false;
    /// Set while a request that may find the item gone is on its way (`watchForRemoval`); any
    /// removal event clears it, so that finding nothing is never taken for the state of an item
    /// that was removed and made again meanwhile.
    bool removalWatched = false;
    /// The removal the observers are owed, until it or another removal of the item is told.
    optional<OwedRemoval> owedRemoval{};

    /// A live state that no removal is known to have ended.
    bool isLive() const { return entity && entity->isLive() && !knownRemoved; }

    /// Takes another entity; what is known about the neighbours stays.
    void assign(std::shared_ptr<CachedEntity> other) { entity = std::move(other); }

    /// Takes the other entry's entity and what it proves: a flag can be cleared this way, never set.
    /// What was announced stays.
    void assign(const ItemMapEntry& other)
    {
        entity = other.entity;
        gapBefore = gapBefore && other.gapBefore;
        gapAfter = gapAfter && other.gapAfter;
    }
};

/// What outlives an item's entry when the entries are emptied (`clearItems`): the event id of the
/// state that was held (`held`) and the newest event the observers were told of (`announced`). No
/// state older than either is stored for the key again, and no event that is not newer than
/// `announced` is news, so that emptying the entries brings back neither an old state nor a change
/// the observers heard. A new entry for the key takes them over.
struct ItemMark
{
    std::int32_t held = NOTHING_ANNOUNCED;
    std::int32_t announced = NOTHING_ANNOUNCED;

    /// Whether a state of `eventId` is older than what was held or told.
    bool isAbove(std::int32_t eventId) const { return eventId < held || eventId < announced; }
};

/// A key with its cached entity: one query result on its way into the cache, or the answer of
/// a lookup.
template <typename Key>
struct CacheRecord
{
    Key key;
    std::shared_ptr<CachedEntity> entity;
};

/// The records of a query reply, in the service's order: each item's index (list) or key (map)
/// with a new live entity of the collection `ownerSid`. An item without that member names
/// nothing in this collection and is left out.
template <typename Key>
std::vector<CacheRecord<Key>> pageRecords(const std::string& ownerSid,
                                          const std::vector<std::shared_ptr<TSItemQueryResult>>& results)
{
    std::vector<CacheRecord<Key>> records;
    records.reserve(results.size());
    for (const auto& result : results) {
        if (!result) {
            continue;
        }
        auto key = TSCacheKey<Key>::of(result->itemId);
        if (!key) {
            continue;
        }
        records.push_back({std::move(*key), std::make_shared<CachedEntity>(ownerSid, result->data, result->revision,
                                                                           result->lastEventId,
                                                                           result->expirationDate)});
    }
    return records;
}

/// What a query page proves about the ends of the collection: a side for which the service
/// named no further page is that end.
struct TSPageEnds
{
    bool lowestKnown = false;
    bool highestKnown = false;
};

/// The ends a page proves. The reply's "previous" and "next" tokens follow the query's order, so
/// a descending page's next page lies below it.
TSPageEnds pageEnds(TSQueryOrder order, bool hasPreviousToken, bool hasNextToken);

/// The cached state of one object: a slot for the object's own entity (a document, or the
/// context of a list or map) and the items of a list or map by key, with adjacency flags and the
/// keys known to be the collection's first and last item.
///
/// Thread safety: every operation takes the cache's mutex for its whole run, except those named
/// `...Internal`, whose caller holds it already through `lock()`.
/// The mutex is the innermost lock of its owner: nothing else is locked while it is held.
/// Readers get shared pointers and keep the entity they took when an entry is replaced later.
///
/// Nothing is evicted: a removal leaves a tombstone carrying the removal's event id, and the
/// entries go only all at once (`clearItems`), each leaving its mark (`ItemMark`): a state older
/// than what the entry held or the observers were told of is not stored for its key again. An item
/// known to be gone before its removal's event comes is answered as absent
/// (`ItemMapEntry::knownRemoved`).
///
/// Storing and telling the observers are apart: the storing rules decide which state the cache
/// keeps, and each entry and the slot remember the newest event the observers were told of
/// (`announce`, asked when they are about to be told). A remote event whose state the cache
/// refuses because a read brought in a newer state first is still news to the observers.
template <typename Key>
class TSEntityCache
{
public:
    using Items = std::map<Key, ItemMapEntry, BackendCompatibleComparator<Key>>;
    using Record = CacheRecord<Key>;

    // ---- the object's own slot ----

    std::shared_ptr<CachedEntity> get() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _entity;
    }

    /// Stores `entity` unless `onlyNewer` is set and the slot holds an equal or newer event id.
    optional<std::shared_ptr<CachedEntity>> update(std::shared_ptr<CachedEntity> entity, bool onlyNewer)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return updateInternal(std::move(entity), onlyNewer);
    }

    optional<std::shared_ptr<CachedEntity>> updateInternal(std::shared_ptr<CachedEntity> entity, bool onlyNewer)
    {
        if (onlyNewer && _entity && entity && _entity->lastEventId >= entity->lastEventId) {
            return {};
        }
        _entity = entity;
        return entity;
    }

    // ---- items ----

    /// The live entity of `key`; nothing for a key that is not cached, holds a tombstone or is
    /// known removed.
    optional<std::shared_ptr<CachedEntity>> get(const Key& key) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _items.find(key);
        if (it == _items.end() || !it->second.isLive()) {
            return {};
        }
        return it->second.entity;
    }

    /// Stores `entity` for `key` unless the cached entity's event id is equal or greater. A stored
    /// entity keeps the entry's flags (a new entry has both set) and widens a known bound that it
    /// lies beyond; an unset bound stays unset. Answers the stored entity; when nothing is stored,
    /// the cached live entity if `onlyNewer` is clear, else nothing.
    ///
    /// Remote events pass `onlyNewer` set, reads and results of this client's writes pass it
    /// clear. A known removal is ended only by the latter (the removal is then owed to the
    /// observers, `takeOwedRemoval`): they were answered after the removal, whereas an event stored
    /// while the removal's own event has not come was made before it.
    optional<std::shared_ptr<CachedEntity>> update(const Key& key, std::shared_ptr<CachedEntity> entity, bool onlyNewer)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return updateInternal(key, std::move(entity), onlyNewer);
    }

    optional<std::shared_ptr<CachedEntity>> updateInternal(const Key& key, std::shared_ptr<CachedEntity> entity,
                                                           bool onlyNewer)
    {
        if (!entity) {
            return {};
        }
        if (belowMarkInternal(key, entity->lastEventId)) {
            // Older than what was held or told before the entries were emptied: a read's or a
            // result's state is still its caller's answer, but not kept.
            return onlyNewer ? optional<std::shared_ptr<CachedEntity>>() : entity;
        }
        auto& entry = entryInternal(key);
        if (entry.entity && entry.entity->lastEventId >= entity->lastEventId) {
            if (onlyNewer || !entry.isLive()) {
                return {};
            }
            return entry.entity;
        }
        if (!onlyNewer) {
            endKnownRemoval(entry, *entity);
        }
        entry.assign(entity);
        if (_lowestKnown && _less(key, *_lowestKnown)) {
            _lowestKnown = key;
        }
        if (_highestKnown && _less(*_highestKnown, key)) {
            _highestKnown = key;
        }
        return entity;
    }

    /// Stores a newly added list item, whose index lies above every item of the list. Refused
    /// (nothing) for a key cached in any state, and for a state older than the key's mark. The new
    /// entry is linked to no neighbour: other clients' adds may lie between it and the cached entry
    /// below, their events still on the way (only a page proves adjacency). A known last item below
    /// the key moves up.
    optional<std::shared_ptr<CachedEntity>> append(const Key& key, std::shared_ptr<CachedEntity> entity)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return appendInternal(key, std::move(entity));
    }

    optional<std::shared_ptr<CachedEntity>> appendInternal(const Key& key, std::shared_ptr<CachedEntity> entity)
    {
        if (!entity || _items.count(key) != 0 || belowMarkInternal(key, entity->lastEventId)) {
            return {};
        }
        entryInternal(key).assign(entity);
        if (_highestKnown && _less(*_highestKnown, key)) {
            _highestKnown = key;
        }
        return entity;
    }

    /// Leaves a tombstone with `eventId` unless the cached entity's event id is equal or greater.
    /// Flags and bounds are not touched. Answers whether the removal was stored, so that only a
    /// stored removal is reported as one.
    bool remove(const Key& key, std::int32_t eventId)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return removeInternal(key, eventId);
    }

    bool removeInternal(const Key& key, std::int32_t eventId)
    {
        if (belowMarkInternal(key, eventId)) {
            return false;
        }
        auto& entry = entryInternal(key);
        entry.removalWatched = false;
        if (entry.entity && entry.entity->lastEventId >= eventId) {
            return false;
        }
        entry.assign(std::make_shared<CachedEntity>(eventId));
        entry.knownRemoved = false;
        return true;
    }

    /// Notes that a request that may find the item of `key` gone is on its way, when the item is
    /// live here (otherwise there is nothing to mark). Called as the request goes out.
    void watchForRemoval(const Key& key)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _items.find(key);
        if (it != _items.end()) {
            it->second.removalWatched = it->second.isLive();
        }
    }

    /// Takes the item of `key` as removed, its removal's event still to come (`knownRemoved`),
    /// when the request noted by `watchForRemoval` found it gone and no removal event came
    /// meanwhile: after one, the cached state may belong to the item made again. `here` says
    /// whether the removal was this client's. Answers whether the entry was marked.
    bool markRemoved(const Key& key, bool here)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _items.find(key);
        if (it == _items.end()) {
            return false;
        }
        auto& entry = it->second;
        const bool marked = entry.removalWatched && entry.isLive();
        entry.removalWatched = false;
        if (marked) {
            entry.knownRemoved = true;
            entry.removedHere = here;
        }
        return marked;
    }

    /// Counts the event `eventId` about `key` as told to the observers, when it is news to them
    /// (`announceInternal`). Asked when the observers are about to be told, in the object's
    /// publication order, so that they never hear a state older than one they heard.
    bool announce(const Key& key, std::int32_t eventId)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return announceInternal(key, eventId);
    }

    /// The same for the object's own slot.
    bool announce(std::int32_t eventId)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return announceInternal(eventId);
    }

    /// Counts the removal `eventId` of `key` as told, as `announce` does; once told, it settles a
    /// removal owed for the item (`OwedRemoval`).
    bool announceRemoval(const Key& key, std::int32_t eventId)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!announceInternal(key, eventId)) {
            return false;
        }
        const auto it = _items.find(key);
        if (it != _items.end()) {
            it->second.owedRemoval = optional<OwedRemoval>();
        }
        return true;
    }

    /// Whether a removal of `key` is owed to the observers (`OwedRemoval`).
    bool owesRemoval(const Key& key) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto* entry = findInternal(key);
        return entry && entry->owedRemoval.has_value();
    }

    /// The removal owed for `key`, counted as told; nothing when none is owed or the observers
    /// heard the state that ended it, or a newer one, first. Asked as `announce` is.
    optional<OwedRemoval> takeOwedRemoval(const Key& key)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _items.find(key);
        if (it == _items.end() || !it->second.owedRemoval) {
            return {};
        }
        const OwedRemoval owed = *it->second.owedRemoval;
        it->second.owedRemoval = optional<OwedRemoval>();
        if (owed.before <= NOTHING_ANNOUNCED + 1 || !raise(it->second.announced, owed.before - 1)) {
            return {};
        }
        return owed;
    }

    /// Gives the live item of `key` a new expiration date. The entry takes a copy that carries it,
    /// so readers holding the old entity never see a write. Answers the new entity; nothing for a
    /// key that is not cached or holds a tombstone.
    optional<std::shared_ptr<CachedEntity>> updateExpirationDate(const Key& key, std::int64_t expirationDate)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _items.find(key);
        if (it == _items.end() || !it->second.isLive()) {
            return {};
        }
        auto changed = std::make_shared<CachedEntity>(*it->second.entity);
        changed->expirationDate = expirationDate;
        it->second.assign(changed);
        return changed;
    }

    /// Stores one query page in one locked step. `page` is in the service's order; `ends` says
    /// which ends of the collection the page reaches.
    ///
    /// Consecutive page items are proven neighbours, so their facing flags are cleared; the
    /// page's outer flags stay as they were. A cached entity (live or tombstone) with an equal or
    /// greater event id is kept: a page older than a removal must not bring the item back; a newer
    /// one ends a known removal of the item, which becomes owed to the observers (its key is
    /// added to `owing`). Bounds
    /// at a proven end become the page's lowest and highest key.
    ///
    /// A page asked for from a position (`from`, in `order`) that the page does not hold proves
    /// more: the service answered the items nearest to it, so when `from` is cached and its entry
    /// is the one next to the page's nearest item, those two entries are neighbours. Paging on from
    /// the last item of one server page thus links the pages, and walks cross them from the cache.
    ///
    /// Answers the record for a range query: the first page item, in the service's order, that is
    /// live after the fill, with its cached entity; else the page's first item as sent; nothing for
    /// an empty page, which changes nothing. Items without an entity are ignored, and a key sent
    /// twice counts once (its first occurrence), so a hostile page cannot prove a key its own
    /// neighbour.
    optional<Record> fillPage(std::vector<Record> page, TSPageEnds ends, const optional<Key>& from = {},
                              TSQueryOrder order = TSQueryOrder::Ascending, std::vector<Key>* owing = nullptr)
    {
        page.erase(std::remove_if(page.begin(), page.end(), [](const Record& r) { return !r.entity; }), page.end());
        if (page.empty()) {
            return {};
        }
        std::vector<const Record*> sorted;
        sorted.reserve(page.size());
        for (const auto& record : page) {
            sorted.push_back(&record);
        }
        std::stable_sort(sorted.begin(), sorted.end(),
                         [this](const Record* a, const Record* b) { return _less(a->key, b->key); });
        sorted.erase(std::unique(sorted.begin(), sorted.end(),
                                 [this](const Record* a, const Record* b) { return isSameKey(a->key, b->key); }),
                     sorted.end());

        std::lock_guard<std::mutex> lock(_mutex);
        // A page item older than its key's mark is not stored, and proves no neighbour: an entry
        // of its key may come later, between the items on each side of it.
        std::vector<bool> refused(sorted.size());
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            refused[i] = belowMarkInternal(sorted[i]->key, sorted[i]->entity->lastEventId);
        }
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (refused[i]) {
                continue;
            }
            auto& entry = entryInternal(sorted[i]->key);
            ItemMapEntry fromPage{sorted[i]->entity, i == 0 || refused[i - 1],
                                  i + 1 == sorted.size() || refused[i + 1]};
            if (entry.entity && entry.entity->lastEventId >= fromPage.entity->lastEventId) {
                fromPage.entity = entry.entity;
            } else {
                if (endKnownRemoval(entry, *fromPage.entity) && owing) {  // read after the removal
                    owing->push_back(sorted[i]->key);
                }
            }
            entry.assign(fromPage);
        }
        if (ends.lowestKnown) {
            _lowestKnown = sorted.front()->key;
        }
        if (ends.highestKnown) {
            _highestKnown = sorted.back()->key;
        }
        if (from) {
            linkStartInternal(*from, order, sorted.front()->key, sorted.back()->key);
        }
        for (const auto& record : page) {
            const auto it = _items.find(record.key);
            if (it != _items.end() && it->second.isLive()) {
                return Record{record.key, it->second.entity};
            }
        }
        return page.front();
    }

    /// Empties the items; each leaves its mark (`ItemMark`). The entity slot and the known bounds
    /// stay.
    void clearItems()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const auto& [key, entry] : _items) {
            auto& mark = _marks[key];
            if (entry.entity) {
                mark.held = std::max(mark.held, entry.entity->lastEventId);
            }
            mark.announced = std::max(mark.announced, entry.announced);
        }
        _items.clear();
    }

    /// The mark of `key`, when the entries were emptied since its entry was made.
    optional<ItemMark> mark(const Key& key) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _marks.find(key);
        return it == _marks.end() ? optional<ItemMark>() : it->second;
    }

    optional<Key> lowestKnown() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lowestKnown;
    }

    optional<Key> highestKnown() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _highestKnown;
    }

    /// A copy of the entry of `key` in any state, with its flags.
    optional<ItemMapEntry> entry(const Key& key) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto* found = findInternal(key);
        if (!found) {
            return {};
        }
        return *found;
    }

    // ---- under the caller's lock ----

    /// Holds the cache's mutex for a sequence of `...Internal` calls.
    std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(_mutex); }

    /// The nearest live entry from the cached `key` in `order`, when the cache proves that no
    /// item of the collection lies between. Refused (nothing) when `key` is not cached, when a
    /// flag on the walking side is set on the start entry or on a tombstone walked over, at the
    /// end of the entries, and for an order other than ascending or descending.
    optional<Record> getAdjacentInternal(const Key& key, TSQueryOrder order) const
    {
        optional<Record> nearest;
        walkAdjacentInternal(key, order, [&nearest](const Key& found, const std::shared_ptr<CachedEntity>& entity) {
            nearest = Record{found, entity};
            return false;
        });
        return nearest;
    }

    /// The live entries that follow the cached `key` one after the other in `order`, each the
    /// nearest live entry from the one before as `getAdjacentInternal` answers it; at most `count`,
    /// in one locked step.
    std::vector<Record> adjacentRun(const Key& key, TSQueryOrder order, std::uint64_t count) const
    {
        std::vector<Record> run;
        if (count == 0) {
            return run;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        walkAdjacentInternal(key, order, [&run, count](const Key& found, const std::shared_ptr<CachedEntity>& entity) {
            run.push_back(Record{found, entity});
            return run.size() < count;
        });
        return run;
    }

    /// Walks from the cached `key` in `order` while the cache proves the entries neighbours, and
    /// hands each live entry reached to `take` (its key and entity) until `take` answers false.
    /// Stops where `getAdjacentInternal` refuses.
    template <typename Take>
    void walkAdjacentInternal(const Key& key, TSQueryOrder order, Take take) const
    {
        if (order != TSQueryOrder::Ascending && order != TSQueryOrder::Descending) {
            return;
        }
        const bool ascending = order == TSQueryOrder::Ascending;
        auto it = _items.find(key);
        if (it == _items.end()) {
            return;
        }
        while (!(ascending ? it->second.gapAfter : it->second.gapBefore)) {
            if (ascending) {
                if (++it == _items.end()) {
                    return;
                }
            } else {
                if (it == _items.begin()) {
                    return;
                }
                --it;
            }
            if (it->second.isLive() && !take(it->first, it->second.entity)) {
                return;
            }
        }
    }

    /// The object's own slot, valid while the lock is held.
    const std::shared_ptr<CachedEntity>& getInternal() const { return _entity; }

    /// The entry of `key` in any state, valid while the lock is held.
    const ItemMapEntry* findInternal(const Key& key) const
    {
        const auto it = _items.find(key);
        return it == _items.end() ? nullptr : &it->second;
    }

    /// Counts the event `eventId` about `key` as told to the observers. Answers whether it is news
    /// to them, that is, newer than every event about `key` they were told of; an older or
    /// repeated one changes nothing. A key without an entry keeps the record in its mark.
    bool announceInternal(const Key& key, std::int32_t eventId)
    {
        const auto it = _items.find(key);
        return raise(it != _items.end() ? it->second.announced : _marks[key].announced, eventId);
    }

    /// The same for the object's own slot.
    bool announceInternal(std::int32_t eventId) { return raise(_announced, eventId); }

    bool hasItemsInternal() const { return !_items.empty(); }
    const optional<Key>& lowestKnownInternal() const { return _lowestKnown; }
    const optional<Key>& highestKnownInternal() const { return _highestKnown; }

private:
    /// Links the cached entry of a page query's start to the page's nearest item (`lowest` when
    /// ascending, `highest` when descending) when that item lies beyond the start in `order` and
    /// no other entry lies between them.
    void linkStartInternal(const Key& from, TSQueryOrder order, const Key& lowest, const Key& highest)
    {
        if (order != TSQueryOrder::Ascending && order != TSQueryOrder::Descending) {
            return;
        }
        const bool ascending = order == TSQueryOrder::Ascending;
        const auto start = _items.find(from);
        if (start == _items.end()) {
            return;
        }
        if (ascending) {
            const auto next = std::next(start);
            if (next != _items.end() && isSameKey(next->first, lowest)) {
                start->second.gapAfter = false;
                next->second.gapBefore = false;
            }
        } else if (start != _items.begin()) {
            const auto previous = std::prev(start);
            if (isSameKey(previous->first, highest)) {
                start->second.gapBefore = false;
                previous->second.gapAfter = false;
            }
        }
    }

    bool isSameKey(const Key& a, const Key& b) const { return !_less(a, b) && !_less(b, a); }

    /// Whether a state of `eventId` is older than the mark `key` left, when it has no entry.
    bool belowMarkInternal(const Key& key, std::int32_t eventId) const
    {
        if (_items.count(key) != 0) {
            return false;
        }
        const auto mark = _marks.find(key);
        return mark != _marks.end() && mark->second.isAbove(eventId);
    }

    /// The entry of `key`; a new one takes over what its mark recorded as told.
    ItemMapEntry& entryInternal(const Key& key)
    {
        const auto [it, inserted] = _items.emplace(key, ItemMapEntry{});
        if (inserted) {
            const auto mark = _marks.find(key);
            if (mark != _marks.end()) {
                it->second.announced = mark->second.announced;
                _marks.erase(mark);
            }
        }
        return it->second;
    }

    /// Ends the known removal of `entry`, if any, by `next`, a state read or written after the
    /// removal that is about to replace the entry's entity: the removal becomes owed. Answers
    /// whether one was ended.
    static bool endKnownRemoval(ItemMapEntry& entry, const CachedEntity& next)
    {
        if (!entry.knownRemoved) {
            return false;
        }
        entry.knownRemoved = false;
        entry.owedRemoval = OwedRemoval{entry.removedHere, entry.entity ? entry.entity->data : nullptr, next.lastEventId};
        return true;
    }

    static bool raise(std::int32_t& announced, std::int32_t eventId)
    {
        if (eventId <= announced) {
            return false;
        }
        announced = eventId;
        return true;
    }

    mutable std::mutex _mutex;
    std::shared_ptr<CachedEntity> _entity;
    std::int32_t _announced = NOTHING_ANNOUNCED;
    BackendCompatibleComparator<Key> _less;
    Items _items;
    /// The marks of keys without an entry (`ItemMark`).
    std::map<Key, ItemMark, BackendCompatibleComparator<Key>> _marks;
    optional<Key> _lowestKnown;
    optional<Key> _highestKnown;
};

}  // namespace lumo
