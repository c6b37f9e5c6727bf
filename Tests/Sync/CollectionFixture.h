#pragma once

// A list and a map over the fake transport, opened by hand: requests stay pending, and a test
// answers them by calling the object's result callbacks with the ids the data service hands out.

#include <gtest/gtest.h>

#include "CollectionLog.h"
#include "ObjectFixture.h"
#include "Sync/TSCollection.h"

namespace lumo::sync_test {

inline constexpr const char* LIST_ITEMS = "https://cds.test/v3/Lists/ES1/Items";
inline constexpr const char* MAP_ITEMS_URL = "https://cds.test/v3/Maps/MP1/Items";

class Collection : public ObjectTest
{
protected:
    Collection() { script({FakeAnswer::of(FakeAnswer::Kind::Pending)}); }

    using Items = ITSCollectionActivityObserver::Items;

    /// A list opened as "ES1" with item 0 cached (event 5); request 1 was its open.
    std::shared_ptr<TSList> openList(int maxRounds = TSList::DEFAULT_MAX_ROUNDS)
    {
        return openList(maxRounds, {item(0, R"({"v":0})", 5)});
    }
    /// A list opened as "ES1" with `cached` in its open answer.
    std::shared_ptr<TSList> openList(int maxRounds, const Items& cached)
    {
        auto list = std::make_shared<TSList>(registry, service, subscriptions, executors::Asio(fixture.pool),
                                             listLog, maxRounds);
        auto opening = list->open("L1", false, ITSOpenOptions::Strategy::OnDemand);
        EXPECT_TRUE(fixture.transport->waitForRequests(++requests));
        list->onCollectionOpened(nextId++, "ES1", optional<std::string>("L1"), "https://cds.test/v3/Lists/ES1",
                                 LIST_ITEMS, "https://cds.test/v3/Lists/ES1/Context", {}, "r1", {}, 5,
                                 cached, 100);
        const auto opened = await(opening);
        EXPECT_TRUE(opened.success) << opened.error.message;
        return list;
    }
    std::shared_ptr<TSMap> openMap(int maxRounds = TSMap::DEFAULT_MAX_ROUNDS)
    {
        return openMap(maxRounds, {item("k", R"({"v":0})", 5)});
    }
    std::shared_ptr<TSMap> openMap(int maxRounds, const Items& cached)
    {
        auto map = std::make_shared<TSMap>(registry, service, subscriptions, executors::Asio(fixture.pool), mapLog,
                                           maxRounds);
        auto opening = map->open("M1", false, ITSOpenOptions::Strategy::OnDemand);
        EXPECT_TRUE(fixture.transport->waitForRequests(++requests));
        map->onCollectionOpened(nextId++, "MP1", {}, "https://cds.test/v3/Maps/MP1", MAP_ITEMS_URL,
                                "https://cds.test/v3/Maps/MP1/Context", {}, "r1", {}, 5,
                                cached, 0);
        EXPECT_TRUE(await(opening).success);
        return map;
    }
    std::shared_ptr<TSItemQueryResult> item(long long index, const std::string& data, int eventId)
    {
        auto result = std::make_shared<TSItemQueryResult>();
        result->itemId.index = index;
        result->data = object(data);
        result->revision = "ir" + std::to_string(eventId);
        result->lastEventId = eventId;
        return result;
    }
    std::shared_ptr<TSItemQueryResult> item(const std::string& key, const std::string& data, int eventId)
    {
        auto result = item(0, data, eventId);
        result->itemId = TSItemId{{}, key};
        return result;
    }
    /// Waits for the next request and answers the method and URI it went to; the id it drew is
    /// `nextId`, which moves on.
    std::string nextRequest(int* id = nullptr)
    {
        EXPECT_TRUE(fixture.transport->waitForRequests(++requests));
        const auto all = sent();
        if (id)
            *id = nextId;
        ++nextId;
        if (all.size() < requests)
            return "<none>";
        const auto& request = all[requests - 1];
        const auto ifMatch = TSCoreDataActivity::getHeaderData(request->headers(), "If-Match");
        return std::to_string(static_cast<int>(request->method())) + " " + request->uri() +
               (ifMatch.empty() ? "" : " if " + ifMatch);
    }
    std::string nextUri()
    {
        const auto line = nextRequest();
        return line.substr(line.find(' ') + 1);
    }
    /// Fetches the map's context, answered with `data` at `eventId`.
    void fetchContext(TSMap& map, const std::string& data, int eventId)
    {
        int id = 0;
        auto fetched = map.getContext();
        nextRequest(&id);
        map.onCollectionContextFetched(id, object(data), "r" + std::to_string(eventId), eventId);
        EXPECT_TRUE(await(fetched).success);
    }
    /// The context the map answers now, as text.
    static std::string contextOf(TSMap& map)
    {
        const auto context = await(map.getContext());
        return context.success && context.value ? dataText(context.value->getData()) : "<none>";
    }
    void remote(TSSubscribable& target, const std::string& type, const std::string& event, bool advance = true)
    {
        target.onRemoteEvent(type, object(event), advance);
    }
    static TSItemId index(long long value) { return TSItemId{value, {}}; }
    static TSItemId key(const std::string& value) { return TSItemId{{}, value}; }

    std::shared_ptr<ListLog> listLog = std::make_shared<ListLog>();
    std::shared_ptr<MapLog> mapLog = std::make_shared<MapLog>();
    std::size_t requests = 0;
    int nextId = 1;
};

}  // namespace lumo::sync_test
