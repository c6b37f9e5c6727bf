// The client without a server: creation checks, the set-up's failures, shutdown, token update
// checks, the connection-state observer and the life-cycle handlers.

#import "ClientObservers.h"
#import "ClientStartUp.h"
#import "ClientTestSupport.h"
#import "Dispatch.h"
#import "ObjCTestHelpers.h"
#import "UIKit.h"
#import "ZELOpenOptions.h"
#import "ZELReachability.h"

#include "LoggingSetup.h"
#include "Support/LogCapture.h"

#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

using clienttest::Creation;
using clienttest::TokenUpdate;

namespace {

const std::string kSomeCertificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

class Client : public ::testing::Test
{
protected:
    void SetUp() override { clienttest::writeRootCertificates(kSomeCertificate); }
    void TearDown() override
    {
        clienttest::settle();
        lumo::standin::resetReachability();
    }
};

int threadCount()
{
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task"))
    {
        while (dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

/// Keeps the background queue busy until the answer is set, so that what the test does meanwhile
/// surely comes before the blocks queued after this.
std::shared_ptr<std::atomic<bool>> holdBackgroundQueue()
{
    auto gate = std::make_shared<std::atomic<bool>>(false);
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), ^{
        while (!gate->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    return gate;
}

}  // namespace

/// A client whose set-up fails half-way with a C++ exception.

@interface ThrowingSetUpClient : GatewayClient
@end

@implementation ThrowingSetUpClient
- (lumo::ClientMetadata)clientMetadataWithProperties:(OrvaloSyncClientProperties*)properties
{
    (void)properties;
    throw std::runtime_error("no metadata");
}
@end

/// A test's step, run once on the main queue where a delegate message under way has just read the
/// client's delegate (`DelegateReadClient`), or where the delegate hears of a connection state
/// (`SteppingDelegate`).
static std::function<void()> nextStep;

static void runNextStep()
{
    if (auto step = std::exchange(nextStep, nullptr))
        step();
}

@interface DelegateReadClient : OrvaloSyncClient
@end

@implementation DelegateReadClient
- (id<OrvaloSyncClientDelegate>)delegate
{
    id<OrvaloSyncClientDelegate> delegate = [super delegate];
    runNextStep();
    return delegate;
}
@end

@interface SteppingDelegate : RecordingDelegate
@end

@implementation SteppingDelegate
- (void)syncClient:(OrvaloSyncClient*)client connectionStateChanged:(ZELClientConnectionState)state
{
    [super syncClient:client connectionStateChanged:state];
    runNextStep();
}
@end

namespace {

/// Waits until `done`, at most a limit that only ends a hung test.
bool waitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

size_t linesWith(const lumo::test::LogCapture& log, const std::string& fragment)
{
    size_t count = 0;
    for (const auto& line : log.lines())
        count += line.text.find(fragment) != std::string::npos;
    return count;
}

const char* const kWaitsForTheMessage = "waits for the delegate message under way";

TEST(ClientStartUpRules, RegionsBecomeHostNamesOnlyWhenSafe)
{
    struct Case
    {
        NSString* region;
        bool valid;
    } cases[] = {{@"us1", true},   {@"eu-west-2", true}, {@"", false},         {nil, false},
                 {@"US1", false},  {@"us1.evil", false}, {@"us1/path", false}, {@"a b", false},
                 {@"us1@x", false}};
    for (const Case& c : cases)
    {
        NSDictionary* config = lumo::platform::serviceConfiguration(c.region);
        EXPECT_EQ(c.valid, config != nil) << [c.region UTF8String];
        if (!config)
            continue;
        EXPECT_EQ(4u, [config count]);
        EXPECT_TRUE([[config objectForKey:@"LUMODataServiceAddr"]
            isEqualToString:[config objectForKey:@"LUMOSubscriptionServiceAddr"]]);
        for (NSString* key in config)
        {
            NSURL* url = [NSURL URLWithString:[config objectForKey:key]];
            EXPECT_TRUE([[url scheme] isEqualToString:@"https"]);
            EXPECT_NE(NSNotFound, static_cast<NSInteger>([[url host] rangeOfString:c.region].location));
        }
    }
}

TEST(ClientStartUpRules, AnApplicationExtensionLooksTwoLevelsUp)
{
    NSURL* extension = [NSURL fileURLWithPath:@"/apps/Host.app/PlugIns/Share.appex"];
    EXPECT_TRUE([[lumo::platform::frameworkHostURL(extension) path] isEqualToString:@"/apps/Host.app"]);
    NSURL* application = [NSURL fileURLWithPath:@"/apps/Host.app"];
    EXPECT_TRUE([[lumo::platform::frameworkHostURL(application) path] isEqualToString:@"/apps/Host.app"]);
}

TEST(ClientStartUpRules, PropertiesDefaultToUs1AndCopiesKeepEveryValue)
{
    OrvaloSyncClientProperties* properties = [[OrvaloSyncClientProperties new] autorelease];
    EXPECT_TRUE([properties.region isEqualToString:@"us1"]);
    EXPECT_EQ(nil, properties.env);
    properties.region = @"eu1";
    properties.env = @"staging";
    properties.envVer = @"7";
    OrvaloSyncClientProperties* copy = [[properties copy] autorelease];
    EXPECT_TRUE([copy.region isEqualToString:@"eu1"]);
    EXPECT_TRUE([copy.env isEqualToString:@"staging"]);
    EXPECT_TRUE([copy.envVer isEqualToString:@"7"]);
}

TEST(ClientStartUpRules, StringDictionariesKeepOnlyStringPairs)
{
    NSDictionary* dictionary = [NSDictionary
        dictionaryWithObjectsAndKeys:@"v", @"k", [NSNumber numberWithInt:1], @"number", @"x", [NSNumber numberWithInt:2], nil];
    auto map = lumo::platform::mapFromStringDictionary(dictionary);
    ASSERT_EQ(1u, map.size());
    EXPECT_EQ("v", map["k"]);
}

TEST_F(Client, CreationChecksFailOnTheCallersThreadWithCode1000)
{
    struct Case
    {
        const char* name;
        NSString* token;
        NSString* region;
        std::function<void()> prepare;
        std::string message;
    } cases[] = {
        {"empty token", @"", @"us1", [] {}, "Empty or nil token provided."},
        {"nil token", nil, @"us1", [] {}, "Empty or nil token provided."},
        {"bad region", @"token", @"us1.attacker.example", [] {}, "Invalid region."},
        {"no framework", @"token", @"us1", [] { clienttest::removeFramework(); },
         "Error instantiating client framework path."},
        {"no certificate file", @"token", @"us1",
         [] {
             clienttest::writeRootCertificates(kSomeCertificate);
             clienttest::removeRootCertificates();
         },
         "Error loading root certificate store."},
        {"certificate file not UTF-8", @"token", @"us1", [] { clienttest::writeRootCertificates("\xff\xfe\xc3("); },
         "Error loading root certificate store."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.prepare();
        Creation creation;
        OrvaloSyncClientProperties* properties = [[OrvaloSyncClientProperties new] autorelease];
        properties.region = c.region;
        OrvaloSyncClient* client = [[OrvaloSyncClient alloc] initWithToken:c.token
                                                                properties:properties
                                                                  delegate:nil
                                                                completion:creation.completion];
        EXPECT_EQ(nil, client);
        EXPECT_EQ(0, creation.calls) << "never inside the call";
        EXPECT_TRUE(clienttest::runMainUntil([&] { return creation.calls > 0; }));
        clienttest::settle();
        EXPECT_EQ(1, creation.calls);
        EXPECT_EQ(nil, creation.client.get());
        EXPECT_EQ(std::make_pair(1000L, c.message), creation.error());
        clienttest::writeRootCertificates(kSomeCertificate);
    }
}

TEST_F(Client, APlainInitMakesAClientWhoseEveryCallFailsClearly)
{
    // Unavailable at compile time; through the runtime it still happens.
    OrvaloSyncClient* made[] = {[[OrvaloSyncClient alloc] performSelector:@selector(init)],
                                [OrvaloSyncClient performSelector:@selector(new)]};
    for (OrvaloSyncClient* client : made)
    {
        ASSERT_NE(nil, client);
        RecordingDelegate* delegate = [[RecordingDelegate new] autorelease];
        client.delegate = delegate;
        EXPECT_EQ(delegate, client.delegate);
        client.reachability = nil;
        EXPECT_EQ(nil, client.reachability);
        EXPECT_FALSE(client.isClientDisposing);
        EXPECT_FALSE(client.isShutdown);
        EXPECT_NE(nil, client.syncClientLock);
        EXPECT_EQ(ZELClientConnectionStateUnknown, client.connectionState);

        TokenUpdate update;
        [client updateToken:@"token" completion:update.completion];
        Creation setUp;
        EXPECT_FALSE([client initializeClientWithConfig:lumo::platform::serviceConfiguration(@"us1")
                                                  token:@"token"
                                             properties:nil
                                             completion:setUp.completion]);
        std::vector<std::string> opens;
        std::vector<std::string>* heard = &opens;
        auto opened = ^(ZELResult* result, id object) {
            EXPECT_EQ(nil, object);
            heard->push_back([[[result error] localizedDescription] UTF8String]);
        };
        ZELOpenOptions* options = [ZELOpenOptions withUniqueName:@"x"];
        [client openDocumentWithOptions:options delegate:nil completion:opened];
        [client openListWithOptions:options delegate:nil completion:opened];
        [client openMapWithOptions:options delegate:nil completion:opened];
        [client openStreamWithOptions:options delegate:nil completion:opened];
        ASSERT_TRUE(clienttest::runMainUntil([&] { return update.calls && setUp.calls && opens.size() == 4; }));
        EXPECT_EQ("Error updating token, invalid client.", update.message());
        EXPECT_EQ(std::make_pair(1000L, std::string("Error instantiating sync client.")), setUp.error());
        EXPECT_EQ(opens, std::vector<std::string>(4, "Client is in an invalid state, please reconnect"));
        EXPECT_FALSE([client holdsAnyComponent]);

        [client shutdown];
        EXPECT_TRUE(client.isShutdown);
        [client release];
        clienttest::settle();
    }
}

TEST_F(Client, ANilCompletionGivesNoClient)
{
    EXPECT_EQ(nil, [[GatewayClient alloc] initWithToken:@"token" properties:nil delegate:nil completion:nil]);
}

TEST_F(Client, ASetUpThatThrowsAnswersOnceAndReleasesTheLock)
{
    Creation creation;
    ThrowingSetUpClient* client = [[ThrowingSetUpClient alloc] initWithToken:@"token"
                                                                  properties:nil
                                                                    delegate:nil
                                                                  completion:creation.completion];
    ASSERT_NE(nil, client);
    ASSERT_TRUE(clienttest::runMainUntil([&] { return creation.calls > 0; }));
    EXPECT_EQ(std::make_pair(1000L, std::string("Error instantiating sync client.")), creation.error());
    EXPECT_EQ(nil, creation.client.get());
    [client shutdown];  // takes the lock: would hang had the set-up kept it
    EXPECT_TRUE(client.isShutdown);
    EXPECT_FALSE([client holdsAnyComponent]);
    [client release];
    clienttest::settle();
    EXPECT_EQ(1, creation.calls);
}

TEST_F(Client, AShutdownBeforeTheSetUpLeavesNothingBuilt)
{
    // Hold the background queue so that the shutdown surely comes first.
    auto gate = holdBackgroundQueue();
    Creation creation;
    OrvaloSyncClient* client = [[GatewayClient alloc] initWithToken:@"token"
                                                            properties:nil
                                                              delegate:nil
                                                            completion:creation.completion];
    ASSERT_NE(nil, client);
    EXPECT_EQ(ZELClientConnectionStateUnknown, client.connectionState) << "no observer yet";
    [client shutdown];
    *gate = true;
    ASSERT_TRUE(clienttest::runMainUntil([&] { return creation.calls > 0; }));
    clienttest::settle();
    EXPECT_EQ(1, creation.calls);
    EXPECT_EQ(std::make_pair(1000L, std::string("Error instantiating sync client.")), creation.error());
    EXPECT_FALSE([client holdsAnyComponent]);
    EXPECT_EQ(nil, client.reachability);
    [client release];
}

TEST_F(Client, ShutdownStopsEverythingOnceAndMayBeRepeated)
{
    Creation warmUp;  // the queues' and the logging library's threads live on: count them in
    [[[OrvaloSyncClient alloc] initWithToken:@"" properties:nil delegate:nil completion:warmUp.completion] release];
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), ^{
    });
    clienttest::settle();
    const int threadsBefore = threadCount();

    Creation creation;
    RecordingDelegate* delegate = [[RecordingDelegate new] autorelease];
    OrvaloSyncClient* client = [[GatewayClient alloc] initWithToken:@"token"
                                                            properties:nil
                                                              delegate:delegate
                                                            completion:creation.completion];
    ASSERT_NE(nil, client);
    ASSERT_TRUE(clienttest::runMainUntil([&] { return creation.calls > 0; }));
    EXPECT_EQ(std::make_pair(0L, std::string()), creation.error());
    EXPECT_EQ(client, creation.client.get());
    EXPECT_TRUE([client syncClient] && [client pellwire] && [client notificationClient] && [client threadExecutor]);
    ASSERT_TRUE(clienttest::runMainUntil([&] { return client.reachability != nil; }));

    [client shutdown];
    EXPECT_TRUE(client.isClientDisposing);
    EXPECT_TRUE(client.isShutdown);
    EXPECT_FALSE([client holdsAnyComponent]);
    EXPECT_EQ(nil, client.reachability);
    EXPECT_EQ(ZELClientConnectionStateUnknown, client.connectionState);
    EXPECT_LE(threadCount(), threadsBefore) << "no pool, transport or notification thread is left";

    lumo::platform::setUpLogging("again", spdlog::level::info);
    [client shutdown];
    EXPECT_EQ(nullptr, spdlog::get("lumo")) << "every shutdown drops the loggers";

    TokenUpdate update;
    [client updateToken:@"new" completion:update.completion];
    ASSERT_TRUE(clienttest::runMainUntil([&] { return update.calls > 0; }));
    EXPECT_EQ("Error updating token, invalid client.", update.message());

    Creation again;
    EXPECT_FALSE([client initializeClientWithConfig:[NSDictionary dictionary]
                                              token:@"token"
                                         properties:nil
                                         completion:again.completion]);
    ASSERT_TRUE(clienttest::runMainUntil([&] { return again.calls > 0; }));
    EXPECT_EQ(std::make_pair(1000L, std::string("Error instantiating sync client.")), again.error());
    EXPECT_FALSE([client holdsAnyComponent]) << "nothing is built after shutdown";
    [client release];
}

TEST_F(Client, TokenUpdatesAreCheckedBeforeTheyAreQueued)
{
    Creation creation;
    OrvaloSyncClient* client = [[GatewayClient alloc] initWithToken:@"token"
                                                            properties:nil
                                                              delegate:nil
                                                            completion:creation.completion];
    ASSERT_NE(nil, client);
    ASSERT_TRUE(clienttest::runMainUntil([&] { return creation.calls > 0; }));
    for (NSString* token : {static_cast<NSString*>(nil), @""})
    {
        TokenUpdate update;
        [client updateToken:token completion:update.completion];
        EXPECT_EQ(0, update.calls);
        ASSERT_TRUE(clienttest::runMainUntil([&] { return update.calls > 0; }));
        EXPECT_EQ("Error updating token, nil or empty token provided.", update.message());
    }
    [client updateToken:@"" completion:nil];  // a nil completion is allowed

    // A token update whose background step finds the client disposing still answers.
    auto gate = holdBackgroundQueue();
    TokenUpdate late;
    [client updateToken:@"fresh" completion:late.completion];
    [client shutdown];
    *gate = true;
    ASSERT_TRUE(clienttest::runMainUntil([&] { return late.calls > 0; }));
    EXPECT_EQ("Client unavailable.", late.message());
    [client release];
    clienttest::settle();
    EXPECT_EQ(1, late.calls);
}

TEST_F(Client, AfterShutdownTheDelegateHearsNothing)
{
    OrvaloSyncClient* client = [[OrvaloSyncClient alloc] initWithoutComponents];
    RecordingDelegate* delegate = [RecordingDelegate new];
    client.delegate = delegate;
    auto raiseAll = [client] {
        [client onConnectionStateChanged:ZELClientConnectionStateConnected];
        [client raiseDelegateErrorWithString:@"lost" code:1000];
        [client onTokenExpired];
        [client onTokenAboutToExpire];
    };
    raiseAll();  // queued before shutdown
    [client shutdown];
    // The application frees its delegate once the client is shut down.
    objctest::ZombieScope zombies;
    [delegate release];
    raiseAll();  // raised after it
    clienttest::settle();
    EXPECT_EQ(zombies.messagesToZombies(), std::vector<std::string>());
    [client release];
}

TEST_F(Client, ShutdownAndAChangeOfDelegateFromOtherThreadsWaitForTheMessageUnderWay)
{
    // A connection-state message on the main queue has read the delegate; meanwhile other threads
    // shut the client down or replace the delegate and, once that returns, free the old delegate.
    struct Case
    {
        const char* what;
        int callers;
        bool replace;
    };
    const Case cases[] = {{"shutdown", 1, false}, {"three shutdowns at once", 3, false}, {"a new delegate", 1, true}};
    for (const Case& c : cases)
    {
        DelegateReadClient* client = [[DelegateReadClient alloc] initWithoutComponents];
        RecordingDelegate* delegate = [RecordingDelegate new];
        RecordingDelegate* next = [[RecordingDelegate new] autorelease];
        client.delegate = delegate;
        lumo::test::LogCapture log;
        objctest::ZombieScope zombies;
        std::vector<std::thread> callers;
        std::atomic<int> returned{0};
        std::atomic<NSUInteger> heardWhenFreed{0};
        nextStep = [&] {
            for (int i = 0; i < c.callers; ++i)
                callers.emplace_back([&] {
                    if (c.replace)
                        client.delegate = next;
                    else
                        [client shutdown];
                    if (++returned == c.callers)
                    {
                        heardWhenFreed = [[delegate states] count];
                        [delegate release];
                    }
                });
            ASSERT_TRUE(waitUntil(
                [&] { return returned == c.callers || linesWith(log, kWaitsForTheMessage) == size_t(c.callers); }));
        };
        [client onConnectionStateChanged:ZELClientConnectionStateConnected];
        lumo::standin::drainMainQueue();
        for (auto& caller : callers)
            caller.join();
        EXPECT_EQ(1u, heardWhenFreed.load()) << c.what << ": the message under way ends before the call returns";
        [client onConnectionStateChanged:ZELClientConnectionStateDisconnected];
        lumo::standin::drainMainQueue();
        EXPECT_EQ(zombies.messagesToZombies(), std::vector<std::string>()) << c.what;
        EXPECT_EQ(c.replace ? 1u : 0u, [[next states] count]) << c.what;
        [client shutdown];
        [client release];
    }
}

TEST_F(Client, AShutdownFromInsideADelegateMessageReturnsWhileAnotherThreadWaitsForIt)
{
    OrvaloSyncClient* client = [[OrvaloSyncClient alloc] initWithoutComponents];
    SteppingDelegate* delegate = [[SteppingDelegate new] autorelease];
    client.delegate = delegate;
    lumo::test::LogCapture log;
    std::thread other;
    std::atomic<bool> otherReturned{false};
    bool insideReturned = false;
    nextStep = [&] {
        other = std::thread([&] {
            [client shutdown];
            otherReturned = true;
        });
        ASSERT_TRUE(waitUntil([&] { return linesWith(log, kWaitsForTheMessage) == 1; }));
        [client shutdown];
        insideReturned = true;
        EXPECT_FALSE(otherReturned) << "the other shutdown waits until this message has returned";
    };
    [client onConnectionStateChanged:ZELClientConnectionStateConnected];
    lumo::standin::drainMainQueue();
    other.join();
    EXPECT_TRUE(insideReturned);
    EXPECT_TRUE(otherReturned);
    EXPECT_TRUE(client.isShutdown);
    [client onTokenExpired];
    lumo::standin::drainMainQueue();
    EXPECT_EQ(0, delegate.expired);
    [client release];
}

TEST_F(Client, LifeCycleEventsBeforeTheSetUpOnlyLogAndTerminationShutsDown)
{
    auto gate = holdBackgroundQueue();
    Creation creation;
    OrvaloSyncClient* client = [[GatewayClient alloc] initWithToken:@"token"
                                                            properties:nil
                                                              delegate:nil
                                                            completion:creation.completion];
    ASSERT_NE(nil, client);
    {
        lumo::test::LogCapture log;
        [client applicationWillEnterForeground:nil];
        [client reachabilityChanged:[NSNotification notificationWithName:kZELReachabilityChangedNotification
                                                                  object:[ZELReachability reachabilityForInternetConnection]]];
        EXPECT_TRUE(log.contains("application entered foreground, requesting pellwire reconnect if needed"));
        EXPECT_TRUE(log.contains("network is no longer reachable"));
    }
    *gate = true;
    ASSERT_TRUE(clienttest::runMainUntil([&] { return creation.calls > 0; }));
    ASSERT_TRUE([client pellwire]);
    {
        lumo::test::LogCapture log;
        [[NSNotificationCenter defaultCenter] postNotificationName:UIApplicationWillTerminateNotification object:nil];
        EXPECT_TRUE(log.contains("application will terminate received, shutting down"));
    }
    EXPECT_TRUE(client.isShutdown);
    [client release];
}

}  // namespace

/// Counts the notifications it is sent.
@interface PostCounter : NSObject
{
@public
    int count;
}
- (void)posted:(NSNotification*)notification;
@end

@implementation PostCounter
- (void)posted:(NSNotification*)notification
{
    (void)notification;
    ++count;
}
@end

namespace {

TEST(ReachabilityStatus, FollowsTheFlagTable)
{
    constexpr SCNetworkReachabilityFlags R = kSCNetworkReachabilityFlagsReachable;
    constexpr SCNetworkReachabilityFlags Required = kSCNetworkReachabilityFlagsConnectionRequired;
    constexpr SCNetworkReachabilityFlags Traffic = kSCNetworkReachabilityFlagsConnectionOnTraffic;
    constexpr SCNetworkReachabilityFlags Demand = kSCNetworkReachabilityFlagsConnectionOnDemand;
    constexpr SCNetworkReachabilityFlags Intervention = kSCNetworkReachabilityFlagsInterventionRequired;
    constexpr SCNetworkReachabilityFlags WWAN = kSCNetworkReachabilityFlagsIsWWAN;
    struct Case
    {
        SCNetworkReachabilityFlags flags;
        ZELNetworkStatus status;
    } cases[] = {
        {0, ZELNotReachable},
        {WWAN, ZELNotReachable},
        {R, ZELReachableViaWiFi},
        {R | WWAN, ZELReachableViaWWAN},
        {R | Required, ZELNotReachable},
        {R | Required | Demand, ZELReachableViaWiFi},
        {R | Required | Traffic, ZELReachableViaWiFi},
        {R | Required | Demand | Intervention, ZELNotReachable},
    };
    ZELReachability* watcher = [ZELReachability reachabilityForInternetConnection];
    ASSERT_NE(nil, watcher);
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.status, [watcher networkStatusForFlags:c.flags]) << c.flags;
        lumo::standin::setReachabilityFlags(c.flags);
        EXPECT_EQ(c.status, [watcher currentReachabilityStatus]) << c.flags;
    }
    lumo::standin::setReachabilityFlagsReadable(false);
    EXPECT_EQ(ZELNotReachable, [watcher currentReachabilityStatus]);
    EXPECT_FALSE([watcher connectionRequired]);
    lumo::standin::resetReachability();
    lumo::standin::drainMainQueue();
}

TEST(ReachabilityWatcher, PostsEachChangeWithItselfAsTheObject)
{
    lumo::standin::failNextReachabilityCreate();
    EXPECT_EQ(nil, [ZELReachability reachabilityWithHostName:@"sync.us1.orvalo.com"]);

    ZELReachability* watcher = [ZELReachability reachabilityWithHostName:@"sync.us1.orvalo.com"];
    ASSERT_NE(nil, watcher);
    ASSERT_TRUE([watcher startNotifier]);
    PostCounter* counter = [[PostCounter new] autorelease];
    [[NSNotificationCenter defaultCenter] addObserver:counter
                                             selector:@selector(posted:)
                                                 name:kZELReachabilityChangedNotification
                                               object:watcher];
    lumo::standin::setReachabilityFlags(kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsWWAN);
    ASSERT_TRUE(clienttest::runMainUntil([&] { return counter->count > 0; }));
    [watcher stopNotifier];
    lumo::standin::setReachabilityFlags(0);
    lumo::standin::drainMainQueue();
    EXPECT_EQ(1, counter->count);
    [[NSNotificationCenter defaultCenter] removeObserver:counter];
    lumo::standin::resetReachability();
    lumo::standin::drainMainQueue();
}

}  // namespace

/// Stands in for the client as the observers' target.
@interface ObserverTarget : NSObject
{
@public
    NSMutableArray* states;
    int expired;
    int willExpire;
}
@end

@implementation ObserverTarget
- (instancetype)init
{
    self = [super init];
    if (self)
        states = [NSMutableArray new];
    return self;
}
- (void)dealloc
{
    [states release];
    [super dealloc];
}
- (void)onConnectionStateChanged:(ZELClientConnectionState)state
{
    [states addObject:[NSNumber numberWithInteger:state]];
}
- (void)onTokenExpired
{
    ++expired;
}
- (void)onTokenAboutToExpire
{
    ++willExpire;
}
@end

namespace {

TEST(ConnectionState, TransportStatesMapAndOnlyChangesOfTheRealtimeBindingAreReported)
{
    using lumo::notify::BindingType;
    using lumo::notify::TransportStates;
    EXPECT_EQ(ZELClientConnectionStateConnecting, lumo::platform::OrvaloSyncTransportStateObserver::publicState(TransportStates::Connecting));
    EXPECT_EQ(ZELClientConnectionStateConnected, lumo::platform::OrvaloSyncTransportStateObserver::publicState(TransportStates::Connected));
    EXPECT_EQ(ZELClientConnectionStateDisconnected, lumo::platform::OrvaloSyncTransportStateObserver::publicState(TransportStates::Disconnected));
    EXPECT_EQ(ZELClientConnectionStateDenied, lumo::platform::OrvaloSyncTransportStateObserver::publicState(TransportStates::Denied));
    EXPECT_EQ(ZELClientConnectionStateError, lumo::platform::OrvaloSyncTransportStateObserver::publicState(TransportStates::Error));
    EXPECT_EQ(ZELClientConnectionStateUnknown, lumo::platform::OrvaloSyncTransportStateObserver::publicState(static_cast<TransportStates>(7)));

    ObserverTarget* target = [[ObserverTarget new] autorelease];
    auto anchor = std::make_shared<lumo::platform::ClientAnchor>(target);
    lumo::platform::OrvaloSyncTransportStateObserver observer(anchor);
    observer.onTransportStateChanged(TransportStates::Connected, BindingType::APN);
    observer.onTransportStateChanged(TransportStates::Connected, BindingType::PELLWIRE);
    observer.onTransportStateChanged(TransportStates::Connected, BindingType::PELLWIRE);
    observer.onTransportStateChanged(static_cast<TransportStates>(7), BindingType::PELLWIRE);
    EXPECT_EQ(0u, [target->states count]) << "told on the main queue, not inside the report";
    lumo::standin::drainMainQueue();
    NSArray* expected = [NSArray arrayWithObjects:[NSNumber numberWithInt:2], [NSNumber numberWithInt:0], nil];
    EXPECT_TRUE([target->states isEqualToArray:expected]) << [[target->states description] UTF8String];
    EXPECT_EQ(ZELClientConnectionStateUnknown, observer.state());

    // Once the anchor is cleared, reports that were queued reach nobody.
    observer.onTransportStateChanged(TransportStates::Error, BindingType::PELLWIRE);
    lumo::platform::OrvaloSyncPellwireObserver pellwireObserver(anchor);
    pellwireObserver.onTokenExpired();
    {
        std::lock_guard<std::mutex> lock(anchor->mutex());
        anchor->clearLocked();
    }
    lumo::standin::drainMainQueue();
    EXPECT_EQ(2u, [target->states count]);
    EXPECT_EQ(0, target->expired);
}

TEST(ConnectionState, TokenEventsReachTheTargetOnTheMainQueue)
{
    ObserverTarget* target = [[ObserverTarget new] autorelease];
    auto anchor = std::make_shared<lumo::platform::ClientAnchor>(target);
    lumo::platform::OrvaloSyncPellwireObserver observer(anchor);
    observer.onTokenExpired();
    observer.onTokenAboutToExpire();
    observer.onConnected();
    EXPECT_EQ(0, target->expired);
    lumo::standin::drainMainQueue();
    EXPECT_EQ(1, target->expired);
    EXPECT_EQ(1, target->willExpire);
}

}  // namespace
