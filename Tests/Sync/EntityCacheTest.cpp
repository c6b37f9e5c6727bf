#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Sync/TSEntityCache.h"

namespace lumo {
namespace {

using ListCache = TSEntityCache<std::int64_t>;
using MapCache = TSEntityCache<std::string>;
using ListRecord = CacheRecord<std::int64_t>;

constexpr auto ascending = TSQueryOrder::Ascending;
constexpr auto descending = TSQueryOrder::Descending;

std::shared_ptr<CachedEntity> live(std::int32_t eventId)
{
    return std::make_shared<CachedEntity>("ES1", nullptr, "r" + std::to_string(eventId), eventId, 0);
}

/// A page of live items, each with the given event id, in the order given.
std::vector<ListRecord> page(const std::vector<std::int64_t>& keys, std::int32_t eventId = 1)
{
    std::vector<ListRecord> records;
    for (auto key : keys) {
        records.push_back({key, live(eventId)});
    }
    return records;
}

/// The key of the nearest live entry that a walk from `key` reaches, or -1 when it is refused.
template <typename Cache, typename Key>
auto walk(const Cache& cache, const Key& key, TSQueryOrder order)
{
    const auto lock = cache.lock();
    return cache.getAdjacentInternal(key, order);
}

std::int64_t walkedTo(const ListCache& cache, std::int64_t key, TSQueryOrder order)
{
    const auto record = walk(cache, key, order);
    return record ? record->key : -1;
}

::testing::AssertionResult flagsAre(const ListCache& cache, std::int64_t key, bool gapBefore, bool gapAfter)
{
    const auto entry = cache.entry(key);
    if (!entry) {
        return ::testing::AssertionFailure() << key << " is not cached";
    }
    if (entry->gapBefore != gapBefore || entry->gapAfter != gapAfter) {
        return ::testing::AssertionFailure() << key << " has gapBefore " << entry->gapBefore << ", gapAfter "
                                             << entry->gapAfter;
    }
    return ::testing::AssertionSuccess();
}

TEST(EntityCache, TheObjectSlotIsReplacedUnlessAskedForNewerOnly)
{
    TSEntityCache<bool> cache;
    EXPECT_EQ(cache.get(), nullptr);
    const auto live = std::make_shared<CachedEntity>("ET1", nullptr, "1", 5, 0);
    EXPECT_EQ(live->state, CachedEntity::live);
    EXPECT_GT(live->cachedAt, 0);
    ASSERT_TRUE(cache.update(live, true).has_value());
    EXPECT_FALSE(cache.update(std::make_shared<CachedEntity>(5), true).has_value());
    EXPECT_EQ(cache.get(), live);
    const auto tombstone = std::make_shared<CachedEntity>(5);
    EXPECT_EQ(tombstone->state, CachedEntity::tombstone);
    EXPECT_TRUE(cache.update(tombstone, false).has_value());
    EXPECT_EQ(cache.get(), tombstone);
    cache.clearItems();
    EXPECT_EQ(cache.get(), tombstone);
}

TEST(EntityCache, KeysFollowTheServiceOrder)
{
    const BackendCompatibleComparator<std::int64_t> byIndex;
    EXPECT_TRUE(byIndex(-5, 3));
    EXPECT_TRUE(byIndex(std::numeric_limits<std::int64_t>::min(), -1));
    EXPECT_FALSE(byIndex(7, 7));

    struct Case
    {
        std::string lower;
        std::string higher;
    };
    const Case cases[] = {
        {"", "B"},
        {"B", "a"},
        {"a", "aa"},
        {"a", "a0"},
        {"a0", "b"},
        {"Z", "a"},
        {"z", "\x80"},          // high-bit bytes sort above every ASCII byte
        {"\x7f", "\x80"},
        {"\xfe", "\xff"},
        {"ab", "a\xff"},
        {"a", std::string("a\0", 2)},  // a prefix before its extension, even by a zero byte
        {std::string("a\0", 2), "a\x01"},
        {"abc", "abd"},
    };
    const BackendCompatibleComparator<std::string> byKey;
    for (const auto& c : cases) {
        EXPECT_TRUE(byKey(c.lower, c.higher)) << '"' << c.lower << "\" < \"" << c.higher << '"';
        EXPECT_FALSE(byKey(c.higher, c.lower)) << '"' << c.higher << "\" < \"" << c.lower << '"';
        EXPECT_FALSE(byKey(c.lower, c.lower)) << '"' << c.lower << '"';
    }

    MapCache cache;
    cache.fillPage({{"aa", live(1)}, {"", live(1)}, {"a", live(1)}, {"B", live(1)}}, TSPageEnds{true, true});
    EXPECT_EQ(cache.lowestKnown().value(), "");
    EXPECT_EQ(cache.highestKnown().value(), "aa");
    std::vector<std::string> walked{""};
    while (auto next = walk(cache, walked.back(), ascending)) {
        walked.push_back(next->key);
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"", "B", "a", "aa"}));
}

TEST(EntityCache, UpdateStoresOnlyAGreaterEventIdAndWidensOnlySetBounds)
{
    ListCache cache;
    const auto first = live(5);
    ASSERT_TRUE(cache.update(3, first, true).has_value());
    EXPECT_TRUE(flagsAre(cache, 3, true, true));

    // An equal event id is not newer: the cached item answers unless only newer ones are asked for.
    EXPECT_FALSE(cache.update(3, live(5), true).has_value());
    const auto same = cache.update(3, live(5), false);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*same, first);
    EXPECT_EQ(cache.update(3, live(4), false).value(), first);

    // A removal with a lower id than a later update is overtaken; the flags stay as the page set them.
    cache.fillPage(page({3, 4}), {});
    EXPECT_TRUE(cache.remove(3, 7));
    EXPECT_FALSE(cache.get(3).has_value());
    EXPECT_FALSE(cache.update(3, live(7), false).has_value()) << "a tombstone with an equal id blocks";
    EXPECT_FALSE(cache.update(3, live(6), false).has_value());
    const auto revived = live(8);
    EXPECT_EQ(cache.update(3, revived, true).value(), revived);
    EXPECT_EQ(cache.get(3).value(), revived);
    EXPECT_TRUE(flagsAre(cache, 3, true, false));

    // Unset bounds stay unset; set ones move outwards only.
    cache.update(-10, live(1), true);
    cache.update(100, live(1), true);
    EXPECT_FALSE(cache.lowestKnown().has_value());
    EXPECT_FALSE(cache.highestKnown().has_value());
    cache.fillPage(page({-10, 3, 4, 100}, 9), TSPageEnds{true, true});
    cache.update(50, live(1), true);
    cache.update(-11, live(1), true);
    cache.update(101, live(1), true);
    EXPECT_EQ(cache.lowestKnown().value(), -11);
    EXPECT_EQ(cache.highestKnown().value(), 101);
}

TEST(EntityCache, RemoveLeavesATombstoneOnlyForAGreaterEventId)
{
    ListCache cache;
    cache.fillPage(page({1, 2, 3}, 5), {});
    EXPECT_FALSE(cache.remove(2, 4));
    EXPECT_FALSE(cache.remove(2, 5));
    EXPECT_TRUE(cache.get(2).has_value());
    EXPECT_TRUE(cache.remove(2, 6));
    EXPECT_FALSE(cache.get(2).has_value());
    const auto entry = cache.entry(2);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->entity->state, CachedEntity::tombstone);
    EXPECT_EQ(entry->entity->lastEventId, 6);
    EXPECT_TRUE(flagsAre(cache, 2, false, false));
    EXPECT_FALSE(cache.remove(2, 6)) << "a repeated removal is not a new one";

    EXPECT_TRUE(cache.remove(9, 1));
    EXPECT_TRUE(flagsAre(cache, 9, true, true));
    EXPECT_FALSE(cache.highestKnown().has_value());
}

TEST(EntityCache, AnItemKnownRemovedIsAbsentUntilItsRemovalOrALaterReadOrWrite)
{
    // Absent to reads and walks at once, its state still replaced by the events made before the
    // removal (for the observers), until the removal's event leaves a tombstone or a state read
    // or written after the removal is stored.
    ListCache cache;
    cache.fillPage(page({1, 2, 3}, 5), {true, true});
    const auto knownRemoved = [&cache] {
        cache.watchForRemoval(2);
        return cache.markRemoved(2, true);
    };
    ASSERT_TRUE(knownRemoved());
    EXPECT_FALSE(cache.get(2).has_value());
    EXPECT_EQ(walkedTo(cache, 1, ascending), 3);
    EXPECT_FALSE(cache.updateExpirationDate(2, 99).has_value());
    EXPECT_FALSE(cache.update(2, live(5), false).has_value()) << "an equal read answers no item";
    EXPECT_TRUE(cache.update(2, live(6), true).has_value()) << "an earlier event";
    EXPECT_EQ(cache.entry(2)->entity->lastEventId, 6);
    EXPECT_FALSE(cache.get(2).has_value());
    EXPECT_FALSE(cache.markRemoved(2, true)) << "nothing asked since";

    EXPECT_TRUE(cache.remove(2, 7));
    EXPECT_FALSE(cache.entry(2)->knownRemoved);
    EXPECT_FALSE(cache.get(2).has_value());

    // A read or write answered after the removal, or a newer page, ends it; an older page does not.
    const struct
    {
        const char* name;
        std::function<void(std::int32_t marked)> store;
        bool live;
    } ends[] = {
        {"read", [&cache](std::int32_t marked) { cache.update(2, live(marked + 1), false); }, true},
        {"page", [&cache](std::int32_t marked) { cache.fillPage(page({2}, marked + 1), {}); }, true},
        {"same page", [&cache](std::int32_t marked) { cache.fillPage(page({2}, marked), {}); }, false},
    };
    std::int32_t marked = 10;
    for (const auto& c : ends) {
        SCOPED_TRACE(c.name);
        cache.update(2, live(marked), false);
        ASSERT_TRUE(knownRemoved());
        c.store(marked);
        EXPECT_EQ(cache.get(2).has_value(), c.live);
        marked += 10;
        cache.remove(2, marked - 1);
    }
}

TEST(EntityCache, AnEndedKnownRemovalIsOwedToTheObserversOnceWhicheverRemovalIsToldFirst)
{
    // A read ends the mark at event 9 while the removal's own event (8) comes at once: whichever
    // of the two is told first is the one removal heard; the other is refused. Told first, the
    // owed removal counts as told just below the read's state, so that state is still news.
    const auto data = ITSFactory::createParser()->parse(R"({"v":1})");
    for (const bool eventFirst : {true, false}) {
        SCOPED_TRACE(eventFirst ? "the event told first" : "the owed removal told first");
        MapCache cache;
        cache.update("k", std::make_shared<CachedEntity>("ES1", data, "r5", 5, 0), false);
        ASSERT_TRUE(cache.announce("k", 5));
        cache.watchForRemoval("k");
        ASSERT_TRUE(cache.markRemoved("k", true));
        EXPECT_FALSE(cache.owesRemoval("k")) << "not owed while its event may still come first";
        cache.update("k", live(9), false);
        EXPECT_FALSE(cache.remove("k", 8)) << "the read's state is newer";
        ASSERT_TRUE(cache.owesRemoval("k"));
        if (eventFirst) {
            EXPECT_TRUE(cache.announceRemoval("k", 8));
            EXPECT_FALSE(cache.takeOwedRemoval("k").has_value());
        } else {
            const auto owed = cache.takeOwedRemoval("k");
            ASSERT_TRUE(owed.has_value());
            EXPECT_TRUE(owed->here);
            EXPECT_EQ(owed->data, data) << "the last data held";
            EXPECT_FALSE(cache.announceRemoval("k", 8));
        }
        EXPECT_FALSE(cache.owesRemoval("k"));
        EXPECT_TRUE(cache.announce("k", 9)) << "the read's state, when its event comes";
    }

    // An owed removal whose following state the observers heard first is not told after it.
    MapCache cache;
    cache.update("k", live(5), false);
    cache.watchForRemoval("k");
    ASSERT_TRUE(cache.markRemoved("k", false));
    std::vector<std::string> owing;
    cache.fillPage({{"k", live(9)}, {"m", live(9)}}, {}, {}, ascending, &owing);
    EXPECT_EQ(owing, std::vector<std::string>{"k"});
    ASSERT_TRUE(cache.owesRemoval("k"));
    ASSERT_TRUE(cache.announce("k", 9));
    EXPECT_FALSE(cache.takeOwedRemoval("k").has_value());
}

TEST(EntityCache, FindingAnItemGoneMarksItOnlyWhenNoRemovalCameMeanwhile)
{
    // After a removal event the cached state may be that of the item made again: finding
    // nothing, asked before, proves nothing about it.
    MapCache cache;
    cache.update("k", live(5), false);
    cache.watchForRemoval("k");
    cache.remove("k", 6);
    cache.update("k", live(7), true);
    EXPECT_FALSE(cache.markRemoved("k", true));
    EXPECT_TRUE(cache.get("k").has_value());
    cache.watchForRemoval("absent");
    EXPECT_FALSE(cache.markRemoved("absent", false));
    EXPECT_FALSE(cache.entry("absent").has_value());
}

TEST(EntityCache, ANewExpiryReplacesTheEntityReadersHold)
{
    ListCache cache;
    cache.fillPage(page({1, 2}, 3), {});
    cache.remove(2, 4);
    const auto before = cache.get(1).value();
    const auto after = cache.updateExpirationDate(1, 1700000000);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ((*after)->expirationDate, 1700000000);
    EXPECT_EQ((*after)->lastEventId, 3);
    EXPECT_EQ(before->expirationDate, 0) << "a reader's entity does not change under it";
    EXPECT_EQ(cache.get(1).value(), *after);
    EXPECT_TRUE(flagsAre(cache, 1, true, false));
    EXPECT_FALSE(cache.updateExpirationDate(2, 1).has_value());
    EXPECT_FALSE(cache.updateExpirationDate(5, 1).has_value());
    EXPECT_FALSE(cache.entry(5).has_value());
}

TEST(EntityCache, AnAppendIsLinkedToNoNeighbour)
{
    ListCache cache;
    ASSERT_TRUE(cache.append(0, live(1)).has_value());
    EXPECT_TRUE(flagsAre(cache, 0, true, true));

    // Nothing proves 0 is the list's last item: items never cached may lie between.
    ASSERT_TRUE(cache.append(4, live(2)).has_value());
    EXPECT_TRUE(flagsAre(cache, 4, true, true));
    EXPECT_EQ(walkedTo(cache, 4, descending), -1);

    // 4 is the known last item when our own add's reply (6) is stored; another client's add (5)
    // came first on the service, but its event is still on the way. Stepping back from 6 must
    // ask the service, not answer 4.
    cache.fillPage(page({3, 4}, 2), TSPageEnds{false, true});
    ASSERT_EQ(cache.highestKnown().value(), 4);
    ASSERT_TRUE(cache.append(6, live(4)).has_value());
    EXPECT_TRUE(flagsAre(cache, 6, true, true));
    EXPECT_TRUE(flagsAre(cache, 4, false, true)) << "the item before keeps its flags";
    EXPECT_EQ(cache.highestKnown().value(), 6);
    EXPECT_EQ(walkedTo(cache, 6, descending), -1);
    EXPECT_EQ(walkedTo(cache, 4, ascending), -1);
    ASSERT_TRUE(cache.append(5, live(3)).has_value());
    EXPECT_TRUE(flagsAre(cache, 5, true, true));
    EXPECT_EQ(walkedTo(cache, 6, descending), -1);
    EXPECT_EQ(cache.highestKnown().value(), 6);
    // A page proves what the adds could not.
    cache.fillPage(page({4, 5, 6}, 4), TSPageEnds{false, true});
    EXPECT_EQ(walkedTo(cache, 6, descending), 5);
    EXPECT_EQ(walkedTo(cache, 5, descending), 4);

    // Any cached index is refused, a removed one too, whatever the event ids say.
    cache.remove(7, 5);
    EXPECT_FALSE(cache.append(6, live(9)).has_value());
    EXPECT_FALSE(cache.append(7, live(9)).has_value());
    EXPECT_FALSE(cache.get(7).has_value());
    EXPECT_EQ(cache.highestKnown().value(), 6);
}

TEST(EntityCache, APageAskedForFromACachedPositionIsLinkedToIt)
{
    // The cache holds 1, 2 and 8 (2 and 8 from one page each); a page is asked for from `from`.
    const struct
    {
        const char* what;
        std::int64_t from;
        TSQueryOrder order;
        std::vector<std::int64_t> page;
        std::int64_t walkFrom;
        TSQueryOrder walkOrder;
        std::int64_t reaches;  ///< -1: refused
    } cases[] = {
        {"after 2: 3 follows it", 2, ascending, {3, 4}, 2, ascending, 3},
        {"the link holds the other way too", 2, ascending, {3, 4}, 3, descending, 2},
        {"before 8: 7 precedes it", 8, descending, {7, 6}, 8, descending, 7},
        {"a descending page sent ascending", 8, descending, {6, 7}, 7, ascending, 8},
        {"after 2, but 8 lies nearer than the page", 2, ascending, {9, 10}, 2, ascending, -1},
        {"from a position never cached", 5, ascending, {6, 7}, 6, descending, -1},
        {"a page that holds its start proves no more", 2, ascending, {2, 3}, 1, ascending, -1},
        {"an order outside ascending and descending", 2, static_cast<TSQueryOrder>(2), {3, 4}, 2, ascending, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListCache cache;
        cache.fillPage(page({1}), {});
        cache.fillPage(page({2}), {});
        cache.fillPage(page({8}), {});
        cache.fillPage(page(c.page), {}, c.from, c.order);
        EXPECT_EQ(walkedTo(cache, c.walkFrom, c.walkOrder), c.reaches);
    }

    // A removed start is linked all the same: a walk crosses its tombstone.
    ListCache cache;
    cache.fillPage(page({1, 2}), {});
    cache.remove(2, 5);
    cache.fillPage(page({3}), {}, 2, ascending);
    EXPECT_EQ(walkedTo(cache, 1, ascending), 3);
}

TEST(EntityCache, AnEventIsNewsOnceWhateverStateTheCacheKeeps)
{
    MapCache cache;
    const auto newer = [&cache](const std::string& key, std::int32_t eventId) {
        cache.update(key, live(eventId), true);
        return cache.announce(key, eventId);
    };
    EXPECT_TRUE(newer("fresh", 3)) << "a key never cached";
    EXPECT_FALSE(newer("fresh", 3));

    // A read's newer state stays cached; the older event is still news, once.
    cache.fillPage({{"k", live(20)}}, {});
    EXPECT_TRUE(newer("k", 18));
    EXPECT_EQ(cache.get("k").value()->lastEventId, 20);
    EXPECT_FALSE(newer("k", 18));
    EXPECT_FALSE(newer("k", 17));
    EXPECT_EQ(cache.entry("k").value().announced, 18);

    // Replacing the entity by any path keeps what was announced.
    cache.fillPage({{"k", live(30)}}, {});
    cache.update("k", live(31), false);
    cache.updateExpirationDate("k", 99);
    EXPECT_FALSE(newer("k", 18));
    cache.remove("k", 25);
    EXPECT_TRUE(cache.announce("k", 25));
    EXPECT_TRUE(cache.get("k").has_value()) << "the older removal leaves the newer state";
    EXPECT_TRUE(newer("k", 32));
    EXPECT_EQ(cache.get("k").value()->lastEventId, 32);

    // Clearing the items keeps what was told: a told event is no news again, a newer one is.
    cache.clearItems();
    EXPECT_FALSE(newer("k", 32));
    EXPECT_TRUE(newer("k", 33));

    // The slot keeps its own record, which clearing the items leaves.
    cache.update(live(20), false);
    cache.update(live(18), true);
    EXPECT_TRUE(cache.announce(18));
    EXPECT_FALSE(cache.announce(18));
    cache.clearItems();
    EXPECT_FALSE(cache.announce(17));
    ASSERT_NE(cache.get(), nullptr);
    EXPECT_EQ(cache.get()->lastEventId, 20);
}

TEST(EntityCache, EmptiedEntriesLeaveAMarkThatNoOlderStateGetsPast)
{
    // "k" held event 20 and told 18; "gone" was removed at 30; "told" was told of event 40 after
    // its entry was made, "heard" only after the entries went.
    MapCache cache;
    cache.update("k", live(20), false);
    ASSERT_TRUE(cache.announce("k", 18));
    cache.remove("gone", 30);
    ASSERT_TRUE(cache.announceRemoval("gone", 30));
    cache.update("told", live(35), true);
    ASSERT_TRUE(cache.announce("told", 40));
    cache.clearItems();
    ASSERT_TRUE(cache.announce("heard", 50)) << "an event about a key without an entry";
    EXPECT_FALSE(cache.announce("heard", 50)) << "is recorded all the same";

    const struct
    {
        const char* what;
        std::function<bool()> store;  ///< whether the state was stored
        bool stored;
    } cases[] = {
        {"an older event", [&] { return cache.update("k", live(19), true).has_value(); }, false},
        {"an older read is answered, not kept",
         [&] { return cache.update("k", live(19), false).value_or(nullptr) && cache.get("k"); }, false},
        {"an older removal", [&] { return cache.remove("k", 19); }, false},
        {"an event older than a removal", [&] { return cache.update("gone", live(29), true).has_value(); }, false},
        {"an event older than one told", [&] { return cache.update("told", live(38), true).has_value(); }, false},
        {"an event older than one heard", [&] { return cache.update("heard", live(49), true).has_value(); }, false},
        {"the held event again", [&] { return cache.update("k", live(20), true).has_value(); }, true},
        {"the removal again", [&] { return cache.remove("gone", 30); }, true},
        {"the item made again", [&] { return cache.update("gone", live(31), true).has_value(); }, true},
        {"a newer event", [&] { return cache.update("heard", live(51), true).has_value(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.store(), c.stored);
    }
    // A new entry takes over what was told; its mark goes.
    EXPECT_FALSE(cache.announce("heard", 50));
    EXPECT_TRUE(cache.announce("heard", 51));
    EXPECT_EQ(cache.entry("gone").value().announced, 30);
    EXPECT_FALSE(cache.mark("gone").has_value());
    EXPECT_EQ(cache.mark("told").value().announced, 40);

    // A list's add at a marked index, and a page: an older item is not stored, nor proven a
    // neighbour of the items beside it.
    ListCache list;
    list.fillPage(page({0, 1, 2, 3}, 5), TSPageEnds{true, true});
    list.clearItems();
    EXPECT_FALSE(list.append(2, live(4)).has_value());
    EXPECT_TRUE(list.append(4, live(6)).has_value());
    list.fillPage({{0, live(5)}, {1, live(5)}, {2, live(4)}, {3, live(5)}}, {});
    EXPECT_FALSE(list.entry(2).has_value());
    EXPECT_TRUE(flagsAre(list, 1, false, true));
    EXPECT_TRUE(flagsAre(list, 3, true, true));
    EXPECT_EQ(walkedTo(list, 0, TSQueryOrder::Ascending), 1);
    EXPECT_EQ(walkedTo(list, 1, TSQueryOrder::Ascending), -1);
    EXPECT_EQ(walkedTo(list, 3, TSQueryOrder::Descending), -1);
}

TEST(EntityCache, WalksCrossOnlyTombstonesProvenOnTheWalkingSide)
{
    ListCache cache;
    cache.fillPage(page({5, 6, 8}), {});
    ASSERT_TRUE(cache.remove(6, 2));
    EXPECT_EQ(walkedTo(cache, 5, ascending), 8);
    EXPECT_EQ(walkedTo(cache, 8, descending), 5);
    EXPECT_EQ(walkedTo(cache, 6, ascending), 8) << "a tombstone may be the start";
    EXPECT_EQ(walkedTo(cache, 5, descending), -1) << "the page's outer flag";
    EXPECT_EQ(walkedTo(cache, 8, ascending), -1);
    EXPECT_EQ(walkedTo(cache, 7, ascending), -1) << "not cached";
    EXPECT_FALSE(walk(cache, std::int64_t{5}, static_cast<TSQueryOrder>(2)).has_value());

    // A run takes one walk after another, up to its count, and stops where a walk is refused.
    const auto keys = [&cache](std::int64_t from, TSQueryOrder order, std::uint64_t count) {
        std::vector<std::int64_t> run;
        for (const auto& record : cache.adjacentRun(from, order, count)) {
            run.push_back(record.key);
        }
        return run;
    };
    cache.fillPage(page({8, 9, 10}), {});
    EXPECT_EQ(keys(5, ascending, 10), (std::vector<std::int64_t>{8, 9, 10}));
    EXPECT_EQ(keys(5, ascending, 2), (std::vector<std::int64_t>{8, 9}));
    EXPECT_EQ(keys(10, descending, 10), (std::vector<std::int64_t>{9, 8, 5}));
    EXPECT_TRUE(keys(5, ascending, 0).empty());
    EXPECT_TRUE(keys(10, ascending, 10).empty());

    // A removal heard for an index never cached says nothing about its neighbours: a walk over it
    // could skip item 2, which no page has shown.
    ListCache other;
    other.fillPage(page({1, 3}), {});
    ASSERT_TRUE(other.remove(2, 2));
    EXPECT_EQ(walkedTo(other, 1, ascending), -1);
    EXPECT_EQ(walkedTo(other, 3, descending), -1);

    ListCache first;
    first.fillPage(page({0, 1}), {});
    first.remove(0, 2);
    EXPECT_EQ(walkedTo(first, 1, descending), -1) << "stepping back from the first entry";
}

TEST(EntityCache, APageProvesItsNeighboursInEitherOrder)
{
    for (const auto order : {ascending, descending}) {
        SCOPED_TRACE(static_cast<int>(order));
        ListCache cache;
        cache.fillPage(page({3}), {});
        cache.fillPage(page({7}), {});
        // No token after: for a descending query, that is no previous-page token.
        const auto ends = order == ascending ? pageEnds(order, true, false) : pageEnds(order, false, true);
        const auto sent = order == ascending ? page({3, 5, 7}, 2) : page({7, 5, 3}, 2);
        const auto answer = cache.fillPage(sent, ends);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->key, order == ascending ? 3 : 7) << "first in the service's order";
        EXPECT_EQ(answer->entity, sent.front().entity);
        EXPECT_TRUE(flagsAre(cache, 3, true, false));
        EXPECT_TRUE(flagsAre(cache, 5, false, false));
        EXPECT_TRUE(flagsAre(cache, 7, false, true));
        EXPECT_FALSE(cache.lowestKnown().has_value());
        EXPECT_EQ(cache.highestKnown().value(), 7);
    }

    const struct
    {
        TSQueryOrder order;
        bool previous, next, lowest, highest;
    } tokens[] = {
        {ascending, false, false, true, true},   {ascending, true, false, false, true},
        {ascending, false, true, true, false},   {descending, true, false, true, false},
        {descending, false, true, false, true},  {descending, true, true, false, false},
    };
    for (const auto& t : tokens) {
        const auto ends = pageEnds(t.order, t.previous, t.next);
        EXPECT_EQ(ends.lowestKnown, t.lowest) << static_cast<int>(t.order) << t.previous << t.next;
        EXPECT_EQ(ends.highestKnown, t.highest) << static_cast<int>(t.order) << t.previous << t.next;
    }
}

TEST(EntityCache, APageBringsNoRemovedOrNewerItemBack)
{
    ListCache cache;
    cache.fillPage(page({1, 2, 3, 4}, 5), {});
    const auto newer = live(9);
    cache.update(3, newer, true);
    cache.remove(2, 6);
    cache.remove(1, 8);

    // The page was read before the removals of 1 and 2 and the update of 3; 4 is stale by an
    // equal id; the page still proves adjacency and the ends.
    const auto sent = page({1, 2, 3, 4, 5}, 6);
    sent[3].entity->lastEventId = 5;
    const auto answer = cache.fillPage(sent, TSPageEnds{true, true});
    EXPECT_FALSE(cache.get(1).has_value());
    EXPECT_FALSE(cache.get(2).has_value());
    EXPECT_EQ(cache.get(3).value(), newer);
    EXPECT_NE(cache.get(4).value(), sent[3].entity);
    EXPECT_EQ(cache.get(5).value(), sent[4].entity);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->key, 3) << "the first item that is live after the fill";
    EXPECT_EQ(answer->entity, newer);
    EXPECT_TRUE(flagsAre(cache, 2, false, false));
    EXPECT_EQ(cache.lowestKnown().value(), 1);
    EXPECT_EQ(cache.highestKnown().value(), 5);
    EXPECT_EQ(walkedTo(cache, 5, descending), 4);

    // A later page revives a removed item.
    cache.fillPage(page({1}, 9), {});
    EXPECT_TRUE(cache.get(1).has_value());

    // Nothing in the page is live any more: the first item as sent answers.
    ListCache removed;
    removed.remove(7, 3);
    removed.remove(8, 3);
    const auto stale = page({8, 7}, 2);
    const auto fallback = removed.fillPage(stale, {});
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->key, 8);
    EXPECT_EQ(fallback->entity, stale.front().entity);
    EXPECT_FALSE(removed.get(8).has_value());
}

TEST(EntityCache, ARepliedPageBecomesRecordsInTheServicesOrder)
{
    auto item = [](optional<std::int64_t> index, std::int32_t eventId) {
        auto result = std::make_shared<TSItemQueryResult>();
        result->itemId.index = std::move(index);
        result->data = ITSFactory::createParser()->createObject();
        result->revision = "r" + std::to_string(eventId);
        result->lastEventId = eventId;
        result->expirationDate = 1700000000;
        return result;
    };
    const auto records = pageRecords<std::int64_t>("ES1", {item(7, 3), nullptr, item({}, 4), item(2, 5)});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].key, 7);
    EXPECT_EQ(records[1].key, 2);
    const auto& entity = *records[1].entity;
    EXPECT_TRUE(entity.isLive());
    EXPECT_EQ(entity.ownerSid, "ES1");
    EXPECT_EQ(entity.revision, "r5");
    EXPECT_EQ(entity.lastEventId, 5);
    EXPECT_EQ(entity.expirationDate, 1700000000);
    EXPECT_NE(entity.data, nullptr);
    EXPECT_TRUE(pageRecords<std::string>("ES1", {item(7, 3)}).empty()) << "a map reads keys only";
}

TEST(EntityCache, AnEmptyOrRepeatingPageProvesNothingFalse)
{
    ListCache cache;
    cache.fillPage(page({2, 4}), TSPageEnds{true, true});
    EXPECT_FALSE(cache.fillPage({}, TSPageEnds{true, true}).has_value());
    EXPECT_FALSE(cache.fillPage({{9, nullptr}}, TSPageEnds{true, true}).has_value());
    EXPECT_FALSE(cache.entry(9).has_value());
    EXPECT_EQ(cache.lowestKnown().value(), 2);
    EXPECT_EQ(cache.highestKnown().value(), 4);

    // A key sent twice is one item: it is not its own neighbour, and its outer flags stay set.
    const auto twice = page({6, 6}, 2);
    const auto answer = cache.fillPage(twice, {});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->entity, twice.front().entity);
    EXPECT_TRUE(flagsAre(cache, 6, true, true));

    // Bounds are plain assignments from the page.
    cache.fillPage(page({3, 4}), TSPageEnds{true, false});
    EXPECT_EQ(cache.lowestKnown().value(), 3);

    // Entries go when the object unsubscribes; the bounds stay.
    cache.clearItems();
    EXPECT_FALSE(cache.entry(2).has_value());
    EXPECT_EQ(cache.lowestKnown().value(), 3);
    EXPECT_EQ(cache.highestKnown().value(), 4);
}

TEST(EntityCache, ConcurrentWritersKeepTheNewestStateOfEveryItem)
{
    ListCache cache;
    constexpr int keys = 16;
    constexpr int rounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int round = 0; round < rounds; ++round) {
                const std::int32_t eventId = round * 4 + t;
                const std::int64_t key = (round + t) % keys;
                switch (t) {
                    case 0:
                        cache.update(key, live(eventId), true);
                        break;
                    case 1:
                        cache.remove(key, eventId);
                        break;
                    case 2:
                        cache.fillPage({{key, live(eventId)}, {key + 1, live(eventId)}}, {});
                        break;
                    default:
                        walk(cache, key, round % 2 == 0 ? ascending : descending);
                        cache.append(keys + round, live(eventId));
                        break;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The greatest event id written for each key is the one that stays.
    for (std::int64_t key = 0; key < keys; ++key) {
        std::int32_t newest = -1;
        for (int t = 0; t < 3; ++t) {
            for (int round = 0; round < rounds; ++round) {
                if ((round + t) % keys == key || (t == 2 && (round + t) % keys + 1 == key)) {
                    newest = std::max(newest, round * 4 + t);
                }
            }
        }
        const auto entry = cache.entry(key);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->entity->lastEventId, newest) << key;
    }
}

}  // namespace
}  // namespace lumo
