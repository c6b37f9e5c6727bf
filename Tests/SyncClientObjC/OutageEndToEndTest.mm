// What an application of the Objective-C API meets while the gateway refuses every websocket
// upgrade with 503 after its client was denied or dropped: the token it gives keeps the client's
// back-off, also when the network or the foreground comes back meanwhile; a write made meanwhile
// is answered with the retry period's error while the outage lasts and never goes out; once the
// gateway accepts again the update is answered, and the document hears the other client again.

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
#include "Support/GatewayRecords.h"
#include "Support/LocalGateway.h"
#include "Support/SyncClientFixture.h"
#include "Sync/SyncErrors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

using clienttest::Creation;
using clienttest::TokenUpdate;
using lumo::platform::Retained;

/// The "v" of every change another client made that a document heard.
@interface OutageHeardValues : NSObject <ZELDocumentDelegate>
{
    NSMutableArray* _values;
}
- (BOOL)heard:(NSString*)value;
@end

@implementation OutageHeardValues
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

/// One completion's answers.
struct Answers
{
    int calls = 0;
    long code = -1;
};

class OutageEndToEnd : public ::testing::TestWithParam<OutageCase>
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
        delegate = [RecordingDelegate new];
        watcher = [OutageHeardValues new];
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

    /// A client whose writes give up after `retryPeriod`, waited for. A request waiting for the
    /// connection gives up after its request timeout; the back-off is short but long enough that
    /// attempts back to back stand out from it.
    OrvaloSyncClient* create(id<OrvaloSyncClientDelegate> with, NSString* retryPeriod)
    {
        lumo::Timings timings = lumo::test::syncWireTimings();
        timings.sync.requestTimeout = 2s;
        timings.pellwire.reconnectMinDelay = MIN_RECONNECT_DELAY;
        timings.pellwire.reconnectMaxDelay = MAX_RECONNECT_DELAY;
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

    lumo::gateway::SubscriptionService subscriptions;  // both outlive the gateway, whose thread calls them
    lumo::gateway::DataService data;
    lumo::test::LocalGateway gateway;
    RecordingDelegate* delegate = nil;
    OutageHeardValues* watcher = nil;
    TokenUpdate update;  // answered while the client runs: it outlives the client
    OrvaloSyncClient* mine = nil;
    OrvaloSyncClient* theirs = nil;
    Retained<ZELDocument*> myDocument;
    Retained<ZELDocument*> theirDocument;
};

TEST_P(OutageEndToEnd, ATokenUpdateKeepsTheBackoffAndTheWriteIsAnsweredWithinItsRetryPeriod)
{
    const auto& param = GetParam();
    mine = create(delegate, @"3000");
    ASSERT_TRUE(clienttest::runMainUntil([&] { return mine.connectionState == ZELClientConnectionStateConnected; }));
    ASSERT_TRUE(clienttest::runMainUntil([&] { return mine.reachability != nil; }));
    theirs = create(nil, @"60000");
    myDocument = open(mine, [ZELOpenOptions createWithUniqueName:@"outage doc"], watcher);
    ASSERT_NE(nil, myDocument.get());
    theirDocument = open(theirs, [ZELOpenOptions openWithSidOrUniqueName:[myDocument.get() sid]], nil);
    ASSERT_NE(nil, theirDocument.get());
    ASSERT_NO_FATAL_FAILURE(change(@"before"));
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:@"before"]; }));
    auto connection = gateway->waitForConnection(1, 30s);
    ASSERT_TRUE(connection);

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

    ASSERT_TRUE(clienttest::runMainUntil([&] { return written->calls > 0; }));
    EXPECT_EQ(static_cast<long>(lumo::SyncError::UNREACHABLE), written->code);
    const int attempts = gateway->upgradeRequests() - upgradesBefore;
    const auto window = std::chrono::steady_clock::now() - start;
    // The network or the foreground coming back may start one more attempt at once.
    EXPECT_LE(attempts, lumo::test::attemptsTheBackoffAllows(window, MIN_RECONNECT_DELAY, MAX_RECONNECT_DELAY) +
                            (param.meanwhile == Meanwhile::Nothing ? 0 : 1))
        << "upgrade requests in " << std::chrono::duration_cast<std::chrono::milliseconds>(window).count() << " ms";
    EXPECT_EQ(0, update.calls) << "no session has started yet";

    gateway->acceptUpgrades();
    ASSERT_TRUE(clienttest::runMainUntil([&] { return update.calls > 0; }));
    EXPECT_TRUE([update.result.get() isSuccessful]) << update.message();
    ASSERT_TRUE(clienttest::runMainUntil([&] { return mine.connectionState == ZELClientConnectionStateConnected; }));
    auto after = std::make_shared<Answers>();
    write(myDocument.get(), @"after the outage", after);
    ASSERT_TRUE(clienttest::runMainUntil([&] { return after->calls > 0; }));
    EXPECT_EQ(0, after->code);
    const auto carrier = lumo::test::connectionCarrying(gateway, "after the outage");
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
