// What a list or map tells and keeps when it is opened again, or unsubscribed and subscribed
// again, while changes to it are on their way: clients made by the factory against the local
// gateway, which holds notifications back where a test needs them late.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "CollectionLog.h"
#include "DocumentFakes.h"
#include "FaultInjector.h"
#include "Support/SyncClientFixture.h"
#include "Sync/ITSCollection.h"
#include "SubscriptionFakes.h"
#include "SyncFakes.h"

namespace lumo::sync_test {
namespace reopen {  // named: the unity build joins this file with others of the same folder

using nlohmann::json;

std::shared_ptr<ITSJsonObject> data(const std::string& text)
{
    return ITSFactory::createParser()->parse(text);
}

Timings reopenTimings()
{
    Timings timings = test::syncWireTimings();
    timings.sync.requestTimeout = EVENTUALLY;  // replies that come must never time out
    // A confirmation the gateway sends before the connection's notification context is registered
    // is lost; the poke establishes the subscription again well within a test's wait.
    timings.sync.estimatedDeliveryTime = std::chrono::seconds(2);
    return timings;
}

/// The lines of `lines` about the item `key` ("added local k ...", "removed remote k ...").
std::vector<std::string> linesAbout(const std::vector<std::string>& lines, const std::string& key)
{
    std::vector<std::string> about;
    for (const auto& line : lines)
        for (const char* kind : {"added ", "updated ", "removed "})
            for (const char* where : {"local ", "remote "})
                if (line.rfind(std::string(kind) + where + key + " ", 0) == 0)
                    about.push_back(line);
    return about;
}

std::vector<std::string> contextLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.rfind("context ", 0) == 0)
            found.push_back(line);
    return found;
}

class CollectionsOverTheWire
{
protected:
    CollectionsOverTheWire()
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
    std::shared_ptr<ITSList> openList(test::SyncPeer& peer, const std::shared_ptr<ListLog>& log,
                                      const std::string& name, std::int32_t mode)
    {
        const auto opened = await(peer.client->openList(log, TestOpenOptions(name, mode)));
        EXPECT_TRUE(opened.success) << opened.error.message;
        return opened.value;
    }

    test::SyncClientFixture wire{reopenTimings()};
};

// ---- opened again ----

class ReopenOverTheWire : public ::testing::Test, public CollectionsOverTheWire
{
};

TEST_F(ReopenOverTheWire, AChangeMeantForTheInstanceThatLeftIsNotKeptByTheNextOne)
{
    // Client W writes map M while client L has it open; W's change to L is held back. L lets its
    // instance go (handle and observer), whose cancel goes behind the held change, and W changes
    // M again. L opens M again: the open reads M after both changes, and the held change reaches
    // the new instance first. It neither tells nor keeps it: L reads W's newer state, and its
    // observer hears nothing older than that state, then every newer change.
    const auto setK = [](const std::string& text) {
        return [text](ITSMap& map) { return await(map.setItem("k", data(text), nullptr)).success; };
    };
    const auto setContext = [](const std::string& text) {
        return [text](ITSMap& map) { return await(map.setContext(data(text))).success; };
    };
    const auto removeK = [](ITSMap& map) { return await(map.removeItem("k")).success; };
    enum Twist
    {
        none,
        keep,              ///< L keeps its first instance: the second open joins it
        retriedRead,       ///< the second open's read is answered 504 after the service acted, and sent again
        failedRead,        ///< the second open's read fails; L opens the map once more
        refusedEstablish,  ///< the second instance's establish is refused; L subscribes it again
    };
    struct Case
    {
        const char* name;
        std::function<bool(ITSMap&)> first;  ///< W's change held back from L
        std::function<bool(ITSMap&)> newer;  ///< W's change while L has no instance
        bool context;                        ///< the context is read and heard instead of "k"
        std::string answer;                  ///< what L reads once every held change has come
        Twist twist;
        std::vector<std::string> heard;  ///< what the second open's observer hears before W's last change
    };
    const Case cases[] = {
        {"an item set", setK(R"({"v":2})"), setK(R"({"v":3})"), false, R"({"v":3})", none, {}},
        {"an item removal", setK(R"({"v":2})"), removeK, false, "Map item with given key was not found", none, {}},
        {"a context write", setContext(R"({"c":2})"), setContext(R"({"c":3})"), true, R"({"c":3})", none, {}},
        {"an item removed and made again", setK(R"({"v":2})"),
         [&](ITSMap& map) { return removeK(map) && setK(R"({"v":4})")(map); }, false, R"({"v":4})", none, {}},
        {"an open read sent again", setK(R"({"v":2})"), setK(R"({"v":3})"), false, R"({"v":3})", retriedRead, {}},
        {"an open whose read failed, then opened again", setK(R"({"v":2})"), setK(R"({"v":3})"), false, R"({"v":3})",
         failedRead, {}},
        {"an establish refused, then asked again", setK(R"({"v":2})"), setK(R"({"v":3})"), false, R"({"v":3})",
         refusedEstablish, {}},
        {"the first instance kept", setK(R"({"v":2})"), setK(R"({"v":3})"), false, R"({"v":3})", keep,
         {R"(updated remote k {"v":2} was null)", R"(updated remote k {"v":3} was {"v":2})"}},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "reopen-" + std::to_string(++round);
        auto& w = wire.add();
        auto& l = wire.add();
        auto logW = std::make_shared<MapLog>();
        auto mapW = openMap(w, logW, name, ITSOpenOptions::CreateNew);
        ASSERT_TRUE(mapW);
        ASSERT_TRUE(setK(R"({"v":1})")(*mapW));
        ASSERT_TRUE(setContext(R"({"c":1})")(*mapW));

        auto logL = std::make_shared<MapLog>();
        auto mapL = openMap(l, logL, name, ITSOpenOptions::OpenExisting);
        ASSERT_TRUE(mapL);
        logL->waitFor("established");
        const std::string sid = mapL->getSid();

        wire.gateway->holdNotifications();
        ASSERT_TRUE(c.first(*mapW));
        if (c.twist != keep) {
            mapL.reset();
            logL.reset();
            ASSERT_TRUE(waitUntil([&] { return wire.subscriptions.cancelSent(sid); }))
                << "the first instance's cancel never went";
        }
        ASSERT_TRUE(c.newer(*mapW));
        if (c.twist == retriedRead)
            wire.gateway->timeOutReplies(1, "/v3/Maps");
        if (c.twist == refusedEstablish)
            wire.subscriptions.failConfirmations(1);
        if (c.twist == failedRead) {
            wire.data.script("GET", "/v3/Maps/" + name,
                             gateway::DataAnswer{500, R"({"status":500,"code":20500,"message":"failed"})", {}});
            const auto failed = await(l.client->openMap(std::make_shared<MapLog>(),
                                                        TestOpenOptions(name, ITSOpenOptions::OpenExisting)));
            ASSERT_FALSE(failed.success);
        }
        auto logAgain = std::make_shared<MapLog>();
        auto again = openMap(l, logAgain, name, ITSOpenOptions::OpenExisting);
        ASSERT_TRUE(again);
        if (c.twist == keep) {
            // It joined the first instance: what that one hears reaches it once it heard this.
            logAgain->waitFor("opened");
        }
        wire.gateway->releaseNotifications();
        if (c.twist == refusedEstablish) {
            logAgain->waitFor("error 403 54007");
            again->subscribe();
        }

        // Everything held back or replayed has come once a change W made after it has.
        ASSERT_TRUE(await(mapW->setItem("z", data(R"({"v":9})"), nullptr)).success);
        logAgain->waitFor(R"(added remote z {"v":9})");
        if (c.context) {
            const auto read = await(again->getContext());
            EXPECT_EQ(read.success ? read.value->getData()->serialize() : read.error.message, c.answer);
        } else {
            const auto read = await(again->getItem("k"));
            EXPECT_EQ(read.success ? read.value->getData()->serialize() : read.error.message, c.answer);
        }

        // A change newer than the state read is heard, a made-again item's too.
        ASSERT_TRUE(c.context ? setContext(R"({"c":5})")(*mapW) : setK(R"({"v":5})")(*mapW));
        const auto last = c.context ? std::string(R"(context remote {"c":5})") : std::string(R"(remote k {"v":5})");
        const auto lines = logAgain->waitUntil(
            [&](const std::vector<std::string>& seen) {
                return std::any_of(seen.begin(), seen.end(),
                                   [&](const std::string& line) { return line.find(last) != std::string::npos; });
            },
            "never heard " + last);
        auto heard = c.context ? contextLines(lines) : linesAbout(lines, "k");
        ASSERT_FALSE(heard.empty());
        EXPECT_NE(heard.back().find(last), std::string::npos) << heard.back();
        heard.pop_back();
        EXPECT_EQ(heard, c.heard);
        if (!c.context) {
            const auto read = await(again->getItem("k"));
            EXPECT_EQ(read.success ? read.value->getData()->serialize() : read.error.message, R"({"v":5})");
        }
    }
    EXPECT_TRUE(wire.data.violations().empty());
}

// ---- unsubscribed and subscribed again ----

struct ResubscribeCase
{
    bool list;
    bool removal;  ///< A removes the item instead of writing it
    int heldMs;    ///< how long the gateway holds each notification back
};

void PrintTo(const ResubscribeCase& c, std::ostream* out)
{
    *out << (c.list ? "list" : "map") << (c.removal ? " removal" : " update") << " held " << c.heldMs << " ms";
}

class ResubscribeOverTheWire : public ::testing::TestWithParam<ResubscribeCase>, public CollectionsOverTheWire
{
protected:
    /// Every notification is held back `held` before it goes, in order.
    void holdNotificationsFor(std::chrono::milliseconds held)
    {
        if (held.count() == 0)
            return;
        gateway::FaultRates rates;
        rates.slowNotification = 1;
        rates.minNotificationDelay = held;
        rates.maxNotificationDelay = held;
        wire.gateway->injectFaults(std::make_shared<gateway::FaultInjector>(1, rates));
    }

    /// The steps of one case on a list or map: A and B have the collection open with item k =
    /// {"v":1}; B writes k = {"v":2}, then A writes k = {"v":3} (or, once it heard B's write,
    /// removes k) and hears it; A unsubscribes and subscribes again. Once a later change of B's has
    /// come, A has heard its own change once, nothing after it about k, and reads what the service
    /// holds.
    template <typename Handle, typename Log, typename Key>
    void run(const std::function<std::shared_ptr<Handle>(test::SyncPeer&, const std::shared_ptr<Log>&, std::int32_t)>& open,
             const std::function<Key(Handle&)>& addFirst, const std::function<std::string(Handle&)>& addFence)
    {
        const auto c = GetParam();
        auto& a = wire.add();
        auto& b = wire.add();
        auto logA = std::make_shared<Log>();
        auto objectA = open(a, logA, ITSOpenOptions::CreateNew);
        ASSERT_TRUE(objectA);
        logA->waitFor("established");
        const Key k = addFirst(*objectA);
        const std::string key = keyText(k);
        auto logB = std::make_shared<Log>();
        auto objectB = open(b, logB, ITSOpenOptions::OpenExisting);
        ASSERT_TRUE(objectB);
        logB->waitFor("established");
        // A hears its add once, by its reply or by its event.
        logA->waitUntil([&](const std::vector<std::string>& lines) { return !linesAbout(lines, key).empty(); },
                        "never heard the item added");

        holdNotificationsFor(std::chrono::milliseconds(c.heldMs));
        ASSERT_TRUE(await(objectB->setItem(k, data(R"({"v":2})"), nullptr)).success);
        if (c.removal) {
            // Removed on the revision B's write made, once A has heard it.
            logA->waitUntil(
                [&](const std::vector<std::string>& lines) {
                    const auto about = linesAbout(lines, key);
                    return std::any_of(about.begin(), about.end(), [](const std::string& line) {
                        return line.find(R"({"v":2})") != std::string::npos;
                    });
                },
                "never heard B's write");
            ASSERT_TRUE(await(objectA->removeItem(k)).success);
        } else {
            ASSERT_TRUE(await(objectA->setItem(k, data(R"({"v":3})"), nullptr)).success);
        }
        // Our own change, heard by its reply (local) or by its event when that came first.
        const auto isOwn = [&c](const std::string& line) {
            return c.removal ? line.rfind("removed ", 0) == 0 : line.find(R"( {"v":3})") != std::string::npos;
        };
        logA->waitUntil(
            [&](const std::vector<std::string>& lines) {
                const auto about = linesAbout(lines, key);
                return std::any_of(about.begin(), about.end(), isOwn);
            },
            "never heard our own change");
        objectA->unsubscribe();
        objectA->subscribe();

        // Every event of both writes has come, replayed or late, once a later change of B's has.
        const auto fenceLine = addFence(*objectB);
        ASSERT_FALSE(fenceLine.empty());
        const auto heard = linesAbout(logA->waitFor(fenceLine), key);
        const auto ownAt = std::find_if(heard.begin(), heard.end(), isOwn);
        ASSERT_NE(ownAt, heard.end());
        EXPECT_EQ(std::vector<std::string>(ownAt + 1, heard.end()), std::vector<std::string>{})
            << "heard after our own change";
        // B's write may come before ours; nothing is heard twice.
        for (const auto& line : heard)
            EXPECT_EQ(std::count(heard.begin(), heard.end(), line), 1) << line;

        const auto read = await(objectA->getItem(k));
        EXPECT_EQ(read.success ? read.value->getData()->serialize() : std::string("not found"),
                  c.removal ? std::string("not found") : std::string(R"({"v":3})"));
        wire.gateway->injectFaults(nullptr);
    }
};

TEST_P(ResubscribeOverTheWire, OldChangesAndOurOwnAreNotHeardAgain)
{
    const std::string name = "resubscribe";
    if (GetParam().list) {
        run<ITSList, ListLog, long long>(
            [&](test::SyncPeer& peer, const std::shared_ptr<ListLog>& log, std::int32_t mode) {
                return openList(peer, log, name, mode);
            },
            [](ITSList& list) {
                const auto added = await(list.addItem(data(R"({"v":1})"), nullptr));
                EXPECT_TRUE(added.success);
                return added.success ? added.value->getIndex() : -1LL;
            },
            [](ITSList& list) {
                const auto added = await(list.addItem(data(R"({"v":9})"), nullptr));
                return added.success ? "added remote " + std::to_string(added.value->getIndex()) + R"( {"v":9})"
                                     : std::string();
            });
    } else {
        run<ITSMap, MapLog, std::string>(
            [&](test::SyncPeer& peer, const std::shared_ptr<MapLog>& log, std::int32_t mode) {
                return openMap(peer, log, name, mode);
            },
            [](ITSMap& map) {
                EXPECT_TRUE(await(map.setItem("k", data(R"({"v":1})"), nullptr)).success);
                return std::string("k");
            },
            [](ITSMap& map) {
                return await(map.setItem("z", data(R"({"v":9})"), nullptr)).success ? std::string(R"(added remote z {"v":9})")
                                                                                     : std::string();
            });
    }
    EXPECT_TRUE(wire.data.violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    HeldNotifications, ResubscribeOverTheWire,
    ::testing::Values(ResubscribeCase{false, false, 0}, ResubscribeCase{false, false, 600},
                      ResubscribeCase{false, false, 1500}, ResubscribeCase{false, true, 0},
                      ResubscribeCase{false, true, 600}, ResubscribeCase{false, true, 1500},
                      ResubscribeCase{true, false, 0}, ResubscribeCase{true, false, 600},
                      ResubscribeCase{true, false, 1500}, ResubscribeCase{true, true, 0},
                      ResubscribeCase{true, true, 600}, ResubscribeCase{true, true, 1500}),
    [](const ::testing::TestParamInfo<ResubscribeCase>& info) {
        return std::string(info.param.list ? "List" : "Map") + (info.param.removal ? "Removal" : "Update") +
               "Held" + std::to_string(info.param.heldMs) + "ms";
    });

}  // namespace reopen
}  // namespace lumo::sync_test
