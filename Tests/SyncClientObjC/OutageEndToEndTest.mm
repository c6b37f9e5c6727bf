// What an application of the Objective-C API meets while the gateway refuses every websocket
// upgrade with 503 after its client was denied or dropped: the token it gives keeps the client's
// back-off, also when the network or the foreground comes back meanwhile; a write made meanwhile
// is answered with the retry period's error while the outage lasts and never goes out; once the
// gateway accepts again the update is answered, and the document hears the other client again.

#import "SCNetworkReachability.h"
#import "TwoClientsEndToEnd.h"
#import "UIKit.h"
#import "ZELError.h"

#include "Support/GatewayRecords.h"
#include "Support/SyncClientFixture.h"
#include "Sync/SyncErrors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

using clienttest::Answers;
using clienttest::TokenUpdate;

namespace {

using namespace std::chrono_literals;

constexpr auto MIN_RECONNECT_DELAY = 100ms;
constexpr auto MAX_RECONNECT_DELAY = 400ms;

enum class Meanwhile
{
    Nothing,
    NetworkBack,  ///< reachability reports the network again during the back-off
    Foreground,   ///< the application returns to the foreground during the back-off
};

struct OutageCase
{
    const char* name;
    unsigned close;  ///< the close's status; 0 drops the TCP connection
    Meanwhile meanwhile;
};

void PrintTo(const OutageCase& c, std::ostream* os)
{
    *os << c.name;
}

class OutageEndToEnd : public clienttest::TwoClientsEndToEnd, public ::testing::WithParamInterface<OutageCase>
{
protected:
    void SetUp() override
    {
        TwoClientsEndToEnd::SetUp();
        delegate = [RecordingDelegate new];
    }
    void TearDown() override
    {
        TwoClientsEndToEnd::TearDown();
        [delegate release];
    }

    /// A request waiting for the connection gives up after its request timeout; the back-off is
    /// short but long enough that attempts back to back stand out from it.
    static lumo::Timings outageTimings()
    {
        lumo::Timings timings = lumo::test::syncWireTimings();
        timings.sync.requestTimeout = 2s;
        timings.pellwire.reconnectMinDelay = MIN_RECONNECT_DELAY;
        timings.pellwire.reconnectMaxDelay = MAX_RECONNECT_DELAY;
        return timings;
    }

    RecordingDelegate* delegate = nil;
    TokenUpdate update;  // answered while the client runs: it outlives the client
};

TEST_P(OutageEndToEnd, ATokenUpdateKeepsTheBackoffAndTheWriteIsAnsweredWithinItsRetryPeriod)
{
    const auto& param = GetParam();
    ASSERT_NO_FATAL_FAILURE(shareADocument(delegate, @"3000", outageTimings()));

    gateway->refuseUpgrades(-1, 503);
    const int refusedBefore = gateway->upgradeRequests();
    if (param.close)
        connection->sendClose(param.close, "closing");
    else
        connection->dropTcp();
    if (param.close)
        ASSERT_TRUE(clienttest::runMainUntil([&] { return mine.connectionState == ZELClientConnectionStateDenied; }));
    else
        ASSERT_TRUE(lumo::test::waitForUpgradeRequests(gateway, refusedBefore));
    ASSERT_TRUE(connection->waitClosed(30s));

    const auto start = std::chrono::steady_clock::now();
    const int upgradesBefore = gateway->upgradeRequests();
    [mine updateToken:@"renewed" completion:update.completion];
    auto written = std::make_shared<Answers>();
    write(myDocument.get(), @"during the outage", written);
    if (param.meanwhile != Meanwhile::Nothing)
        ASSERT_TRUE(lumo::test::waitForUpgradeRequests(gateway, upgradesBefore));
    if (param.meanwhile == Meanwhile::NetworkBack)
        lumo::standin::setReachabilityFlags(kSCNetworkReachabilityFlagsReachable);
    if (param.meanwhile == Meanwhile::Foreground)
        [[NSNotificationCenter defaultCenter] postNotificationName:UIApplicationWillEnterForegroundNotification object:nil];

    const bool answered = clienttest::runMainUntil([&] { return written->calls > 0; });
    const int attempts = gateway->upgradeRequests() - upgradesBefore;
    const auto window = std::chrono::steady_clock::now() - start;
    // The network or the foreground coming back may start one more attempt at once.
    EXPECT_LE(attempts, lumo::test::attemptsTheBackoffAllows(window, MIN_RECONNECT_DELAY, MAX_RECONNECT_DELAY) +
                            (param.meanwhile == Meanwhile::Nothing ? 0 : 1))
        << "upgrade requests in " << std::chrono::duration_cast<std::chrono::milliseconds>(window).count() << " ms";
    ASSERT_TRUE(answered) << "the write waiting for the connection was never answered";
    EXPECT_EQ(static_cast<long>(lumo::SyncError::UNREACHABLE), written->code);
    EXPECT_EQ(0, update.calls) << "no session has started yet";

    gateway->acceptUpgrades();
    ASSERT_TRUE(clienttest::runMainUntil([&] { return update.calls > 0; }));
    EXPECT_TRUE([update.result.get() isSuccessful]) << update.message();
    ASSERT_TRUE(clienttest::runMainUntil([&] { return mine.connectionState == ZELClientConnectionStateConnected; }));
    auto after = std::make_shared<Answers>();
    write(myDocument.get(), @"after the outage", after);
    ASSERT_TRUE(clienttest::runMainUntil([&] { return after->calls > 0; }));
    EXPECT_EQ(0, after->code);
    const auto carrier = lumo::test::waitForConnectionCarrying(gateway, "after the outage");
    ASSERT_TRUE(carrier);
    EXPECT_EQ("renewed", carrier->token()) << "the session's token";
    ASSERT_NO_FATAL_FAILURE(change(@"theirs after the outage"));
    EXPECT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:@"theirs after the outage"]; }));
    clienttest::settle();
    EXPECT_EQ(1, written->calls);
    EXPECT_EQ(1, update.calls);
    EXPECT_EQ(0, lumo::test::requestsCarrying(gateway, "during the outage")) << "a write whose caller was answered went out";
}

INSTANTIATE_TEST_SUITE_P(HowItCameToWait, OutageEndToEnd,
                         ::testing::Values(OutageCase{"Unauthorized", 401, Meanwhile::Nothing},
                                           OutageCase{"UnauthorizedThenForeground", 401, Meanwhile::Foreground},
                                           OutageCase{"Dropped", 0, Meanwhile::Nothing},
                                           OutageCase{"DroppedThenNetwork", 0, Meanwhile::NetworkBack}),
                         [](const ::testing::TestParamInfo<OutageCase>& info) { return std::string(info.param.name); });

}  // namespace
