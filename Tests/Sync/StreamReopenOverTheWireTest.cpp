// A stream let go and opened again by one client, while events meant for the instance that left
// are still on their way: each observer hears every message at most once, whichever instance
// told it first, and messages published by the client itself are no news to the new instance.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "StreamWireFixture.h"

namespace lumo::sync_test {
namespace {

struct ReopenCase
{
    const char* name;
    bool newObserver;    ///< the second open hands in an observer of its own
    bool inFlight;       ///< the first instance is let go while its publish waits for its reply
    bool keepFirst;      ///< the first instance is kept: the second open joins it
    unsigned firstRead;  ///< not 0: the status that answers the second open's first read
};

/// A stream log that also notes "opened": an observer that joins an open instance is in its
/// observer set once it heard that.
class OpenedStreamLog : public StreamLog
{
public:
    void onOpened(std::shared_ptr<ITSStream>) override { add("opened"); }
};

void PrintTo(const ReopenCase& c, std::ostream* out)
{
    *out << c.name;
}

class StreamReopenOverTheWire : public StreamWireTest, public ::testing::WithParamInterface<ReopenCase>
{
};

TEST_P(StreamReopenOverTheWire, EachObserverHearsEachMessageOnceAndOurOwnAreNoNewsToTheNextInstance)
{
    const auto& c = GetParam();
    auto first = std::make_shared<OpenedStreamLog>();
    auto stream = open(*mine, first, "room", ITSOpenOptions::CreateNew);
    ASSERT_TRUE(stream);
    const auto sid = stream->getSid();
    auto theirs = open(*other, std::make_shared<OpenedStreamLog>(), sid, ITSOpenOptions::OpenExisting);
    ASSERT_TRUE(theirs);
    waitForEstablished(*first, 1);

    // From here this client's notifications wait: the events of the messages below are still on
    // their way when the first instance leaves and the second one opens.
    connection->holdNotifications();
    const auto before = message("theirs before");
    ASSERT_TRUE(await(theirs->publishMessage(before)).success);
    const auto ours = message("ours");
    if (c.inFlight) {
        wire.gateway->delayReplies("message", std::chrono::milliseconds(500), 1, "/v3/Streams/" + sid + "/Messages");
    }
    auto publishing = stream->publishMessage(ours);
    if (!c.inFlight) {
        ASSERT_TRUE(await(publishing).success);
        first->waitFor("message local " + ours->serialize());
    }

    auto second = c.newObserver ? std::make_shared<OpenedStreamLog>() : first;
    if (!c.keepFirst) {
        letGo(stream);
    }
    if (c.firstRead != 0) {
        wire.data.script("GET", "/v3/Streams/" + sid,
                         gateway::DataAnswer{c.firstRead, R"({"status":)" + std::to_string(c.firstRead) +
                                                              R"(,"code":20001,"message":"not now"})", {}});
    }
    if (c.firstRead == 403) {
        // Refused: that instance is dropped, and the stream is opened once more.
        const TestOpenOptions options(sid, ITSOpenOptions::OpenExisting);
        const auto refused = await(mine->client->openStream(second, options));
        EXPECT_EQ(refused.error.status, 403u);
    }
    auto again = open(*mine, second, sid, ITSOpenOptions::OpenExisting);
    ASSERT_TRUE(again);
    EXPECT_EQ(again == stream, c.keepFirst);
    if (c.keepFirst) {
        // It joined the first instance: what that one hears from now on reaches it too.
        second->waitFor("opened");
    }
    // Whatever the publish's end: stored, and answered to a stream that may be gone.
    await(publishing);
    connection->releaseNotifications();
    if (!c.keepFirst) {
        waitForEstablished(*second, c.newObserver ? 1 : 2);
    }

    // The other client's message after the reopen follows every held event on the connection.
    const auto after = message("theirs after");
    ASSERT_TRUE(await(theirs->publishMessage(after)).success);
    second->waitFor("message remote " + after->serialize());

    EXPECT_EQ(heard(*second, "remote", ours), 0) << "our own message is no news to the instance that hears its event";
    EXPECT_LE(heard(*second, "local", ours), 1);
    EXPECT_EQ(heard(*second, "remote", before), 1) << "a message no instance told is heard once";
    EXPECT_EQ(heard(*second, "remote", after), 1);
    if (c.newObserver) {
        EXPECT_EQ(heard(*second, "local", ours), 0) << "the new observer came after our message";
        EXPECT_LE(heard(*first, "local", ours) + heard(*first, "remote", ours), 1);
    }
    EXPECT_TRUE(wire.data.violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Reopens, StreamReopenOverTheWire,
    ::testing::Values(ReopenCase{"SameObserver", false, false, false, 0},
                      ReopenCase{"NewObserver", true, false, false, 0},
                      ReopenCase{"SameObserverPublishInFlight", false, true, false, 0},
                      ReopenCase{"NewObserverPublishInFlight", true, true, false, 0},
                      ReopenCase{"FirstKeptBesideTheSecond", true, false, true, 0},
                      ReopenCase{"ReopenReadRetried", false, false, false, 503},
                      ReopenCase{"ReopenRefusedThenOpenedAgain", false, false, false, 403}),
    [](const ::testing::TestParamInfo<ReopenCase>& info) { return std::string(info.param.name); });

/// How many other streams the application opens, publishes to and lets go between letting a
/// stream go and opening it again: about as many as the client keeps idle memories of, and more.
class StreamReopenAfterOthersOverTheWire : public StreamWireTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(StreamReopenAfterOthersOverTheWire, OurMessageWhoseEventIsLateIsNoNewsHoweverManyStreamsCameBetween)
{
    auto log = std::make_shared<StreamLog>();
    auto stream = open(*mine, log, "room", ITSOpenOptions::CreateNew);
    ASSERT_TRUE(stream);
    const auto sid = stream->getSid();
    auto theirs = open(*other, std::make_shared<StreamLog>(), sid, ITSOpenOptions::OpenExisting);
    ASSERT_TRUE(theirs);
    waitForEstablished(*log, 1);

    // Our message's event waits until the stream is open again.
    connection->holdNotifications();
    const auto ours = message("ours");
    ASSERT_TRUE(await(stream->publishMessage(ours)).success);
    log->waitFor("message local " + ours->serialize());
    letGo(stream);
    const auto passing = std::make_shared<StreamLog>();
    for (int i = 0; i < GetParam(); ++i) {
        auto room = open(*mine, passing, "room " + std::to_string(i), ITSOpenOptions::CreateNew);
        ASSERT_TRUE(room);
        const auto said = message("in room " + std::to_string(i));
        ASSERT_TRUE(await(room->publishMessage(said)).success);
        passing->waitFor("message local " + said->serialize());
        letGo(room);
    }
    auto again = open(*mine, log, sid, ITSOpenOptions::OpenExisting);
    ASSERT_TRUE(again);
    connection->releaseNotifications();
    waitForEstablished(*log, 2);

    // The other client's message follows every held event on the connection.
    const auto after = message("theirs after");
    ASSERT_TRUE(await(theirs->publishMessage(after)).success);
    log->waitFor("message remote " + after->serialize());
    EXPECT_EQ(heard(*log, "local", ours), 1);
    EXPECT_EQ(heard(*log, "remote", ours), 0) << "our message was heard again after " << GetParam() << " other streams";
    EXPECT_TRUE(wire.data.violations().empty());
}

INSTANTIATE_TEST_SUITE_P(OtherStreams, StreamReopenAfterOthersOverTheWire, ::testing::Values(16, 17, 40));

}  // namespace
}  // namespace lumo::sync_test
