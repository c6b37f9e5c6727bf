// What the observers of a map hear of an item whose removal this client learns of before the
// removal's own event: a removal of ours whose answer was lost (behind the gateway or with the
// connection) and whose second attempt found nothing. Clients made by the factory against the local gateway,
// which holds every notification back until the test lets them through.

#include <gtest/gtest.h>

#include <algorithm>

#include "CollectionLog.h"
#include "DocumentFakes.h"
#include "FaultInjector.h"
#include "QueryOptionsFake.h"
#include "Support/SyncClientFixture.h"
#include "Sync/ITSCollection.h"
#include "SyncFakes.h"

namespace lumo::sync_test {
namespace {


Timings removalTimings()
{
    Timings timings = test::syncWireTimings();
    timings.sync.requestTimeout = EVENTUALLY;  // replies that come must never time out
    // A confirmation the gateway sends before the connection's notification context is registered
    // is lost; the poke establishes the subscription again well within a test's wait.
    timings.sync.estimatedDeliveryTime = std::chrono::seconds(2);
    return timings;
}

/// The item lines (what was added, updated or removed) among `lines`, in order.
std::vector<std::string> itemLinesOf(const std::vector<std::string>& lines)
{
    std::vector<std::string> items;
    for (const auto& line : lines)
        if (line.rfind("added", 0) == 0 || line.rfind("updated", 0) == 0 || line.rfind("removed", 0) == 0)
            items.push_back(line);
    return items;
}

std::vector<std::string> heardOfItems(MapLog& log)
{
    return itemLinesOf(log.seen());
}

std::vector<std::string> followedBy(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class RemovalOverTheWire : public ::testing::Test
{
public:
    static std::shared_ptr<ITSJsonObject> json(const std::string& text) { return ITSFactory::createParser()->parse(text); }

protected:
    enum class Loss
    {
        reply,       ///< the gateway gives up waiting for the service, which acted; the request is sent again
        connection,  ///< the connection drops before the reply; the request is sent again on the next one
    };

    void SetUp() override
    {
        wire.data.collections().keep();
        wire.data.collections().publishTo(wire.subscriptions);
    }

    std::shared_ptr<ITSMap> openMap(test::SyncPeer& peer, const std::shared_ptr<MapLog>& log, const std::string& name,
                                    std::int32_t mode)
    {
        const auto opened = await(peer.client->openMap(log, TestOpenOptions(name, mode)));
        EXPECT_TRUE(opened.success) << opened.error.message;
        return opened.value;
    }

    /// Every notification from now on is held back (for an hour: until `letNotificationsThrough`).
    void holdNotifications()
    {
        gateway::FaultRates rates;
        rates.slowNotification = 1;
        rates.minNotificationDelay = std::chrono::hours(1);
        wire.gateway->injectFaults(std::make_shared<gateway::FaultInjector>(1, rates));
    }

    /// Notifications flow again. Those held back go with the connections, which are dropped; the
    /// clients connect again and their subscriptions, established anew, replay them.
    void letNotificationsThrough()
    {
        wire.gateway->injectFaults(nullptr);
        dropConnections();
    }

    void dropConnections()
    {
        for (const auto& connection : wire.gateway->connections())
            if (connection->isOpen())
                connection->dropTcp();
    }

    /// Removes `key` with the answer lost as `loss` says. The removal is stored and its second
    /// attempt finds nothing, so the removal is taken as done; its event is held back.
    void removeUnanswered(ITSMap& map, const std::string& key, Loss loss)
    {
        const auto before = wire.data.requests().size();
        if (loss == Loss::reply)
            wire.gateway->timeOutReplies(1, "/v3/Maps");
        else
            wire.gateway->dropReplies("message", 1, "/v3/Maps");
        auto removed = map.removeItem(key);
        if (loss == Loss::connection) {
            ASSERT_TRUE(wire.data.waitForRequests(before + 1, EVENTUALLY));
            dropConnections();
        }
        const auto result = await(removed);
        ASSERT_TRUE(result.success) << result.error.message;
    }

    test::SyncClientFixture wire{removalTimings()};
};

TEST_F(RemovalOverTheWire, AnItemRemovalTakenAsDoneIsHeardOnceBeforeWhatComesAfterIt)
{
    // Client A holds "k" = {"v":1} and removes it; the removal is taken as done while its event is
    // held back. Client C makes "k" again ({"v":2}). Then A reads, pages, writes or removes "k".
    // A's observers hear the removal once, as A's own, with the data A held, before anything
    // that comes after it; once the held events come, nothing from before the removal follows.
    const std::string added = R"(added local k {"v":1})";
    const std::string removed = R"(removed local k {"v":1})";
    const std::string madeAgain = R"(added remote k {"v":2})";
    const std::string written = R"(updated local k {"v":4} was null)";
    const struct
    {
        const char* name;
        std::function<std::string(RemovalOverTheWire&, ITSMap&)> act;
        std::string answer;
        std::vector<std::string> heard;  ///< after `act`
        std::vector<std::string> later;  ///< once the held events came
    } cases[] = {
        {"read",
         [](RemovalOverTheWire&, ITSMap& map) {
             const auto read = await(map.getItem("k"));
             return read.success ? read.value->getData()->serialize() : read.error.message;
         },
         R"({"v":2})", {added, removed}, {madeAgain}},
        {"page",
         [](RemovalOverTheWire&, ITSMap& map) {
             const auto page = await(map.queryItems(FakeMapQueryOptions::fromEnd(10)));
             std::string items;
             if (page.success && page.value)
                 for (const auto& item : page.value->getItems())
                     items += item->getKey() + " " + item->getData()->serialize();
             return page.success ? items : page.error.message;
         },
         R"(k {"v":2})", {added, removed}, {madeAgain}},
        {"set",
         [](RemovalOverTheWire& t, ITSMap& map) {
             const auto set = await(map.setItem("k", t.json(R"({"v":4})"), nullptr));
             return set.success ? set.value->getData()->serialize() : set.error.message;
         },
         R"({"v":4})", {added, removed, written}, {}},
        {"mutate",
         [](RemovalOverTheWire& t, ITSMap& map) {
             auto mutator = std::make_shared<ScriptedMutator>(t.json(R"({"v":4})"));
             const auto mutated = await(map.mutateItem("k", mutator, nullptr));
             return (mutated.success ? mutated.value->getData()->serialize() : mutated.error.message) + " from " +
                    (mutator->seen.empty() ? "nothing" : mutator->seen.front());
         },
         R"({"v":4} from {"v":2})", {added, removed, written}, {}},
        {"remove",
         [](RemovalOverTheWire&, ITSMap& map) {
             const auto gone = await(map.removeItem("k"));
             return gone.success ? std::string("removed") : gone.error.message;
         },
         "removed", {added, "removed local k null"}, {}},
    };
    int round = 0;
    for (const auto loss : {Loss::reply, Loss::connection}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (loss == Loss::reply ? " after a lost reply" : " after a drop"));
            const std::string name = "removal-" + std::to_string(++round);
            auto& a = wire.add();
            auto logA = std::make_shared<MapLog>();
            auto mapA = openMap(a, logA, name, ITSOpenOptions::CreateNew);
            ASSERT_TRUE(mapA);
            logA->waitFor("established");
            ASSERT_TRUE(await(mapA->setItem("k", json(R"({"v":1})"), nullptr)).success);
            // Our write is heard once, by its reply (local) or by its event when that came first.
            const auto first = itemLinesOf(logA->waitUntil(
                [](const std::vector<std::string>& lines) { return !itemLinesOf(lines).empty(); },
                "never heard the item added"));
            ASSERT_FALSE(first.empty());
            auto heard = c.heard;
            heard.front() = first.front();
            ASSERT_TRUE(heard.front() == added || heard.front() == R"(added remote k {"v":1})") << heard.front();

            holdNotifications();
            removeUnanswered(*mapA, "k", loss);
            auto& c2 = wire.add();
            auto logC = std::make_shared<MapLog>();
            auto mapC = openMap(c2, logC, name, ITSOpenOptions::OpenExisting);
            ASSERT_TRUE(mapC);
            ASSERT_TRUE(await(mapC->setItem("k", json(R"({"v":2})"), nullptr)).success);

            EXPECT_EQ(c.act(*this, *mapA), c.answer);
            logA->waitFor(heard.back());
            EXPECT_EQ(heardOfItems(*logA), heard);

            // The held events come, then one made after them: what A hears until that one. (C's
            // write may go out on a connection being dropped and be stored twice.)
            letNotificationsThrough();
            ASSERT_TRUE(await(mapC->setItem("z", json(R"({"v":9})"), nullptr)).success);
            const std::string fence = R"(added remote z {"v":9})";
            auto told = itemLinesOf(logA->waitFor(fence));
            told.erase(std::find(told.begin(), told.end(), fence) + 1, told.end());
            EXPECT_EQ(told, followedBy(followedBy(heard, c.later), {fence}));
        }
    }
    EXPECT_TRUE(wire.data.violations().empty());
}

}  // namespace
}  // namespace lumo::sync_test
