// The transport over plain websockets against a real server on 127.0.0.1.

#include "TransportFixture.h"

#include <boost/asio/ip/tcp.hpp>

using namespace lumo::pellwire;
using namespace lumo::pellwire::test;

namespace {

// Only the behaviour is set; TLS, deflate and the other options keep their defaults.
Server::Options serve(Server::Behaviour behaviour = Server::Behaviour::Serve)
{
    Server::Options options;
    options.behaviour = behaviour;
    return options;
}

/// A port on 127.0.0.1 on which nobody listens.
uint16_t closedPort()
{
    // Binding port 0 lets the system choose a free port. The acceptor closes when the function
    // returns, leaving that port without a listener.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

class PlainTransport : public TransportFixture
{
};

}  // namespace

TEST_F(PlainTransport, UpgradesOnTheEndpointAndCarriesFramesBothWaysInOrder)
{
    Server server(serve());
    connect(plainAddress(server));
    ASSERT_THAT(observer->waitFor(1), ElementsAre("connected"));
    // The upgrade request goes to this fixed path whatever address was configured.
    EXPECT_EQ(server.lastTarget(), "/v3/wsconnect");
    EXPECT_EQ(server.lastHost(), "127.0.0.1");  // the Host header carries no port
    // The client offers permessage-deflate on every upgrade.
    EXPECT_TRUE(server.lastOfferedDeflate());

    std::vector<std::string> sent;
    for (int i = 0; i < 50; ++i)
    {
        // Each frame is 100 bytes longer than the one before, up to 4900 filler bytes, so ordering
        // is checked across many sizes.
        sent.push_back("frame " + std::to_string(i) + std::string(static_cast<size_t>(i) * 100, 'x'));
        transport->sendMessage(std::make_shared<std::vector<char>>(textBytes(sent.back())));
    }
    ASSERT_TRUE(server.waitForReceived(sent.size()));
    EXPECT_EQ(server.received(), sent);

    server.send(textBytes("first"));
    server.send({});  // a message of zero bytes is skipped
    server.send(textBytes("second"));
    // Two text messages arrive in order with the empty one between them skipped, so three events
    // in total.
    EXPECT_THAT(observer->waitFor(3), ElementsAre("connected", "message first", "message second"));
}

TEST_F(PlainTransport, SchemeChoosesPlainOrTls)
{
    Server plain(serve());
    Server::Options tlsOptions = serve();
    tlsOptions.tls = Server::Tls{testPki().localhost.certificate, testPki().localhost.privateKey};
    Server tls(tlsOptions);

    struct Case
    {
        std::string scheme;
        bool tls;
    };
    // "wss" is TLS like "https": a secure-websocket address never carries the token in the clear.
    for (const Case& c : {Case{"ws", false}, Case{"http", false}, Case{"https", true}, Case{"HTTPS", true},
                          Case{"wss", true}, Case{"WsS", true}})
    {
        SCOPED_TRACE(c.scheme);
        auto recorder = std::make_shared<RecordingObserver>();
        // Secure schemes go to the TLS server and the others to the plain one; a mismatch would
        // fail the handshake.
        const Server& server = c.tls ? tls : plain;
        // Each address names localhost, matching the localhost certificate the TLS server
        // presents.
        transport->connect(configuration(c.scheme + "://localhost:" + std::to_string(server.port())), recorder);
        EXPECT_THAT(recorder->waitFor(1), ElementsAre("connected"));
        transport->disconnect("next");
        // A user disconnect is reported with code 14 and the given reason. Each round ends
        // disconnected, so the same transport can connect again.
        EXPECT_THAT(recorder->waitFor(2), ElementsAre("connected", "disconnected 14 next"));
    }
}

TEST_F(PlainTransport, SilencePastTheReadTimeoutEndsTheConnection)
{
    auto timings = generousTimings();
    // The server sends nothing after the upgrade, so 50 ms of silence is enough to end the
    // connection.
    timings.readSilenceTimeout = 50ms;
    makeTransport(timings);
    Server server(serve());
    connect(plainAddress(server));
    // The timeout gives an error event and then a disconnect, both code 14 with the same text.
    EXPECT_THAT(observer->waitFor(3),
                ElementsAre("connected", "error 14 Keep-Alive timeout. Connection terminated.",
                            "disconnected 14 Keep-Alive timeout. Connection terminated."));
}

TEST_F(PlainTransport, APeerThatNeverAnswersTimesOutWhileConnecting)
{
    auto timings = generousTimings();
    timings.connectTimeout = 50ms;
    makeTransport(timings);
    // StallOnAccept never completes the upgrade. The connect timeout reports the same keep-alive
    // text, without a "connected" event first.
    Server server(serve(Server::Behaviour::StallOnAccept));
    connect(plainAddress(server));
    EXPECT_THAT(observer->waitFor(2), ElementsAre("error 14 Keep-Alive timeout. Connection terminated.",
                                                  "disconnected 14 Keep-Alive timeout. Connection terminated."));
}

TEST_F(PlainTransport, FailuresOnTheWayAreReportedWithTheirStepAndError)
{
    Server rejecting(serve(Server::Behaviour::RejectUpgrade));
    Server closing(serve(Server::Behaviour::CloseOnAccept));
    struct Case
    {
        std::string address;
        std::string expectedStart;
    };
    // The closed port is taken once, before the cases are built.
    const uint16_t nobody = closedPort();
    for (const Case& c : {
             // Connect and resolve failures use code 12 and handshake failures use code 6. Only
             // the start is compared, since the rest is the system's error text. Names under
             // .invalid never resolve.
             Case{"ws://127.0.0.1:" + std::to_string(nobody), "disconnected 12 Could not connect to host 127.0.0.1: "},
             Case{"ws://nonexistent.invalid:80", "disconnected 12 Could not resolve host nonexistent.invalid: "},
             Case{plainAddress(rejecting), "disconnected 6 Failed on websocket handshake: "},
             Case{plainAddress(closing), "disconnected 6 Failed on websocket handshake: "},
         })
    {
        SCOPED_TRACE(c.address);
        auto recorder = std::make_shared<RecordingObserver>();
        transport->connect(configuration(c.address), recorder);
        // A failure before connecting gives exactly one event, a disconnect with no separate error
        // event.
        auto events = recorder->waitFor(1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_THAT(events[0], StartsWith(c.expectedStart));
    }
}

TEST_F(PlainTransport, APeerThatClosesOrDropsIsADisconnectWithError12)
{
    Server closing(serve(Server::Behaviour::CloseAfterUpgrade));
    connect(plainAddress(closing));
    auto events = observer->waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "connected");
    // A peer that closes after the upgrade is reported as a read failure with code 12.
    EXPECT_THAT(events[1], StartsWith("disconnected 12 read: "));

    Server dropping(serve());
    connect(plainAddress(dropping));
    // The shared observer now holds connected, disconnected and connected again.
    ASSERT_EQ(observer->waitFor(3).size(), 3u);
    dropping.dropConnections();
    events = observer->waitFor(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_THAT(events[3], StartsWith("disconnected 12 read: "));
}

TEST_F(PlainTransport, AMessageOverTheReadLimitFailsTheRead)
{
    auto options = serve();
    options.deflate = false;  // uncompressed, the frame's length alone fails the read
    Server server(options);
    connect(plainAddress(server));
    ASSERT_THAT(observer->waitFor(1), ElementsAre("connected"));
    // One byte over the limit is enough to fail the read.
    server.send(std::vector<char>(TNWebsocket::MAX_MESSAGE_SIZE + 1, 'a'));
    auto events = observer->waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_THAT(events[1], StartsWith("disconnected 12 read: "));
}

TEST_F(PlainTransport, ConnectWhileConnectingEndsTheAttemptAndTheNextConnectStartsAnew)
{
    Server stalling(serve(Server::Behaviour::StallOnAccept));
    Server server(serve());
    auto first = std::make_shared<RecordingObserver>();
    auto second = std::make_shared<RecordingObserver>();
    transport->connect(configuration(plainAddress(stalling)), first);
    transport->connect(configuration(plainAddress(server)), second);
    // The refusal goes to the observer already held, not to the one passed with the refused call.
    EXPECT_THAT(first->waitFor(1), ElementsAre("disconnected 0 Transport is not in disconnected state"));
    // The refused call left the transport disconnected, so this connect succeeds with the second
    // observer.
    transport->connect(configuration(plainAddress(server)), second);
    EXPECT_THAT(second->waitFor(1), ElementsAre("connected"));
    // The first observer receives nothing after the refusal.
    EXPECT_EQ(first->events().size(), 1u);
}

TEST_F(PlainTransport, DisconnectAndStop)
{
    Server server(serve());
    transport->disconnect("while disconnected");  // reports nothing
    connect(plainAddress(server));
    ASSERT_THAT(observer->waitFor(1), ElementsAre("connected"));
    transport->sendMessage(std::make_shared<std::vector<char>>(textBytes("before")));
    ASSERT_TRUE(server.waitForReceived(1));
    transport->disconnect("user");
    ASSERT_THAT(observer->waitFor(2), ElementsAre("connected", "disconnected 14 user"));

    // Sent while disconnected, this frame is dropped; the final check shows the server only ever
    // got "before".
    transport->sendMessage(std::make_shared<std::vector<char>>(textBytes("dropped")));
    connect(plainAddress(server));
    ASSERT_EQ(observer->waitFor(3).size(), 3u);
    transport->stop();
    // The second stop adds no event, as the list below shows.
    transport->stop();
    EXPECT_THAT(observer->events(), ElementsAre("connected", "disconnected 14 user", "connected",
                                                "disconnected 14 Websocket stopped"));

    // A stopped transport ignores every call; a later transport still works.
    connect(plainAddress(server));
    transport->disconnect("ignored");
    // A fresh transport replaces the stopped one. The earlier connect and disconnect on the
    // stopped transport added nothing, so the fifth event is this connect's "connected".
    makeTransport(generousTimings());
    connect(plainAddress(server));
    const auto events = observer->waitFor(5);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events.back(), "connected");
    EXPECT_EQ(server.received(), std::vector<std::string>{"before"});
}

TEST_F(PlainTransport, DestroyingAConnectedTransportReportsTheStop)
{
    Server server(serve());
    connect(plainAddress(server));
    ASSERT_THAT(observer->waitFor(1), ElementsAre("connected"));
    transport.reset();  // the last owner may be a session thread still inside its callback
    EXPECT_THAT(observer->waitFor(2), ElementsAre("connected", "disconnected 14 Websocket stopped"));
}

TEST_F(PlainTransport, AnAddressThatDoesNotParseReportsNothingAndLeavesTheTransportDisconnected)
{
    Server server(serve());
    connect("");  // the parser's exception leaves the queued call; the pool logs it
    connect(plainAddress(server));
    EXPECT_THAT(observer->waitFor(1), ElementsAre("connected"));
}

TEST_F(PlainTransport, TheSentFrameIsLoggedWithItsSecretsMasked)
{
    Server server(serve());
    connect(plainAddress(server));
    ASSERT_THAT(observer->waitFor(1), ElementsAre("connected"));
    // This frame is never parsed by the transport, only sent as is. The log line below reports its
    // byte count.
    const std::string frame = "PELLWIRE V3.0 init 57\r\n{\"method\":\"init\",\"token\":\"very-secret-token\"}\r\n";
    transport->sendMessage(std::make_shared<std::vector<char>>(textBytes(frame)));
    ASSERT_TRUE(server.waitForReceived(1));
    EXPECT_EQ(server.received()[0], frame);  // the wire carries the token, the log does not
    ASSERT_TRUE(log.waitFor("Sending frame via websocket (" + std::to_string(frame.size()) + " bytes)"));
    // The secret token must not appear anywhere in the captured log.
    EXPECT_FALSE(log.contains("very-secret-token"));
}

TEST_F(PlainTransport, LargeAndSmallMessagesInTurnArriveWholeAndInOrder)
{
    Server server(serve());
    connect(plainAddress(server));
    ASSERT_THAT(observer->waitFor(1), ElementsAre("connected"));
    ASSERT_TRUE(server.waitForUpgrades(1));  // the server sends only on connections it has taken up

    // The read buffer grows for a large message and gives the room back afterwards; no message
    // may keep bytes of an earlier one or lose its own.
    std::string large(1 << 20, 'x');
    for (size_t i = 0; i < large.size(); i += 4096)
        large[i] = static_cast<char>('a' + (i / 4096) % 26);
    const std::vector<std::string> messages = {large, "small", large.substr(0, 70000), "tail"};
    for (const auto& message : messages)
        server.send(textBytes(message));
    const auto events = observer->waitFor(1 + messages.size());
    ASSERT_EQ(events.size(), 1 + messages.size());
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing megabyte-long strings.
    for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_TRUE(events[i + 1] == "message " + messages[i]) << "message " << i << " differs";
}

namespace {

/// Answers every message from inside the callback and stops the transport on "stop".
class AnsweringObserver : public RecordingObserver
{
public:
    void onMessageReceived(const std::shared_ptr<std::vector<char>>& message) override
    {
        // The message is recorded before answering, so the event record stays in arrival order
        // even when the call stops the transport.
        RecordingObserver::onMessageReceived(message);
        // The transport is held weakly, so the observer does not keep it alive; once it is gone,
        // messages are only recorded.
        auto alive = transport.lock();
        if (!alive)
            return;
        const std::string text(message->begin(), message->end());
        if (text == "stop")
            alive->stop();
        else
            alive->sendMessage(std::make_shared<std::vector<char>>(textBytes("re: " + text)));
    }

    // Set by the test after construction; empty until then.
    std::weak_ptr<TNWebsocket> transport;
};

}  // namespace

TEST_F(PlainTransport, AnObserverMaySendAndStopFromInsideTheCallback)
{
    Server server(serve());
    auto answering = std::make_shared<AnsweringObserver>();
    answering->transport = transport;
    transport->connect(configuration(plainAddress(server)), answering);
    ASSERT_THAT(answering->waitFor(1), ElementsAre("connected"));
    ASSERT_TRUE(server.waitForUpgrades(1));

    server.send(textBytes("a"));
    server.send(textBytes("b"));
    ASSERT_TRUE(server.waitForReceived(2));
    // Each reply is sent from inside the callback, and the replies arrive in the order of the
    // messages they answer.
    EXPECT_EQ(server.received(), (std::vector<std::string>{"re: a", "re: b"}));

    server.send(textBytes("stop"));
    server.send(textBytes("after"));
    // "after" is sent after "stop" but never recorded; the record ends with the stop.
    EXPECT_THAT(answering->waitFor(5), ElementsAre("connected", "message a", "message b", "message stop",
                                                   "disconnected 14 Websocket stopped"));
    // A message already on its way when the transport stopped is never delivered: once the pool
    // has run its last handler, the record still ends with the stop.
    pool->stop();
    // With the pool stopped no further handler can run, so the count is final.
    EXPECT_EQ(answering->events().size(), 5u);
}
