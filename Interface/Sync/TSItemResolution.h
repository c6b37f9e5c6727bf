#pragma once

#include "Common/TOptional.h"
#include "Sync/ResponseReaders.h"
#include "Sync/TSEntityCache.h"

namespace lumo {

/// What an item cache can tell about the item next to a position of its collection.
template <typename Key>
struct TSCachedItemAnswer
{
    enum Kind
    {
        found,       ///< `record` is the item; no request is needed
        knownEnd,    ///< the position is the collection's known end in that direction
        needsQuery,  ///< the cache cannot vouch for the answer: ask the data service
    };

    Kind kind = needsQuery;
    optional<CacheRecord<Key>> record;
};

/// The item next to `from` in `order` (counting `from` itself when `inclusive`), as far as the
/// cache proves it: with no start, the known first (ascending) or last (descending) item, or the
/// nearest live item beyond it when it was removed; with a start, the live item at it
/// (inclusive) or the nearest proven neighbour (exclusive). When none is found and the start is
/// the known far end, the answer is `knownEnd`; otherwise `needsQuery`. An order other than
/// ascending or descending always needs a query.
///
/// Takes the cache's lock once, so the lookup and the end test see the same state.
template <typename Key>
TSCachedItemAnswer<Key> resolveFromCache(const TSEntityCache<Key>& cache, const TSItemId& from, TSQueryOrder order,
                                         bool inclusive)
{
    using Answer = TSCachedItemAnswer<Key>;
    if (order != TSQueryOrder::Ascending && order != TSQueryOrder::Descending) {
        return Answer{};
    }
    const bool ascending = order == TSQueryOrder::Ascending;
    const auto start = TSCacheKey<Key>::of(from);
    const auto lock = cache.lock();

    if (!start) {
        const auto& nearBound = ascending ? cache.lowestKnownInternal() : cache.highestKnownInternal();
        if (!cache.hasItemsInternal() || !nearBound) {
            return Answer{};
        }
        const auto* entry = cache.findInternal(*nearBound);
        if (!entry || !entry->entity) {
            return Answer{};
        }
        if (entry->isLive()) {
            return Answer{Answer::found, CacheRecord<Key>{*nearBound, entry->entity}};
        }
        auto beyond = cache.getAdjacentInternal(*nearBound, order);
        return beyond ? Answer{Answer::found, std::move(beyond)} : Answer{};
    }

    if (inclusive) {
        const auto* entry = cache.findInternal(*start);
        if (entry && entry->isLive()) {
            return Answer{Answer::found, CacheRecord<Key>{*start, entry->entity}};
        }
    } else if (auto next = cache.getAdjacentInternal(*start, order)) {
        return Answer{Answer::found, std::move(next)};
    }
    const auto& farBound = ascending ? cache.highestKnownInternal() : cache.lowestKnownInternal();
    if (farBound && *farBound == *start) {
        return Answer{Answer::knownEnd, {}};
    }
    return Answer{};
}

}  // namespace lumo
