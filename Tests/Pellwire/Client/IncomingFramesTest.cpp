/*
 * Feeds single incoming frames to an already connected client through onMessageReceived, then
 * checks two things: what the client sends back on the fake transport, and what its observers
 * record. The frames cover pings, notifications, methods the client does not serve, unparsable
 * text, stray replies and client updates. Replies leave asynchronously, so tests poll with
 * eventually before reading them.
 */
#include "Pellwire/Client/ClientFixture.h"

#include "Pellwire/Protocol/Messages/Reply.h"

namespace lumo::pellwire::client_test {

namespace {

// Scans the messages sent so far in send order and returns the first reply carrying this id, or
// null. The static cast is sound only because the method was checked to be REPLY.
std::shared_ptr<messages::Reply> replyTo(const FakeTransport& transport, const std::string& id)
{
    for (auto& message : transport.sentMessages()) {
        if (message->getMethod() == messages::REPLY && message->getId() == id) {
            return std::static_pointer_cast<messages::Reply>(message);
        }
    }
    return nullptr;
}

std::string payloadOf(const std::shared_ptr<messages::Reply>& reply)
{
    auto typed = reply->getPayload();
    // Gives an empty string both when the reply has no typed payload and when that payload has no
    // bytes, so tests can compare text directly.
    return typed && typed->payload ? std::string(typed->payload->begin(), typed->payload->size()) : std::string();
}

}  // namespace

TEST_F(ClientTest, PingIsAnsweredWithOk)
{
    connectClient();
    client->onMessageReceived(pingFrame("P1"));
    ASSERT_TRUE(eventually([&] { return replyTo(*transport, "P1") != nullptr; }));
    auto reply = replyTo(*transport, "P1");
    EXPECT_EQ(reply->getStatus().code, 200u);
    EXPECT_EQ(reply->getStatus().status, "ok");
    EXPECT_FALSE(reply->getPayload());
}

TEST_F(ClientTest, NotificationsAreAcknowledgedAndDelivered)
{
    connectClient();
    auto second = std::make_shared<RecordingObserver>();
    client->addObserver(second);
    // Lets the observer registration settle first, so both observers are in place when the
    // notifications arrive.
    drain();

    client->onMessageReceived(notificationFrame("N1", "orvalo.sync.event", "hello"));
    // An empty target yields an untargeted "message:" event rather than a "targeted" one, as the
    // loop checks for both observers.
    client->onMessageReceived(notificationFrame("N2", "", "plain"));
    for (auto* each : {observer.get(), second.get()}) {
        EXPECT_TRUE(each->has("targeted orvalo.sync.event: hello"));
        EXPECT_TRUE(each->has("message: plain"));
    }
    // Only N2's reply is awaited; N1 was fed first, and the test expects its 200 acknowledgement
    // to be there by then.
    ASSERT_TRUE(eventually([&] { return replyTo(*transport, "N2") != nullptr; }));
    EXPECT_EQ(replyTo(*transport, "N1")->getStatus().code, 200u);
    EXPECT_EQ(replyTo(*transport, "N2")->getStatus().code, 200u);
}

TEST_F(ClientTest, NotificationWithoutPayloadIsRefusedWith400)
{
    connectClient();
    client->onMessageReceived(notificationFrame("N3", "orvalo.sync.event", ""));
    ASSERT_TRUE(eventually([&] { return replyTo(*transport, "N3") != nullptr; }));
    auto reply = replyTo(*transport, "N3");
    EXPECT_EQ(reply->getStatus().code, 400u);
    EXPECT_EQ(reply->getStatus().status, "Bad request");
    EXPECT_EQ(payloadOf(reply), "Notification message must carry data");
    EXPECT_EQ(reply->getPayload()->type, "text/plain");
    // The refused notification must produce no targeted event on the observer.
    for (auto& event : observer->events()) {
        EXPECT_EQ(event.find("targeted"), std::string::npos);
    }
}

TEST_F(ClientTest, FramesTheClientDoesNotServeAreAnsweredWith501)
{
    connectClient();
    // A well-formed frame whose method is update, which this client only answers with 501.
    client->onMessageReceived(textFrame("PELLWIRE V3.0 41\r\n{\"id\":\"U1\",\"method\":\"update\",\"token\":\"x\"}\r\n"));
    ASSERT_TRUE(eventually([&] { return replyTo(*transport, "U1") != nullptr; }));
    auto reply = replyTo(*transport, "U1");
    EXPECT_EQ(reply->getStatus().code, 501u);
    EXPECT_EQ(reply->getStatus().status, "Not implemented yet");
    EXPECT_FALSE(reply->getPayload());
}

TEST_F(ClientTest, FramesThatDoNotParseAreLoggedAndChangeNothing)
{
    connectClient();
    const auto sentBefore = transport->sentMessages().size();
    // One frame has the wrong protocol name and the other has no header at all; both fail to parse
    // and are only logged.
    client->onMessageReceived(textFrame("OTHERPROTO V3.0 2\r\n{}\r\n"));
    client->onMessageReceived(textFrame("garbage"));
    EXPECT_TRUE(logs.contains("Exception while processing incoming message: "));
    drain();
    EXPECT_EQ(state(), PellwireStates::Connected);
    EXPECT_EQ(transport->sentMessages().size(), sentBefore);
}

TEST_F(ClientTest, ReplyWithoutPendingRequestIsDropped)
{
    connectClient();
    client->onMessageReceived(replyFrame("RQunknown", 200, "ok"));
    // A reply with no pending request is logged and consumed; nothing with that id is sent back.
    ASSERT_TRUE(logs.waitFor("There is no pending request for such reply: RQunknown. Skipping reply with code 200"));
    EXPECT_FALSE(replyTo(*transport, "RQunknown"));
}

TEST_F(ClientTest, TokenAboutToExpireReachesTheObservers)
{
    connectClient();
    client->onMessageReceived(clientUpdateFrame("C1", "token_about_to_expire"));
    // The unknown update kind is logged and ignored, yet it is still acknowledged, as the wait for
    // C2's reply below shows.
    client->onMessageReceived(clientUpdateFrame("C2", "something_else"));
    ASSERT_TRUE(observer->waitFor("tokenAboutToExpire"));
    ASSERT_TRUE(logs.waitFor("Ignoring unknown client update something_else"));
    ASSERT_TRUE(eventually([&] { return replyTo(*transport, "C2") != nullptr; }));
    EXPECT_EQ(replyTo(*transport, "C1")->getStatus().code, 200u);
}

}  // namespace lumo::pellwire::client_test
