// A stream or a map removed by another client while this one subscribes to it: when it opens it,
// opens it again, or subscribes again on a new connection. The service answers an establish for
// an object it no longer has with "subscription_failed" and status 404; the observers hear the
// removal once, and the object is not asked for again and again. Clients made by the factory
// against the local gateway.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "CollectionLog.h"
#include "DocumentFakes.h"
#include "ObjectFixture.h"
#include "Support/LogCapture.h"
#include "Support/SyncClientFixture.h"
#include "Sync/ITSCollection.h"
#include "Sync/ITSStream.h"
#include "SubscriptionFakes.h"
#include "SyncFakes.h"

namespace lumo::sync_test {
namespace removed_while_subscribing {  // named: the unity build joins this file with others of the same folder

/// An object one client opened, with the log of its observer.
struct Opened
{
    std::shared_ptr<void> object;
    std::shared_ptr<CallLog> log;
    std::string sid;
};

/// How the test opens and removes an object of one kind.
struct Kind
{
    const char* name;
    const char* removal;  ///< the line a removal reported by the service leaves in the log
    std::function<Opened(test::SyncPeer&, const std::string& nameOrSid, std::int32_t mode)> open;
    std::function<TSOperationResult<void>(const Opened&)> remove;
};

const Kind STREAM{
    "stream", "removed remote",
    [](test::SyncPeer& peer, const std::string& nameOrSid, std::int32_t mode) {
        auto log = std::make_shared<StreamLog>();
        const auto opened = await(peer.client->openStream(log, TestOpenOptions(nameOrSid, mode)));
        EXPECT_TRUE(opened.success) << opened.error.message;
        return Opened{opened.value, log, opened.value ? opened.value->getSid() : ""};
    },
    [](const Opened& opened) { return await(std::static_pointer_cast<ITSStream>(opened.object)->removeStream()); }};

const Kind MAP{
    "map", "gone remote",
    [](test::SyncPeer& peer, const std::string& nameOrSid, std::int32_t mode) {
        auto log = std::make_shared<MapLog>();
        const auto opened = await(peer.client->openMap(log, TestOpenOptions(nameOrSid, mode)));
        EXPECT_TRUE(opened.success) << opened.error.message;
        return Opened{opened.value, log, opened.value ? opened.value->getSid() : ""};
    },
    [](const Opened& opened) { return await(std::static_pointer_cast<ITSMap>(opened.object)->removeMap()); }};

enum class Way
{
    opens,           ///< the first open's establish goes out after the removal
    reopens,         ///< established and let go, then opened again; that establish goes out after the removal
    subscribesAgain  ///< established; the removal's event is lost with the connection; the next one establishes again
};

struct Case
{
    const char* name;
    const Kind* kind;
    Way way;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

Timings removalTimings()
{
    Timings timings = test::syncWireTimings();
    timings.sync.requestTimeout = EVENTUALLY;  // replies that come must never time out
    // A confirmation the gateway sends before the connection's notification context is registered
    // is lost; the poke establishes the subscription again well within a test's wait.
    timings.sync.estimatedDeliveryTime = std::chrono::seconds(2);
    return timings;
}

class RemovedWhileSubscribing : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        wire.data.collections().keep();
        wire.data.collections().publishTo(wire.subscriptions);
        mine = &wire.add();
        ASSERT_TRUE(mine->client);
        connection = wire.gateway->waitForConnection(1, EVENTUALLY);  // this client's
        ASSERT_TRUE(connection);
        other = &wire.add();
        ASSERT_TRUE(other->client);
    }

    /// Establish requests, from any client, that name `sid`.
    std::size_t establishesOf(const std::string& sid) const
    {
        const auto requests = wire.subscriptions.requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
            return request.body.value("action", "") == "establish" &&
                   request.body.dump().find(sid) != std::string::npos;
        }));
    }

    static long count(CallLog& log, const std::string& line)
    {
        const auto lines = log.seen();
        return static_cast<long>(std::count(lines.begin(), lines.end(), line));
    }

    test::SyncClientFixture wire{removalTimings()};
    test::SyncPeer* mine = nullptr;
    test::SyncPeer* other = nullptr;
    std::shared_ptr<gateway::Connection> connection;
};

TEST_P(RemovedWhileSubscribing, TheObserversHearTheRemovalOnceAndTheObjectIsNotAskedForAgain)
{
    const auto& c = GetParam();
    const Kind& kind = *c.kind;
    const auto theirs = kind.open(*other, "", ITSOpenOptions::CreateNew);
    ASSERT_TRUE(theirs.object);
    theirs.log->waitFor("established");
    const std::string sid = theirs.sid;

    test::LogCapture log;
    Opened opened;
    if (c.way == Way::opens || c.way == Way::reopens) {
        if (c.way == Way::reopens) {
            auto first = kind.open(*mine, sid, ITSOpenOptions::OpenExisting);
            ASSERT_TRUE(first.object);
            first.log->waitFor("established");
            std::weak_ptr<void> left = first.object;
            first.object.reset();
            // A task of the pool may hold the instance for a moment after its last answer. Once
            // the service has taken the cancel, the removal's event no longer comes here.
            ASSERT_TRUE(waitUntil([&] { return left.expired(); }, EVENTUALLY));
            ASSERT_TRUE(waitUntil([&] { return wire.subscriptions.subscribed(connection->number()).count(sid) == 0; },
                                  EVENTUALLY));
        }
        // This client has read the object and is about to ask for its subscription.
        auto subscribing = log.holdAt("Added new subscription for " + sid);
        std::thread opening([&] { opened = kind.open(*mine, sid, ITSOpenOptions::OpenExisting); });
        test::OpenAndJoin release{*subscribing, opening};
        ASSERT_TRUE(subscribing->waitUntilHeld());
        ASSERT_TRUE(kind.remove(theirs).success);
        release.finish();
    } else {
        opened = kind.open(*mine, sid, ITSOpenOptions::OpenExisting);
        ASSERT_TRUE(opened.object);
        opened.log->waitFor("established");
        wire.gateway->refuseUpgrades(-1);
        connection->dropTcp();
        ASSERT_TRUE(connection->waitClosed(EVENTUALLY));
        ASSERT_TRUE(kind.remove(theirs).success);
        wire.gateway->acceptUpgrades();
    }
    ASSERT_TRUE(opened.object);
    opened.log->waitFor(kind.removal);

    // Two later subscriptions of this client, one after the other. The removal may have been heard
    // from its event before the establish was answered; by the first one's confirmation it has
    // been, so the second one goes out without the removed object.
    std::vector<Opened> later;
    std::size_t establishes = 0;
    for (int round = 0; round < 2; ++round) {
        establishes = establishesOf(sid);
        later.push_back(kind.open(*mine, "", ITSOpenOptions::CreateNew));
        ASSERT_TRUE(later.back().object);
        later.back().log->waitFor("established");
    }
    EXPECT_EQ(establishesOf(sid), establishes) << "the removed object was asked for again";
    EXPECT_EQ(count(*opened.log, kind.removal), 1);
    EXPECT_TRUE(opened.log->seen("error").empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, RemovedWhileSubscribing,
                         ::testing::Values(Case{"StreamOpened", &STREAM, Way::opens},
                                           Case{"StreamReopened", &STREAM, Way::reopens},
                                           Case{"StreamSubscribedAgain", &STREAM, Way::subscribesAgain},
                                           Case{"MapOpened", &MAP, Way::opens},
                                           Case{"MapReopened", &MAP, Way::reopens},
                                           Case{"MapSubscribedAgain", &MAP, Way::subscribesAgain}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace removed_while_subscribing
}  // namespace lumo::sync_test
