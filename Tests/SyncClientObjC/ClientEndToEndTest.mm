// The client against the local gateway: connecting, the token's expiry and its update, shutdown,
// and a certificate store that trusts no server.

#import "ClientTestSupport.h"
#import "Dispatch.h"
#import "SCNetworkReachability.h"
#import "UIKit.h"

#include "Support/GatewayFixture.h"
#include "Support/LocalGateway.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

using clienttest::Creation;
using clienttest::TokenUpdate;

namespace {

using lumo::test::wireTimings;

/// The client's public log level for one scope; it applies to every logger, a capture's too.
class PublicLogLevel
{
public:
    explicit PublicLogLevel(ZELLogLevel level)
        : saved_([OrvaloSyncClient logLevel])
    {
        [OrvaloSyncClient setLogLevel:level];
    }
    ~PublicLogLevel() { [OrvaloSyncClient setLogLevel:saved_]; }
    PublicLogLevel(const PublicLogLevel&) = delete;
    PublicLogLevel& operator=(const PublicLogLevel&) = delete;

private:
    ZELLogLevel saved_;
};

class ClientEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clienttest::writeRootCertificates(gateway.pki().ca.certificate);
        [GatewayClient setGatewayURL:[NSString stringWithUTF8String:gateway.url().c_str()]];
        delegate = [RecordingDelegate new];
    }
    void TearDown() override
    {
        [client shutdown];
        [client release];
        clienttest::settle();
        [delegate release];
        [GatewayClient setGatewayURL:nil];
    }

    /// Creates the client and waits for its set-up.
    void create(const lumo::Timings& timings = wireTimings())
    {
        client = [[GatewayClient alloc] initWithToken:@"first-token"
                                           properties:nil
                                             delegate:delegate
                                              timings:timings
                                           completion:creation.completion];
        ASSERT_NE(nil, client);
        ASSERT_TRUE(clienttest::runMainUntil([&] { return creation.calls > 0; }));
        ASSERT_EQ(std::make_pair(0L, std::string()), creation.error());
    }

    lumo::test::LocalGateway gateway;
    RecordingDelegate* delegate = nil;
    Creation creation;
    OrvaloSyncClient* client = nil;
};

TEST_F(ClientEndToEnd, ConnectsLosesItsTokenGetsANewOneAndShutsDown)
{
    ASSERT_NO_FATAL_FAILURE(create());
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [delegate lastState] == ZELClientConnectionStateConnected; }));
    EXPECT_EQ(ZELClientConnectionStateConnected, client.connectionState);
    NSArray* states = delegate.states;
    for (NSUInteger i = 1; i < [states count]; ++i)
        EXPECT_FALSE([[states objectAtIndex:i] isEqual:[states objectAtIndex:i - 1]]) << "one call per change";

    auto first = gateway->waitForConnection(1, std::chrono::seconds(30));
    ASSERT_TRUE(first);
    first->sendClose(410, "Gone");
    ASSERT_TRUE(clienttest::runMainUntil([&] { return delegate.expired > 0; }));

    TokenUpdate update;
    [client updateToken:@"second-token" completion:update.completion];
    ASSERT_TRUE(clienttest::runMainUntil([&] { return update.calls > 0; }));
    EXPECT_TRUE([update.result.get() isSuccessful]) << update.message();
    auto second = gateway->waitForConnection(2, std::chrono::seconds(30));
    ASSERT_TRUE(second);
    EXPECT_TRUE(clienttest::runMainUntil([&] { return client.connectionState == ZELClientConnectionStateConnected; }));

    [client shutdown];
    EXPECT_EQ(ZELClientConnectionStateUnknown, client.connectionState);
    TokenUpdate late;
    [client updateToken:@"third-token" completion:late.completion];
    ASSERT_TRUE(clienttest::runMainUntil([&] { return late.calls > 0; }));
    EXPECT_EQ("Error updating token, invalid client.", late.message());
}

TEST_F(ClientEndToEnd, ATokenUpdateInFlightAtShutdownAnswersThatTheClientIsUnavailable)
{
    ASSERT_NO_FATAL_FAILURE(create());
    auto connection = gateway->waitForConnection(1, std::chrono::seconds(30));
    ASSERT_TRUE(connection);
    ASSERT_TRUE(clienttest::runMainUntil([&] { return client.connectionState == ZELClientConnectionStateConnected; }));
    gateway->dropReplies("update");
    TokenUpdate update;
    [client updateToken:@"second-token" completion:update.completion];
    ASSERT_TRUE(connection->waitForMethod("update", std::chrono::seconds(30)));
    [client shutdown];
    ASSERT_TRUE(clienttest::runMainUntil([&] { return update.calls > 0; }));
    clienttest::settle();
    EXPECT_EQ(1, update.calls);
    EXPECT_EQ("Client unavailable.", update.message());
}

TEST_F(ClientEndToEnd, RegainingTheNetworkOrTheForegroundReconnectsAtOnce)
{
    // A back-off far longer than any test: only the client's reconnect request brings the next
    // connection.
    lumo::Timings timings = wireTimings();
    timings.pellwire.reconnectMinDelay = std::chrono::minutes(30);
    timings.pellwire.reconnectMaxDelay = std::chrono::minutes(30);
    ASSERT_NO_FATAL_FAILURE(create(timings));
    const std::function<void()> triggers[] = {
        [] { lumo::standin::setReachabilityFlags(kSCNetworkReachabilityFlagsReachable); },
        [] {
            [[NSNotificationCenter defaultCenter] postNotificationName:UIApplicationWillEnterForegroundNotification
                                                                object:nil];
        },
    };
    ASSERT_TRUE(clienttest::runMainUntil([&] { return client.reachability != nil; }));
    size_t connections = 1;
    for (const auto& trigger : triggers)
    {
        auto connection = gateway->waitForConnection(static_cast<int>(connections), std::chrono::seconds(30));
        ASSERT_TRUE(connection);
        ASSERT_TRUE(clienttest::runMainUntil([&] { return client.connectionState == ZELClientConnectionStateConnected; }));
        lumo::test::LogCapture log;
        connection->dropTcp();
        ASSERT_TRUE(log.waitFor("startRetryTimer", std::chrono::seconds(30)));  // waiting out its back-off
        trigger();
        ++connections;
        EXPECT_TRUE(clienttest::runMainUntil([&] { return gateway->connections().size() >= connections; }));
        lumo::standin::resetReachability();
    }
}

TEST_F(ClientEndToEnd, ABundleWithoutCertificatesTrustsNoServer)
{
    clienttest::writeRootCertificates("no certificate here\n");
    // The refused handshake is logged once (a client that cannot verify the server stops), as
    // soon as the set-up has connected: the capture starts before the creation, whose logging
    // set-up keeps it at the public log level.
    PublicLogLevel traced(ZELLogLevelTrace);
    lumo::test::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(create());
    ASSERT_TRUE(log.waitFor("Failed on ssl handshake", std::chrono::seconds(30)));
    clienttest::settle();
    EXPECT_NE(ZELClientConnectionStateConnected, client.connectionState);
    EXPECT_EQ(0, gateway->upgradeRequests());
    EXPECT_EQ(NSNotFound, [delegate.states indexOfObject:[NSNumber numberWithInteger:ZELClientConnectionStateConnected]]);
}

}  // namespace
