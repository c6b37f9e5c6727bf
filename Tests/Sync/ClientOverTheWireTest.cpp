// Sync clients made by the factory, each over its own connection to the local gateway.

#include <gtest/gtest.h>

#include <algorithm>

#include "CollectionLog.h"
#include "DocumentFakes.h"
#include "Support/SyncClientFixture.h"
#include "Sync/ITSCollection.h"
#include "Sync/ITSDocument.h"
#include "Sync/ITSStream.h"
#include "Sync/SyncErrors.h"
#include "SyncFakes.h"

namespace lumo::sync_test {
namespace {

// Mutator that reads "count" from the data it is handed and returns a clone with the count one
// higher, e.g. {"count":1} becomes {"count":2}. Because the result comes from whatever revision it
// is given, applying it again to a newer revision counts from that revision. Two racing increments
// therefore add up instead of one overwriting the other.
class Increment : public ITSMutator
{
public:
    // May be called more than once for one mutation, each time with the latest data the client
    // holds.
    std::shared_ptr<ITSJsonObject> onApplied(std::shared_ptr<const ITSJsonObject> data) override
    {
        // The input is const, so the new value is built on a clone and the data passed in stays as
        // it was.
        auto next = data->clone();
        long long count = 0;
        data->get("count")->get(count);
        next->set("count", ITSFactory::createParser()->create(count + 1));
        return next;
    }
};

// Each test adds its own peers to the one wire fixture, and every document it opens reports to the
// same recording observer.
class ClientOverTheWire : public ::testing::Test
{
protected:
    // Opens `name` in `mode`, with a time to live of 60 and with parsed initial data only when
    // `data` is not empty. A failure is recorded with the name, mode and message but does not stop
    // the test. The value is returned either way, so callers assert on it before using it.
    std::shared_ptr<ITSDocument> open(test::SyncPeer& peer, const std::string& name, std::int32_t mode,
                                      const std::string& data = "")
    {
        // TestOpenOptions carries the name, which may be a unique name or a SID, and the open
        // mode; the fields below are set on top of it.
        TestOpenOptions options(name, mode);
        if (!data.empty())
            options.documentData = ITSFactory::createParser()->parse(data);
        // A time to live gives the document an expiration date, which the first test checks is
        // positive.
        options.timeToLive = 60;
        const auto result = await(peer.client->openDocument(observer, options));
        EXPECT_TRUE(result.success) << name << " mode " << mode << ": " << result.error.message;
        return result.value;
    }

    test::SyncClientFixture wire;
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
};

// Opens one document from two clients by name and by SID, creates another, races two increments,
// then checks that forced conflicts are retried and that a name still in use or a removed document
// is refused.
TEST_F(ClientOverTheWire, TwoClientsShareOneDocumentInEachModeAndConflictingMutationsConverge)
{
    auto& a = wire.add();
    auto& b = wire.add();
    ASSERT_TRUE(a.client && b.client);

    // Created with count 0, so the two racing increments below can be counted from a known start.
    auto first = open(a, "shared doc/1", ITSOpenOptions::CreateNew, R"({"count":0})");
    ASSERT_TRUE(first);
    EXPECT_GT(first->getExpirationDate(), 0);
    // A second client opens the same document by its unique name and must resolve it to the first
    // one's SID.
    auto second = open(b, "shared doc/1", ITSOpenOptions::OpenExisting);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getSid(), first->getSid());
    EXPECT_NE(second, first) << "each client has its own instance";
    // Reopening by SID in OpenOrCreate on the client that already holds it must hand back the very
    // object it returned before.
    EXPECT_EQ(open(b, first->getSid(), ITSOpenOptions::OpenOrCreate), second) << "one instance per SID in a client";
    // OpenOrCreate on a name not yet in use creates the document with the given data, which then
    // serializes back unchanged.
    auto created = open(a, "fresh doc", ITSOpenOptions::OpenOrCreate, R"({"new":true})");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->getData()->serialize(), R"({"new":true})");

    // Both write on the revision they hold; the loser rereads and runs its mutator again.
    auto increment = std::make_shared<Increment>();
    // Both mutations start before either is awaited, so both are written against the revision each
    // client holds.
    auto mutateA = first->mutateData(increment, nullptr);
    auto mutateB = second->mutateData(increment, nullptr);
    ASSERT_TRUE(await(mutateA).success);
    ASSERT_TRUE(await(mutateB).success);
    auto& c = wire.add();
    // A third client has no cached state and reads what the service holds: 2 means both increments
    // landed and neither was lost.
    EXPECT_EQ(open(c, first->getSid(), ITSOpenOptions::OpenExisting)->getData()->serialize(), R"({"count":2})");

    // Forced conflicts are retried; a name in use and a removed document are refused.
    wire.data.failPreconditions(2);
    // The data service fails the next two preconditions; this mutation must still succeed through
    // the client's retries.
    ASSERT_TRUE(await(first->mutateData(increment, nullptr)).success);
    // CreateNew on a name that still belongs to a live document is refused with status 409.
    const auto taken = await(c.client->openDocument(observer, TestOpenOptions("shared doc/1", ITSOpenOptions::CreateNew)));
    EXPECT_EQ(taken.error.status, 409u);
    ASSERT_TRUE(await(first->removeDocument()).success);
    // Once the document is removed, OpenExisting by its old name must fail with status 404 and
    // code 54100.
    const auto gone = await(c.client->openDocument(observer, TestOpenOptions("shared doc/1", ITSOpenOptions::OpenExisting)));
    EXPECT_EQ(gone.error.status, 404u);
    EXPECT_EQ(gone.error.code, 54100u);
    // The fake data service's list of violations must be empty over everything this test sent.
    EXPECT_TRUE(wire.data.violations().empty());
}

// Opens one stream from two clients, then checks that each client hears every message exactly
// once, in publish order.
TEST_F(ClientOverTheWire, TwoClientsShareOneStreamInEachModeAndHearEveryMessageOnce)
{
    auto& a = wire.add();
    auto& b = wire.add();
    ASSERT_TRUE(a.client && b.client);
    auto logA = std::make_shared<StreamLog>();
    auto logB = std::make_shared<StreamLog>();
    // CreateNew with a time to live; the second client then opens the stream by name and by SID.
    TestOpenOptions create("chat/room", ITSOpenOptions::CreateNew);
    create.timeToLive = 60;
    const auto mine = await(a.client->openStream(logA, create));
    ASSERT_TRUE(mine.success) << mine.error.message;
    const auto theirs = await(b.client->openStream(logB, TestOpenOptions("chat/room", ITSOpenOptions::OpenExisting)));
    ASSERT_TRUE(theirs.success) << theirs.error.message;
    EXPECT_EQ(theirs.value->getSid(), mine.value->getSid());
    // The second open by SID on client b must return the same object as b's first open.
    const auto again = await(b.client->openStream(logB, TestOpenOptions(mine.value->getSid(), ITSOpenOptions::OpenOrCreate)));
    EXPECT_EQ(again.value, theirs.value) << "one instance per SID in a client";
    // OpenOrCreate on a different name must produce a separate stream with its own SID.
    const auto fresh = await(a.client->openStream(logA, TestOpenOptions("other room", ITSOpenOptions::OpenOrCreate)));
    ASSERT_TRUE(fresh.success) << fresh.error.message;
    EXPECT_NE(fresh.value->getSid(), mine.value->getSid());
    // Messages published before a subscription is established are not replayed to it.
    logA->waitFor("established");
    // Both subscriptions must be established before publishing starts; otherwise early messages
    // would never reach them.
    logB->waitFor("established");

    const auto parser = ITSFactory::createParser();
    std::vector<std::string> published;
    // Client a publishes {"n":1} to {"n":5}, one at a time. Their serialized forms are kept in
    // publish order for the comparisons below.
    for (int n = 1; n <= 5; ++n) {
        const auto data = parser->parse(R"({"n":)" + std::to_string(n) + "}");
        ASSERT_TRUE(await(mine.value->publishMessage(data)).success);
        published.push_back(data->serialize());
    }
    // The other client's last message follows every earlier one on each connection, so a
    // repeat of them would have arrived before it.
    const auto last = parser->parse(R"({"n":100})");
    // Client b publishes {"n":100} after a's five have all been accepted.
    ASSERT_TRUE(await(theirs.value->publishMessage(last)).success);
    // Its own messages a client hears once, as local or remote, whichever report came first, so
    // the other's may come before or after it.
    logA->waitFor("message remote " + last->serialize());
    // Client b waits until a's last message has arrived as remote; since a's messages arrive in
    // order, the earlier four are in too.
    logB->waitFor("message remote " + published.back());
    // Client b also waits for its own message, which may have been reported as local or as remote.
    logB->waitForMessage(last->serialize());
    // Client a must hear exactly {"n":1}..{"n":5} followed by {"n":100}, each once.
    auto everything = published;
    everything.push_back(last->serialize());
    EXPECT_EQ(logA->messages(), everything);
    auto othersHeard = logB->messages();
    // Client b's own message is removed from its log because its position may vary; what is left
    // must be a's five messages in order.
    othersHeard.erase(std::remove(othersHeard.begin(), othersHeard.end(), last->serialize()), othersHeard.end());
    EXPECT_EQ(othersHeard, published) << "the other client's messages, once each and in order";
    // A total of six lines in b's log shows that b's own message appeared exactly once, since a's
    // five were matched above.
    EXPECT_EQ(logB->messages().size(), everything.size()) << "and its own once";
    EXPECT_TRUE(wire.data.violations().empty());
}

// Makes changes to one list and one map from client a, and checks that client b hears each change
// once and in order and that both caches end up matching the service.
TEST_F(ClientOverTheWire, TwoClientsShareOneListAndOneMapAndTheSecondHearsEveryChangeOnceInOrder)
{
    // The fake service's collections are configured before any peer is added, and publish their
    // changes to wire.subscriptions, which is how b's observers hear a's changes.
    wire.data.collections().keep();
    wire.data.collections().publishTo(wire.subscriptions);
    auto& a = wire.add();
    auto& b = wire.add();
    ASSERT_TRUE(a.client && b.client);
    auto listLogA = std::make_shared<ListLog>(), listLogB = std::make_shared<ListLog>();
    auto mapLogA = std::make_shared<MapLog>(), mapLogB = std::make_shared<MapLog>();

    const auto listA = await(a.client->openList(listLogA, TestOpenOptions("tasks", ITSOpenOptions::CreateNew)));
    ASSERT_TRUE(listA.success) << listA.error.message;
    const auto mapA = await(a.client->openMap(mapLogA, TestOpenOptions("settings", ITSOpenOptions::OpenOrCreate)));
    ASSERT_TRUE(mapA.success) << mapA.error.message;
    const auto listB = await(b.client->openList(listLogB, TestOpenOptions("tasks", ITSOpenOptions::OpenExisting)));
    ASSERT_TRUE(listB.success) << listB.error.message;
    // The map is opened on b by the SID that a's open returned, not by its name.
    const auto mapB = await(b.client->openMap(mapLogB, TestOpenOptions(mapA.value->getSid(), ITSOpenOptions::OpenExisting)));
    ASSERT_TRUE(mapB.success) << mapB.error.message;
    EXPECT_EQ(listB.value->getSid(), listA.value->getSid());
    // B's subscriptions must be established before a changes anything, or early changes would not
    // reach b's logs.
    listLogB->waitFor("established");
    mapLogB->waitFor("established");

    const auto parser = ITSFactory::createParser();
    const auto json = [&](const std::string& text) { return parser->parse(text); };
    auto increment = std::make_shared<Increment>();
    // Adds items with counts 0, 1 and 2 at indices 0, 1 and 2.
    for (int n = 0; n < 3; ++n)
        ASSERT_TRUE(await(listA.value->addItem(json(R"({"count":)" + std::to_string(n) + "}"), nullptr)).success);
    // After these three steps the list holds index 0 = {"count":1} (incremented from 0) and index
    // 1 = {"count":10}; index 2 is removed.
    ASSERT_TRUE(await(listA.value->setItem(1, json(R"({"count":10})"), nullptr)).success);
    ASSERT_TRUE(await(listA.value->mutateItem(0, increment, nullptr)).success);
    ASSERT_TRUE(await(listA.value->removeItem(2)).success);
    ASSERT_TRUE(await(mapA.value->setItem("a", json(R"({"count":0})"), nullptr)).success);
    ASSERT_TRUE(await(mapA.value->setItem("b/c", json(R"({"count":5})"), nullptr)).success);
    ASSERT_TRUE(await(mapA.value->setItem("a", json(R"({"count":7})"), nullptr)).success);
    ASSERT_TRUE(await(mapA.value->mutateItem("b/c", increment, nullptr)).success);
    ASSERT_TRUE(await(mapA.value->removeItem("a")).success);

    // Each log waits for its last expected change; because changes arrive in order, all earlier
    // ones have arrived too.
    listLogB->waitFor(R"(removed remote 2 {"count":2})");
    mapLogB->waitFor(R"(removed remote a {"count":7})");
    EXPECT_EQ(listLogB->seen("added"), (std::vector<std::string>{R"(added remote 0 {"count":0})", R"(added remote 1 {"count":1})",
                                                                 R"(added remote 2 {"count":2})"}));
    const std::vector<std::string> listChanges{R"(updated remote 1 {"count":10} was {"count":1})",
                                               R"(updated remote 0 {"count":1} was {"count":0})",
                                               R"(removed remote 2 {"count":2})"};
    // Exactly three update or removal lines, which the filtered comparison below puts in their
    // expected order.
    EXPECT_EQ(listLogB->seen("updated").size() + listLogB->seen("removed").size(), 3u);
    auto lines = listLogB->seen();
    std::vector<std::string> changes;
    // `rfind(prefix, 0) == 0` matches only lines that begin with that prefix.
    for (const auto& line : lines)
        if (line.rfind("updated", 0) == 0 || line.rfind("removed", 0) == 0)
            changes.push_back(line);
    EXPECT_EQ(changes, listChanges);
    changes.clear();
    // Lifecycle lines are skipped so only the map's changes are compared.
    for (const auto& line : mapLogB->seen())
        if (line != "established" && line != "opened")
            changes.push_back(line);
    // Trace: "a" is added at 0 and "b/c" at 5; "a" is set to 7; "b/c" is incremented from 5 to 6;
    // "a" is removed with its last value, 7.
    EXPECT_EQ(changes, (std::vector<std::string>{R"(added remote a {"count":0})", R"(added remote b/c {"count":5})",
                                                 R"(updated remote a {"count":7} was {"count":0})",
                                                 R"(updated remote b/c {"count":6} was {"count":5})",
                                                 R"(removed remote a {"count":7})"}));

    // Both caches hold what the service holds: live items answer alike, removed ones are gone.
    const auto dataOf = [](const auto& result) {
        // Turns a success into its serialized data and a failure into "error <code>", so items and
        // missing items can be compared as one string.
        return result.success && result.value ? result.value->getData()->serialize() : "error " + std::to_string(result.error.code);
    };
    // Checks the writer's cache and the listener's cache alike.
    for (const auto& list : {listA.value, listB.value}) {
        EXPECT_EQ(dataOf(await(list->getItem(0))), R"({"count":1})");
        EXPECT_EQ(dataOf(await(list->getItem(1))), R"({"count":10})");
        // Index 2 was removed, so reading it from either cache must fail with code 54151.
        EXPECT_EQ(dataOf(await(list->getItem(2))), "error 54151");
    }
    for (const auto& map : {mapA.value, mapB.value}) {
        EXPECT_EQ(dataOf(await(map->getItem("b/c"))), R"({"count":6})");
        // Key "a" was removed, so reading it must fail with code 54201, while "b/c" still reads as
        // 6.
        EXPECT_EQ(dataOf(await(map->getItem("a"))), "error 54201");
    }
    // The fake service must report no violations for the collection traffic either.
    EXPECT_TRUE(wire.data.violations().empty());
}

// Checks that a shutdown answers an open whose request is still in flight, and that later opens
// are refused without sending anything.
TEST_F(ClientOverTheWire, ShutdownAnswersOpensInFlightAndSendsNothingAfterwards)
{
    auto& peer = wire.add();
    ASSERT_TRUE(peer.client);
    // Replies for /v3/Documents are dropped, so the open below stays unanswered.
    wire.gateway->dropReplies("message", -1, "/v3/Documents");
    auto pending = peer.client->openDocument(observer, TestOpenOptions("never", ITSOpenOptions::OpenOrCreate));
    // Waits until the service has seen the request, so the shutdown lands while the open is still
    // in flight.
    ASSERT_TRUE(wire.data.waitForRequests(1, EVENTUALLY));
    // Shutdown with a timeout of 0.
    peer.client->shutdown(0);
    // The pending open must be answered with TERMINATED rather than left waiting.
    const auto answered = await(pending);
    EXPECT_EQ(answered.error.code, SyncError::TERMINATED);

    // The request count is taken before the open below; it must not change, because a terminated
    // client sends nothing.
    const auto before = wire.data.requests().size();
    const auto after = await(peer.client->openDocument(observer, TestOpenOptions("never", ITSOpenOptions::OpenOrCreate)));
    EXPECT_EQ(after.error.code, SyncError::TERMINATED);
    EXPECT_EQ(after.error.message, SyncError::TERMINATED_MESSAGE);
    EXPECT_EQ(wire.data.requests().size(), before);
}

}  // namespace
}  // namespace lumo::sync_test
