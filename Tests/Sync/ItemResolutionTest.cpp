/*
 * Checks how resolveFromCache answers a start position and an order from a TSEntityCache: it
 * returns a live record it can reach, reports a known end, or asks for a query. Each Case row
 * holds a start key (or none), an order, whether the start counts, and the expected answer. check
 * turns the key into an item id, calls resolveFromCache, and compares the kind; for found it also
 * compares the record's key and checks the entity is live. Each test builds its cache with
 * fillPage, remove, update and clearItems before checking.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Sync/TSItemResolution.h"

namespace lumo {
namespace {

using ListAnswer = TSCachedItemAnswer<std::int64_t>;

constexpr auto asc = TSQueryOrder::Ascending;
constexpr auto desc = TSQueryOrder::Descending;

std::shared_ptr<CachedEntity> liveEntity(std::int32_t eventId)
{
    return std::make_shared<CachedEntity>("ES1", nullptr, "r", eventId, 0);
}

std::vector<CacheRecord<std::int64_t>> cachedPage(const std::vector<std::int64_t>& keys)
{
    std::vector<CacheRecord<std::int64_t>> records;
    for (auto key : keys) {
        records.push_back({key, liveEntity(1)});
    }
    return records;
}

// -100 is never a cached key in these tests, so check turns it into an empty TSItemId rather than
// the id of a key.
constexpr std::int64_t none = -100;  // no start position
constexpr auto found = ListAnswer::found;
constexpr auto knownEnd = ListAnswer::knownEnd;
constexpr auto needsQuery = ListAnswer::needsQuery;

struct Case
{
    const char* what;
    std::int64_t from;
    TSQueryOrder order;
    bool inclusive;
    ListAnswer::Kind kind;
    // Read only when kind is found; other rows leave it at none.
    std::int64_t item = none;
};

void check(const TSEntityCache<std::int64_t>& cache, const Case& c)
{
    SCOPED_TRACE(c.what);
    // An empty TSItemId means no start position; any other key becomes the id that TSCacheKey
    // gives it.
    const auto from = c.from == none ? TSItemId{} : TSCacheKey<std::int64_t>::idOf(c.from);
    const auto answer = resolveFromCache(cache, from, c.order, c.inclusive);
    EXPECT_EQ(answer.kind, c.kind);
    // A found answer must carry a record with the expected key and a live entity; every other kind
    // must carry no record.
    if (c.kind == found) {
        ASSERT_TRUE(answer.record.has_value());
        EXPECT_EQ(answer.record->key, c.item);
        EXPECT_TRUE(answer.record->entity->isLive());
    } else {
        EXPECT_FALSE(answer.record.has_value());
    }
}

TEST(ItemResolution, TheCacheAnswersWhatItProvesAndAsksForTheRest)
{
    // Items 1 to 5 in one reply that reached both ends; 3 removed since; 9 heard of alone, which
    // moves the known last item but proves nothing about what lies between 5 and 9.
    TSEntityCache<std::int64_t> cache;
    cache.fillPage(cachedPage({1, 2, 3, 4, 5}), TSPageEnds{true, true});
    cache.remove(3, 2);
    cache.update(9, liveEntity(1), true);

    // For example, from 2 ascending and exclusive, the removed 3 is passed over and the answer is
    // found with key 4. From 5, the cache cannot prove there is nothing between 5 and 9, so it
    // must query.
    const Case cases[] = {
        {"next after the old last item, now followed by 9", 5, asc, false, needsQuery},
        {"next after the known last item", 9, asc, false, knownEnd},
        {"previous before the known first item", 1, desc, false, knownEnd},
        {"next after 2 walks over the removed 3", 2, asc, false, found, 4},
        {"previous before 4 walks over the removed 3", 4, desc, false, found, 2},
        {"inclusive at a live item", 4, asc, true, found, 4},
        {"inclusive at a removed item inside the list", 3, asc, true, needsQuery},
        {"exclusive from an index never cached", 7, asc, false, needsQuery},
        {"exclusive from an item with a gap before it", 9, desc, false, needsQuery},
        {"no start, ascending: the known first item, also exclusive", none, asc, false, found, 1},
        {"no start, descending: the known last item", none, desc, true, found, 9},
        {"an order that is neither", 2, static_cast<TSQueryOrder>(2), false, needsQuery},
    };
    // SCOPED_TRACE in check labels each failure with its row's text.
    for (const auto& c : cases) {
        check(cache, c);
    }
}

TEST(ItemResolution, ARemovedBoundIsPassedOnlyWhereTheCacheProvesTheWay)
{
    TSEntityCache<std::int64_t> cache;
    // With nothing cached, no bound is known, so even a start with no position needs a query.
    check(cache, {"an empty cache", none, asc, true, needsQuery});

    cache.fillPage(cachedPage({1, 2, 3}), TSPageEnds{true, true});
    cache.remove(1, 2);
    cache.remove(3, 2);
    check(cache, {"the removed first item is walked over", none, asc, true, found, 2});
    check(cache, {"the removed last item is walked over", none, desc, true, found, 2});
    // 3 is still the known last item after its removal, so nothing lies after it.
    check(cache, {"inclusive at the removed last item", 3, asc, true, knownEnd});

    cache.remove(2, 2);
    // With 1, 2 and 3 all removed, no live entry is left to walk to.
    check(cache, {"nothing live left to walk to", none, asc, true, needsQuery});

    // Entries go when the object unsubscribes; the known bounds stay.
    cache.clearItems();
    check(cache, {"no entries", none, asc, true, needsQuery});
    // clearItems drops the entries but keeps the bounds, so 3 is still known as the end.
    check(cache, {"a bound without an entry", 3, asc, false, knownEnd});
}

TEST(ItemResolution, MapKeysAnswerTheSameWay)
{
    TSEntityCache<std::string> cache;
    // The page arrives in descending order, b then a; the assertion that follows shows that b
    // becomes the highest known key.
    cache.fillPage({{"b", liveEntity(1)}, {"a", liveEntity(1)}}, pageEnds(desc, false, true));
    ASSERT_EQ(cache.highestKnown().value(), "b");

    const auto end = resolveFromCache(cache, TSCacheKey<std::string>::idOf("b"), asc, false);
    EXPECT_EQ(end.kind, TSCachedItemAnswer<std::string>::knownEnd);

    const auto before = resolveFromCache(cache, TSCacheKey<std::string>::idOf("b"), desc, false);
    ASSERT_EQ(before.kind, TSCachedItemAnswer<std::string>::found);
    ASSERT_TRUE(before.record.has_value());
    EXPECT_EQ(before.record->key, "a");

    // Only the upper end is known, so below a the cache cannot rule anything out.
    const auto prefix = resolveFromCache(cache, TSCacheKey<std::string>::idOf("a"), desc, false);
    EXPECT_EQ(prefix.kind, TSCachedItemAnswer<std::string>::needsQuery) << "no end known below a";
}

}  // namespace
}  // namespace lumo
