// Sync clients made by the factory, each over its own connection to the local gateway.

#include <gtest/gtest.h>

#include "DocumentFakes.h"
#include "Support/SyncClientFixture.h"
#include "Sync/ITSDocument.h"
#include "Sync/ITSStream.h"
#include "Sync/SyncErrors.h"
#include "SyncFakes.h"

namespace lumo::sync_test {
namespace {

class Increment : public ITSMutator
{
public:
    std::shared_ptr<ITSJsonObject> onApplied(std::shared_ptr<const ITSJsonObject> data) override
    {
        auto next = data->clone();
        long long count = 0;
        data->get("count")->get(count);
        next->set("count", ITSFactory::createParser()->create(count + 1));
        return next;
    }
};

class ClientOverTheWire : public ::testing::Test
{
protected:
    std::shared_ptr<ITSDocument> open(test::SyncPeer& peer, const std::string& name, std::int32_t mode,
                                      const std::string& data = "")
    {
        TestOpenOptions options(name, mode);
        if (!data.empty())
            options.documentData = ITSFactory::createParser()->parse(data);
        options.timeToLive = 60;
        const auto result = await(peer.client->openDocument(observer, options));
        EXPECT_TRUE(result.success) << name << " mode " << mode << ": " << result.error.message;
        return result.value;
    }

    test::SyncClientFixture wire;
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
};

TEST_F(ClientOverTheWire, TwoClientsShareOneDocumentInEachModeAndConflictingMutationsConverge)
{
    auto& a = wire.add();
    auto& b = wire.add();
    ASSERT_TRUE(a.client && b.client);

    auto first = open(a, "shared doc/1", ITSOpenOptions::CreateNew, R"({"count":0})");
    ASSERT_TRUE(first);
    EXPECT_GT(first->getExpirationDate(), 0);
    auto second = open(b, "shared doc/1", ITSOpenOptions::OpenExisting);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getSid(), first->getSid());
    EXPECT_NE(second, first) << "each client has its own instance";
    EXPECT_EQ(open(b, first->getSid(), ITSOpenOptions::OpenOrCreate), second) << "one instance per SID in a client";
    auto created = open(a, "fresh doc", ITSOpenOptions::OpenOrCreate, R"({"new":true})");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->getData()->serialize(), R"({"new":true})");

    // Both write on the revision they hold; the loser rereads and runs its mutator again.
    auto increment = std::make_shared<Increment>();
    auto mutateA = first->mutateData(increment, nullptr);
    auto mutateB = second->mutateData(increment, nullptr);
    ASSERT_TRUE(await(mutateA).success);
    ASSERT_TRUE(await(mutateB).success);
    auto& c = wire.add();
    EXPECT_EQ(open(c, first->getSid(), ITSOpenOptions::OpenExisting)->getData()->serialize(), R"({"count":2})");

    // Forced conflicts are retried; a name in use and a removed document are refused.
    wire.data.failPreconditions(2);
    ASSERT_TRUE(await(first->mutateData(increment, nullptr)).success);
    const auto taken = await(c.client->openDocument(observer, TestOpenOptions("shared doc/1", ITSOpenOptions::CreateNew)));
    EXPECT_EQ(taken.error.status, 409u);
    ASSERT_TRUE(await(first->removeDocument()).success);
    const auto gone = await(c.client->openDocument(observer, TestOpenOptions("shared doc/1", ITSOpenOptions::OpenExisting)));
    EXPECT_EQ(gone.error.status, 404u);
    EXPECT_EQ(gone.error.code, 54100u);
    EXPECT_TRUE(wire.data.violations().empty());
}

TEST_F(ClientOverTheWire, TwoClientsShareOneStreamInEachModeAndHearEveryMessageOnce)
{
    auto& a = wire.add();
    auto& b = wire.add();
    ASSERT_TRUE(a.client && b.client);
    auto logA = std::make_shared<StreamLog>();
    auto logB = std::make_shared<StreamLog>();
    TestOpenOptions create("chat/room", ITSOpenOptions::CreateNew);
    create.timeToLive = 60;
    const auto mine = await(a.client->openStream(logA, create));
    ASSERT_TRUE(mine.success) << mine.error.message;
    const auto theirs = await(b.client->openStream(logB, TestOpenOptions("chat/room", ITSOpenOptions::OpenExisting)));
    ASSERT_TRUE(theirs.success) << theirs.error.message;
    EXPECT_EQ(theirs.value->getSid(), mine.value->getSid());
    const auto again = await(b.client->openStream(logB, TestOpenOptions(mine.value->getSid(), ITSOpenOptions::OpenOrCreate)));
    EXPECT_EQ(again.value, theirs.value) << "one instance per SID in a client";
    const auto fresh = await(a.client->openStream(logA, TestOpenOptions("other room", ITSOpenOptions::OpenOrCreate)));
    ASSERT_TRUE(fresh.success) << fresh.error.message;
    EXPECT_NE(fresh.value->getSid(), mine.value->getSid());
    // Messages published before a subscription is established are not replayed to it.
    logA->waitFor("established");
    logB->waitFor("established");

    const auto parser = ITSFactory::createParser();
    std::vector<std::string> published;
    for (int n = 1; n <= 5; ++n) {
        const auto data = parser->parse(R"({"n":)" + std::to_string(n) + "}");
        ASSERT_TRUE(await(mine.value->publishMessage(data)).success);
        published.push_back(data->serialize());
    }
    // The other client's last message follows every earlier one on each connection, so a
    // repeat of them would have arrived before it.
    const auto last = parser->parse(R"({"n":100})");
    ASSERT_TRUE(await(theirs.value->publishMessage(last)).success);
    logA->waitFor("message remote " + last->serialize());
    logB->waitFor("message remote " + last->serialize());
    auto everything = published;
    everything.push_back(last->serialize());
    EXPECT_EQ(logB->only("message remote"), everything);
    EXPECT_EQ(logA->only("message remote"), everything);
    EXPECT_EQ(logA->only("message local"), published);
    EXPECT_TRUE(wire.data.violations().empty());
}

TEST_F(ClientOverTheWire, ShutdownAnswersOpensInFlightAndSendsNothingAfterwards)
{
    auto& peer = wire.add();
    ASSERT_TRUE(peer.client);
    wire.gateway->dropReplies("message", -1, "/v3/Documents");
    auto pending = peer.client->openDocument(observer, TestOpenOptions("never", ITSOpenOptions::OpenOrCreate));
    ASSERT_TRUE(wire.data.waitForRequests(1, EVENTUALLY));
    peer.client->shutdown(0);
    const auto answered = await(pending);
    EXPECT_EQ(answered.error.code, SyncError::TERMINATED);

    const auto before = wire.data.requests().size();
    const auto after = await(peer.client->openDocument(observer, TestOpenOptions("never", ITSOpenOptions::OpenOrCreate)));
    EXPECT_EQ(after.error.code, SyncError::TERMINATED);
    EXPECT_EQ(after.error.message, SyncError::TERMINATED_MESSAGE);
    EXPECT_EQ(wire.data.requests().size(), before);
}

}  // namespace
}  // namespace lumo::sync_test
