// A misbehaving client gets an error reply or a close, never a crash, and the gateway goes on
// serving its other connections.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestPeer.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Support/LocalGateway.h"

namespace lumo::test {
namespace {

namespace msg = lumo::pellwire::messages;

// Builds a frame the way the gateway reads it: a line "PELLWIRE V3.0 <n>", where n counts only the
// header's JSON text, then that text, then the payload on its own line when one is given. For
// example, a header whose dump is 10 characters long starts the frame with "PELLWIRE V3.0 10\r\n".
std::string frame(const nlohmann::json& header, const std::string& payload = "")
{
    const std::string text = header.dump();
    std::string bytes = "PELLWIRE V3.0 " + std::to_string(text.size()) + "\r\n" + text + "\r\n";
    // An empty payload adds no line, so a frame without a payload ends right after the header's
    // CRLF.
    if (!payload.empty())
        bytes += payload + "\r\n";
    return bytes;
}

TEST(GatewayBadInput, AnswersOrClosesOnEveryBadFrameAndKeepsServingOthers)
{
    LocalGateway gateway{false, TestPeer::NO_PINGS};
    // The bystander is opened before any case, which makes it connection number 1 (the record
    // check below skips that number), and its init reply is read here so later reads see only
    // request replies.
    TestPeer bystander(gateway.rawClientOptions());
    bystander.init("token");
    bystander.next();

    struct Case
    {
        const char* name;
        std::string bytes;
        unsigned replyCode;  // 0: the gateway closes the websocket instead
        int closeCode;
    };
    // In "header not JSON" the preamble's 3 matches the 3 characters of "{x}", so only the JSON
    // itself is at fault. In "payload size mismatch" payload_size says 9 but "abc" is 3 bytes.
    // "over 8 MiB" is 8388609 bytes, one past the limit, and ends with websocket close 1009
    // (message too big) rather than 1002 (protocol error).
    const Case cases[] = {
        {"no line end", "garbage", 0, 1002},
        {"empty message", "", 0, 1002},
        {"header not JSON", "PELLWIRE V3.0 3\r\n{x}\r\n", 0, 1002},
        {"unknown method", frame({{"method", "bogus"}, {"id", "RQ1"}}), 400, 0},
        {"message without request", frame({{"method", "message"}, {"id", "RQ2"}, {"active_grant", "g"}}), 400, 0},
        {"message with a number header",
         frame({{"method", "message"},
                {"id", "RQ3"},
                {"active_grant", "g"},
                {"http_request", {{"host", "h"}, {"path", "/p"}, {"method", "GET"}, {"headers", {{"A", 1}}}}}}),
         400, 0},
        {"payload size mismatch", frame({{"method", "update"}, {"id", "RQ4"}, {"token", "t"}, {"payload_size", 9}}, "abc"),
         400, 0},
        {"init without token", frame({{"method", "init"}, {"id", "RQ5"}}), 400, 0},
        {"ping from a client", frame({{"method", "ping"}, {"id", "RQ6"}}), 501, 0},
        {"over 8 MiB", std::string(8 * 1024 * 1024 + 1, 'x'), 0, 1009},
    };
    // Each case gets a fresh connection, because a closing case ends its socket.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestPeer client(gateway.rawClientOptions());
        // The raw socket sends the bytes as given, so malformed frames reach the gateway
        // untouched.
        client.raw.send(c.bytes);
        if (c.replyCode != 0)
        {
            auto reply = client.next<msg::Reply>();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->getStatus().code, c.replyCode);
        }
        else
        {
            EXPECT_FALSE(client.raw.receive(TestPeer::WAIT));
            EXPECT_TRUE(client.raw.ended());
            EXPECT_EQ(client.raw.closeCode(), c.closeCode);
        }
        // The bystander must still get a reply to its own request after every case, which shows
        // the gateway stayed up.
        const auto id = bystander.request(lumo::HttpMethod::GET, "/still-there");
        EXPECT_EQ(bystander.next()->getId(), id);
    }

    // Each refused frame is in its connection's record with the reason (the ping is a good
    // frame of a method the gateway does not serve).
    for (const auto& connection : gateway->connections())
    {
        if (connection->number() == 1)
            continue;
        for (const auto& recorded : connection->frames())
            EXPECT_EQ(recorded.ok(), recorded.method == "ping") << recorded.error;
    }
}

}  // namespace
}  // namespace lumo::test
