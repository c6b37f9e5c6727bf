// The session side of the gateway: session start and resumption, token updates, notification
// contexts and notifications, the frames it sends and the client's replies it records.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestPeer.h"
#include "Pellwire/Protocol/Messages/ClientUpdate.h"
#include "Pellwire/Protocol/Messages/Close.h"
#include "Pellwire/Protocol/Messages/Notification.h"
#include "Pellwire/Protocol/Messages/Ping.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Support/LocalGateway.h"

namespace lumo::test {
namespace {

namespace msg = lumo::pellwire::messages;
using namespace std::chrono_literals;

// Each test gets its own gateway without TLS and without pings of its own. The only frames a peer
// reads are therefore answers to its own requests or frames the test makes the gateway send, which
// is why the tests can read frames strictly in sequence with next().
class GatewaySession : public ::testing::Test
{
protected:
    LocalGateway gateway{false, TestPeer::NO_PINGS};
};

// The first session presents no continuation token, so it is issued one with reason MISSING. A
// second session presenting that token resumes with it unchanged, and a third presenting a token
// this gateway never issued gets a new one with reason WRONG_SIGNATURE.
TEST_F(GatewaySession, StartsSessionsAndResumesThemWithTheContinuationTokenItIssued)
{
    TestPeer first(gateway.rawClientOptions());
    // init returns the id of its frame, which the reply must echo.
    const auto initId = first.init("token-1");
    auto reply = first.next<msg::Reply>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getId(), initId);
    EXPECT_EQ(reply->getStatus().code, 200u);
    // Copied so the second session can present it.
    const std::string continuationToken = reply->getContinuationToken();
    EXPECT_FALSE(continuationToken.empty());
    ASSERT_TRUE(reply->getTokenReissueResult());
    EXPECT_TRUE(reply->getTokenReissueResult()->reissued);
    EXPECT_EQ(reply->getTokenReissueResult()->reason, lumo::MISSING);

    // Waits for the first connection the gateway accepted, which is this peer's.
    auto connection = gateway->waitForConnection(1, TestPeer::WAIT);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->token(), "token-1");
    EXPECT_FALSE(connection->resumed());
    // upgradeTarget is the path the websocket upgrade request asked for.
    EXPECT_EQ(connection->upgradeTarget(), "/v3/wsconnect");

    // A later session presenting the issued token resumes with it; an unknown one gets a new one.
    TestPeer second(gateway.rawClientOptions());
    second.init("token-2", continuationToken);
    auto resumedReply = second.next<msg::Reply>();
    ASSERT_TRUE(resumedReply);
    EXPECT_EQ(resumedReply->getContinuationToken(), continuationToken);
    EXPECT_FALSE(resumedReply->getTokenReissueResult()->reissued);
    // The gateway records the second connection as resumed.
    EXPECT_TRUE(gateway->waitForConnection(2, TestPeer::WAIT)->resumed());

    TestPeer third(gateway.rawClientOptions());
    third.init("token-3", "CTnot-issued-here");
    auto freshReply = third.next<msg::Reply>();
    ASSERT_TRUE(freshReply);
    EXPECT_NE(freshReply->getContinuationToken(), "CTnot-issued-here");
    EXPECT_TRUE(freshReply->getTokenReissueResult()->reissued);
    EXPECT_EQ(freshReply->getTokenReissueResult()->reason, lumo::WRONG_SIGNATURE);
}

// An update and a close are each answered with 200 under their own ids, and the gateway keeps the
// client's frames in arrival order. Here that gives exactly init, update and close, all parsed
// without error.
TEST_F(GatewaySession, AnswersUpdatesAndClosesAndRecordsEveryFrameInOrder)
{
    TestPeer client(gateway.rawClientOptions());
    client.init("token-1");
    // Discards the init reply so the next frame read answers the update.
    client.next();
    const auto updateId = client.update("token-2");
    auto updateReply = client.next<msg::Reply>();
    ASSERT_TRUE(updateReply);
    EXPECT_EQ(updateReply->getId(), updateId);
    EXPECT_EQ(updateReply->getStatus().code, 200u);
    EXPECT_FALSE(updateReply->getContinuationToken().empty());

    const auto closeId = client.close();
    auto closeReply = client.next<msg::Reply>();
    ASSERT_TRUE(closeReply);
    EXPECT_EQ(closeReply->getId(), closeId);
    EXPECT_EQ(closeReply->getStatus().code, 200u);

    auto connection = gateway->waitForConnection(1, TestPeer::WAIT);
    // Waits until the close frame is recorded, so the frame list read below is complete.
    ASSERT_TRUE(connection->waitForMethod("close", TestPeer::WAIT));
    // The connection's token follows the latest update, not the one given at init.
    EXPECT_EQ(connection->token(), "token-2");
    const auto frames = connection->frames();
    // Only the client's frames are recorded, not the gateway's replies.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].method, "init");
    EXPECT_EQ(frames[0].header["token"], "token-1");
    EXPECT_EQ(frames[1].method, "update");
    EXPECT_EQ(frames[1].id, updateId);
    EXPECT_EQ(frames[2].method, "close");
    for (const auto& frame : frames)
        EXPECT_TRUE(frame.ok()) << frame.error;
}

// A context registers message types, and notify returns one entry for each context it reached, so
// an unregistered type reaches none. Typed notifications carry their type in the frame. Untyped
// ones carry it inside a JSON envelope in the payload.
TEST_F(GatewaySession, NotifiesTheContextsThatRegisteredTheTypeTypedOrInAnEnvelope)
{
    TestPeer client(gateway.rawClientOptions());
    client.init("token");
    client.next();
    const auto putId = client.putContext("ctx-a", {"doc_update", "list_update"});
    auto putReply = client.next<msg::Reply>();
    ASSERT_TRUE(putReply);
    EXPECT_EQ(putReply->getId(), putId);
    EXPECT_EQ(putReply->getStatus().code, 200u);
    auto connection = gateway->waitForConnection(1, TestPeer::WAIT);
    // contexts() maps each context id to the types it registered, in the order given.
    EXPECT_EQ(connection->contexts().at("ctx-a"), (std::vector<std::string>{"doc_update", "list_update"}));

    // No context registered map_update, so nothing is sent and the next notification the client
    // reads is the doc_update one.
    EXPECT_TRUE(gateway->notify("map_update", R"({"x":1})").empty());
    ASSERT_EQ(gateway->notify("doc_update", R"({"x":1})").size(), 1u);
    auto typed = client.next<msg::Notification>();
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->getMessageType(), "doc_update");
    EXPECT_EQ(payloadText(typed->getPayload()), R"({"x":1})");
    // lastHeader is the header of the frame the peer read last; it names the context that matched.
    EXPECT_EQ(client.lastHeader["notification_ctx_id"], "ctx-a");

    // The third argument false sends the notification untyped: the frame's type is empty. The
    // payload's own fields are merged with orv_message_type and orv_message_id, e.g. {"x":2}
    // arrives with x still 2.
    ASSERT_EQ(gateway->notify("list_update", R"({"x":2})", false).size(), 1u);
    auto untyped = client.next<msg::Notification>();
    ASSERT_TRUE(untyped);
    EXPECT_EQ(untyped->getMessageType(), "");
    EXPECT_EQ(client.lastHeader["notification_ctx_id"], "ctx-a");
    auto envelope = nlohmann::json::parse(payloadText(untyped->getPayload()));
    EXPECT_EQ(envelope["orv_message_type"], "list_update");
    EXPECT_EQ(envelope["x"], 2);
    EXPECT_TRUE(envelope.contains("orv_message_id"));

    const auto deleteId = client.deleteContext("ctx-a");
    auto deleteReply = client.next<msg::Reply>();
    EXPECT_EQ(deleteReply->getId(), deleteId);
    EXPECT_EQ(deleteReply->getStatus().code, 200u);
    // After the delete, no context matches doc_update any more.
    EXPECT_TRUE(gateway->notify("doc_update", R"({"x":3})").empty());
    // Deleting a context that no longer exists is answered with 404.
    client.deleteContext("ctx-a");
    EXPECT_EQ(client.next<msg::Reply>()->getStatus().code, 404u);
}

// The gateway can send pings, client updates and closes of its own. It records the client's
// replies to them and does not answer those replies.
TEST_F(GatewaySession, SendsPingsClientUpdatesAndClosesAndRecordsTheRepliesWithoutAnsweringThem)
{
    TestPeer client(gateway.rawClientOptions());
    client.init("token");
    client.next();
    auto connection = gateway->waitForConnection(1, TestPeer::WAIT);

    // Each send returns the id of the frame it wrote, which the client's reply must carry.
    const auto pingId = connection->sendPing();
    auto ping = client.next<msg::Ping>();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->getId(), pingId);
    client.reply(pingId);

    const auto updateId = connection->sendClientUpdate("token_about_to_expire");
    auto update = client.next<msg::ClientUpdate>();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->getClientUpdateType(), "token_about_to_expire");
    client.reply(updateId);
    // waitForReplyTo returns the recorded reply, here with the status 200 that reply() sent.
    auto recorded = connection->waitForReplyTo(updateId, TestPeer::WAIT);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->statusCode(), 200u);
    // The ping's reply, sent before the update's, was recorded as well.
    EXPECT_TRUE(connection->waitForReplyTo(pingId, TestPeer::WAIT));

    // The replies were not answered: the next frame the client sees is the close.
    const auto closeId = connection->sendClose(308, "Moved", R"({"reason":"offload"})");
    auto close = client.next<msg::Close>();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->getId(), closeId);
    EXPECT_EQ(close->getStatus().code, 308u);
    EXPECT_EQ(payloadText(close->getPayload()), R"({"reason":"offload"})");

    // Once the client answers the close, the gateway closes the websocket.
    client.reply(closeId);
    // receive yields nothing because the socket ended, with the WebSocket normal-closure code
    // 1000.
    EXPECT_FALSE(client.raw.receive(TestPeer::WAIT));
    EXPECT_TRUE(client.raw.ended());
    EXPECT_EQ(client.raw.closeCode(), 1000);
    EXPECT_TRUE(connection->waitClosed(TestPeer::WAIT));
}

// With a 20 ms interval and a peer that sends nothing, not even init, the client reads three pings
// in turn. waitForPing(n) returns the id of the gateway's nth ping, and must match the ping just
// read. Each answer is then recorded against that id.
TEST(GatewayKeepAlive, PingsAQuietConnectionEachIntervalAndRecordsTheAnswers)
{
    LocalGateway gateway{false, 20ms};
    TestPeer client(gateway.rawClientOptions());
    // The connection is recorded on the websocket upgrade alone, before any init.
    auto connection = gateway->waitForConnection(1, TestPeer::WAIT);
    ASSERT_TRUE(connection);
    // The peer says nothing, so the gateway writes nothing but its pings.
    for (int number = 1; number <= 3; ++number)
    {
        auto ping = client.next<msg::Ping>();
        ASSERT_TRUE(ping);
        EXPECT_EQ(connection->waitForPing(number, TestPeer::WAIT), ping->getId());
        client.reply(ping->getId());
        EXPECT_TRUE(connection->waitForReplyTo(ping->getId(), TestPeer::WAIT));
    }
}

// A gateway built with true serves TLS. Its URL uses the wss scheme with host localhost and the
// gateway's port, and the upgrade request's host is localhost with that port.
TEST(GatewayTls, ServesTheSessionOverTlsWithTheTestCertificate)
{
    LocalGateway gateway{true, TestPeer::NO_PINGS};
    EXPECT_TRUE(gateway->tls());
    EXPECT_EQ(gateway.url(), "wss://localhost:" + std::to_string(gateway->port()));
    TestPeer client(gateway.rawClientOptions());
    client.init("token");
    auto reply = client.next<msg::Reply>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getStatus().code, 200u);
    EXPECT_EQ(gateway->waitForConnection(1, TestPeer::WAIT)->upgradeHost(),
              "localhost:" + std::to_string(gateway->port()));
}

}  // namespace
}  // namespace lumo::test
