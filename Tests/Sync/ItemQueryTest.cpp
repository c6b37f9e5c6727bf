// Walking lists and maps: the item next to a position, pages and iterators. Queries go out as
// pending requests; a test answers them by hand, or lets a small stand-in of the data service
// answer every query from a sorted set of keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include "CollectionFixture.h"
#include "QueryOptionsFake.h"
#include "Sync/SyncErrors.h"
#include "Sync/TSIterator.h"
#include "Sync/TSPaginator.h"

namespace lumo::sync_test {
namespace {

constexpr auto ascending = TSQueryOrder::Ascending;
constexpr auto descending = TSQueryOrder::Descending;

// Both overloads give plain text for an item's key, a list index as a number and a map key as it
// stands, so describe and iterate print lists and maps alike.
std::string keyText(const ITSListItem& item)
{
    return std::to_string(item.getIndex());
}
std::string keyText(const ITSMapItem& item)
{
    return item.getKey();
}

/// "< [3 4 5] >": the page's keys, with "<" and ">" for the pages before and after it.
template <typename Item>
std::string describe(const ITSPaginator<Item>& page)
{
    std::string keys;
    for (const auto& item : page.getItems())
        keys += (keys.empty() ? "" : " ") + keyText(*item);
    // An empty page with no neighbours prints as "[]", and a last page after others as "< [6]".
    return std::string(page.hasPreviousPage() ? "< " : "") + "[" + keys + "]" + (page.hasNextPage() ? " >" : "");
}

// Extends the Collection fixture with a scripted data service: requests are taken one by one, and
// their answers are fed back through the object's own callbacks.
class ItemQuery : public Collection
{
protected:
    /// A collection as the data service holds it: its keys in the service's order, answered
    /// `pageSize` at a time.
    struct Store
    {
        // Map keys compare as strings and list keys as numbers parsed with stoll, so "10" follows
        // "9" in a list but comes before it in a map.
        bool map = false;
        std::vector<std::string> keys;
        // The most keys one service reply holds, apart from the page size the caller asks for: at
        // the default of 2, a caller's page of 3 needs more than one reply.
        std::size_t pageSize = 2;

        bool before(const std::string& a, const std::string& b) const
        {
            return map ? a < b : std::stoll(a) < std::stoll(b);
        }
    };

    /// Answers the object's next request, an item query, from `store` as the service would: the
    /// items from the start in the query's order, and a token on each side where more items lie.
    template <typename Object>
    void answerQuery(Object& target, const Store& store)
    {
        int id = 0;
        // The request id is kept, because the answer must name the request it belongs to.
        const auto line = nextRequest(&id);
        std::map<std::string, std::string> query;
        // The request line must carry a query string. Its pairs split at '&' and each at its first
        // '=', so "?Order=desc&Bounds=exclusive&From=3" fills Order, Bounds and From.
        const auto mark = line.find('?');
        ASSERT_NE(mark, std::string::npos) << line;
        std::string rest = line.substr(mark + 1);
        while (!rest.empty()) {
            const auto end = rest.find('&');
            const auto pair = rest.substr(0, end);
            query[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
            rest = end == std::string::npos ? "" : rest.substr(end + 1);
        }
        // Any Order other than "desc", including none, walks ascending. For "desc" the keys are
        // reversed, so the walk below always runs front to back.
        const bool down = query["Order"] == "desc";
        auto order = store.keys;
        if (down)
            std::reverse(order.begin(), order.end());
        std::size_t first = 0;
        // Keys are skipped until one equals From (when inclusive) or lies past it in the walk's
        // direction. For keys 0 1 2 4 5 6 ascending from 3, the page starts at 4. For a to e
        // reversed from "cc", c is the first key below cc, so first is 2.
        if (query.count("From")) {
            const auto from = query["From"];
            // A missing Bounds counts as inclusive: only "exclusive" drops the key equal to From.
            const bool inclusive = query["Bounds"] != "exclusive";
            const auto reached = [&](const std::string& key) {
                return (inclusive && key == from) || (down ? store.before(key, from) : store.before(from, key));
            };
            while (first < order.size() && !reached(order[first]))
                ++first;
        }
        // The reply holds at most pageSize keys from first. "p" is sent when keys lie before first
        // and "n" when keys lie after last. For seven keys, first 3 and size 2, that gives keys 3
        // and 4 with both tokens.
        const auto last = std::min(order.size(), first + store.pageSize);
        Items items;
        for (auto i = first; i < last; ++i)
            items.push_back(store.map ? item(order[i], R"({"v":1})", 5) : item(std::stoll(order[i]), R"({"v":1})", 5));
        // The reported order is the order walked, and the tokens follow as previous, then next.
        target.onCollectionItemsQueried(id, items, down ? descending : ascending,
                                        first > 0 ? optional<std::string>("p") : optional<std::string>(),
                                        last < order.size() ? optional<std::string>("n") : optional<std::string>());
    }

    /// The value of `result`, answering the object's queries from `store` until it comes.
    template <typename T, typename Object>
    T served(const future<T>& result, Object& target, const Store& store)
    {
        // Polls the future every 5 ms. Between polls, a request is answered only once sent() has
        // grown past `requests`, so the loop waits while nothing new has gone out.
        const auto deadline = std::chrono::steady_clock::now() + EVENTUALLY;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto value = result.get(std::chrono::milliseconds(5)))
                return *value;
            if (sent().size() > requests)
                answerQuery(target, store);
        }
        // After EVENTUALLY the test fails and a default T comes back, whose success the callers
        // then assert.
        ADD_FAILURE() << "no answer";
        return T{};
    }

    /// Pages as the table's steps say: 'q' the first page, 'n' and 'p' the next and previous
    /// page of the page before. A missing neighbour page fails at once.
    template <typename Object, typename Options>
    void walk(Object& target, const Store& store, const Options& options,
              const std::vector<std::pair<char, std::string>>& steps)
    {
        using Paginator = typename Object::Paginator;
        // The page starts empty, so a step table must open with 'q' before any 'n' or 'p' uses it.
        std::shared_ptr<Paginator> page;
        for (const auto& [move, expected] : steps) {
            SCOPED_TRACE(std::string(1, move) + " " + expected);
            // Every move resolves through served, so all the service replies one page needs come
            // from the store.
            auto next = move == 'q' ? target.queryItems(options)
                                    : (move == 'n' ? page->requestNextPage() : page->requestPreviousPage());
            const auto answer = served(next, target, store);
            ASSERT_TRUE(answer.success) << answer.error.message;
            ASSERT_TRUE(answer.value);
            page = answer.value;
            EXPECT_EQ(describe(*page), expected);
            // After each page, a missing neighbour is requested as well and must fail with status
            // 0, AT_END and its own text for the last or first page.
            if (!page->hasNextPage())
                expectError(page->requestNextPage(), 0, SyncError::AT_END, "Pagination is already at the very last page");
            if (!page->hasPreviousPage())
                expectError(page->requestPreviousPage(), 0, SyncError::AT_END,
                            "Pagination is already at the very first page");
        }
    }

    /// The keys an iterator walks from its first item to the end, and the error that ends it.
    template <typename Object, typename Iterator>
    std::string iterate(Object& target, const Store& store, future<typename Iterator::IteratorResult> first)
    {
        std::string keys;
        auto next = std::move(first);
        // At most 20 items are taken. A walk that meets no error in that many ends in "| no end",
        // so a runaway iterator fails the comparison instead of looping forever.
        for (int i = 0; i < 20; ++i) {
            const auto answer = served(next, target, store);
            if (!answer.success)
                return keys + "| " + std::to_string(answer.error.code) + " " + answer.error.message;
            EXPECT_TRUE(answer.value);
            if (!answer.value)
                break;
            keys += keyText(*answer.value->getItem()) + " ";
            // Each result's own requestNextItem gives the next step, so the walk follows the
            // iterator chain as a caller would.
            next = answer.value->requestNextItem();
        }
        return keys + "| no end";
    }
};

TEST_F(ItemQuery, PagesGoForwardAndBackFromAnyStartInEitherOrderAndSort)
{
    using Steps = std::vector<std::pair<char, std::string>>;
    // Seven keys at the Store's default of two per reply, so every page of three spans more than
    // one service reply.
    const Store seven{false, {"0", "1", "2", "3", "4", "5", "6"}};
    const struct
    {
        const char* what;
        Store store;
        // hasStart decides whether start is used at all. The map row with hasStart set and an
        // empty key still begins at the first key, and a list start is parsed with stoll only when
        // set.
        bool hasStart;
        std::string start;
        // The query order picks the end the fetch begins from. Descending rows open on [4 5 6] and
        // next pages walk toward 0. The row with order 2 follows its own table, where the previous
        // page after [1 2 3] comes back as [6 5 4].
        TSQueryOrder order;
        // The sort orders items only within a page: sorted descending, the first ascending page
        // shows [2 1 0].
        TSItemOrder sort;
        // A page size of 0 pages one item at a time, as the page-size test also checks.
        std::uint64_t pageSize;
        Steps steps;
    } cases[] = {
        {"forward to the end and back to the start", seven, false, "", ascending, TSItemOrder::Ascending, 3,
         {{'q', "[0 1 2] >"}, {'n', "< [3 4 5] >"}, {'n', "< [6]"}, {'p', "< [3 4 5] >"}, {'p', "[0 1 2] >"}}},
        {"the same with pages sorted descending", seven, false, "", ascending, TSItemOrder::Descending, 3,
         {{'q', "[2 1 0] >"}, {'n', "< [5 4 3] >"}, {'n', "< [6]"}, {'p', "< [5 4 3] >"}, {'p', "[2 1 0] >"}}},
        {"a descending query listed ascending", seven, false, "", descending, TSItemOrder::Ascending, 3,
         {{'q', "[4 5 6] >"}, {'n', "< [1 2 3] >"}, {'n', "< [0]"}, {'p', "< [1 2 3] >"}}},
        {"a query order of 2 fetches descending; its previous pages fetch ascending", seven, false, "",
         static_cast<TSQueryOrder>(2), TSItemOrder::Descending, 3,
         {{'q', "[4 5 6] >"}, {'n', "< [1 2 3] >"}, {'p', "[6 5 4] >"}}},
        {"page size 1", {false, {"0", "1", "2"}}, false, "", ascending, TSItemOrder::Ascending, 1,
         {{'q', "[0] >"}, {'n', "< [1] >"}, {'n', "< [2]"}, {'p', "< [1] >"}, {'p', "[0] >"}}},
        {"page size 0 pages one item at a time", {false, {"0", "1"}}, false, "", ascending, TSItemOrder::Ascending, 0,
         {{'q', "[0] >"}, {'n', "< [1]"}}},
        {"exactly one page of items", {false, {"0", "1", "2"}}, false, "", ascending, TSItemOrder::Ascending, 3,
         {{'q', "[0 1 2]"}}},
        {"a start at a removed index begins at the next item", {false, {"0", "1", "2", "4", "5", "6"}}, true, "3",
         ascending, TSItemOrder::Ascending, 2, {{'q', "< [4 5] >"}, {'n', "< [6]"}, {'p', "< [4 5] >"}}},
        {"a start before the known first item; nothing lies before it", {false, {"0", "1", "2"}}, true, "0",
         ascending, TSItemOrder::Ascending, 2, {{'q', "< [0 1] >"}, {'p', "[]"}}},
        {"a start past the last item", seven, true, "9", ascending, TSItemOrder::Ascending, 3, {{'q', "[]"}}},
        {"an empty list", {false, {}}, false, "", ascending, TSItemOrder::Ascending, 3, {{'q', "[]"}}},
        {"a map's empty start key is no start", {true, {"a", "b", "c", "d", "e"}}, true, "", ascending,
         TSItemOrder::Ascending, 3, {{'q', "[a b c] >"}, {'n', "< [d e]"}, {'p', "[a b c] >"}}},
        {"a map from a key between keys, descending", {true, {"a", "b", "c", "d", "e"}}, true, "cc", descending,
         TSItemOrder::Descending, 2, {{'q', "< [c b] >"}, {'n', "< [a]"}, {'p', "< [c b] >"}}},
    };
    // Each row opens a fresh collection, so nothing cached by one row answers the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.store.map) {
            auto map = openMap(TSMap::DEFAULT_MAX_ROUNDS, {});
            FakeMapQueryOptions options(c.start, c.pageSize, c.order, c.sort);
            options.hasStart = c.hasStart;
            walk(*map, c.store, options, c.steps);
        } else {
            auto list = openList(TSList::DEFAULT_MAX_ROUNDS, {});
            FakeListQueryOptions options(c.hasStart ? std::stoll(c.start) : 0, c.pageSize, c.order, c.sort);
            options.hasStart = c.hasStart;
            walk(*list, c.store, options, c.steps);
        }
    }
}

TEST_F(ItemQuery, PagingAgainComesFromTheCache)
{
    // Server pages of 2 under pages of 3: every page but the first begins on a server page that
    // was asked for from the item before it.
    const Store store{false, {"0", "1", "2", "3", "4", "5", "6"}, 2};
    const struct
    {
        const char* what;
        FakeListQueryOptions options;
        std::vector<std::pair<char, std::string>> steps;
    } cases[] = {
        {"ascending", FakeListQueryOptions::fromEnd(3), {{'q', "[0 1 2] >"}, {'n', "< [3 4 5] >"}, {'n', "< [6]"}}},
        {"descending", FakeListQueryOptions::fromEnd(3, descending),
         {{'q', "[4 5 6] >"}, {'n', "< [1 2 3] >"}, {'n', "< [0]"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto list = openList(TSList::DEFAULT_MAX_ROUNDS, {});
        walk(*list, store, c.options, c.steps);
        // The second, identical walk, including its next pages, must send no new request.
        const auto asked = requests;
        walk(*list, store, c.options, c.steps);
        EXPECT_EQ(requests, asked) << "the second pass asked the service";
    }
}

TEST_F(ItemQuery, IteratorsWalkEitherWayAndStopAtTheEnd)
{
    // One reply brings the whole list; the walks after the first come from the cache.
    const Store store{false, {"0", "1", "2", "3", "4"}, 10};
    auto list = openList(TSList::DEFAULT_MAX_ROUNDS, {});
    using Iterator = TSList::Iterator;
    // getItems gives the future of the first iterator result, which iterate then follows to its
    // end.
    EXPECT_EQ((iterate<TSList, Iterator>(*list, store, list->getItems(FakeListQueryOptions::fromEnd(1)))),
              "0 1 2 3 4 | 1402 Reached last item of the list");
    const auto asked = requests;
    // From the end descending the walk goes 4 to 0. Options starting at index 2 descending give 2
    // 1 0. Both come from the cache filled by the first walk.
    EXPECT_EQ((iterate<TSList, Iterator>(*list, store, list->getItems(FakeListQueryOptions::fromEnd(1, descending)))),
              "4 3 2 1 0 | 1402 Reached last item of the list");
    EXPECT_EQ((iterate<TSList, Iterator>(*list, store, list->getItems(FakeListQueryOptions(2, 9, descending)))),
              "2 1 0 | 1402 Reached last item of the list");
    EXPECT_EQ(requests, asked);

    // Two keys fit one reply at the default size, and the descending walk from "b" ends with the
    // map's own text.
    const Store keys{true, {"a", "b"}};
    auto map = openMap(TSMap::DEFAULT_MAX_ROUNDS, {});
    EXPECT_EQ((iterate<TSMap, TSMap::Iterator>(*map, keys, map->getItems(FakeMapQueryOptions("b", 1, descending)))),
              "b a | 1402 Reached last item of the map");
}

TEST_F(ItemQuery, ResolutionAsksTheServiceOnlyWhereTheCacheCannotTell)
{
    auto list = openList(TSList::DEFAULT_MAX_ROUNDS, {});
    int id = 0;

    // An empty reply ends the enumeration.
    auto empty = list->queryNextItem(TSItemId{}, true);
    // No start: the request carries only the order.
    EXPECT_EQ(nextRequest(&id), "1 " + std::string(LIST_ITEMS) + "?Order=asc");
    // A reply with no items and no tokens ends the enumeration as AT_END.
    list->onCollectionItemsQueried(id, {}, ascending, {}, {});
    expectError(empty, 0, SyncError::AT_END, "End of list item enumeration");

    // Items 1 and 2 from a descending page that reached the start, then 3 to 5 from an
    // ascending one that reached the end.
    auto first = list->queryPreviousItem(index(3), false);
    EXPECT_EQ(nextRequest(&id), "1 " + std::string(LIST_ITEMS) + "?Order=desc&Bounds=exclusive&From=3");
    // Items 2 then 1 come with a "p" token and no next token.
    list->onCollectionItemsQueried(id, {item(2, "{}", 6), item(1, "{}", 6)}, descending, optional<std::string>("p"), {});
    auto got = await(first);
    ASSERT_TRUE(got.success && got.value);
    EXPECT_EQ(got.value->getIndex(), 2);
    auto rest = list->queryNextItem(index(2), false);
    EXPECT_EQ(nextRequest(&id), "1 " + std::string(LIST_ITEMS) + "?Order=asc&Bounds=exclusive&From=2")
        << "nothing proves what follows 2";
    list->onCollectionItemsQueried(id, {item(3, "{}", 6), item(4, "{}", 6), item(5, "{}", 6)}, ascending,
                                   optional<std::string>("p"), {});
    got = await(rest);
    ASSERT_TRUE(got.success && got.value);
    EXPECT_EQ(got.value->getIndex(), 3);

    // From here the cache answers. The next item after 5 and the one before 1 are the known ends,
    // and both give the list's "last item" text. The item after 3 is the cached 4.
    const auto asked = requests;
    expectError(list->queryNextItem(index(5), false), 0, SyncError::AT_END, "Reached last item of the list");
    expectError(list->queryPreviousItem(index(1), false), 0, SyncError::AT_END, "Reached last item of the list");
    got = await(list->queryNextItem(index(3), false));
    ASSERT_TRUE(got.success && got.value);
    EXPECT_EQ(got.value->getIndex(), 4);
    got = await(list->queryPreviousItem(TSItemId{}, false));
    ASSERT_TRUE(got.success && got.value);
    EXPECT_EQ(got.value->getIndex(), 5) << "no start, descending: the known last item";
    EXPECT_EQ(requests, asked) << "the cache answered";
    // sent() has not grown either, so nothing went out unanswered.
    EXPECT_EQ(sent().size(), asked);

    // The answer comes as a pool task of its own, also from the cache.
    std::promise<std::thread::id> ranOn;
    // The callback's thread differs from the test's, so even a cached answer resolves as its own
    // pool task and not inline.
    list->queryNextItem(index(3), false).then([&ranOn](const ITSList::ItemResult&) {
        ranOn.set_value(std::this_thread::get_id());
    });
    auto where = ranOn.get_future();
    ASSERT_EQ(where.wait_for(EVENTUALLY), std::future_status::ready);
    EXPECT_NE(where.get(), std::this_thread::get_id());

    // Exclusive from an index never cached asks, and a failed request reaches the caller, its
    // iterator and its page unchanged; the observers hear it first.
    auto failing = list->queryNextItem(index(7), false);
    // Index 7 was never cached, so an exclusive query from it must ask.
    EXPECT_EQ(nextRequest(&id), "1 " + std::string(LIST_ITEMS) + "?Order=asc&Bounds=exclusive&From=7");
    // The error reaches the future unchanged: status 500, code 7, message "down".
    list->onErrorOccurred(id, TErrorInfo(500, 7, "down"));
    expectError(failing, 500, 7, "down");
    // getItems and queryItems each send one request, and its error fails the iterator and the page
    // future in the same way.
    auto iterator = list->getItems(FakeListQueryOptions(8, 3));
    nextRequest(&id);
    list->onErrorOccurred(id, TErrorInfo(500, 7, "down"));
    expectError(iterator, 500, 7, "down");
    auto page = list->queryItems(FakeListQueryOptions(9, 3));
    nextRequest(&id);
    list->onErrorOccurred(id, TErrorInfo(503, 8, "busy"));
    expectError(page, 503, 8, "busy");
    // listLog heard each error as "error status code", in the order the requests failed.
    EXPECT_EQ(listLog->take(), (std::vector<std::string>{"error 500 7", "error 500 7", "error 503 8"}));

    // A map's known end has its own text; an empty reply reads as for a list.
    auto map = openMap(TSMap::DEFAULT_MAX_ROUNDS, {});
    auto none = map->queryNextItem(key("m"), true);
    nextRequest(&id);
    map->onCollectionItemsQueried(id, {}, ascending, {}, {});
    expectError(none, 0, SyncError::AT_END, "End of list item enumeration");
    auto last = map->queryPreviousItem(TSItemId{}, true);
    nextRequest(&id);
    // A descending page from no start opens at the map's last key, so b is known to be the end.
    map->onCollectionItemsQueried(id, {item("b", "{}", 6), item("a", "{}", 6)}, descending, {}, optional<std::string>("n"));
    ASSERT_TRUE(await(last).success);
    // The item after b is answered from the cache with the map's own end text.
    expectError(map->queryNextItem(key("b"), false), 0, SyncError::AT_END, "Reached last item of the map");
}

TEST_F(ItemQuery, AQueryAnswerFillsTheCacheAndSkipsWhatWasRemovedSince)
{
    // The list opens holding item 1, and a remote event then removes it.
    auto list = openList(TSList::DEFAULT_MAX_ROUNDS, {item(1, R"({"v":1})", 5)});
    remote(*list, "list_item_removed", R"({"id":9,"item_index":1,"item_data":{"v":1}})");
    int id = 0;
    auto next = list->queryNextItem(index(0), false);
    nextRequest(&id);
    // The reply still lists item 1 next to 2 and 3; all three are cached except the removed one.
    list->onCollectionItemsQueried(id, {item(1, R"({"v":1})", 5), item(2, R"({"v":2})", 5), item(3, R"({"v":3})", 5)},
                                   ascending, optional<std::string>("p"), optional<std::string>("n"));
    const auto answer = await(next);
    ASSERT_TRUE(answer.success && answer.value);
    EXPECT_EQ(answer.value->getIndex(), 2) << "the removal is newer than the page";

    const auto asked = requests;
    // Item 3 came with the reply, so getItem(3) sends nothing.
    const auto cached = await(list->getItem(3));
    ASSERT_TRUE(cached.success && cached.value);
    EXPECT_EQ(cached.value->getData()->serialize(), R"({"v":3})");
    EXPECT_EQ(sent().size(), asked) << "answered from the cache";
    // A removed item is asked for; an answer older than the removal does not bring it back.
    auto removed = list->getItem(1);
    // A removed index is not served from the cache; its lookup asks by Index.
    EXPECT_EQ(nextRequest(&id), "1 " + std::string(LIST_ITEMS) + "?Index=1");
    list->onCollectionItemsQueried(id, {item(1, R"({"v":1})", 5)}, ascending, {}, {});
    expectError(removed, 404, 54151, "List item with given index was not found");

    auto map = openMap(TSMap::DEFAULT_MAX_ROUNDS, {item("a", R"({"v":1})", 5)});
    remote(*map, "map_item_removed", R"({"id":9,"item_key":"a","item_data":{"v":1}})");
    // take() clears what mapLog heard of the removal, so only the lookup's error remains to
    // compare.
    mapLog->take();
    auto gone = map->getItem("a");
    EXPECT_EQ(nextRequest(&id), "1 " + std::string(MAP_ITEMS_URL) + "?Key=a");
    map->onCollectionItemsQueried(id, {item("a", R"({"v":1})", 5)}, ascending, {}, {});
    expectError(gone, 404, 54201, "Map item with given key was not found");
    EXPECT_EQ(mapLog->take(), std::vector<std::string>{"error 404 54201"});
}

TEST_F(ItemQuery, APageSizeIsTakenWithinWhatAPageCanCount)
{
    // A page counts one item past its size, so the largest size it can take is one less.
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    const Store three{false, {"0", "1", "2"}};
    const struct
    {
        std::uint64_t asked;
        std::uint64_t used;
        std::string page;
    } cases[] = {{0, 1, "[0] >"}, {largest, largest - 1, "[0 1 2]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        auto list = openList(TSList::DEFAULT_MAX_ROUNDS, {});
        const auto answer = served(list->queryItems(FakeListQueryOptions::fromEnd(c.asked)), *list, three);
        ASSERT_TRUE(answer.success && answer.value) << answer.error.message;
        EXPECT_EQ(answer.value->getPageSize(), c.used);
        EXPECT_EQ(describe(*answer.value), c.page);
    }
}

/// Answers every question with success and no item.
class NoItemProvider : public ITSItemQueryProvider<std::shared_ptr<const ITSListItem>>
{
public:
    using Result = TSOperationResult<std::shared_ptr<const ITSListItem>>;

    // Both directions answer at once with success and a null item, whatever position they are
    // given.
    future<Result> queryPreviousItem(TSItemId, bool) override { return none(); }
    future<Result> queryNextItem(TSItemId, bool) override { return none(); }

private:
    static future<Result> none()
    {
        // The value is set on the Sync executor before the future is taken, so the returned future
        // is already complete.
        promise<Result> answer(executors::Sync::get());
        answer.set_value(Result::succeeded(nullptr));
        return answer.get_future();
    }
};

TEST(ItemWalk, AnItemResultWithoutAnItemFailsThePageAndTheIterator)
{
    using Item = std::shared_ptr<const ITSListItem>;
    auto provider = std::make_shared<NoItemProvider>();
    // The paginator is built directly over the provider. The null item must fail the creation
    // future with status 0 and INTERNAL rather than give an empty page.
    expectError(TSPaginator<Item>::createAsyncInternal(executors::Sync::get(), ascending, ascending,
                                                       TSItemOrder::Ascending, TSItemId{}, 3, provider, true),
                0, SyncError::INTERNAL, "Item query answered no item");
    // The iterator must turn the same null item into the same INTERNAL error.
    expectError(TSIterator<Item>::createAsyncInternal(ascending, TSItemId{}, true, provider), 0, SyncError::INTERNAL,
                "Item query answered no item");
}

TEST_F(ItemQuery, AMapPrefetchesItsItemsAndSetsAnItemTtl)
{
    // The map is built directly on an Asio executor over the fixture pool, not through openMap, so
    // the test drives its open itself.
    auto map = std::make_shared<TSMap>(registry, service, subscriptions, executors::Asio(fixture.pool), mapLog);
    // The Prefetch strategy asks for the items with the open, as "?Include=items" in the request.
    auto opening = map->open("M1", false, ITSOpenOptions::Strategy::Prefetch);
    EXPECT_EQ(nextRequest(), "1 https://cds.test/v3/Maps/M1?Include=items");
    // nextId - 1 is the id of the request just taken. The reply's items a and b fill the cache.
    map->onCollectionOpened(nextId - 1, "MP1", {}, "https://cds.test/v3/Maps/MP1", MAP_ITEMS_URL,
                            "https://cds.test/v3/Maps/MP1/Context", {}, "r1", {}, 5,
                            {item("a", R"({"v":1})", 5), item("b", R"({"v":2})", 5)}, 0);
    ASSERT_TRUE(await(opening).success);
    const auto prefetched = await(map->getItem("b"));
    ASSERT_TRUE(prefetched.success && prefetched.value);
    EXPECT_EQ(prefetched.value->getData()->serialize(), R"({"v":2})");
    EXPECT_EQ(sent().size(), requests) << "the open brought the items";

    int id = 0;
    // The TTL goes to the item's own URL under MAP_ITEMS_URL, with the body {"ttl":30}.
    auto ttl = map->setItemTtl("a", 30);
    EXPECT_EQ(nextRequest(&id), "0 " + std::string(MAP_ITEMS_URL) + "/a");
    EXPECT_EQ(bodyOf(requests - 1), R"({"ttl":30})");
    // The metadata update completes the TTL future, and its value 1234 becomes the cached item's
    // expiration date.
    map->onCollectionItemMetadataUpdated(id, key("a"), 1234);
    EXPECT_TRUE(await(ttl).success);
    const auto expiring = await(map->getItem("a"));
    ASSERT_TRUE(expiring.success && expiring.value);
    EXPECT_EQ(expiring.value->getExpirationDate(), 1234);
    // Neither the prefetch nor the TTL change is reported to the map's observer.
    EXPECT_TRUE(mapLog->take().empty());
}

}  // namespace
}  // namespace lumo::sync_test
