// List and map wrappers, their paginators and bridges, and the client's list and map opens, over
// core objects that the tests settle by hand.

#import "ClientTestSupport.h"
#import "Dispatch.h"
#import "FakeCore.h"
#import "ObjCTestHelpers.h"
#import "ZELError.h"
#import "ZELEventContext.h"
#import "ZELList.h"
#import "ZELMap.h"
#import "ZELObservers.h"
#import "ZELOpenOptions.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

using lumo::standin::drainMainQueue;
using objecttest::fakeSyncClient;
using objecttest::FakeSyncClient;
using objecttest::Heard;
using objecttest::json;

namespace {

using VoidResult = lumo::TSOperationResult<void>;
using ListItemPtr = std::shared_ptr<const lumo::ITSListItem>;
using MapItemPtr = std::shared_ptr<const lumo::ITSMapItem>;

/// The futures a fake core object hands out, each settled by the test; and what each call was
/// given, as one line of text.
template <typename Item>
struct Calls
{
    using ItemResult = lumo::TSOperationResult<Item>;
    using PageResult = typename lumo::ITSPaginator<Item>::PageResult;

    std::vector<std::string> given;
    std::vector<std::shared_ptr<lumo::promise<ItemResult>>> items;
    std::vector<std::shared_ptr<lumo::promise<VoidResult>>> voids;
    std::vector<std::shared_ptr<lumo::promise<PageResult>>> pages;

    template <typename R>
    static lumo::future<R> next(std::vector<std::shared_ptr<lumo::promise<R>>>& promises)
    {
        promises.push_back(std::make_shared<lumo::promise<R>>());
        return promises.back()->get_future();
    }
    lumo::future<ItemResult> item(std::string call)
    {
        given.push_back(std::move(call));
        return next(items);
    }
    lumo::future<VoidResult> simple(std::string call)
    {
        given.push_back(std::move(call));
        return next(voids);
    }
    lumo::future<PageResult> page(std::string call)
    {
        given.push_back(std::move(call));
        return next(pages);
    }
};

std::string text(const std::shared_ptr<lumo::ITSJsonObject>& data)
{
    return data ? data->serialize() : "no data";
}

template <typename Metadata>
std::string ttlOf(const std::shared_ptr<Metadata>& metadata)
{
    return metadata ? std::to_string(metadata->ttl) : "none";
}

template <typename K>
std::string queryText(const lumo::ITSQueryOptions<K>& options)
{
    std::string start = "none";
    if (options.startPositionSpecified())
    {
        if constexpr (std::is_same_v<K, std::string>)
            start = options.startPosition();
        else
            start = std::to_string(options.startPosition());
    }
    return "query " + start + " " + std::to_string(static_cast<int>(options.queryOrder())) + " " +
           std::to_string(options.pageSize()) + " " + std::to_string(static_cast<int>(options.pageSort()));
}

struct FakeList : lumo::ITSList
{
    std::string getSid() const override { return "ES1"; }
    std::string getUniqueName() const override { return uniqueName; }
    std::string getPurpose() const override { return ""; }
    std::int64_t getExpirationDate() const override { return 1700000000; }
    lumo::future<VoidResult> setTtl(int ttl) override { return calls.simple("setTtl " + std::to_string(ttl)); }
    lumo::future<VoidResult> setItemTtl(long long index, int ttl) override
    {
        return calls.simple("setItemTtl " + std::to_string(index) + " " + std::to_string(ttl));
    }
    lumo::future<ItemResult> addItem(std::shared_ptr<lumo::ITSJsonObject> data,
                                     std::shared_ptr<lumo::TSListItemMetadata> metadata) override
    {
        return calls.item("addItem " + text(data) + " " + ttlOf(metadata));
    }
    lumo::future<ItemResult> getItem(long long index) const override
    {
        return calls.item("getItem " + std::to_string(index));
    }
    lumo::future<ItemResult> setItem(long long index, std::shared_ptr<lumo::ITSJsonObject> data,
                                     std::shared_ptr<lumo::TSListItemMetadata> metadata) override
    {
        return calls.item("setItem " + std::to_string(index) + " " + text(data) + " " + ttlOf(metadata));
    }
    lumo::future<ItemResult> mutateItem(long long index, std::shared_ptr<lumo::ITSMutator> mutator,
                                        std::shared_ptr<lumo::TSListItemMetadata> metadata) override
    {
        auto changed = mutator->onApplied(json(R"({"n":1})"));
        return calls.item("mutateItem " + std::to_string(index) + " " + text(changed) + " " + ttlOf(metadata));
    }
    lumo::future<VoidResult> removeItem(long long index) override
    {
        return calls.simple("removeItem " + std::to_string(index));
    }
    lumo::future<VoidResult> removeList() override { return calls.simple("removeList"); }
    lumo::future<ContextResult> getContext() const override { return lumo::promise<ContextResult>().get_future(); }
    lumo::future<VoidResult> setContext(std::shared_ptr<lumo::ITSJsonObject>) override { return calls.simple("ctx"); }
    lumo::future<ContextResult> mutateContext(std::shared_ptr<lumo::ITSMutator>) override
    {
        return lumo::promise<ContextResult>().get_future();
    }
    lumo::future<lumo::ITSList::PaginatorResult> queryItems(const QueryOptions& options) const override
    {
        return calls.page(queryText(options));
    }
    lumo::future<IteratorResult> getItems(const QueryOptions&) const override
    {
        return lumo::promise<IteratorResult>().get_future();
    }
    void subscribe() override {}
    void unsubscribe() override {}

    std::string uniqueName;
    mutable Calls<ListItemPtr> calls;
};

struct FakeMap : lumo::ITSMap
{
    std::string getSid() const override { return "MP1"; }
    std::string getUniqueName() const override { return "prefs"; }
    std::string getPurpose() const override { return "settings"; }
    std::int64_t getExpirationDate() const override { return 0; }
    lumo::future<VoidResult> setTtl(int ttl) override { return calls.simple("setTtl " + std::to_string(ttl)); }
    lumo::future<VoidResult> setItemTtl(const std::string& key, int ttl) override
    {
        return calls.simple("setItemTtl [" + key + "] " + std::to_string(ttl));
    }
    lumo::future<ItemResult> getItem(const std::string& key) const override { return calls.item("getItem [" + key + "]"); }
    lumo::future<ItemResult> setItem(const std::string& key, std::shared_ptr<lumo::ITSJsonObject> data,
                                     std::shared_ptr<lumo::TSMapItemMetadata> metadata) override
    {
        return calls.item("setItem [" + key + "] " + text(data) + " " + ttlOf(metadata));
    }
    lumo::future<ItemResult> mutateItem(const std::string& key, std::shared_ptr<lumo::ITSMutator> mutator,
                                        std::shared_ptr<lumo::TSMapItemMetadata> metadata) override
    {
        auto changed = mutator->onApplied(nullptr);
        return calls.item("mutateItem [" + key + "] " + text(changed) + " " + ttlOf(metadata));
    }
    lumo::future<VoidResult> removeItem(const std::string& key) override { return calls.simple("removeItem [" + key + "]"); }
    lumo::future<VoidResult> removeMap() override { return calls.simple("removeMap"); }
    lumo::future<ContextResult> getContext() const override { return lumo::promise<ContextResult>().get_future(); }
    lumo::future<VoidResult> setContext(std::shared_ptr<lumo::ITSJsonObject>) override { return calls.simple("ctx"); }
    lumo::future<ContextResult> mutateContext(std::shared_ptr<lumo::ITSMutator>) override
    {
        return lumo::promise<ContextResult>().get_future();
    }
    lumo::future<lumo::ITSMap::PaginatorResult> queryItems(const QueryOptions& options) const override
    {
        return calls.page(queryText(options));
    }
    lumo::future<IteratorResult> getItems(const QueryOptions&) const override
    {
        return lumo::promise<IteratorResult>().get_future();
    }
    void subscribe() override {}
    void unsubscribe() override {}

    mutable Calls<MapItemPtr> calls;
};

/// One page of fixed items whose neighbour pages the test settles.
template <typename Item>
struct FakePage : lumo::ITSPaginator<Item>
{
    using PageResult = typename lumo::ITSPaginator<Item>::PageResult;

    std::vector<Item> getItems() const override { return items; }
    bool hasNextPage() const override { return hasNext; }
    bool hasPreviousPage() const override { return hasPrevious; }
    std::uint64_t getPageSize() const override { return 2; }
    lumo::future<PageResult> requestNextPage() const override { return calls.page("next"); }
    lumo::future<PageResult> requestPreviousPage() const override { return calls.page("previous"); }

    std::vector<Item> items;
    bool hasNext = false;
    bool hasPrevious = false;
    mutable Calls<Item> calls;
};

ListItemPtr listItem(long long index, const std::string& data)
{
    return std::make_shared<lumo::TSListItem>(index, json(data), 1700000000);
}

MapItemPtr mapItem(const std::string& key, const std::string& data)
{
    return std::make_shared<lumo::TSMapItem>(key, json(data), 0);
}

const lumo::TErrorInfo kNotFound(404, 54130, "Item not found");

class ListAndMap : public ::testing::Test
{
protected:
    void SetUp() override { drainMainQueue(); }
    void TearDown() override
    {
        drainMainQueue();
        fakeSyncClient.reset();
    }
};

TEST_F(ListAndMap, CallsReachTheCoreAsGiven)
{
    auto list = std::make_shared<FakeList>();
    auto map = std::make_shared<FakeMap>();
    EXPECT_EQ(nil, [[ZELList alloc] initWithListInternal:nullptr]);
    EXPECT_EQ(nil, [[ZELMap alloc] initWithMapInternal:nullptr]);
    ZELList* zlist = [[[ZELList alloc] initWithListInternal:list] autorelease];
    ZELMap* zmap = [[[ZELMap alloc] initWithMapInternal:map] autorelease];
    ZELMutator increment = ^NSMutableDictionary*(NSMutableDictionary* current) {
        [current setObject:@([[current objectForKey:@"n"] intValue] + 1) forKey:@"n"];
        return current;
    };
    NSString* withNul = [[[NSString alloc] initWithBytes:"ab\0cd" length:5 encoding:NSUTF8StringEncoding] autorelease];
    __block int calls = 0;
    auto simple = ^(ZELResult*) {
        ++calls;
    };
    auto withItem = ^(ZELResult*, id) {
        ++calls;
    };

    [zlist setTtl:4294967295u completion:simple];
    [zlist setTtl:30 forItemAtIndex:5 completion:simple];
    [zlist addItemWithData:@{@"a" : @1} metadata:nil completion:withItem];
    [zlist getItemAtIndex:-4 completion:withItem];
    [zlist setItemAtIndex:2 data:@{@"b" : @"x"} metadata:[ZELListItemMetadata withTtl:7] completion:withItem];
    [zlist mutateItemAtIndex:3 mutator:increment metadata:nil completion:withItem];
    [zlist removeItemAtIndex:6 completion:simple];
    [zlist removeListWithCompletion:nil];
    [zlist queryItemsWithOptions:[[[[[ZELListQueryOptions alloc] init] autorelease] withStartPosition:9] withPageSize:5]
                      completion:withItem];
    EXPECT_EQ(list->calls.given,
              (std::vector<std::string>{"setTtl -1", "setItemTtl 5 30", R"(addItem {"a":1} none)", "getItem -4",
                                        R"(setItem 2 {"b":"x"} 7)", R"(mutateItem 3 {"n":2} none)", "removeItem 6",
                                        "removeList", "query 9 0 5 0"}));

    [zmap setTtl:60 forItemWithKey:withNul completion:simple];
    [zmap getItemWithKey:nil completion:withItem];
    [zmap setItemWithKey:@"k" data:@{} metadata:[ZELMapItemMetadata withTtl:0] completion:withItem];
    [zmap mutateItemWithKey:@"k" mutator:nil metadata:nil completion:withItem];
    [zmap removeItemWithKey:@"" completion:simple];
    [zmap removeMapWithCompletion:simple];
    [zmap queryItemsWithOptions:[[[[[ZELMapQueryOptions alloc] init] autorelease] withStartPosition:@""]
                                    withQueryOrder:ZELQueryOrderDescending]
                     completion:withItem];
    [zmap queryItemsWithOptions:[[[[ZELMapQueryOptions alloc] init] autorelease] withStartPosition:@"m"]
                     completion:withItem];
    EXPECT_EQ(map->calls.given,
              (std::vector<std::string>{"setItemTtl [ab] 60", "getItem []", "setItem [k] {} 0",
                                        "mutateItem [k] no data none", "removeItem []", "removeMap",
                                        "query none 1 50 1", "query m 0 50 0"}));

    NSString* described = [NSString stringWithFormat:@"<ZELList: %p, sid: ES1, uniqueName: >", zlist];
    EXPECT_STREQ([[zlist description] UTF8String], [described UTF8String]);
    EXPECT_STREQ([[zmap purpose] UTF8String], "settings");
    EXPECT_EQ([zlist getExpirationTimestamp], 1700000000.0);
    EXPECT_EQ(calls, 0);
}

TEST_F(ListAndMap, CompletionsComeOnceOnTheMainQueueWhateverTheCoreDoes)
{
    using ItemResult = lumo::ITSList::ItemResult;
    struct Case
    {
        const char* what;
        std::function<void(lumo::promise<ItemResult>&)> settle;
        long code;
        const char* message;
        long long index;  // of the item answered, -1 for none
    };
    const Case cases[] = {
        {"item", [](auto& p) { p.set_value(ItemResult::succeeded(listItem(-7, R"({"v":1})"))); }, 0, "", -7},
        {"success by the error record alone", [](auto& p) { p.set_value(ItemResult{false, {}, listItem(3, "{}")}); }, 0,
         "", 3},
        {"failure", [](auto& p) { p.set_value(ItemResult::failed(kNotFound)); }, 54130, "Item not found", -1},
        {"success without item", [](auto& p) { p.set_value(ItemResult::succeeded(nullptr)); }, 1400,
         "An unspecified error occurred.", -1},
        {"exception", [](auto& p) { p.set_exception(std::runtime_error("lost")); }, 1400,
         "An unspecified error occurred.", -1},
    };
    for (const auto& c : cases)
    {
        __block Heard heard;
        auto list = std::make_shared<FakeList>();
        ZELList* zlist = [[ZELList alloc] initWithListInternal:list];
        [zlist getItemAtIndex:1
                   completion:^(ZELResult* result, ZELListItem* item) {
                       heard.take(result, item);
                   }];
        std::thread([&] { c.settle(*list->calls.items.at(0)); }).join();
        EXPECT_EQ(heard.calls, 0) << c.what;
        [zlist release];
        drainMainQueue();
        EXPECT_EQ(heard.calls, 1) << c.what;
        EXPECT_EQ(std::make_pair(c.code, std::string(c.message)), std::make_pair(heard.code, heard.message)) << c.what;
        ZELListItem* item = heard.value.get();
        EXPECT_EQ(c.index, item ? [item getIndex] : -1) << c.what;
    }

    // Answered before the call returns, on the main thread: still queued, never run inside.
    auto map = std::make_shared<FakeMap>();
    ZELMap* zmap = [[[ZELMap alloc] initWithMapInternal:map] autorelease];
    __block Heard removed;
    __block Heard got;
    [zmap getItemWithKey:@"k"
              completion:^(ZELResult* result, ZELMapItem* item) {
                  got.take(result, item);
              }];
    map->calls.items.at(0)->set_value(lumo::ITSMap::ItemResult::succeeded(mapItem("k", R"({"on":true})")));
    [zmap removeItemWithKey:@"k"
                 completion:^(ZELResult* result) {
                     removed.take(result, nil);
                 }];
    map->calls.voids.at(0)->set_value(VoidResult::failed(kNotFound));
    EXPECT_EQ(got.calls + removed.calls, 0);
    drainMainQueue();
    ASSERT_EQ(got.calls, 1);
    EXPECT_STREQ([[static_cast<ZELMapItem*>(got.value.get()) getKey] UTF8String], "k");
    EXPECT_EQ(removed.calls, 1);
    EXPECT_EQ(removed.code, 54130);

    // An operation the core drops unanswered, as at shutdown, is answered once all the same.
    __block Heard dropped;
    [zmap removeMapWithCompletion:^(ZELResult* result) {
        dropped.take(result, nil);
    }];
    map->calls.voids.clear();
    drainMainQueue();
    EXPECT_EQ(std::make_pair(1403L, std::string("Client has terminated already")),
              std::make_pair(dropped.code, dropped.message));
}

TEST_F(ListAndMap, QueriesAnswerPagesThatPageOnwards)
{
    auto list = std::make_shared<FakeList>();
    ZELList* zlist = [[[ZELList alloc] initWithListInternal:list] autorelease];
    __block Heard heard;
    auto take = ^(ZELResult* result, id page) {
        heard.take(result, page);
    };
    [zlist queryItemsWithOptions:nil completion:take];
    EXPECT_TRUE(list->calls.given.empty());
    drainMainQueue();
    EXPECT_EQ(std::make_pair(1400L, std::string("No options specified")), std::make_pair(heard.code, heard.message));

    heard = Heard();
    [zlist queryItemsWithOptions:[[[ZELListQueryOptions alloc] init] autorelease] completion:take];
    list->calls.pages.at(0)->set_value(lumo::ITSList::PaginatorResult::succeeded(nullptr));
    drainMainQueue();
    EXPECT_EQ(std::make_pair(1400L, std::string("An unspecified error occurred.")),
              std::make_pair(heard.code, heard.message));

    auto first = std::make_shared<FakePage<ListItemPtr>>();
    first->items = {listItem(0, R"({"v":0})"), listItem(1, R"({"v":1})")};
    first->hasNext = true;
    heard = Heard();
    [zlist queryItemsWithOptions:[[[ZELListQueryOptions alloc] init] autorelease] completion:take];
    list->calls.pages.at(1)->set_value(lumo::ITSList::PaginatorResult::succeeded(first));
    drainMainQueue();
    ZELListPaginator* page = [[heard.value.get() retain] autorelease];
    ASSERT_NE(nil, page);
    NSMutableArray* items = [page getItems];
    ASSERT_EQ([items count], 2u);
    EXPECT_NE(items, [page getItems]) << "fresh on every call";
    EXPECT_EQ([[items objectAtIndex:1] getIndex], 1);
    EXPECT_TRUE([page hasNextPage]);
    EXPECT_FALSE([page hasPreviousPage]);
    NSString* described = [page description];
    EXPECT_NE([described rangeOfString:@"hasNextPage: true, hasPreviousPage: false, items: ("].location, NSNotFound)
        << [described UTF8String];
    EXPECT_NE([described rangeOfString:@"index: 1, data:"].location, NSNotFound) << [described UTF8String];

    // The pages beside it: a refusal of the core as given, a new page as a new paginator.
    __block Heard before;
    [page requestPreviousPageWithCompletion:^(ZELResult* result, ZELListPaginator* previous) {
        before.take(result, previous);
    }];
    first->calls.pages.at(0)->set_value(lumo::ITSList::PaginatorResult::failed(
        lumo::TErrorInfo(0, 1402, "Pagination is already at the very first page")));
    heard = Heard();
    [page requestNextPageWithCompletion:take];
    auto second = std::make_shared<FakePage<ListItemPtr>>();
    second->hasPrevious = true;
    first->calls.pages.at(1)->set_value(lumo::ITSList::PaginatorResult::succeeded(second));
    EXPECT_EQ(first->calls.given, (std::vector<std::string>{"previous", "next"}));
    drainMainQueue();
    EXPECT_EQ(std::make_pair(1402L, std::string("Pagination is already at the very first page")),
              std::make_pair(before.code, before.message));
    EXPECT_EQ(nil, before.value.get());
    ZELListPaginator* next = heard.value.get();
    ASSERT_NE(nil, next);
    EXPECT_NE(page, next);
    EXPECT_EQ([[next getItems] count], 0u);
    EXPECT_TRUE([next hasPreviousPage]);

    // A map's pages: keys for items.
    auto map = std::make_shared<FakeMap>();
    ZELMap* zmap = [[[ZELMap alloc] initWithMapInternal:map] autorelease];
    auto mapPage = std::make_shared<FakePage<MapItemPtr>>();
    mapPage->items = {mapItem("b", "{}")};
    heard = Heard();
    [zmap queryItemsWithOptions:[[[ZELMapQueryOptions alloc] init] autorelease] completion:take];
    map->calls.pages.at(0)->set_value(lumo::ITSMap::PaginatorResult::succeeded(mapPage));
    drainMainQueue();
    ZELMapPaginator* keys = heard.value.get();
    ASSERT_NE(nil, keys);
    ASSERT_EQ([[keys getItems] count], 1u);
    EXPECT_STREQ([[[[keys getItems] objectAtIndex:0] getKey] UTF8String], "b");
    EXPECT_NE([[keys description] rangeOfString:@"hasNextPage: false, hasPreviousPage: false"].location, NSNotFound);
    __block Heard past;
    [keys requestNextPageWithCompletion:^(ZELResult* result, ZELMapPaginator* later) {
        past.take(result, later);
    }];
    mapPage->calls.pages.at(0)->set_value(
        lumo::ITSMap::PaginatorResult::failed(lumo::TErrorInfo(0, 1402, "Pagination is already at the very last page")));
    drainMainQueue();
    EXPECT_EQ(past.code, 1402);
}

TEST_F(ListAndMap, ItemValues)
{
    EXPECT_EQ(nil, [[ZELListItem alloc] initWithListItemInternal:nullptr]);
    EXPECT_EQ(nil, [[ZELMapItem alloc] initWithMapItemInternal:nullptr]);
    ZELListItem* item = [[[ZELListItem alloc] initWithListItemInternal:listItem(-12, R"({"v":1})")] autorelease];
    EXPECT_EQ([item getExpirationTimestamp], 1700000000.0);
    NSDictionary* once = [item getData];
    EXPECT_NE(once, [item getData]);
    EXPECT_TRUE([once isEqual:[item getData]]);
    EXPECT_NE([[item description] rangeOfString:@"index: -12, data: "].location, NSNotFound);
    ZELMapItem* keyed = [[[ZELMapItem alloc] initWithMapItemInternal:mapItem("küche", "{}")] autorelease];
    EXPECT_STREQ([[keyed getKey] UTF8String], "küche");
    EXPECT_NE([[keyed description] rangeOfString:@"key: küche, data: "].location, NSNotFound);
}

}  // namespace

/// Records every list and map message as a line of text, in order.
@interface CollectionEventLog : NSObject <ZELListDelegate, ZELMapDelegate>
{
@public
    std::vector<std::string>* heard;
    std::vector<id>* wrappers;  // not retained
}
@end

@implementation CollectionEventLog
- (instancetype)init
{
    if ((self = [super init]))
    {
        heard = new std::vector<std::string>;
        wrappers = new std::vector<id>;
    }
    return self;
}
- (void)dealloc
{
    delete heard;
    delete wrappers;
    [super dealloc];
}
- (BOOL)respondsToSelector:(SEL)selector
{
    BOOL answer = [super respondsToSelector:selector];
    objctest::pauseWhereAsked();
    return answer;
}
- (void)note:(std::string)line about:(id)wrapper
{
    heard->push_back(std::move(line));
    wrappers->push_back(wrapper);
}
- (void)onListOpened:(ZELList*)list
{
    [self note:"list opened" about:list];
}
- (void)onList:(ZELList*)list itemAdded:(ZELListItem*)item eventContext:(ZELEventContext*)eventContext
{
    [self note:"added " + std::to_string([item getIndex]) + ([eventContext isLocal] ? " local" : " remote") about:list];
}
- (void)onList:(ZELList*)list itemRemovedWithIndex:(std::int64_t)index eventContext:(ZELEventContext*)eventContext
{
    [self note:"removed " + std::to_string(index) about:list];
}
- (void)onList:(ZELList*)list itemUpdated:(ZELListItem*)item eventContext:(ZELEventContext*)eventContext
{
    [self note:"updated " + std::to_string([[[item getData] objectForKey:@"v"] intValue]) about:list];
}
- (void)onList:(ZELList*)list collectionRemovedWithEventContext:(ZELEventContext*)eventContext
{
    [self note:"list removed" about:list];
}
- (void)onList:(ZELList*)list errorOccurred:(ZELError*)error
{
    [self note:"list error " + std::to_string([error code]) about:list];
}
- (void)onMapOpened:(ZELMap*)map
{
    [self note:"map opened" about:map];
}
- (void)onMap:(ZELMap*)map itemAdded:(ZELMapItem*)item eventContext:(ZELEventContext*)eventContext
{
    [self note:"added " + std::string([[item getKey] UTF8String]) about:map];
}
- (void)onMap:(ZELMap*)map itemUpdated:(ZELMapItem*)item eventContext:(ZELEventContext*)eventContext
{
    [self note:"updated " + std::string([[item getKey] UTF8String]) about:map];
}
- (void)onMap:(ZELMap*)map itemRemovedWithKey:(NSString*)key eventContext:(ZELEventContext*)eventContext
{
    [self note:"removed " + std::string([key UTF8String]) about:map];
}
- (void)onMapCollectionRemoved:(ZELMap*)map eventContext:(ZELEventContext*)eventContext
{
    [self note:"map removed" about:map];
}
- (void)onMap:(ZELMap*)map errorOccurred:(ZELError*)error
{
    [self note:"map error " + std::to_string([error code]) about:map];
}
@end

/// Implements none of the messages.
@interface DeafCollectionDelegate : NSObject <ZELListDelegate, ZELMapDelegate>
@end
@implementation DeafCollectionDelegate
@end

namespace {

TEST_F(ListAndMap, OpenedListsHearTheirEventsThroughTheirOwnWrappers)
{
    fakeSyncClient = std::make_shared<FakeSyncClient>();
    FakeCoreClient* client = [[FakeCoreClient alloc] initOverFakeCore];
    CollectionEventLog* first = [[CollectionEventLog new] autorelease];
    CollectionEventLog* second = [[CollectionEventLog new] autorelease];
    __block std::array<Heard, 2> opened;
    lumo::test::LogCapture log;
    for (int i = 0; i < 2; ++i)
    {
        CollectionEventLog* delegate = i == 0 ? first : second;
        [client openListWithOptions:[ZELOpenOptions openWithSidOrUniqueName:@"ES1"]
                           delegate:delegate
                         completion:^(ZELResult* result, ZELList* list) {
                             delegate->heard->push_back("completion");
                             delegate->wrappers->push_back(list);
                             opened[i].take(result, list);
                         }];
    }
    EXPECT_EQ(fakeSyncClient->names, (std::vector<std::string>{"ES1", "ES1"}));
    auto core = std::make_shared<FakeList>();
    // Heard while still opening: no wrapper yet, so dropped with a warning.
    fakeSyncClient->lists.lastObserver()->onErrorOccurred(lumo::TErrorInfo(0, 1400, "Entity type mismatch"));
    EXPECT_TRUE(log.contains("Unable to construct object for list, not firing delegate method"));
    std::thread([&] {
        fakeSyncClient->lists.answer(0, lumo::ITSClient::ListResult::succeeded(core));
        fakeSyncClient->lists.answer(1, lumo::ITSClient::ListResult::succeeded(core));
    }).join();
    drainMainQueue();
    ZELList* mine = opened[0].value.get();
    ASSERT_NE(nil, mine);
    EXPECT_NE(mine, opened[1].value.get());
    ASSERT_EQ(*first->heard, (std::vector<std::string>{"completion", "list opened"}));
    EXPECT_NE(first->wrappers->at(1), mine) << "the opened message brings a wrapper of its own";
    EXPECT_TRUE(log.contains("openList succeeded, returning list"));

    lumo::TSEventContext remote;
    lumo::TSEventContext local;
    local.isLocal = true;
    for (const auto& weak : fakeSyncClient->lists.observers)
    {
        auto observer = weak.lock();
        ASSERT_TRUE(observer);
        std::thread([&] {
            observer->onItemAdded(local, listItem(4, R"({"v":1})"));
            observer->onItemAdded(remote, nullptr);
            observer->onItemUpdated(remote, listItem(4, R"({"v":2})"), json(R"({"v":1})"));
            observer->onItemRemoved(remote, 4, json(R"({"v":2})"));
            observer->onContextUpdated(remote, nullptr, nullptr);
            observer->onSyncStateChanged(lumo::TSSubscriptionState{}, "r1");
            observer->onCollectionRemoved(remote);
        }).join();
    }
    drainMainQueue();
    const std::vector<std::string> events{"completion", "list opened", "added 4 local", "updated 2", "removed 4",
                                          "list removed"};
    EXPECT_EQ(*first->heard, events);
    EXPECT_EQ(*second->heard, events);
    EXPECT_EQ(first->wrappers->at(2), mine);
    EXPECT_EQ(second->wrappers->at(2), opened[1].value.get());
    EXPECT_TRUE(log.contains("did not receive an item in list onItemAdded"));

    // Once the wrapper is gone, its bridge is too, and nothing more is posted.
    auto bridge = fakeSyncClient->lists.observers.at(0).lock();
    opened[0].value = lumo::platform::Retained<id>();
    bridge->onErrorOccurred(kNotFound);
    EXPECT_EQ(drainMainQueue(), 0u);
    bridge.reset();
    EXPECT_TRUE(fakeSyncClient->lists.observers.at(0).expired());
    [client release];
}

TEST_F(ListAndMap, OpenedMapsHearTheirEvents)
{
    fakeSyncClient = std::make_shared<FakeSyncClient>();
    FakeCoreClient* client = [[FakeCoreClient alloc] initOverFakeCore];
    CollectionEventLog* delegate = [[CollectionEventLog new] autorelease];
    __block Heard opened;
    lumo::test::LogCapture log;
    [client openMapWithOptions:[ZELOpenOptions withUniqueName:@"prefs"]
                      delegate:delegate
                    completion:^(ZELResult* result, ZELMap* map) {
                        opened.take(result, map);
                    }];
    auto core = std::make_shared<FakeMap>();
    auto observer = fakeSyncClient->maps.lastObserver();
    ASSERT_TRUE(observer);
    fakeSyncClient->maps.answer(0, lumo::ITSClient::MapResult::succeeded(core));
    observer->onOpened(nullptr);
    lumo::TSEventContext context;
    std::thread([&] {
        observer->onItemAdded(context, mapItem("a", "{}"));
        observer->onItemUpdated(context, mapItem("a", R"({"v":1})"), json("{}"));
        observer->onItemUpdated(context, nullptr, nullptr);
        observer->onItemRemoved(context, "a", nullptr);
        observer->onErrorOccurred(kNotFound);
        observer->onCollectionRemoved(context);
    }).join();
    drainMainQueue();
    EXPECT_EQ(*delegate->heard, (std::vector<std::string>{"map opened", "added a", "updated a", "removed a",
                                                          "map error 54130", "map removed"}));
    EXPECT_EQ(delegate->wrappers->at(1), opened.value.get());
    EXPECT_TRUE(log.contains("did not receive a map in onOpened"));
    EXPECT_TRUE(log.contains("did not receive an item in map onItemUpdated"));
    observer.reset();
    opened = Heard();
    [client release];
}

TEST_F(ListAndMap, ABridgeWhoseWrapperIsGoneLeavesItsDelegateAlone)
{
    auto listCore = std::make_shared<FakeList>();
    auto mapCore = std::make_shared<FakeMap>();
    CollectionEventLog* listDelegate = [CollectionEventLog new];
    CollectionEventLog* mapDelegate = [CollectionEventLog new];
    ZELList* list = [[ZELList alloc] initWithListInternal:listCore];
    ZELMap* map = [[ZELMap alloc] initWithMapInternal:mapCore];
    auto listBridge = std::make_shared<ZELListObserver>(listDelegate);
    auto mapBridge = std::make_shared<ZELMapObserver>(mapDelegate);
    list.observer = listBridge;
    listBridge->setPlatformList(list);
    map.observer = mapBridge;
    mapBridge->setPlatformMap(map);

    // The core keeps its own copy of a bridge through a callback already under way, while the
    // application lets go of the wrapper and then frees the delegate, as the protocols allow.
    lumo::test::LogCapture log;
    const auto messages = objctest::messagesAfterFreeing({list, listDelegate, map, mapDelegate}, [&] {
        lumo::TSEventContext context;
        listBridge->onOpened(listCore);
        listBridge->onItemAdded(context, listItem(4, "{}"));
        listBridge->onItemUpdated(context, listItem(4, R"({"v":2})"), nullptr);
        listBridge->onItemRemoved(context, 4, nullptr);
        listBridge->onCollectionRemoved(context);
        listBridge->onErrorOccurred(kNotFound);
        mapBridge->onOpened(mapCore);
        mapBridge->onItemAdded(context, mapItem("a", "{}"));
        mapBridge->onItemUpdated(context, mapItem("a", R"({"v":2})"), nullptr);
        mapBridge->onItemRemoved(context, "a", nullptr);
        mapBridge->onCollectionRemoved(context);
        mapBridge->onErrorOccurred(kNotFound);
    });
    EXPECT_EQ(messages, std::vector<std::string>());
    EXPECT_TRUE(log.contains("Unable to construct object for list, not firing delegate method"));
    EXPECT_TRUE(log.contains("Unable to construct object for map, not firing delegate method"));
}

TEST_F(ListAndMap, ADelegateFreedWhileItsBridgeLooksAtItLivesUntilItsMessageIsDelivered)
{
    // The application lets go of the wrapper and frees the delegate while a callback under way
    // asks the delegate what it implements: the callback took its hold while the wrapper lived.
    auto listCore = std::make_shared<FakeList>();
    auto mapCore = std::make_shared<FakeMap>();
    for (int c = 0; c < 4; ++c)
    {
        CollectionEventLog* delegate = [CollectionEventLog new];
        id wrapper = nil;
        std::function<void()> callback;
        if (c < 2)
        {
            ZELList* list = [[ZELList alloc] initWithListInternal:listCore];
            auto bridge = std::make_shared<ZELListObserver>(delegate);
            list.observer = bridge;
            bridge->setPlatformList(list);
            wrapper = list;
            if (c == 0)
                callback = [=] { bridge->onOpened(listCore); };
            else
                callback = [=] { bridge->onItemAdded(lumo::TSEventContext(), listItem(4, "{}")); };
        }
        else
        {
            ZELMap* map = [[ZELMap alloc] initWithMapInternal:mapCore];
            auto bridge = std::make_shared<ZELMapObserver>(delegate);
            map.observer = bridge;
            bridge->setPlatformMap(map);
            wrapper = map;
            if (c == 2)
                callback = [=] { bridge->onOpened(mapCore); };
            else
                callback = [=] { bridge->onErrorOccurred(kNotFound); };
        }
        const auto freed = objctest::freedWhileAsked({wrapper, delegate}, callback);
        EXPECT_EQ(freed.messagesToZombies, std::vector<std::string>()) << c;
        EXPECT_EQ(freed.mainQueueBlocks, 1u) << "the message, delivered to the delegate still held; case " << c;
    }
}

TEST_F(ListAndMap, TheLibraryGivesBackAWrapperBeforeItsDelegate)
{
    // The application has let go of the wrapper and freed the delegate while the library still
    // holds both.
    auto listCore = std::make_shared<FakeList>();
    auto mapCore = std::make_shared<FakeMap>();
    lumo::test::LogCapture log;
    objctest::expectWrapperGivenBackBeforeDelegate("list", [&](DyingDelegate* delegate) {
        ZELList* list = [[ZELList alloc] initWithListInternal:listCore];
        auto bridge = std::make_shared<ZELListObserver>(delegate);
        list.observer = bridge;
        bridge->setPlatformList(list);
        return objctest::BoundWrapper{list, [=] { bridge->onErrorOccurred(kNotFound); }, {}};
    });
    objctest::expectWrapperGivenBackBeforeDelegate("map", [&](DyingDelegate* delegate) {
        ZELMap* map = [[ZELMap alloc] initWithMapInternal:mapCore];
        auto bridge = std::make_shared<ZELMapObserver>(delegate);
        map.observer = bridge;
        bridge->setPlatformMap(map);
        return objctest::BoundWrapper{map, [=] { bridge->onErrorOccurred(kNotFound); }, {}};
    });
}

TEST_F(ListAndMap, OpenArgumentsAndCoreFailures)
{
    fakeSyncClient = std::make_shared<FakeSyncClient>();
    FakeCoreClient* client = [[FakeCoreClient alloc] initOverFakeCore];
    lumo::test::LogCapture log;
    __block Heard heard;
    auto completion = ^(ZELResult* result, id object) {
        heard.take(result, object);
    };
    [client openMapWithOptions:[ZELOpenOptions withUniqueName:@"m"] delegate:nil completion:nil];
    EXPECT_TRUE(fakeSyncClient->maps.promises.empty());
    EXPECT_TRUE(log.contains("openMapWithOptions:delegate:completion: has no completion block, skipping call"));
    [client openListWithOptions:nil delegate:nil completion:completion];
    EXPECT_EQ(heard.calls, 0);
    drainMainQueue();
    EXPECT_EQ(std::make_pair(1400L, std::string("No options specified")), std::make_pair(heard.code, heard.message));
    EXPECT_TRUE(log.contains("openListWithOptions:delegate:completion: options not specified"));

    DeafCollectionDelegate* deaf = [[DeafCollectionDelegate new] autorelease];
    struct Case
    {
        int how;
        long code;
        const char* message;
    };
    const Case cases[] = {{0, 1403, "Client has terminated already"},
                          {1, 1400, "An unspecified error occurred."},
                          {2, 1400, "An unspecified error occurred."}};
    for (const auto& c : cases)
    {
        heard = Heard();
        [client openListWithOptions:[ZELOpenOptions withUniqueName:@"l"] delegate:deaf completion:completion];
        auto& open = *fakeSyncClient->lists.promises.back();
        if (c.how == 0)
            open.set_value(lumo::ITSClient::ListResult::failed(lumo::TErrorInfo(0, 1403, "Client has terminated already")));
        else if (c.how == 1)
            open.set_exception(std::runtime_error("broken"));
        else
            open.set_value(lumo::ITSClient::ListResult::succeeded(nullptr));
        drainMainQueue();
        EXPECT_EQ(heard.calls, 1) << c.how;
        EXPECT_EQ(std::make_pair(c.code, std::string(c.message)), std::make_pair(heard.code, heard.message));
        EXPECT_EQ(nil, heard.value.get());
        EXPECT_TRUE(fakeSyncClient->lists.observers.back().expired()) << "a failed open keeps no bridge";
    }
    EXPECT_TRUE(log.contains("openList returned invalid list"));
    EXPECT_FALSE(log.contains("openList succeeded"));

    // A delegate that implements nothing hears nothing and costs no log line.
    heard = Heard();
    [client openMapWithOptions:[ZELOpenOptions withUniqueName:@"m"] delegate:deaf completion:completion];
    auto core = std::make_shared<FakeMap>();
    fakeSyncClient->maps.promises.back()->set_value(lumo::ITSClient::MapResult::succeeded(core));
    log.clear();
    auto observer = fakeSyncClient->maps.lastObserver();
    ASSERT_TRUE(observer);
    lumo::TSEventContext context;
    observer->onOpened(core);
    observer->onItemAdded(context, mapItem("a", "{}"));
    observer->onItemRemoved(context, "a", nullptr);
    observer->onErrorOccurred(kNotFound);
    observer.reset();
    EXPECT_EQ(drainMainQueue(), 1u);  // the completion alone
    EXPECT_TRUE(log.lines().empty());
    heard = Heard();
    [client release];
}

}  // namespace
