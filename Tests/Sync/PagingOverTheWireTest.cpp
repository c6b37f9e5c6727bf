// Paging a list and a map of a thousand items each against the local gateway, with the client's
// server pages at the service's size and at 3 so that client pages cross server pages: forward to
// the end and back to the start, alone and while another client changes the collection.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "CollectionLog.h"
#include "DocumentFakes.h"
#include "QueryOptionsFake.h"
#include "Support/SyncClientFixture.h"
#include "Sync/ITSCollection.h"
#include "SyncFakes.h"

namespace lumo::sync_test {
namespace {

constexpr int ITEMS = 1000;

std::int64_t keyOf(const std::shared_ptr<const ITSListItem>& item)
{
    return item->getIndex();
}
std::string keyOf(const std::shared_ptr<const ITSMapItem>& item)
{
    return item->getKey();
}

/// The data of the `n`th item made.
std::string dataOf(int n)
{
    return R"({"n":)" + std::to_string(n) + "}";
}

/// Map keys with upper case, digits, characters of two and three bytes (every byte from 0x80)
/// and keys that begin longer keys ("A1" before "A10"); each is valid UTF-8, as JSON needs.
std::vector<std::string> mapKeys()
{
    const std::vector<std::string> stems{"A", "b", "Zz", "9-", "\xc3\xa9", "\xc2\x80", "\xe6\x97\xa5", "a b/"};
    std::vector<std::string> keys;
    for (int n = 0; n < ITEMS; ++n)
        keys.push_back(stems[static_cast<std::size_t>(n) % stems.size()] + std::to_string(n / stems.size()));
    return keys;
}

/// One way of paging: the query order, the page sort, the page size and the client's server
/// page size ("LUMOSyncItemPageSize" unset when 0).
struct PagingCase
{
    TSQueryOrder order;
    TSItemOrder sort;
    std::uint64_t pageSize;
    int serverPageSize;
};

std::string describe(const PagingCase& c)
{
    return std::string("order ") + (c.order == TSQueryOrder::Ascending ? "asc" : "desc") + ", sort " +
           (c.sort == TSItemOrder::Ascending ? "asc" : "desc") + ", page size " + std::to_string(c.pageSize) +
           ", server pages " + (c.serverPageSize ? std::to_string(c.serverPageSize) : "unset");
}

/// Every query order with every page sort, every page size, each server page size twice; both
/// server page sizes with pages that cross server pages.
const std::vector<PagingCase> CASES{
    {TSQueryOrder::Ascending, TSItemOrder::Ascending, 1, 0},
    {TSQueryOrder::Ascending, TSItemOrder::Descending, 7, 3},
    {TSQueryOrder::Descending, TSItemOrder::Ascending, 100, 3},
    {TSQueryOrder::Descending, TSItemOrder::Descending, 7, 0},
};

/// The pages of one walk, each as its items' keys in page order.
template <typename Key>
struct Walk
{
    std::vector<std::vector<Key>> forward;   ///< from the first page to the last
    std::vector<std::vector<Key>> backward;  ///< from the last page back to the first
    std::size_t wrongData = 0;               ///< items whose data is not the gateway's
};

class PagingOverTheWire : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wire.data.collections().keep();
        wire.data.collections().publishTo(wire.subscriptions);
        writer = &wire.add();
        ASSERT_TRUE(writer->client);
    }

    /// A client whose server pages hold `serverPageSize` items (the service's size when 0).
    test::SyncPeer& pager(int serverPageSize)
    {
        auto found = pagers.find(serverPageSize);
        if (found != pagers.end())
            return *found->second;
        auto& peer = serverPageSize ? wire.addWith({{"LUMOSyncItemPageSize", std::to_string(serverPageSize)}})
                                    : wire.add();
        pagers[serverPageSize] = &peer;
        return peer;
    }

    /// A new list of ITEMS items at indexes 0 up, made by the writer and filled at the gateway;
    /// its SID.
    std::string newList()
    {
        const auto made = await(writer->client->openList(std::make_shared<ListLog>(),
                                                         TestOpenOptions("list " + std::to_string(++made_), ITSOpenOptions::CreateNew)));
        EXPECT_TRUE(made.success) << made.error.message;
        if (!made.success)
            return "";
        std::vector<nlohmann::json> data;
        for (int n = 0; n < ITEMS; ++n)
            data.push_back(nlohmann::json::parse(dataOf(n)));
        EXPECT_TRUE(wire.data.collections().addListItems(made.value->getSid(), data));
        writerLists[made.value->getSid()] = made.value;
        return made.value->getSid();
    }
    /// The same for a map with the keys of `mapKeys`.
    std::string newMap()
    {
        const auto made = await(writer->client->openMap(std::make_shared<MapLog>(),
                                                        TestOpenOptions("map " + std::to_string(++made_), ITSOpenOptions::CreateNew)));
        EXPECT_TRUE(made.success) << made.error.message;
        if (!made.success)
            return "";
        std::vector<std::pair<std::string, nlohmann::json>> items;
        const auto keys = mapKeys();
        for (int n = 0; n < ITEMS; ++n)
            items.emplace_back(keys[static_cast<std::size_t>(n)], nlohmann::json::parse(dataOf(n)));
        EXPECT_TRUE(wire.data.collections().addMapItems(made.value->getSid(), items));
        writerMaps[made.value->getSid()] = made.value;
        return made.value->getSid();
    }

    /// Pages through `collection` as `paging` says: from the first page on to the last, then from
    /// the last back to the first, calling `betweenPages` before each request of a further page.
    /// `expectedData` tells each key's data.
    template <typename Handle, typename Key>
    Walk<Key> walk(const std::shared_ptr<Handle>& collection, const PagingCase& paging,
                   const std::function<std::string(const Key&)>& expectedData,
                   const std::function<void()>& betweenPages = [] {})
    {
        Walk<Key> walk;
        FakeQueryOptions<Key> options = FakeQueryOptions<Key>::fromEnd(paging.pageSize, paging.order, paging.sort);
        auto page = await(collection->queryItems(options));
        // More pages than items would mean that paging never ends.
        const std::size_t most = 2 * ITEMS + 10;
        const auto keys = [&](const auto& paginator) {
            std::vector<Key> out;
            for (const auto& item : paginator->getItems()) {
                if (item->getData()->serialize() != expectedData(keyOf(item)))
                    ++walk.wrongData;
                out.push_back(keyOf(item));
            }
            return out;
        };
        while (page.success && page.value && walk.forward.size() < most) {
            walk.forward.push_back(keys(page.value));
            if (!page.value->hasNextPage())
                break;
            betweenPages();
            page = await(page.value->requestNextPage());
        }
        EXPECT_TRUE(page.success && page.value) << "forward: " << page.error.message;
        while (page.success && page.value && walk.backward.size() < most) {
            walk.backward.push_back(keys(page.value));
            if (!page.value->hasPreviousPage())
                break;
            betweenPages();
            page = await(page.value->requestPreviousPage());
        }
        EXPECT_TRUE(page.success && page.value) << "backward: " << page.error.message;
        return walk;
    }

    template <typename Handle, typename Key>
    void walkWhileChanging(const PagingCase& paging, const std::shared_ptr<Handle>& reader,
                           const std::shared_ptr<Handle>& writer, const std::function<Key(int)>& made,
                           const std::function<void(int)>& add, const std::function<std::string(const Key&)>& expectedData);

    test::SyncClientFixture wire;
    test::SyncPeer* writer = nullptr;
    std::map<int, test::SyncPeer*> pagers;
    std::map<std::string, std::shared_ptr<ITSList>> writerLists;
    std::map<std::string, std::shared_ptr<ITSMap>> writerMaps;
    int made_ = 0;
};

/// The keys of `pages` in one run in `direction`, each page read in its own sort.
template <typename Key>
std::vector<Key> joined(const std::vector<std::vector<Key>>& pages, TSItemOrder sort, TSQueryOrder direction)
{
    std::vector<Key> out;
    const bool reversed = (sort == TSItemOrder::Ascending) != (direction == TSQueryOrder::Ascending);
    for (const auto& page : pages) {
        if (reversed)
            out.insert(out.end(), page.rbegin(), page.rend());
        else
            out.insert(out.end(), page.begin(), page.end());
    }
    return out;
}

TSQueryOrder opposite(TSQueryOrder order)
{
    return order == TSQueryOrder::Ascending ? TSQueryOrder::Descending : TSQueryOrder::Ascending;
}

/// Checks a walk over a collection that did not change: full pages but the last in each
/// direction, every item exactly once in order both ways. `sorted` holds every key in key order.
template <typename Key>
void expectEveryItemOnceInOrder(const Walk<Key>& walk, const PagingCase& paging, std::vector<Key> sorted)
{
    EXPECT_EQ(walk.wrongData, 0u);
    for (const auto* pages : {&walk.forward, &walk.backward}) {
        ASSERT_FALSE(pages->empty());
        // The backward walk begins at the forward walk's last page, which may be short.
        for (std::size_t n = pages == &walk.backward ? 1 : 0; n + 1 < pages->size(); ++n)
            EXPECT_EQ((*pages)[n].size(), paging.pageSize) << "page " << n << " of " << pages->size();
        EXPECT_FALSE(pages->back().empty());
        EXPECT_LE(pages->back().size(), paging.pageSize);
    }
    if (paging.order == TSQueryOrder::Descending)
        std::reverse(sorted.begin(), sorted.end());
    EXPECT_TRUE(joined(walk.forward, paging.sort, paging.order) == sorted) << "forward";
    std::reverse(sorted.begin(), sorted.end());
    EXPECT_TRUE(joined(walk.backward, paging.sort, opposite(paging.order)) == sorted) << "backward";
}

/// Checks a walk over a collection that changed meanwhile: no key twice or out of order in
/// either direction, and every key of `throughout` (present from start to end) seen.
template <typename Key>
void expectNoRepeatsAndEveryLastingItem(const Walk<Key>& walk, const PagingCase& paging, const std::set<Key>& throughout)
{
    for (const auto& [pages, direction] :
         {std::make_pair(&walk.forward, paging.order), std::make_pair(&walk.backward, opposite(paging.order))}) {
        const auto keys = joined(*pages, paging.sort, direction);
        for (std::size_t n = 1; n < keys.size(); ++n) {
            const bool inOrder = direction == TSQueryOrder::Ascending ? keys[n - 1] < keys[n] : keys[n] < keys[n - 1];
            if (!inOrder) {
                ADD_FAILURE() << keyText(keys[n]) << " follows " << keyText(keys[n - 1]);
                break;
            }
        }
        std::size_t missing = 0;
        for (const auto& key : throughout)
            missing += std::find(keys.begin(), keys.end(), key) == keys.end() ? 1 : 0;
        EXPECT_EQ(missing, 0u) << (pages == &walk.forward ? "forward" : "backward");
    }
}

TEST_F(PagingOverTheWire, AListIsPagedExactlyInEveryOrderSortAndSize)
{
    std::vector<std::int64_t> indexes(ITEMS);
    for (int n = 0; n < ITEMS; ++n)
        indexes[static_cast<std::size_t>(n)] = n;
    const std::function<std::string(const std::int64_t&)> data = [](const std::int64_t& index) {
        return dataOf(static_cast<int>(index));
    };
    for (const auto& paging : CASES) {
        SCOPED_TRACE(describe(paging));
        const auto sid = newList();
        auto& peer = pager(paging.serverPageSize);
        const auto list = await(peer.client->openList(std::make_shared<ListLog>(), TestOpenOptions(sid, ITSOpenOptions::OpenExisting)));
        ASSERT_TRUE(list.success) << list.error.message;
        expectEveryItemOnceInOrder(walk<ITSList, std::int64_t>(list.value, paging, data), paging, indexes);
    }
}

TEST_F(PagingOverTheWire, AMapIsPagedExactlyInEveryOrderSortAndSizeInTheServiceKeyOrder)
{
    const auto keys = mapKeys();
    std::map<std::string, std::string> dataByKey;
    for (int n = 0; n < ITEMS; ++n)
        dataByKey[keys[static_cast<std::size_t>(n)]] = dataOf(n);
    // std::string compares as unsigned bytes, a key before every longer key that begins with it.
    std::vector<std::string> sorted(keys);
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted.back().substr(0, 3), "\xe6\x97\xa5");
    const std::function<std::string(const std::string&)> data = [&](const std::string& key) {
        const auto found = dataByKey.find(key);
        return found == dataByKey.end() ? "unknown key" : found->second;
    };
    for (const auto& paging : CASES) {
        SCOPED_TRACE(describe(paging));
        const auto sid = newMap();
        auto& peer = pager(paging.serverPageSize);
        const auto map = await(peer.client->openMap(std::make_shared<MapLog>(), TestOpenOptions(sid, ITSOpenOptions::OpenExisting)));
        ASSERT_TRUE(map.success) << map.error.message;
        expectEveryItemOnceInOrder(walk<ITSMap, std::string>(map.value, paging, data), paging, sorted);
    }
}

/// Walks `reader` as `paging` says while `writer` removes one of every fifth item made and adds
/// one item (`add`, given the step) before each further page; `made(n)` is the key of the nth
/// item made. No key may come twice or out of order, and every other item must be seen.
template <typename Handle, typename Key>
void PagingOverTheWire::walkWhileChanging(const PagingCase& paging, const std::shared_ptr<Handle>& reader,
                                          const std::shared_ptr<Handle>& writer, const std::function<Key(int)>& made,
                                          const std::function<void(int)>& add,
                                          const std::function<std::string(const Key&)>& expectedData)
{
    // Removals hop across the whole collection, so that they fall both ahead of the pages and
    // behind them.
    std::vector<int> goes;
    for (int n = 2; n < ITEMS; n += 5)
        goes.push_back(n);
    std::set<Key> throughout;
    for (int n = 0; n < ITEMS; ++n)
        if (n % 5 != 2)
            throughout.insert(made(n));
    std::size_t step = 0;
    const auto change = [&] {
        if (step < goes.size()) {
            EXPECT_TRUE(await(writer->removeItem(made(goes[(step * 37) % goes.size()]))).success);
        }
        add(static_cast<int>(step++));
    };
    const auto walked = walk<Handle, Key>(reader, paging, expectedData, change);
    EXPECT_EQ(walked.wrongData, 0u);
    expectNoRepeatsAndEveryLastingItem(walked, paging, throughout);
}

TEST_F(PagingOverTheWire, ItemsAddedAndRemovedBetweenPagesAreNeverSeenTwiceNorOutOfOrder)
{
    const auto parser = ITSFactory::createParser();
    const auto keys = mapKeys();
    std::map<std::string, std::string> dataByKey;
    for (int n = 0; n < ITEMS; ++n)
        dataByKey[keys[static_cast<std::size_t>(n)]] = dataOf(n);

    {
        const PagingCase paging{TSQueryOrder::Ascending, TSItemOrder::Descending, 7, 3};
        SCOPED_TRACE(describe(paging));
        // A list: additions at its end, each at the next index.
        auto& peer = pager(paging.serverPageSize);
        const auto listSid = newList();
        const auto writerList = writerLists[listSid];
        const auto list = await(peer.client->openList(std::make_shared<ListLog>(), TestOpenOptions(listSid, ITSOpenOptions::OpenExisting)));
        ASSERT_TRUE(list.success) << list.error.message;
        walkWhileChanging<ITSList, std::int64_t>(
            paging, list.value, writerList, [](int n) { return std::int64_t{n}; },
            [&](int step) { EXPECT_TRUE(await(writerList->addItem(parser->parse(dataOf(ITEMS + step)), nullptr)).success); },
            [](const std::int64_t& index) { return dataOf(static_cast<int>(index)); });
    }
    {
        // A map: additions right after lasting keys, ahead of the pages and behind them.
        const PagingCase paging{TSQueryOrder::Descending, TSItemOrder::Ascending, 7, 3};
        SCOPED_TRACE(describe(paging));
        auto& peer = pager(paging.serverPageSize);
        const auto mapSid = newMap();
        const auto writerMap = writerMaps[mapSid];
        const auto map = await(peer.client->openMap(std::make_shared<MapLog>(), TestOpenOptions(mapSid, ITSOpenOptions::OpenExisting)));
        ASSERT_TRUE(map.success) << map.error.message;
        walkWhileChanging<ITSMap, std::string>(
            paging, map.value, writerMap, [&](int n) { return keys[static_cast<std::size_t>(n)]; },
            [&](int step) {
                const auto added = keys[static_cast<std::size_t>(step * 13 % ITEMS)] + "~" + std::to_string(step);
                dataByKey[added] = dataOf(ITEMS + step);
                EXPECT_TRUE(await(writerMap->setItem(added, parser->parse(dataByKey[added]), nullptr)).success);
            },
            [&](const std::string& key) {
                const auto found = dataByKey.find(key);
                return found == dataByKey.end() ? "unknown key" : found->second;
            });
    }
}

}  // namespace
}  // namespace lumo::sync_test
