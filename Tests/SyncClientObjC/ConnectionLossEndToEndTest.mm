// What an application of the Objective-C API hears when the gateway ends its realtime connection,
// and what becomes of a write it makes meanwhile: a close of each status the client knows or a
// dropped TCP connection, followed by nothing, by the network coming back, by a return to the
// foreground or by a token update from a delegate that renews on a denial or an expiry.

#import "ClientTestSupport.h"
#import "SCNetworkReachability.h"
#import "UIKit.h"
#import "ZELDocument.h"
#import "ZELDocumentDelegate.h"
#import "ZELError.h"
#import "ZELEventContext.h"
#import "ZELOpenOptions.h"

#include "DataService.h"
#include "SubscriptionService.h"
#include "Support/LocalGateway.h"
#include "Support/SyncClientFixture.h"
#include "Sync/SyncErrors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

using clienttest::Creation;
using lumo::platform::Retained;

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

/// What the first client's document hears of the second's writes: their "v".
@interface RemoteValues : NSObject <ZELDocumentDelegate>
{
    NSMutableArray* _values;
}
- (BOOL)heard:(NSString*)value;
@end

@implementation RemoteValues
- (instancetype)init
{
    if ((self = [super init]))
        _values = [NSMutableArray new];
    return self;
}
- (void)dealloc
{
    [_values release];
    [super dealloc];
}
- (BOOL)heard:(NSString*)value
{
    return [_values containsObject:value];
}
- (void)onDocument:(ZELDocument*)document updated:(NSDictionary*)data eventContext:(ZELEventContext*)eventContext
{
    if (![eventContext isLocal] && [data objectForKey:@"v"])
        [_values addObject:[data objectForKey:@"v"]];
}
- (void)onDocumentRemoved:(ZELDocument*)document eventContext:(ZELEventContext*)eventContext
{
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

/// One completion's answers.
struct Answers
{
    int calls = 0;
    long code = -1;
};

class ConnectionLossEndToEnd : public ::testing::TestWithParam<LossCase>
{
protected:
    void SetUp() override
    {
        data.install(*gateway);
        data.keepDocuments();
        data.publishTo(subscriptions);
        subscriptions.setReply(lumo::gateway::SubscriptionReply{10000, 100, 0});
        subscriptions.install(*gateway);
        clienttest::writeRootCertificates(gateway.pki().ca.certificate);
        [GatewayClient setGatewayURL:[NSString stringWithUTF8String:gateway.url().c_str()]];
        delegate = [RenewingDelegate new];
        watcher = [RemoteValues new];
    }
    void TearDown() override
    {
        for (auto* client : {mine, theirs})
        {
            [client shutdown];
            [client release];
        }
        clienttest::settle();
        myDocument = Retained<ZELDocument*>();
        theirDocument = Retained<ZELDocument*>();
        [GatewayClient setExtraConfiguration:nil];
        [GatewayClient setGatewayURL:nil];
        lumo::standin::resetReachability();
        [delegate release];
        [watcher release];
    }

    /// A client made with `retryPeriod` and waited for.
    OrvaloSyncClient* create(id<OrvaloSyncClientDelegate> with, NSString* retryPeriod)
    {
        // A write waiting for a connection gives up after its request's timeout; a real request
        // that runs out is tried again within the retry period.
        lumo::Timings timings = lumo::test::syncWireTimings();
        timings.sync.requestTimeout = std::chrono::seconds(5);
        [GatewayClient setExtraConfiguration:@{@"LUMOSyncMaxRetryPeriod" : retryPeriod}];
        Creation creation;
        OrvaloSyncClient* client = [[GatewayClient alloc] initWithToken:@"token"
                                                             properties:nil
                                                               delegate:with
                                                                timings:timings
                                                             completion:creation.completion];
        EXPECT_TRUE(clienttest::runMainUntil([&] { return creation.calls > 0; }));
        EXPECT_EQ(std::make_pair(0L, std::string()), creation.error());
        return client;
    }
    Retained<ZELDocument*> open(OrvaloSyncClient* client, ZELOpenOptions* options, id<ZELDocumentDelegate> with)
    {
        auto opened = std::make_shared<Retained<ZELDocument*>>();
        auto calls = std::make_shared<int>(0);
        [client openDocumentWithOptions:options
                               delegate:with
                             completion:^(ZELResult*, ZELDocument* document) {
                                 ++*calls;
                                 *opened = Retained<ZELDocument*>(document);
                             }];
        EXPECT_TRUE(clienttest::runMainUntil([&] { return *calls > 0; }));
        return *opened;
    }
    /// Starts a write of `value` whose answers go to `answers`.
    static void write(ZELDocument* document, NSString* value, const std::shared_ptr<Answers>& answers)
    {
        [document setData:@{@"v" : value}
                 metadata:nil
               completion:^(ZELResult* result, NSDictionary*) {
                   ++answers->calls;
                   answers->code = [result isSuccessful] ? 0 : static_cast<long>([[result error] code]);
               }];
    }
    /// The second client writes `value` and waits for its answer.
    void change(NSString* value)
    {
        auto answers = std::make_shared<Answers>();
        write(theirDocument.get(), value, answers);
        ASSERT_TRUE(clienttest::runMainUntil([&] { return answers->calls > 0; }));
        ASSERT_EQ(0, answers->code);
    }
    std::vector<NSInteger> statesSince(size_t count)
    {
        std::vector<NSInteger> states;
        NSArray* all = [delegate states];
        for (NSUInteger i = count; i < [all count]; ++i)
            states.push_back([[all objectAtIndex:i] integerValue]);
        return states;
    }

    lumo::gateway::SubscriptionService subscriptions;  // both outlive the gateway, whose thread calls them
    lumo::gateway::DataService data;
    lumo::test::LocalGateway gateway;
    RenewingDelegate* delegate = nil;
    RemoteValues* watcher = nil;
    OrvaloSyncClient* mine = nil;
    OrvaloSyncClient* theirs = nil;
    Retained<ZELDocument*> myDocument;
    Retained<ZELDocument*> theirDocument;
};

TEST_P(ConnectionLossEndToEnd, TheDelegateHearsWhereTheClientIsAndAWriteMadeMeanwhileIsAnsweredOnce)
{
    const auto& param = GetParam();
    const bool renews = param.then == Then::Renewal && param.restsIn == ZELClientConnectionStateDenied;
    const bool comesBack = !param.restsIn || renews;
    // A write that nothing will carry fails at its first retry.
    mine = create(delegate, comesBack ? @"60000" : @"1");
    delegate.client = mine;
    ASSERT_TRUE(clienttest::runMainUntil([&] { return mine.connectionState == ZELClientConnectionStateConnected; }));
    ASSERT_TRUE(clienttest::runMainUntil([&] { return mine.reachability != nil; }));
    theirs = create(nil, @"60000");
    myDocument = open(mine, [ZELOpenOptions createWithUniqueName:@"loss doc"], watcher);
    ASSERT_NE(nil, myDocument.get());
    theirDocument = open(theirs, [ZELOpenOptions openWithSidOrUniqueName:[myDocument.get() sid]], nil);
    ASSERT_NE(nil, theirDocument.get());
    ASSERT_NO_FATAL_FAILURE(change(@"before"));
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:@"before"]; }));
    auto connection = gateway->waitForConnection(1, std::chrono::seconds(30));
    ASSERT_TRUE(connection);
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
        }));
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
        }));
        ASSERT_TRUE(clienttest::runMainUntil([&] { return written->calls > 0; }));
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
        ASSERT_TRUE(clienttest::runMainUntil([&] { return written->calls > 0; }, std::chrono::seconds(60)));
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
