// The transport over TLS against a real server on 127.0.0.1 with certificates made for the run.

#include "TransportFixture.h"

#include <stdexcept>

using namespace lumo::pellwire;
using namespace lumo::pellwire::test;

namespace {
using lumo::testpki::PemPair;

// The behaviour defaults to Serve; the error-path tests pass CloseOnAccept, RejectUpgrade or
// StallOnAccept instead.
Server::Options tlsServer(const PemPair& leaf, Server::Behaviour behaviour = Server::Behaviour::Serve)
{
    Server::Options options;
    options.behaviour = behaviour;
    options.tls = Server::Tls{leaf.certificate, leaf.privateKey};
    return options;
}

class TlsTransport : public TransportFixture
{
};

}  // namespace

// The fixture's transport trusts only the test CA and tlsAddress names localhost, which this leaf
// covers; the test also checks the upgrade target and Host header, one message each way, and that
// a local disconnect reports "disconnected 14" with the given reason.
TEST_F(TlsTransport, ALeafChainingToATrustedRootAndNamingTheHostConnects)
{
    Server server(tlsServer(testPki().localhost));
    connect(tlsAddress(server));
    ASSERT_THAT(observer->waitFor(1), ElementsAre("connected"));
    EXPECT_EQ(server.lastTarget(), "/v3/wsconnect");
    EXPECT_EQ(server.lastHost(), "localhost");

    // waitForReceived bounds the wait so the server's record is read only after the frame arrived.
    transport->sendMessage(std::make_shared<std::vector<char>>(textBytes("up")));
    ASSERT_TRUE(server.waitForReceived(1));
    EXPECT_EQ(server.received(), std::vector<std::string>{"up"});
    server.send(textBytes("down"));
    EXPECT_THAT(observer->waitFor(2), ElementsAre("connected", "message down"));

    transport->disconnect("done");
    EXPECT_THAT(observer->waitFor(3), ElementsAre("connected", "message down", "disconnected 14 done"));
}

TEST_F(TlsTransport, AnIpAddressIsCheckedAgainstTheCertificatesAddresses)
{
    Server server(tlsServer(testPki().localhost));  // names 127.0.0.1 as well as localhost
    connect("https://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_THAT(observer->waitFor(1), ElementsAre("connected"));
}

TEST_F(TlsTransport, CertificatesThatDoNotProveTheServerAreRefusedWithError2)
{
    struct Case
    {
        const char* name;
        // A reference into the static testPki(), which outlives the loop.
        const PemPair& leaf;
    };
    const auto& pki = testPki();
    // Each case gets its own server and recorder, so no event from one case reaches the next;
    // every case must fail in the TLS handshake with error 2.
    for (const Case& c : {Case{"expired", pki.expired}, Case{"other host", pki.otherHost},
                          Case{"self-signed", pki.selfSigned}, Case{"root not trusted", pki.foreignLeaf}})
    {
        SCOPED_TRACE(c.name);
        Server server(tlsServer(c.leaf));
        auto recorder = std::make_shared<RecordingObserver>();
        transport->connect(configuration(tlsAddress(server)), recorder);
        auto events = recorder->waitFor(1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_THAT(events[0], StartsWith("disconnected 2 Failed on ssl handshake: "));
        // No upgrade recorded shows the refusal happened before any HTTP request.
        EXPECT_EQ(server.upgrades(), 0u);
    }
}

TEST_F(TlsTransport, OnlyTheExactSwitchTurnsVerificationOff)
{
    Server server(tlsServer(testPki().selfSigned));
    struct Case
    {
        std::optional<std::string> value;
        bool verifies;
    };
    // Only the exact string "1" turns checking off; absent, empty, "0", "00", "true" and "1 " with
    // a trailing space all leave it on, so the self-signed server is refused.
    for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{"0", true}, Case{"00", true},
                          Case{"true", true}, Case{"1 ", true}, Case{"1", false}})
    {
        SCOPED_TRACE(c.value.value_or("<absent>"));
        std::unordered_map<std::string, std::string> more;
        // The absent case leaves the key out of the map, unlike the empty-string case.
        if (c.value)
            more[lumo::ConfigKeys::testsDisableCertificates] = *c.value;
        auto recorder = std::make_shared<RecordingObserver>();
        transport->connect(configuration(tlsAddress(server), more), recorder);
        auto events = recorder->waitFor(1);
        ASSERT_EQ(events.size(), 1u);
        if (c.verifies)
        {
            // The fixture log gathers lines across all cases; "1" comes last, so the earlier cases
            // can check that the warning has not been logged yet.
            EXPECT_FALSE(log.contains("WITHOUT peer certificate verification"));
            EXPECT_THAT(events[0], StartsWith("disconnected 2 "));
        }
        else
        {
            EXPECT_EQ(events[0], "connected");
            EXPECT_TRUE(log.contains("SslWebsocketSession WITHOUT peer certificate verification"));
            // Waiting for the disconnect ends the session before the recorder goes out of scope.
            transport->disconnect("next");
            recorder->waitFor(2);
        }
    }
}

// Failures that are not certificate refusals report error 6, whether the server closes during the
// TLS handshake or rejects the websocket upgrade.
TEST_F(TlsTransport, OtherHandshakeFailuresAreError6)
{
    Server closing(tlsServer(testPki().localhost, Server::Behaviour::CloseOnAccept));
    connect(tlsAddress(closing));
    auto events = observer->waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0], StartsWith("disconnected 6 Failed on ssl handshake: "));

    Server rejecting(tlsServer(testPki().localhost, Server::Behaviour::RejectUpgrade));
    connect(tlsAddress(rejecting));
    // The fixture observer keeps the first connect's event, so the second connect's is at index 1.
    events = observer->waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_THAT(events[1], StartsWith("disconnected 6 Failed on websocket handshake: "));
}

TEST_F(TlsTransport, TimeOutsWhileHandshakingAndWhileConnected)
{
    auto timings = generousTimings();
    // Only the connect time-out is short, so the stalling server ends the attempt with an error
    // and then a disconnect, both error 14.
    timings.connectTimeout = 50ms;
    makeTransport(timings);

    Server stalling(tlsServer(testPki().localhost, Server::Behaviour::StallOnAccept));
    connect(tlsAddress(stalling));
    EXPECT_THAT(observer->waitFor(2), ElementsAre("error 14 Keep-Alive timeout. Connection terminated.",
                                                  "disconnected 14 Keep-Alive timeout. Connection terminated."));

    // The real handshake must finish however busy the machine: only the silence after it is short.
    timings = generousTimings();
    timings.readSilenceTimeout = 50ms;
    makeTransport(timings);
    Server silent(tlsServer(testPki().localhost));
    connect(tlsAddress(silent));
    // makeTransport keeps the same observer, so the two events from the stalling server come first
    // and the silent server's connect, error and disconnect follow.
    auto events = observer->waitFor(5);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[2], "connected");
    EXPECT_EQ(events[3], "error 14 Keep-Alive timeout. Connection terminated.");
    EXPECT_EQ(events[4], "disconnected 14 Keep-Alive timeout. Connection terminated.");
}

namespace {

/// A collection whose first read fails the way a TLS library fault would.
class FailingOnceCollection : public lumo::ITNTlsCertificatesCollection
{
public:
    explicit FailingOnceCollection(std::vector<std::string> pems)
        : pems_(std::move(pems))
    {
    }

    std::vector<std::string> certificates() const override
    {
        // exchange lets exactly one call throw, even if calls race.
        if (!failed_.exchange(true))
            throw std::runtime_error("context: out of memory");
        return pems_;
    }

private:
    std::vector<std::string> pems_;
    // Mutable because certificates() is const.
    mutable std::atomic<bool> failed_{false};
};

}  // namespace

TEST_F(TlsTransport, AFailureWhileBuildingTheSessionIsReportedAndTheNextConnectWorks)
{
    FailingOnceCollection failing({testPki().ca.certificate});
    // The thrown message arrives as error 12, and the second connect succeeding shows the failure
    // leaves the transport usable.
    transport = std::make_shared<TNWebsocket>(pool, failing, generousTimings());
    Server server(tlsServer(testPki().localhost));
    connect(tlsAddress(server));
    EXPECT_THAT(observer->waitFor(1), ElementsAre("disconnected 12 context: out of memory"));
    connect(tlsAddress(server));
    EXPECT_THAT(observer->waitFor(2), ElementsAre("disconnected 12 context: out of memory", "connected"));
    transport.reset();  // before `failing` goes
}

TEST_F(TlsTransport, OnlyTheGivenRootsAreTrusted)
{
    // Certificates in the bundle beyond the first, and several per entry, are all trusted.
    const auto& pki = testPki();
    // foreignLeaf, refused when only ca is trusted, connects with this bundle of otherCa, stray
    // text and ca.
    CertificateCollection both(pki.otherCa.certificate + "garbage between\n" + pki.ca.certificate);
    transport = std::make_shared<TNWebsocket>(pool, both, generousTimings());
    Server server(tlsServer(pki.foreignLeaf));
    connect(tlsAddress(server));
    EXPECT_THAT(observer->waitFor(1), ElementsAre("connected"));
    transport.reset();

    // With an empty bundle no root is trusted, so the same server is refused with error 2.
    CertificateCollection none("");
    transport = std::make_shared<TNWebsocket>(pool, none, generousTimings());
    auto recorder = std::make_shared<RecordingObserver>();
    transport->connect(configuration(tlsAddress(server)), recorder);
    auto events = recorder->waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0], StartsWith("disconnected 2 "));
    // Reset while `none` is still in scope, since the transport was built from it.
    transport.reset();
}
