// The gateway's fault controls: each is one call, and each shows on the wire as the client
// would meet it.

#include <thread>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FaultInjector.h"
#include "TestPeer.h"
#include "Pellwire/Protocol/Messages/Notification.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Pellwire/Protocol/Exception.h"
#include "Pellwire/Protocol/Parser.h"
#include "Support/LocalGateway.h"

namespace lumo::test {
namespace {

namespace msg = lumo::pellwire::messages;
using namespace std::chrono_literals;

class GatewayFaults : public ::testing::Test
{
protected:
    LocalGateway gateway{false, TestPeer::NO_PINGS};
};

TEST_F(GatewayFaults, RefusedUpgradesFailTheHandshakeUntilTheirCountIsUsedUp)
{
    gateway->refuseUpgrades(2, 503);
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_THROW(TestPeer client(gateway.rawClientOptions()), boost::system::system_error);
    TestPeer client(gateway.rawClientOptions());
    // The client may see the switch before the gateway lists the connection: wait for it.
    ASSERT_TRUE(gateway->waitForConnection(1, TestPeer::WAIT));
    EXPECT_EQ(gateway->upgradeRequests(), 3);
    EXPECT_EQ(gateway->connections().size(), 1u);
}

TEST_F(GatewayFaults, AcceptingUpgradesAgainEndsTheirRefusalAndLeavesTheOtherFaults)
{
    gateway->refuseUpgrades(-1, 503);
    gateway->answerInits({401, "Unauthorized", 0, ""});
    EXPECT_THROW(TestPeer refused(gateway.rawClientOptions()), boost::system::system_error);
    gateway->acceptUpgrades();
    TestPeer client(gateway.rawClientOptions());
    client.init("token");
    auto reply = client.next<msg::Reply>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getStatus().code, 401u) << "the init answer still applies";
    EXPECT_EQ(gateway->upgradeRequests(), 2);
}

TEST_F(GatewayFaults, ADelayedUpgradeIsAcceptedAfterALaterOne)
{
    // The prompt connection's handshake and first reply must come within the delay, which the test
    // waits out: one that a busy machine's small exchange fits in many times over.
    gateway->delayUpgrades(5s);
    std::thread delayed([&] { TestPeer client(gateway.rawClientOptions()); });
    while (gateway->upgradeRequests() < 1)
        std::this_thread::sleep_for(1ms);
    TestPeer prompt(gateway.rawClientOptions());
    prompt.init("prompt");
    prompt.next();
    delayed.join();
    ASSERT_TRUE(gateway->waitForConnection(2, TestPeer::WAIT));
    auto connections = gateway->connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0]->token(), "prompt");
}

TEST_F(GatewayFaults, AnswersInitsWithTheGivenStatusErrorCodeAndPayload)
{
    const std::string backoff = R"({"backoff_policy":{"reconnect_max_ms":9000,"reconnect_min_ms":5000}})";
    gateway->answerInits({401, "Unauthorized", 20104, ""});
    gateway->answerInits({429, "Too Many Requests", 0, backoff});
    struct Expected
    {
        unsigned code;
        unsigned errorCode;
        std::string payload;
    };
    const Expected answers[] = {{401, 20104, ""}, {429, 0, backoff}, {200, 0, ""}};
    for (const auto& expected : answers)
    {
        SCOPED_TRACE(expected.code);
        TestPeer client(gateway.rawClientOptions());
        client.init("token");
        auto reply = client.next<msg::Reply>();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->getStatus().code, expected.code);
        EXPECT_EQ(reply->getStatus().errorCode, expected.errorCode);
        EXPECT_EQ(payloadText(reply->getPayload()), expected.payload);
        EXPECT_EQ(reply->getContinuationToken().empty(), expected.code != 200);
    }
}

TEST_F(GatewayFaults, DelaysAndDropsRepliesByMethodAndPath)
{
    TestPeer client(gateway.rawClientOptions());
    client.init("token");
    client.next();

    // The later request's reply must come within the delay, which the test waits out: one that a
    // busy machine's small exchange fits in many times over.
    gateway->delayReplies("message", 5s, 1, "/slow");
    const auto slow = client.request(lumo::HttpMethod::GET, "/slow");
    const auto fast = client.request(lumo::HttpMethod::GET, "/fast");
    EXPECT_EQ(client.next()->getId(), fast);
    EXPECT_EQ(client.next()->getId(), slow);

    gateway->dropReplies("update");
    client.update("token-2");
    const auto after = client.request(lumo::HttpMethod::GET, "/after");
    EXPECT_EQ(client.next()->getId(), after);
    const auto again = client.update("token-3");
    EXPECT_EQ(client.next()->getId(), again);  // the drop was used up

    // A timed-out reply: the service acts, the client hears that the gateway gave up waiting.
    std::atomic<int> served{0};
    gateway->route("/acted", [&](const gateway::UpstreamRequest&, gateway::Connection&) {
        ++served;
        return gateway::UpstreamResponse{};
    });
    gateway->timeOutReplies(1, "/acted");
    for (const unsigned expected : {504u, 200u})
    {
        client.request(lumo::HttpMethod::GET, "/acted");
        const auto reply = client.next<msg::Reply>();
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->getHttpStatus());
        EXPECT_EQ(reply->getHttpStatus()->code, expected);
    }
    EXPECT_EQ(served, 2);
}

TEST_F(GatewayFaults, ASilentGatewayRecordsButSendsNothingUntilItSpeaksAgain)
{
    TestPeer client(gateway.rawClientOptions());
    auto connection = gateway->waitForConnection(1, TestPeer::WAIT);
    connection->setSilent(true);
    client.init("token");
    ASSERT_TRUE(connection->waitForMethod("init", TestPeer::WAIT));
    connection->sendPing();
    EXPECT_FALSE(client.raw.receive(100ms));

    connection->setSilent(false);
    const auto id = client.request(lumo::HttpMethod::GET, "/any");
    EXPECT_EQ(client.next()->getId(), id);
}

TEST_F(GatewayFaults, EndsConnectionsWithOrWithoutAWebsocketClose)
{
    struct Case
    {
        const char* name;
        std::function<void(gateway::Connection&)> end;
        int closeCode;  // 0: the TCP connection ended without a close frame
    };
    const Case cases[] = {
        {"drop TCP", [](gateway::Connection& c) { c.dropTcp(); }, 0},
        {"close websocket", [](gateway::Connection& c) { c.closeWebsocket(); }, 1000},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        TestPeer client(gateway.rawClientOptions());
        auto connection = gateway->waitForConnection(static_cast<int>(i) + 1, TestPeer::WAIT);
        cases[i].end(*connection);
        EXPECT_FALSE(client.raw.receive(TestPeer::WAIT));
        EXPECT_TRUE(client.raw.ended());
        EXPECT_EQ(client.raw.closeCode(), cases[i].closeCode);
        EXPECT_TRUE(connection->waitClosed(TestPeer::WAIT));
        EXPECT_FALSE(connection->isOpen());
    }
}

TEST_F(GatewayFaults, SendsMalformedFramesAsTheyAre)
{
    TestPeer client(gateway.rawClientOptions());
    auto connection = gateway->waitForConnection(1, TestPeer::WAIT);
    const std::string malformed = "PELLWIRE V3.0 99\r\n{}\r\n";
    connection->sendRaw(malformed);
    auto bytes = client.raw.receive(TestPeer::WAIT);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), malformed);
    EXPECT_THROW(pellwire::Parser::parse(std::make_shared<std::vector<char>>(*bytes)), pellwire::exception);
}

TEST_F(GatewayFaults, FaultsInjectedWhileNotificationsAreHeldBackLeaveTheGatewaysTimersToItsThread)
{
    // The gateway's thread arms a timer for each notification it holds back while the test's
    // thread injects faults again and again, as a test holding notifications around its steps
    // does. (Under the thread sanitizer, a timer armed from the test's thread shows as a race.)
    TestPeer client(gateway.rawClientOptions());
    client.init("token");
    client.next();
    client.putContext("ctx", {"T"});
    client.next();
    const auto connection = gateway->waitForConnection(1, TestPeer::WAIT);
    ASSERT_TRUE(connection);
    gateway::FaultRates held;
    held.slowNotification = 1;
    held.maxNotificationDelay = 2ms;
    constexpr int rounds = 40;
    std::vector<std::string> sent;
    for (int i = 0; i < rounds; ++i)
    {
        sent.push_back(connection->sendNotification("ctx", "T", "{\"n\":" + std::to_string(i) + "}"));
        gateway->injectFaults(std::make_shared<gateway::FaultInjector>(i, held));
    }
    std::vector<std::string> received;
    for (int i = 0; i < rounds; ++i)
    {
        auto notification = client.next<msg::Notification>();
        ASSERT_TRUE(notification);
        received.push_back(notification->getId());
    }
    EXPECT_EQ(received, sent);
}

TEST_F(GatewayFaults, NotificationsHeldUntilReleasedGoOutInOrderThenFlowAgain)
{
    gateway->route("/v3/any", [](const gateway::UpstreamRequest&, gateway::Connection&) {
        return gateway::UpstreamResponse{};
    });
    TestPeer client(gateway.rawClientOptions());
    client.init("token");
    client.next();
    client.putContext("ctx", {"T"});
    client.next();
    const auto connection = gateway->waitForConnection(1, TestPeer::WAIT);
    ASSERT_TRUE(connection);

    gateway->holdNotifications();
    std::vector<std::string> sent;
    for (int i = 0; i < 3; ++i)
        sent.push_back(connection->sendNotification("ctx", "T", "{\"n\":" + std::to_string(i) + "}"));
    // Replies are not held: the reply to a later request comes first.
    const auto answered = client.request(lumo::HttpMethod::GET, "/v3/any");
    EXPECT_EQ(client.next()->getId(), answered);

    gateway->releaseNotifications();
    std::vector<std::string> received;
    for (int i = 0; i < 3; ++i)
    {
        auto notification = client.next<msg::Notification>();
        ASSERT_TRUE(notification);
        received.push_back(notification->getId());
    }
    EXPECT_EQ(received, sent);
    // Released, a notification goes out ahead of a later reply.
    const auto flowing = connection->sendNotification("ctx", "T", "{}");
    client.request(lumo::HttpMethod::GET, "/v3/any");
    EXPECT_EQ(client.next()->getId(), flowing);
}

TEST_F(GatewayFaults, RandomFaultsAnswerBusyHoldNotificationsInOrderAndLoseReplies)
{
    std::atomic<int> served{0};
    gateway->route("/v3/any", [&](const gateway::UpstreamRequest&, gateway::Connection&) {
        ++served;
        return gateway::UpstreamResponse{};
    });
    TestPeer client(gateway.rawClientOptions());
    client.init("token");
    client.next();
    client.putContext("ctx", {"T"});
    client.next();

    // Every request is answered busy, with a retry time, and never reaches the service.
    gateway::FaultRates busy;
    busy.busy = 1;
    auto injector = std::make_shared<gateway::FaultInjector>(1, busy);
    gateway->injectFaults(injector);
    for (int i = 0; i < 4; ++i)
    {
        client.request(lumo::HttpMethod::GET, "/v3/any");
        auto reply = client.next<msg::Reply>();
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->getHttpStatus());
        EXPECT_TRUE(reply->getHttpStatus()->code == 429 || reply->getHttpStatus()->code == 503);
        const auto& headers = reply->getHttpHeaders();
        ASSERT_EQ(headers.count("Retry-After"), 1u);
        EXPECT_EQ(headers.find("Retry-After")->second, "1");
    }
    EXPECT_EQ(served, 0);
    EXPECT_EQ(injector->counts().busy, 4);

    // Held notifications go out together, in the order they were sent.
    gateway::FaultRates held;
    held.slowNotification = 1;
    held.maxNotificationDelay = 200ms;
    gateway->injectFaults(std::make_shared<gateway::FaultInjector>(2, held));
    const auto connection = gateway->waitForConnection(1, TestPeer::WAIT);
    ASSERT_TRUE(connection);
    std::vector<std::string> sent;
    for (int i = 0; i < 3; ++i)
        sent.push_back(connection->sendNotification("ctx", "T", "{\"n\":" + std::to_string(i) + "}"));
    std::vector<std::string> received;
    for (int i = 0; i < 3; ++i)
    {
        auto notification = client.next<msg::Notification>();
        ASSERT_TRUE(notification);
        received.push_back(notification->getId());
    }
    EXPECT_EQ(received, sent);

    // A least delay holds a notification back at least that long, whatever the greatest delay.
    gateway::FaultRates late;
    late.slowNotification = 1;
    late.maxNotificationDelay = 1ms;
    late.minNotificationDelay = std::chrono::hours(1);
    auto delaying = std::make_shared<gateway::FaultInjector>(4, late);
    gateway->injectFaults(delaying);
    connection->sendNotification("ctx", "T", "{}");
    // The gateway's thread decides the delay when it takes the notification, later than the send
    // returns: only once it is held back may the next injector take over.
    ASSERT_TRUE(delaying->waitForCounts([](const gateway::FaultCounts& counts) { return counts.slowNotification == 1; }));
    EXPECT_FALSE(client.raw.receive(300ms));

    // A lost reply never comes; once the injector stops, replies come again.
    gateway::FaultRates lost;
    lost.lostReply = 1;
    auto losing = std::make_shared<gateway::FaultInjector>(3, lost);
    gateway->injectFaults(losing);
    client.request(lumo::HttpMethod::GET, "/v3/any");
    // Lost, not merely not yet answered: a stop before the gateway served the request would let
    // its reply out.
    ASSERT_TRUE(losing->waitForCounts([](const gateway::FaultCounts& counts) { return counts.lostReply == 1; }));
    EXPECT_FALSE(client.raw.receive(300ms));
    losing->stop();
    const auto answered = client.request(lumo::HttpMethod::GET, "/v3/any");
    EXPECT_EQ(client.next()->getId(), answered);
    EXPECT_EQ(served, 2);
}

}  // namespace
}  // namespace lumo::test
