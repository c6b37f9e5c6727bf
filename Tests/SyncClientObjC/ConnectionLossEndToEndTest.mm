// What an application of the Objective-C API hears when the gateway ends its realtime connection,
// and what becomes of a write it makes meanwhile: a close of each status the client knows or a
// dropped TCP connection, followed by nothing, by the network coming back, by a return to the
// foreground or by a token update from a delegate that renews on a denial or an expiry.

#import "SCNetworkReachability.h"
#import "TwoClientsEndToEnd.h"
#import "UIKit.h"
#import "ZELError.h"

#include "Support/SyncClientFixture.h"
#include "Sync/SyncErrors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

using clienttest::Answers;

/// The application's delegate: records what it hears and, once asked to, answers a denial or an
/// expiry with a new token.
@interface RenewingDelegate : RecordingDelegate
{
    int _renewals;
    int _renewed;
    BOOL _renews;
    OrvaloSyncClient* _client;  // not retained: the test keeps the client longer
}
@property (nonatomic, assign) BOOL renews;
@property (nonatomic, assign) OrvaloSyncClient* client;
- (int)renewals;
- (int)renewed;
@end

@implementation RenewingDelegate
@synthesize renews = _renews;
@synthesize client = _client;
- (int)renewals
{
    return _renewals;
}
- (int)renewed
{
    return _renewed;
}
- (void)renew
{
    if (!_renews || !_client)
        return;
    ++_renewals;
    [_client updateToken:[NSString stringWithFormat:@"renewed-%d", _renewals]
              completion:^(ZELResult* result) {
                  if ([result isSuccessful])
                      ++_renewed;
              }];
}
- (void)syncClient:(OrvaloSyncClient*)client connectionStateChanged:(ZELClientConnectionState)state
{
    [super syncClient:client connectionStateChanged:state];
    if (state == ZELClientConnectionStateDenied)
        [self renew];
}
- (void)syncClientTokenExpired:(OrvaloSyncClient*)client
{
    [super syncClientTokenExpired:client];
    [self renew];
}
@end

namespace {

enum class Then
{
    Nothing,
    NetworkBack,
    Foreground,
    Renewal,  ///< the delegate renews on a denial or an expiry
};

struct LossCase
{
    const char* name;
    unsigned close;  ///< the close's status; 0 drops the TCP connection
    Then then;
    std::optional<ZELClientConnectionState> restsIn;  ///< where the close leaves the client; none: it comes back
};

void PrintTo(const LossCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectionLossEndToEnd : public clienttest::TwoClientsEndToEnd, public ::testing::WithParamInterface<LossCase>
{
protected:
    void SetUp() override
    {
        TwoClientsEndToEnd::SetUp();
        delegate = [RenewingDelegate new];
    }
    void TearDown() override
    {
        TwoClientsEndToEnd::TearDown();
        [delegate release];
    }

    /// A write waiting for a connection gives up after its request's timeout; a real request that
    /// runs out is tried again within the retry period.
    static lumo::Timings lossTimings()
    {
        lumo::Timings timings = lumo::test::syncWireTimings();
        timings.sync.requestTimeout = std::chrono::seconds(5);
        return timings;
    }
    std::vector<NSInteger> statesSince(size_t count)
    {
        std::vector<NSInteger> states;
        NSArray* all = [delegate states];
        for (NSUInteger i = count; i < [all count]; ++i)
            states.push_back([[all objectAtIndex:i] integerValue]);
        return states;
    }
    /// The states told since `count`, for a failure message.
    std::string toldSince(size_t count)
    {
        std::string told = "told";
        for (const auto state : statesSince(count))
            told += " " + std::to_string(state);
        return told;
    }

    RenewingDelegate* delegate = nil;
};

/// The retry period of a client that stays denied or in error, in ms: well inside the request
/// timeout of `lossTimings`, so that the write it makes meanwhile fails by its retry period.
NSString* const RESTING_RETRY_PERIOD = @"1500";

TEST_P(ConnectionLossEndToEnd, TheDelegateHearsWhereTheClientIsAndAWriteMadeMeanwhileIsAnsweredOnce)
{
    const auto& param = GetParam();
    const bool renews = param.then == Then::Renewal && param.restsIn == ZELClientConnectionStateDenied;
    const bool comesBack = !param.restsIn || renews;
    // A write that nothing will carry fails once its retry period has run out: short, yet long
    // enough for the open that shares the document to start on a busy machine.
    ASSERT_NO_FATAL_FAILURE(shareADocument(delegate, comesBack ? @"60000" : RESTING_RETRY_PERIOD, lossTimings()));
    delegate.client = mine;
    delegate.renews = param.then == Then::Renewal;
    const size_t before = [[delegate states] count];

    if (param.close)
        connection->sendClose(param.close, "closing");
    else
        connection->dropTcp();
    if (param.restsIn)
        ASSERT_TRUE(clienttest::runMainUntil([&] {
            const auto states = statesSince(before);
            return std::find(states.begin(), states.end(), *param.restsIn) != states.end();
        })) << "waited to be told state " << *param.restsIn << ", " << toldSince(before);
    auto written = std::make_shared<Answers>();
    write(myDocument.get(), @"mine", written);
    if (param.then == Then::NetworkBack)
        lumo::standin::setReachabilityFlags(kSCNetworkReachabilityFlagsReachable);
    if (param.then == Then::Foreground)
        [[NSNotificationCenter defaultCenter] postNotificationName:UIApplicationWillEnterForegroundNotification object:nil];

    if (comesBack)
    {
        ASSERT_TRUE(clienttest::runMainUntil([&] {
            const auto states = statesSince(before);
            return states.size() >= 2 && states.back() == ZELClientConnectionStateConnected;
        })) << "waited to be told it is connected again, " << toldSince(before);
        ASSERT_TRUE(clienttest::runMainUntil([&] { return written->calls > 0; })) << "the write was never answered";
        EXPECT_EQ(0, written->code);
        ASSERT_NO_FATAL_FAILURE(change(@"after"));
        EXPECT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:@"after"]; }));
        EXPECT_EQ(statesSince(before).front(), param.restsIn.value_or(ZELClientConnectionStateConnecting));
    }
    else
    {
        // Once the old connection is gone: until then its notifications may still arrive.
        ASSERT_TRUE(connection->waitClosed(std::chrono::seconds(30)));
        ASSERT_NO_FATAL_FAILURE(change(@"after"));
        ASSERT_TRUE(clienttest::runMainUntil([&] { return written->calls > 0; }, std::chrono::seconds(60)))
            << "the write was never answered";
        EXPECT_EQ(static_cast<long>(lumo::SyncError::UNREACHABLE), written->code);
        clienttest::settle();
        EXPECT_FALSE([watcher heard:@"after"]);
        EXPECT_EQ(std::vector<NSInteger>{*param.restsIn}, statesSince(before))
            << "told where it rests, once, and never that it is connecting";
        EXPECT_EQ(*param.restsIn, mine.connectionState);
        EXPECT_EQ(2u, gateway->connections().size()) << "nothing connects but the other client";
    }
    clienttest::settle();
    EXPECT_EQ(1, written->calls);
    EXPECT_EQ(param.close == 410 ? 1 : 0, [delegate expired]);
    EXPECT_EQ(renews, [delegate renewals] > 0);
    EXPECT_TRUE(clienttest::runMainUntil([&] { return [delegate renewed] == [delegate renewals]; }))
        << "every renewal answered with success";
}

constexpr std::optional<ZELClientConnectionState> COMES_BACK;
constexpr std::optional<ZELClientConnectionState> DENIED = ZELClientConnectionStateDenied;
constexpr std::optional<ZELClientConnectionState> IN_ERROR = ZELClientConnectionStateError;

INSTANTIATE_TEST_SUITE_P(
    ClosesAndDrops,
    ConnectionLossEndToEnd,
    ::testing::Values(LossCase{"Unauthorized", 401, Then::Nothing, DENIED},
                      LossCase{"UnauthorizedThenNetwork", 401, Then::NetworkBack, DENIED},
                      LossCase{"UnauthorizedThenForeground", 401, Then::Foreground, DENIED},
                      LossCase{"UnauthorizedThenRenewal", 401, Then::Renewal, DENIED},
                      LossCase{"NotAcceptable", 406, Then::Nothing, IN_ERROR},
                      LossCase{"NotAcceptableThenNetwork", 406, Then::NetworkBack, IN_ERROR},
                      LossCase{"NotAcceptableThenForeground", 406, Then::Foreground, IN_ERROR},
                      LossCase{"NotAcceptableWithRenewer", 406, Then::Renewal, IN_ERROR},
                      LossCase{"TokenExpired", 410, Then::Nothing, DENIED},
                      LossCase{"TokenExpiredThenNetwork", 410, Then::NetworkBack, DENIED},
                      LossCase{"TokenExpiredThenForeground", 410, Then::Foreground, DENIED},
                      LossCase{"TokenExpiredThenRenewal", 410, Then::Renewal, DENIED},
                      LossCase{"ExpectationFailed", 417, Then::Nothing, IN_ERROR},
                      LossCase{"ExpectationFailedThenNetwork", 417, Then::NetworkBack, IN_ERROR},
                      LossCase{"ExpectationFailedThenForeground", 417, Then::Foreground, IN_ERROR},
                      LossCase{"ExpectationFailedWithRenewer", 417, Then::Renewal, IN_ERROR},
                      LossCase{"Offloaded", 308, Then::Nothing, COMES_BACK},
                      LossCase{"OffloadedThenNetwork", 308, Then::NetworkBack, COMES_BACK},
                      LossCase{"OffloadedThenForeground", 308, Then::Foreground, COMES_BACK},
                      LossCase{"OffloadedWithRenewer", 308, Then::Renewal, COMES_BACK},
                      LossCase{"Dropped", 0, Then::Nothing, COMES_BACK},
                      LossCase{"DroppedThenNetwork", 0, Then::NetworkBack, COMES_BACK},
                      LossCase{"DroppedThenForeground", 0, Then::Foreground, COMES_BACK},
                      LossCase{"DroppedWithRenewer", 0, Then::Renewal, COMES_BACK}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

}  // namespace
