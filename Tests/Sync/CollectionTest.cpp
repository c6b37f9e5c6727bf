// Lists and maps: their queue, argument checks, squashing, results and remote events. Requests
// are held pending by the fake transport; their results are delivered by calling the object's
// result callbacks with the request ids the data service hands out (1, 2, 3, ... per test).

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "CollectionFixture.h"
#include "Sync/SyncErrors.h"

namespace lumo::sync_test {

TEST_F(Collection, AListOpensRunsItsItemOperationsAndHearsItsResults)
{
    auto list = std::make_shared<TSList>(registry, service, subscriptions, executors::Asio(fixture.pool), listLog);
    EXPECT_EQ(list->getSid(), "");
    EXPECT_EQ(list->lastEventId(), 0);
    EXPECT_EQ(list->type(), "list");
    list.reset();

    list = openList();
    EXPECT_EQ(list->getSid(), "ES1");
    EXPECT_EQ(list->getUniqueName(), "L1");
    EXPECT_EQ(list->getPurpose(), "");
    EXPECT_EQ(list->getExpirationDate(), 100);
    EXPECT_EQ(list->lastEventId(), 5);
    {
        std::lock_guard<std::mutex> lock(subscriptions->mutex);
        EXPECT_EQ(subscriptions->subscribed, (std::vector<std::string>{"ES1"}));
    }

    // A cached item answers at once; bad data fails at once; neither sends anything.
    const auto cached = await(list->getItem(0));
    ASSERT_TRUE(cached.success && cached.value);
    EXPECT_EQ(cached.value->getData()->serialize(), R"({"v":0})");
    expectError(list->addItem(nullptr, nullptr), 400, 54156, "Item data may not be null");
    expectError(list->setItem(0, nullptr, nullptr), 400, 54156, "Item data may not be null");
    expectError(list->mutateContext(nullptr), 0, 1403, "Not implemented");
    expectError(list->setContext(nullptr), 400, 54157, "Context data may not be null");

    int id = 0;
    auto added = list->addItem(object(R"({"v":1})"), nullptr);
    EXPECT_EQ(nextUri(), LIST_ITEMS);
    list->onCollectionItemAdded(nextId - 1, index(1), std::string(LIST_ITEMS) + "/1", object(R"({"v":1})"), "ir6", 6, 0);
    const auto addedItem = await(added);
    ASSERT_TRUE(addedItem.success && addedItem.value);
    EXPECT_EQ(addedItem.value->getIndex(), 1);

    auto set = list->setItem(1, object(R"({"v":2})"), nullptr);
    EXPECT_EQ(nextRequest(&id), "0 " + std::string(LIST_ITEMS) + "/1");
    list->onCollectionItemUpdated(id, index(1), "", object(R"({"v":2})"), "ir7", 7, 0);
    EXPECT_TRUE(await(set).success);

    // The removal carries the cached revision; its remote echo (same event id) is not heard again.
    auto removed = list->removeItem(1);
    EXPECT_EQ(nextRequest(&id), "3 " + std::string(LIST_ITEMS) + "/1 if \"ir7\"");
    list->onCollectionItemRemoved(id, index(1), 8);
    EXPECT_TRUE(await(removed).success);
    remote(*list, "list_item_removed", R"({"id":8,"item_index":1,"item_data":{"v":2}})");
    EXPECT_EQ(list->lastEventId(), 8);

    auto ttl = list->setItemTtl(0, 30);
    nextRequest(&id);
    list->onErrorOccurred(id, TErrorInfo(500, 9, "no"));
    expectError(ttl, 500, 9, "no");  // a list's item ttl failure is not told to the observers

    auto gone = list->removeList();
    nextRequest(&id);
    list->onCollectionRemoved(id);
    EXPECT_TRUE(await(gone).success);

    EXPECT_EQ(listLog->take(), (std::vector<std::string>{R"(added local 1 {"v":1})", R"(updated local 1 {"v":2} was null)",
                                                         "removed local 1 null", "gone local"}));
}

TEST_F(Collection, QueuedWorkIsSquashedAndEveryCallerAnsweredOnce)
{
    auto list = openList();
    int id = 0;
    auto inFlight = list->removeItem(7);
    nextRequest(&id);

    auto first = list->setItem(0, object(R"({"a":1})"), std::make_shared<TSListItemMetadata>(10));
    auto mutator = std::make_shared<ScriptedMutator>(object(R"({"m":1})"));
    auto mutated = list->mutateItem(0, mutator, nullptr);
    auto last = list->setItem(0, object(R"({"b":1})"), nullptr);
    auto ttl10 = list->setTtl(10);
    auto ttl20 = list->setTtl(20);
    list->onCollectionItemRemoved(id, index(7), 9);
    EXPECT_TRUE(await(inFlight).success);

    int update = 0;
    EXPECT_EQ(nextRequest(&update), "0 " + std::string(LIST_ITEMS) + "/0");
    EXPECT_EQ(bodyOf(requests - 1), R"({"data":{"b":1},"ttl":10})");
    list->onCollectionItemUpdated(update, index(0), "", object(R"({"b":1})"), "ir10", 10, 0);
    for (auto* result : {&first, &mutated, &last}) {
        const auto outcome = await(*result);
        ASSERT_TRUE(outcome.success && outcome.value);
        EXPECT_EQ(outcome.value->getData()->serialize(), R"({"b":1})");
    }
    EXPECT_TRUE(mutator->seen.empty());

    nextRequest(&id);
    EXPECT_EQ(bodyOf(requests - 1), R"({"ttl":20})");
    list->onMetadataUpdated(id, 77);
    EXPECT_TRUE(await(ttl10).success);
    EXPECT_TRUE(await(ttl20).success);
    EXPECT_EQ(list->getExpirationDate(), 77);
    EXPECT_EQ(listLog->take(),
              (std::vector<std::string>{"removed local 7 null", R"(updated local 0 {"b":1} was null)"}));
}

TEST_F(Collection, AMutationRerunsOnConflictsAndGivesUpAtItsBound)
{
    auto list = openList(2);
    auto mutator = std::make_shared<ScriptedMutator>(object(R"({"v":9})"));
    auto mutated = list->mutateItem(0, mutator, nullptr);
    int id = 0;
    EXPECT_EQ(nextRequest(&id), "0 " + std::string(LIST_ITEMS) + "/0 if \"ir5\"");
    list->onMutationNeedsRetry(id);
    EXPECT_EQ(nextRequest(&id).substr(0, 2), "1 ") << "a get refreshes the item first";
    list->onCollectionItemsQueried(id, {item(0, R"({"v":1})", 6)}, TSQueryOrder::Ascending, {}, {});
    EXPECT_EQ(nextRequest(&id), "0 " + std::string(LIST_ITEMS) + "/0 if \"ir6\"");
    list->onMutationNeedsRetry(id);
    expectError(mutated, 412, 0, "Precondition failed, optimistic concurrency error");
    EXPECT_EQ(mutator->seen, (std::vector<std::string>{R"({"v":0})", R"({"v":1})"}));

    // A mutator answering nothing settles with the cached item and sends nothing; one for an
    // item the service does not have is never called.
    mutator->result = nullptr;
    const auto unchanged = await(list->mutateItem(0, mutator, nullptr));
    ASSERT_TRUE(unchanged.success && unchanged.value);
    EXPECT_EQ(unchanged.value->getData()->serialize(), R"({"v":1})");
    auto missing = list->mutateItem(4, mutator, nullptr);
    nextRequest(&id);
    list->onCollectionItemsQueried(id, {}, TSQueryOrder::Ascending, {}, {});
    expectError(missing, 404, 54151, "Item with given index does not exist");
    EXPECT_EQ(mutator->seen.size(), 3u);
    EXPECT_EQ(listLog->take(), (std::vector<std::string>{"error 412 0"}));
}

TEST_F(Collection, AnItemAReadFindsGoneIsAbsentBeforeItsRemovalIsHeard)
{
    // A mutation meets a conflict and its read finds the item gone, the removal's event still on
    // its way. The mutation runs as for a missing item (a map inserts what the mutator makes of
    // nothing, a list fails without calling it), reads ask the service, and the removal is heard
    // once: before our insert, whose event id would hide the removal's own event.
    int id = 0;
    auto map = openMap();
    auto mutator = std::make_shared<ScriptedMutator>(object(R"({"v":9})"));
    auto mutated = map->mutateItem("k", mutator, nullptr);
    EXPECT_EQ(nextRequest(&id), "0 " + std::string(MAP_ITEMS_URL) + "/k if \"ir5\"");
    map->onMutationNeedsRetry(id);
    EXPECT_EQ(nextRequest(&id).substr(0, 2), "1 ");
    map->onCollectionItemsQueried(id, {}, TSQueryOrder::Ascending, {}, {});
    EXPECT_EQ(nextRequest(&id), "0 " + std::string(MAP_ITEMS_URL)) << "an insert, not a write on the gone revision";
    EXPECT_EQ(bodyOf(requests - 1), R"({"data":{"v":9},"key":"k"})");
    map->onCollectionItemAdded(id, key("k"), "", object(R"({"v":9})"), "ir9", 9, 0);
    ASSERT_TRUE(await(mutated).success);
    EXPECT_EQ(mutator->seen, (std::vector<std::string>{R"({"v":0})", "null"}));
    remote(*map, "map_item_removed", R"({"id":7,"item_key":"k","item_data":{"v":1}})");
    EXPECT_EQ(mapLog->take(), (std::vector<std::string>{R"(removed remote k {"v":0})", R"(added local k {"v":9})"}));

    auto list = openList();
    auto listMutator = std::make_shared<ScriptedMutator>(object(R"({"v":9})"));
    auto failing = list->mutateItem(0, listMutator, nullptr);
    nextRequest(&id);
    list->onMutationNeedsRetry(id);
    nextRequest(&id);
    list->onCollectionItemsQueried(id, {}, TSQueryOrder::Ascending, {}, {});
    auto read = list->getItem(0);
    EXPECT_EQ(nextRequest(&id), "1 " + std::string(LIST_ITEMS) + "?Index=0") << "asked of the service";
    list->onCollectionItemsQueried(id, {}, TSQueryOrder::Ascending, {}, {});
    expectError(failing, 404, 54151, "Item with given index does not exist");
    expectError(read, 404, 54151, "List item with given index was not found");
    EXPECT_EQ(listMutator->seen, (std::vector<std::string>{R"({"v":0})"}));
}

TEST_F(Collection, MapChecksKeysInsertsUnknownKeysAndTurnsAConflictIntoAnUpdate)
{
    auto map = openMap();
    expectError(map->getItem(""), 400, 54209, "Item key may not be empty");
    expectError(map->setItem("", nullptr, nullptr), 400, 54209, "Item key may not be empty");
    expectError(map->setItem("k", nullptr, nullptr), 400, 54206, "Item value may not be null");
    expectError(map->mutateItem("", nullptr, nullptr), 400, 54209, "Item key may not be empty");
    expectError(map->removeItem(""), 400, 54209, "Item key may not be empty");
    expectError(map->setContext(nullptr), 400, 54207, "Context data may not be null");

    int id = 0;
    auto set = map->setItem("new key", object(R"({"v":1})"), nullptr);
    EXPECT_EQ(nextRequest(&id), "0 " + std::string(MAP_ITEMS_URL));
    const std::string existing = std::string(MAP_ITEMS_URL) + "/new%20key";
    map->onCollectionItemAddConflictOccurred(id, existing);
    EXPECT_EQ(nextRequest(&id), "0 " + existing) << "unconditional";
    map->onCollectionItemUpdated(id, key("new key"), existing, object(R"({"v":1})"), "ir9", 9, 0);
    const auto setItem = await(set);
    ASSERT_TRUE(setItem.success && setItem.value);
    EXPECT_EQ(setItem.value->getKey(), "new key");

    // Not found: the caller fails and the observers hear it, unless a mutation asked.
    auto absent = map->getItem("x");
    nextRequest(&id);
    map->onCollectionItemsQueried(id, {}, TSQueryOrder::Ascending, {}, {});
    expectError(absent, 404, 54201, "Map item with given key was not found");
    auto mutator = std::make_shared<ScriptedMutator>(nullptr);
    auto mutated = map->mutateItem("y", mutator, nullptr);
    nextRequest(&id);
    map->onCollectionItemsQueried(id, {}, TSQueryOrder::Ascending, {}, {});
    expectError(mutated, 404, 54201, "Cannot apply current data mutator to non-existing item");
    EXPECT_EQ(mutator->seen, (std::vector<std::string>{"null"}));

    EXPECT_EQ(mapLog->take(), (std::vector<std::string>{R"(updated local new key {"v":1} was null)", "error 404 54201"}));
}

TEST_F(Collection, TheContextIsFetchedOnceCachedAndSetWithSquashing)
{
    auto map = openMap();
    int id = 0;
    fetchContext(*map, R"({"c":1})", 7);
    EXPECT_EQ(contextOf(*map), R"({"c":1})") << "from the cache";

    auto inFlight = map->removeItem("k");
    nextRequest(&id);
    std::vector<future<TSOperationResult<void>>> sets;
    for (const char* data : {R"({"c":2})", R"({"c":3})", R"({"c":4})"})
        sets.push_back(map->setContext(object(data)));
    map->onCollectionItemRemoved(id, key("k"), 8);
    EXPECT_TRUE(await(inFlight).success);
    EXPECT_EQ(nextRequest(&id), "0 https://cds.test/v3/Maps/MP1/Context?Metadata=map if \"r7\"");
    EXPECT_EQ(bodyOf(requests - 1), R"({"data":{"c":4}})");
    // A remote event newer than the reply got there first: the slot keeps it, the callers still
    // get their answer, and the observers, who heard the newer state, are not told the older one.
    remote(*map, "map_context_updated", R"({"id":12,"map_revision":"r4","context_data":{"c":5}})");
    map->onCollectionContextUpdated(id, object(R"({"c":4})"), "r3", 11);
    for (const auto& set : sets)
        EXPECT_TRUE(await(set).success);
    EXPECT_EQ(contextOf(*map), R"({"c":5})");
    EXPECT_EQ(mapLog->take(), (std::vector<std::string>{"removed local k null", R"(context remote {"c":5} was {"c":1})"}));
}

TEST_F(Collection, RemoteEventsAreStoredOnlyWhenNewer)
{
    auto list = openList();
    auto map = openMap();
    const struct
    {
        TSSubscribable* target;
        const char* type;
        const char* event;
        bool advance;
        const char* heard;  ///< "" for nothing
        int lastEventId;
    } cases[] = {
        // a list add is refused for any cached index, yet heard: the open's item was told to nobody;
        // a map add replaces an older entry
        {list.get(), "list_item_added", R"({"id":9,"item_index":0,"item_revision":"a","list_revision":"r","item_url":"u","item_data":{"v":9}})", true, R"(added remote 0 {"v":9})", 9},
        {map.get(), "map_item_added", R"({"id":9,"item_key":"k","item_revision":"a","map_revision":"r","item_url":"u","item_data":{"v":9}})", true, R"(added remote k {"v":9})", 9},
        {list.get(), "list_item_added", R"({"id":10,"item_index":3,"item_revision":"a","list_revision":"r","item_url":"u","item_data":{"v":3}})", false, R"(added remote 3 {"v":3})", 9},
        // an update with the cached event id, and an older removal, change and tell nothing
        {list.get(), "list_item_updated", R"({"id":10,"item_index":3,"item_revision":"b","list_revision":"r","item_url":"u","item_data":{"v":4}})", true, "", 10},
        {list.get(), "list_item_updated", R"({"id":11,"item_index":3,"item_revision":"b","list_revision":"r","item_url":"u","item_data":{"v":4}})", true, R"(updated remote 3 {"v":4} was {"v":3})", 11},
        {map.get(), "map_item_removed", R"({"id":8,"item_key":"k","item_data":{"v":0}})", true, "", 9},
        {list.get(), "list_item_removed", R"({"id":12,"item_index":3,"item_data":{"v":4}})", true, R"(removed remote 3 {"v":4})", 12},
        // a removed item stays removed for an older update
        {list.get(), "list_item_updated", R"({"id":11,"item_index":3,"item_revision":"c","list_revision":"r","item_url":"u","item_data":{"v":5}})", true, "", 12},
        // malformed events change nothing, not even the last event id
        {list.get(), "list_item_added", R"({"id":20,"item_index":4,"item_revision":"a","list_revision":"r","item_data":{"v":1}})", true, "", 12},
        {list.get(), "list_removed", R"({"item_index":4})", true, "", 12},
        {list.get(), "list_item_updated", R"({"id":20,"item_index":"4","item_revision":"a","list_revision":"r","item_url":"u","item_data":{"v":1}})", true, "", 12},
        // an unknown type still moves the last event id, an older id never lowers it
        {list.get(), "list_item_moved", R"({"id":14})", true, "", 14},
        {list.get(), "list_removed", R"({"id":13})", true, "gone remote", 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.event);
        remote(*c.target, c.type, c.event, c.advance);
        auto heard = c.target == list.get() ? listLog->take() : mapLog->take();
        EXPECT_EQ(heard, c.heard[0] ? std::vector<std::string>{c.heard} : std::vector<std::string>{});
        EXPECT_EQ(c.target->lastEventId(), c.lastEventId);
    }
    const auto kept = await(list->getItem(0));
    ASSERT_TRUE(kept.success && kept.value);
    EXPECT_EQ(kept.value->getData()->serialize(), R"({"v":0})");

    // The removal was heard from its event: the service's 404 does not tell it again.
    list->onSubscriptionError(TErrorInfo(403, 0, ""));
    list->onSubscriptionError(TErrorInfo(404, 0, ""));
    list->onSubscriptionUpdated(TSSubscriptionState::Established);
    EXPECT_EQ(listLog->take(), (std::vector<std::string>{"error 403 0", "established"}));
}

TEST_F(Collection, NothingOlderThanTheOpenedStateOrThanWhatWasHeardBeforeUnsubscribingIsToldOrKept)
{
    // The map opened at event 5 and read no items.
    auto map = openMap(TSMap::DEFAULT_MAX_ROUNDS, {});
    const auto itemEvent = [](const std::string& key, int id, const std::string& data) {
        return R"({"id":)" + std::to_string(id) + R"(,"item_key":")" + key +
               R"(","item_revision":"a","map_revision":"r","item_url":"u","item_data":)" + data + "}";
    };
    const auto removal = [](const std::string& key, int id) {
        return R"({"id":)" + std::to_string(id) + R"(,"item_key":")" + key + R"(","item_data":{"v":0}})";
    };
    const auto read = [this, &map](const std::string& key, const std::string& data, int eventId) {
        int id = 0;
        auto reading = map->getItem(key);
        nextRequest(&id);
        map->onCollectionItemsQueried(id, {this->item(key, data, eventId)}, TSQueryOrder::Ascending, {}, {});
        const auto answer = await(reading);
        return answer.success ? dataText(answer.value->getData()) : answer.error.message;
    };

    // Events up to the opened state's came late, for an instance of the SID that went before.
    remote(*map, "map_item_updated", itemEvent("k", 4, R"({"v":4})"));
    remote(*map, "map_item_added", itemEvent("j", 5, R"({"v":5})"));
    remote(*map, "map_item_removed", removal("k", 5));
    remote(*map, "map_context_updated", R"({"id":5,"map_revision":"r5","context_data":{"c":5}})");
    EXPECT_EQ(mapLog->take(), std::vector<std::string>{});
    EXPECT_EQ(map->lastEventId(), 5);
    // Nothing was kept: the reads go to the service.
    EXPECT_EQ(read("j", R"({"v":7})", 7), R"({"v":7})");
    fetchContext(*map, R"({"c":6})", 6);
    EXPECT_EQ(contextOf(*map), R"({"c":6})");
    remote(*map, "map_item_updated", itemEvent("j", 8, R"({"v":8})"));
    EXPECT_EQ(mapLog->take(), std::vector<std::string>{R"(updated remote j {"v":8} was {"v":7})"});

    // Our own write and removal, heard from their replies.
    int id = 0;
    auto set = map->setItem("j", object(R"({"v":9})"), nullptr);
    nextRequest(&id);
    map->onCollectionItemUpdated(id, key("j"), "u", object(R"({"v":9})"), "ir9", 9, 0);
    ASSERT_TRUE(await(set).success);
    remote(*map, "map_item_added", itemEvent("r", 10, R"({"v":10})"));
    auto removed = map->removeItem("r");
    nextRequest(&id);
    map->onCollectionItemRemoved(id, key("r"), 11);
    ASSERT_TRUE(await(removed).success);
    EXPECT_EQ(mapLog->take(), (std::vector<std::string>{R"(updated local j {"v":9} was null)",
                                                        R"(added remote r {"v":10})", "removed local r null"}));

    // Unsubscribed and subscribed again, the map hears the same events replayed: none is news,
    // and none older than what it held brings back an old state.
    map->unsubscribe();
    map->subscribe();
    remote(*map, "map_item_updated", itemEvent("j", 8, R"({"v":8})"));
    remote(*map, "map_item_updated", itemEvent("j", 9, R"({"v":9})"));
    remote(*map, "map_item_added", itemEvent("r", 10, R"({"v":10})"));
    remote(*map, "map_item_removed", removal("r", 11));
    EXPECT_EQ(mapLog->take(), std::vector<std::string>{});
    const auto cached = await(map->getItem("j"));  // kept from our own event, answered at once
    ASSERT_TRUE(cached.success);
    EXPECT_EQ(dataText(cached.value->getData()), R"({"v":9})");

    // Newer changes are heard, the removed item made again among them.
    remote(*map, "map_item_updated", itemEvent("j", 12, R"({"v":12})"));
    remote(*map, "map_item_added", itemEvent("r", 13, R"({"v":13})"));
    EXPECT_EQ(mapLog->take(), (std::vector<std::string>{R"(updated remote j {"v":12} was {"v":9})",
                                                        R"(added remote r {"v":13})"}));
}

TEST_F(Collection, OurOwnChangeIsHeardOnceByWhicheverReportComesFirstAndNeverAfterANewerState)
{
    // Each write is answered by its reply (event 9, data {"v":1}) and by the remote event of the
    // same change, in either order; or a newer change's event (10, {"v":2}) comes before the reply.
    using Settled = std::function<bool()>;
    const auto settled = [](auto result) { return Settled([result] { return await(result).success; }); };
    const auto data = [this] { return object(R"({"v":1})"); };
    const struct
    {
        const char* what;
        bool map;
        std::function<Settled(TSList&, TSMap&)> write;
        std::function<void(TSList&, TSMap&, int id)> reply;
        const char* eventType;
        const char* fields;     ///< the event's members besides "id" and the data
        const char* dataField;  ///< "" for an event without data
        const char* local;      ///< heard from the reply
        const char* remote;     ///< heard from an event, "D" standing for its data
    } cases[] = {
        {"list add", false, [&](TSList& l, TSMap&) { return settled(l.addItem(data(), nullptr)); },
         [&](TSList& l, TSMap&, int id) { l.onCollectionItemAdded(id, index(1), "u", data(), "ir9", 9, 0); },
         "list_item_added", R"("item_index":1,"item_revision":"a","list_revision":"r","item_url":"u")", "item_data",
         R"(added local 1 {"v":1})", "added remote 1 D"},
        {"map insert", true, [&](TSList&, TSMap& m) { return settled(m.setItem("n", data(), nullptr)); },
         [&](TSList&, TSMap& m, int id) { m.onCollectionItemAdded(id, key("n"), "u", data(), "ir9", 9, 0); },
         "map_item_added", R"("item_key":"n","item_revision":"a","map_revision":"r","item_url":"u")", "item_data",
         R"(added local n {"v":1})", "added remote n D"},
        {"list set", false, [&](TSList& l, TSMap&) { return settled(l.setItem(0, data(), nullptr)); },
         [&](TSList& l, TSMap&, int id) { l.onCollectionItemUpdated(id, index(0), "u", data(), "ir9", 9, 0); },
         "list_item_updated", R"("item_index":0,"item_revision":"a","list_revision":"r","item_url":"u")", "item_data",
         R"(updated local 0 {"v":1} was null)", R"(updated remote 0 D was {"v":0})"},
        {"map set", true, [&](TSList&, TSMap& m) { return settled(m.setItem("k", data(), nullptr)); },
         [&](TSList&, TSMap& m, int id) { m.onCollectionItemUpdated(id, key("k"), "u", data(), "ir9", 9, 0); },
         "map_item_updated", R"("item_key":"k","item_revision":"a","map_revision":"r","item_url":"u")", "item_data",
         R"(updated local k {"v":1} was null)", R"(updated remote k D was {"v":0})"},
        {"list mutate", false,
         [&](TSList& l, TSMap&) { return settled(l.mutateItem(0, std::make_shared<ScriptedMutator>(data()), nullptr)); },
         [&](TSList& l, TSMap&, int id) { l.onMutationSucceeded(id, index(0), "u", data(), "ir9", 9, 0); },
         "list_item_updated", R"("item_index":0,"item_revision":"a","list_revision":"r","item_url":"u")", "item_data",
         R"(updated local 0 {"v":1} was null)", R"(updated remote 0 D was {"v":0})"},
        {"map context", true, [&](TSList&, TSMap& m) { return settled(m.setContext(data())); },
         [&](TSList&, TSMap& m, int id) { m.onCollectionContextUpdated(id, data(), "r9", 9); },
         "map_context_updated", R"("map_revision":"r")", "context_data", R"(context local {"v":1} was null)",
         "context remote D was null"},
        {"list removal", false, [&](TSList& l, TSMap&) { return settled(l.removeList()); },
         [&](TSList& l, TSMap&, int id) { l.onCollectionRemoved(id); }, "list_removed", "", "", "gone local",
         "gone remote"},
    };
    enum class First
    {
        reply,
        itsEvent,
        newerEvent,
    };
    for (const auto& c : cases) {
        for (const auto first : {First::reply, First::itsEvent, First::newerEvent}) {
            SCOPED_TRACE(std::string(c.what) + " first " + std::to_string(static_cast<int>(first)));
            auto list = openList();
            auto map = openMap();
            listLog->take();
            mapLog->take();
            TSSubscribable& target = c.map ? static_cast<TSSubscribable&>(*map) : *list;
            const auto event = [&](int id, const std::string& value) {
                std::string json = R"({"id":)" + std::to_string(id);
                if (*c.fields)
                    json += std::string(",") + c.fields;
                if (*c.dataField)
                    json += std::string(R"(,")") + c.dataField + R"(":)" + value;
                remote(target, c.eventType, json + "}");
            };
            const auto heard = [&](const std::string& value) {
                std::string line = c.remote;
                const auto at = line.find('D');
                return at == std::string::npos ? line : line.replace(at, 1, value);
            };
            auto written = c.write(*list, *map);
            int id = 0;
            nextRequest(&id);
            if (first == First::reply) {
                c.reply(*list, *map, id);
                event(9, R"({"v":1})");
            } else {
                event(first == First::itsEvent ? 9 : 10, first == First::itsEvent ? R"({"v":1})" : R"({"v":2})");
                c.reply(*list, *map, id);
            }
            EXPECT_TRUE(written()) << "the caller gets its own result";
            const std::string expected = first == First::reply      ? c.local
                                         : first == First::itsEvent ? heard(R"({"v":1})")
                                                                    : heard(R"({"v":2})");
            EXPECT_EQ(c.map ? mapLog->take() : listLog->take(), std::vector<std::string>{expected});
        }
    }
}

/// A read brings an item's newer state into the cache before a remote event about it arrives.
class ReadBeforeEvent : public Collection
{
protected:
    enum class Read
    {
        page,
        get,
        reread,  ///< the refresh after a mutation refused for an old revision
    };

    /// An object whose item `key` holds `state` from `read`; the open cached the item (event 5)
    /// only for the re-read, which needs one to mutate.
    template <typename Object, typename Key>
    void bringIn(Object& target, Read read, const Key& key, std::shared_ptr<TSItemQueryResult> state)
    {
        int id = 0;
        switch (read) {
        case Read::page: {
            auto first = target.queryNextItem(TSCacheKey<Key>::idOf(key), true);
            nextRequest(&id);
            target.onCollectionItemsQueried(id, {state}, TSQueryOrder::Ascending, {}, {});
            EXPECT_TRUE(await(first).success);
            break;
        }
        case Read::get: {
            auto got = target.getItem(key);
            nextRequest(&id);
            target.onCollectionItemsQueried(id, {state}, TSQueryOrder::Ascending, {}, {});
            EXPECT_TRUE(await(got).success);
            break;
        }
        case Read::reread: {
            auto mutated = target.mutateItem(key, std::make_shared<ScriptedMutator>(object(R"({"m":1})")), nullptr);
            nextRequest(&id);
            target.onMutationNeedsRetry(id);
            nextRequest(&id);
            target.onCollectionItemsQueried(id, {state}, TSQueryOrder::Ascending, {}, {});
            nextRequest(&id);  // the mutation once more, left in flight
            break;
        }
        }
    }
    /// The data the object answers for `key` now.
    template <typename Object, typename Key>
    static std::string cachedData(Object& target, const Key& key)
    {
        const auto got = await(target.getItem(key));
        return got.value ? dataText(got.value->getData()) : "<none>";
    }
};

TEST_F(ReadBeforeEvent, TheRemoteEventIsHeardOnceWithItsOwnDataAndTheCacheKeepsTheRead)
{
    const struct
    {
        bool map;
        const char* type;
        const char* fields;  ///< the event's members besides its id and data
        const char* heard;   ///< the line for event 18, without its data
    } events[] = {
        {false, "list_item_added", R"("item_index":3,"item_revision":"a","list_revision":"r","item_url":"u")", "added remote 3"},
        {false, "list_item_updated", R"("item_index":3,"item_revision":"a","list_revision":"r","item_url":"u")", "updated remote 3"},
        {true, "map_item_added", R"("item_key":"k","item_revision":"a","map_revision":"r","item_url":"u")", "added remote k"},
        {true, "map_item_updated", R"("item_key":"k","item_revision":"a","map_revision":"r","item_url":"u")", "updated remote k"},
        {true, "map_item_removed", R"("item_key":"k")", "removed remote k"},
    };
    const auto event = [](const char* fields, int id) {
        return R"({"id":)" + std::to_string(id) + "," + fields + R"(,"item_data":{"v":)" + std::to_string(id) + "}}";
    };
    for (const auto read : {Read::page, Read::get, Read::reread}) {
        for (const auto& e : events) {
            SCOPED_TRACE(std::string(e.type) + " after read " + std::to_string(static_cast<int>(read)));
            std::string line = std::string(e.heard) + R"( {"v":18})";
            if (std::string(e.type).find("updated") != std::string::npos)
                line += " was null";
            std::shared_ptr<TSSubscribable> target;
            std::shared_ptr<CallLog> log;
            std::function<std::string()> answered;
            if (e.map) {
                auto map = openMap(TSMap::DEFAULT_MAX_ROUNDS,
                                   read == Read::reread ? Items{item("k", R"({"v":5})", 5)} : Items{});
                bringIn(*map, read, std::string("k"), item("k", R"({"v":20})", 20));
                target = map;
                log = mapLog;
                answered = [map] { return ReadBeforeEvent::cachedData(*map, std::string("k")); };
            } else {
                auto list = openList(TSList::DEFAULT_MAX_ROUNDS,
                                     read == Read::reread ? Items{item(3, R"({"v":5})", 5)} : Items{});
                bringIn(*list, read, 3LL, item(3, R"({"v":20})", 20));
                target = list;
                log = listLog;
                answered = [list] { return ReadBeforeEvent::cachedData(*list, 3LL); };
            }
            log->take();

            remote(*target, e.type, event(e.fields, 18));
            EXPECT_EQ(log->take(), std::vector<std::string>{line});
            remote(*target, e.type, event(e.fields, 18));
            remote(*target, e.type, event(e.fields, 17));
            EXPECT_EQ(log->take(), std::vector<std::string>{}) << "a replay or an older event is not heard";
            EXPECT_EQ(answered(), R"({"v":20})");
            EXPECT_EQ(target->lastEventId(), 18);
        }
    }
}

TEST_F(ReadBeforeEvent, AContextEventAfterANewerFetchIsHeardOnce)
{
    auto map = openMap();
    fetchContext(*map, R"({"c":20})", 20);

    remote(*map, "map_context_updated", R"({"id":18,"map_revision":"r18","context_data":{"c":18}})");
    remote(*map, "map_context_updated", R"({"id":18,"map_revision":"r18","context_data":{"c":18}})");
    remote(*map, "map_context_updated", R"({"id":17,"map_revision":"r17","context_data":{"c":17}})");
    EXPECT_EQ(mapLog->take(), (std::vector<std::string>{R"(context remote {"c":18} was null)"}));
    EXPECT_EQ(contextOf(*map), R"({"c":20})");

    // An event the slot stores replaces a state the observers may not have heard of: it is told
    // as the state before.
    remote(*map, "map_context_updated", R"({"id":21,"map_revision":"r21","context_data":{"c":21}})");
    EXPECT_EQ(mapLog->take(), (std::vector<std::string>{R"(context remote {"c":21} was {"c":20})"}));
}

TEST_F(Collection, ActionsThatCannotRunAndObjectsThatGoAnswerTheirCallers)
{
    auto list = std::make_shared<TSList>(registry, service, subscriptions, executors::Asio(fixture.pool), listLog);
    // Not opened: no URL, nothing sent, each caller told at once.
    expectError(list->removeItem(1), 0, SyncError::INTERNAL, "Operation cannot be carried out");
    expectError(list->getContext(), 0, SyncError::INTERNAL, "Operation cannot be carried out");
    EXPECT_EQ(sent().size(), 0u);

    auto opening = list->open("L1", true, ITSOpenOptions::Strategy::OnDemand);
    auto queued = list->setTtl(5);
    ASSERT_TRUE(fixture.transport->waitForRequests(1));
    list->onErrorOccurred(1, TErrorInfo(404, 54150, "missing"));
    expectError(opening, 404, 54150, "missing");
    expectError(queued, 0, SyncError::INTERNAL, "Operation cannot be carried out");
    EXPECT_TRUE(listLog->take().empty()) << "an open that may create tells no observer";
    requests = 1;
    nextId = 2;

    // Let go with a removal sent and a change waiting behind it: the waiting one is answered at
    // once, unsent; the one sent finishes, and its caller hears its answer.
    auto open = openList();
    auto pending = open->removeItem(0);
    ASSERT_TRUE(fixture.transport->waitForRequests(3));
    auto waiting = open->setTtl(1);
    open.reset();
    EXPECT_EQ(await(waiting).error.message, "Object is destroyed");
    std::size_t sentLast = 0;
    {
        std::lock_guard<std::mutex> lock(fixture.transport->mutex);
        sentLast = fixture.transport->pendings.size() - 1;
    }
    answer(sentLast, 400, R"({"code":54321,"message":"refused"})");
    const auto removed = await(pending);
    EXPECT_FALSE(removed.success);
    EXPECT_EQ(removed.error.status, 400u);
}

TEST_F(Collection, InsertConflictsFailAListAndAreBoundedForAMapMutation)
{
    auto list = openList();
    int id = 0;
    auto added = list->addItem(object(R"({"v":1})"), nullptr);
    nextRequest(&id);
    list->onCollectionItemAddConflictOccurred(id, std::string(LIST_ITEMS) + "/1");
    expectError(added, 409, 0, "Resource with given name or index exists already");
    EXPECT_EQ(listLog->take(), (std::vector<std::string>{"error 409 0"}));

    // A mutation that inserts its result meets the key taken again and again: it reruns without
    // a get, and gives up at its bound.
    auto map = openMap(2);
    auto mutator = std::make_shared<ScriptedMutator>(object(R"({"m":1})"));
    auto mutated = map->mutateItem("z", mutator, nullptr);
    nextRequest(&id);
    map->onCollectionItemsQueried(id, {}, TSQueryOrder::Ascending, {}, {});
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(nextRequest(&id), "0 " + std::string(MAP_ITEMS_URL));
        map->onCollectionItemAddConflictOccurred(id, std::string(MAP_ITEMS_URL) + "/z");
    }
    expectError(mutated, 409, 0, "Resource with given name or index exists already");
    EXPECT_EQ(mutator->seen, (std::vector<std::string>{"null", "null"}));
    EXPECT_EQ(mapLog->take(), (std::vector<std::string>{"error 409 0"}));
}

// A list's or map's write let go while it still carries an attempt whose answer was lost and whose
// resend met a conflict (that attempt may be stored): its caller hears that the outcome is unknown,
// never that the write was not stored, whether the object goes during the read-back, with the
// write an insert became waiting for the connection, or with that write not yet started and
// absorbed by a later write of the key. A conflict that followed no unanswered attempt leaves
// nothing of the call stored, and its caller hears that the object is destroyed.
TEST_F(Collection, AWriteLetGoAfterAnUnansweredAttemptIsNeverToldItWasNotStored)
{
    const std::string unknown = SyncError::OUTCOME_UNKNOWN_MESSAGE;
    const std::string mark = R"({"v":"mark"})";
    const auto itemUrl = [](const std::string& key) { return std::string(MAP_ITEMS_URL) + "/" + key; };
    int id = 0;

    // Mutations: the read-back that comes before the mutator runs again is held.
    {
        SCOPED_TRACE("list mutation");
        auto list = openList();
        auto mutator = std::make_shared<ScriptedMutator>(object(mark));
        auto mutated = list->mutateItem(0, mutator, nullptr);
        nextRequest(&id);
        list->onMutationConflictAfterLostReply(id, object(mark));
        nextRequest();  // the read-back
        list.reset();
        expectError(mutated, 0, SyncError::INTERNAL, unknown);
        EXPECT_EQ(mutator->seen.size(), 1u);
    }
    {
        SCOPED_TRACE("map mutation of a new key");
        auto map = openMap();
        auto mutator = std::make_shared<ScriptedMutator>(object(mark));
        auto mutated = map->mutateItem("z", mutator, nullptr);
        nextRequest(&id);
        map->onCollectionItemsQueried(id, {}, TSQueryOrder::Ascending, {}, {});
        EXPECT_EQ(nextRequest(&id), "0 " + std::string(MAP_ITEMS_URL));  // the insert of its result
        map->onItemAddConflictAfterLostReply(id, itemUrl("z"), object(mark));
        nextRequest();  // the read-back
        map.reset();
        expectError(mutated, 0, SyncError::INTERNAL, unknown);
        EXPECT_EQ(mutator->seen.size(), 1u);
    }

    // A map insert whose key was taken becomes a write of its data, which waits for the connection
    // and is withdrawn.
    for (const bool lost : {true, false}) {
        SCOPED_TRACE(lost ? "insert after a lost reply" : "insert of a key taken");
        auto map = openMap();
        auto inserted = map->setItem("n", object(mark), nullptr);
        nextRequest(&id);
        script({FakeAnswer::of(FakeAnswer::Kind::Unsent)});
        if (lost)
            map->onItemAddConflictAfterLostReply(id, itemUrl("n"), object(mark));
        else
            map->onCollectionItemAddConflictOccurred(id, itemUrl("n"));
        EXPECT_EQ(nextUri(), itemUrl("n"));
        const int withdrawn = fixture.transport->withdrawn.load();
        map.reset();
        expectError(inserted, 0, SyncError::INTERNAL, lost ? unknown : "Object is destroyed");
        EXPECT_EQ(fixture.transport->withdrawn.load(), withdrawn + 1);
        script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    }

    // The conflict is handled on a transport thread whose pool never starts the write: a write of
    // the key made meanwhile (the item's event has come) absorbs it and carries its attempt on; it
    // waits for the connection and is withdrawn.
    {
        SCOPED_TRACE("insert absorbed by a later write");
        auto map = openMap();
        auto inserted = map->setItem("n", object(mark), nullptr);
        nextRequest(&id);
        remote(*map, "map_item_added",
               R"({"id":6,"item_key":"n","item_revision":"a","map_revision":"r","item_url":"u","item_data":{"v":"mark"}})");
        {
            TSTransportThread::Scope marked(std::weak_ptr<AbstractExecutor>{});
            map->onItemAddConflictAfterLostReply(id, itemUrl("n"), object(mark));
        }
        script({FakeAnswer::of(FakeAnswer::Kind::Unsent)});
        auto later = map->setItem("n", object(R"({"v":"later"})"), nullptr);
        EXPECT_EQ(nextUri(), itemUrl("n"));
        const int withdrawn = fixture.transport->withdrawn.load();
        map.reset();
        expectError(inserted, 0, SyncError::INTERNAL, unknown);
        expectError(later, 0, SyncError::INTERNAL, unknown);
        EXPECT_EQ(fixture.transport->withdrawn.load(), withdrawn + 1);
        script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    }
}

/// Whether the pool is gone before the answer is handled (else it only stops, and is destroyed
/// after).
class PoolNeverRuns : public Collection, public ::testing::WithParamInterface<bool>
{
};

TEST_P(PoolNeverRuns, ARemovalsCallerIsAnsweredOffTheTransportThread)
{
    // The removal is answered on a transport thread: the observers' news and the caller, whose
    // continuation runs where it is settled, are left to the pool, which never runs them. The
    // caller hears the removal's own result all the same, not on the transport thread: on the
    // thread that destroys the pool, or, when the pool was gone already, on one of its own. The
    // observers hear nothing.
    const bool goneFirst = GetParam();
    auto list = openList();
    listLog->take();
    auto removal = list->removeList();
    int id = 0;
    nextRequest(&id);
    auto continuation = std::make_shared<std::promise<std::pair<bool, std::thread::id>>>();
    auto continued = continuation->get_future();
    removal.then([continuation](const TSOperationResult<void>& result) {
        continuation->set_value({result.success, std::this_thread::get_id()});
    });

    const std::weak_ptr<AbstractExecutor> pool = fixture.pool;
    if (goneFirst) {
        fixture.pool->stop();
        fixture.pool = std::make_shared<ThreadedExecutor>(1, "Spare");
        ASSERT_TRUE(pool.expired());
    } else {
        occupyPool();
    }
    std::thread transport([&] {
        TSTransportThread::Scope marked(pool);
        list->onCollectionRemoved(id);
    });
    const auto transportThread = transport.get_id();
    transport.join();
    if (!goneFirst) {
        stopBusyPool();
        EXPECT_EQ(continued.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        fixture.pool = std::make_shared<ThreadedExecutor>(1, "Spare");
    }
    ASSERT_EQ(continued.wait_for(EVENTUALLY), std::future_status::ready) << "the caller was never answered";
    const auto [success, thread] = continued.get();
    EXPECT_TRUE(success);
    EXPECT_NE(thread, transportThread);
    if (!goneFirst) {
        EXPECT_EQ(thread, std::this_thread::get_id());
    }
    EXPECT_EQ(listLog->take(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Collection, PoolNeverRuns, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "PoolGoneFirst" : "PoolStoppedThenDestroyed";
                         });

}  // namespace lumo::sync_test
