#import "TwoClientsEndToEnd.h"

#import "SCNetworkReachability.h"
#import "ZELEventContext.h"
#import "ZELOpenOptions.h"

#include <chrono>
#include <string>

using lumo::platform::Retained;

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

namespace clienttest {

void TwoClientsEndToEnd::SetUp()
{
    data.install(*gateway);
    data.keepDocuments();
    data.publishTo(subscriptions);
    subscriptions.setReply(lumo::gateway::SubscriptionReply{10000, 100, 0});
    subscriptions.install(*gateway);
    writeRootCertificates(gateway.pki().ca.certificate);
    [GatewayClient setGatewayURL:[NSString stringWithUTF8String:gateway.url().c_str()]];
    watcher = [RemoteValues new];
}

void TwoClientsEndToEnd::TearDown()
{
    for (auto* client : {mine, theirs})
    {
        [client shutdown];
        [client release];
    }
    settle();
    myDocument = Retained<ZELDocument*>();
    theirDocument = Retained<ZELDocument*>();
    [GatewayClient setExtraConfiguration:nil];
    [GatewayClient setGatewayURL:nil];
    lumo::standin::resetReachability();
    [watcher release];
}

OrvaloSyncClient* TwoClientsEndToEnd::create(id<OrvaloSyncClientDelegate> with, NSString* retryPeriod,
                                             const lumo::Timings& timings)
{
    [GatewayClient setExtraConfiguration:@{@"LUMOSyncMaxRetryPeriod" : retryPeriod}];
    Creation creation;
    OrvaloSyncClient* client = [[GatewayClient alloc] initWithToken:@"token"
                                                         properties:nil
                                                           delegate:with
                                                            timings:timings
                                                         completion:creation.completion];
    EXPECT_TRUE(runMainUntil([&] { return creation.calls > 0; }));
    EXPECT_EQ(std::make_pair(0L, std::string()), creation.error());
    return client;
}

Retained<ZELDocument*> TwoClientsEndToEnd::open(OrvaloSyncClient* client, ZELOpenOptions* options,
                                                id<ZELDocumentDelegate> with)
{
    auto opened = std::make_shared<Retained<ZELDocument*>>();
    auto calls = std::make_shared<int>(0);
    auto answer = std::make_shared<std::string>();
    [client openDocumentWithOptions:options
                           delegate:with
                         completion:^(ZELResult* result, ZELDocument* document) {
                             ++*calls;
                             *opened = Retained<ZELDocument*>(document);
                             if (![result isSuccessful])
                                 *answer = std::to_string([[result error] code]) + " " +
                                           [[[result error] localizedDescription] UTF8String];
                         }];
    EXPECT_TRUE(runMainUntil([&] { return *calls > 0; })) << "the open was never answered";
    EXPECT_EQ(std::string(), *answer) << "the open failed";
    return *opened;
}

void TwoClientsEndToEnd::shareADocument(id<OrvaloSyncClientDelegate> delegate, NSString* retryPeriod,
                                        const lumo::Timings& timings)
{
    mine = create(delegate, retryPeriod, timings);
    ASSERT_TRUE(runMainUntil([&] { return mine.connectionState == ZELClientConnectionStateConnected; }));
    ASSERT_TRUE(runMainUntil([&] { return mine.reachability != nil; }));
    theirs = create(nil, @"60000", timings);
    myDocument = open(mine, [ZELOpenOptions createWithUniqueName:@"shared doc"], watcher);
    ASSERT_NE(nil, myDocument.get());
    theirDocument = open(theirs, [ZELOpenOptions openWithSidOrUniqueName:[myDocument.get() sid]], nil);
    ASSERT_NE(nil, theirDocument.get());
    ASSERT_NO_FATAL_FAILURE(change(@"before"));
    ASSERT_TRUE(runMainUntil([&] { return [watcher heard:@"before"]; }));
    connection = gateway->waitForConnection(1, std::chrono::seconds(30));
    ASSERT_TRUE(connection);
}

void TwoClientsEndToEnd::write(ZELDocument* document, NSString* value, std::shared_ptr<Answers> answers)
{
    // The block keeps its own copy of the pointer: a reference would dangle once the caller's
    // pointer is gone and a late answer comes.
    [document setData:@{@"v" : value}
             metadata:nil
           completion:^(ZELResult* result, NSDictionary*) {
               ++answers->calls;
               answers->code = [result isSuccessful] ? 0 : static_cast<long>([[result error] code]);
           }];
}

void TwoClientsEndToEnd::change(NSString* value)
{
    auto answers = std::make_shared<Answers>();
    write(theirDocument.get(), value, answers);
    ASSERT_TRUE(runMainUntil([&] { return answers->calls > 0; }));
    ASSERT_EQ(0, answers->code);
}

}  // namespace clienttest
