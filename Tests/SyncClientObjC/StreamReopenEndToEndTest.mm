// A stream released by the application and opened again with the same delegate, while the event
// of a message it published is still on its way: the delegate hears that message once.

#import "ClientTestSupport.h"
#import "ZELEventContext.h"
#import "ZELOpenOptions.h"
#import "ZELStream.h"
#import "ZELStreamMessage.h"

#include "DataService.h"
#include "SubscriptionService.h"
#include "Support/LocalGateway.h"
#include "Support/SyncClientFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

using clienttest::Creation;
using lumo::platform::Retained;

/// Writes each message it hears as "<text> local" or "<text> remote".
@interface StreamMessageLog : NSObject <ZELStreamDelegate>
{
    NSMutableArray* _lines;
}
- (NSUInteger)count:(NSString*)line;
@end

@implementation StreamMessageLog
- (instancetype)init
{
    if ((self = [super init]))
        _lines = [NSMutableArray new];
    return self;
}
- (void)dealloc
{
    [_lines release];
    [super dealloc];
}
- (NSUInteger)count:(NSString*)line
{
    NSUInteger found = 0;
    for (NSString* heard in _lines)
        found += [heard isEqualToString:line] ? 1 : 0;
    return found;
}
- (void)onStream:(ZELStream*)stream messagePublished:(ZELStreamMessage*)message eventContext:(ZELEventContext*)eventContext
{
    [_lines addObject:[NSString stringWithFormat:@"%@ %@", [[message getData] objectForKey:@"text"],
                                                 [eventContext isLocal] ? @"local" : @"remote"]];
}
@end

namespace {

class StreamReopenEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        data.install(*gateway);
        data.keepStreams(subscriptions);
        subscriptions.setReply(lumo::gateway::SubscriptionReply{10000, 100, 0});
        subscriptions.install(*gateway);
        clienttest::writeRootCertificates(gateway.pki().ca.certificate);
        [GatewayClient setGatewayURL:[NSString stringWithUTF8String:gateway.url().c_str()]];
        for (auto*& client : clients)
        {
            Creation creation;
            client = [[GatewayClient alloc] initWithToken:@"token"
                                               properties:nil
                                                 delegate:nil
                                                  timings:lumo::test::syncWireTimings()
                                               completion:creation.completion];
            ASSERT_NE(nil, client);
            ASSERT_TRUE(clienttest::runMainUntil([&] { return creation.calls > 0; }));
            ASSERT_EQ(std::make_pair(0L, std::string()), creation.error());
        }
    }
    void TearDown() override
    {
        for (auto* client : clients)
        {
            [client shutdown];
            [client release];
        }
        clienttest::settle();
        [GatewayClient setGatewayURL:nil];
    }

    /// The stream `options` names, opened by `client` with `delegate`.
    Retained<ZELStream*> open(OrvaloSyncClient* client, ZELOpenOptions* options, id<ZELStreamDelegate> delegate)
    {
        auto answer = std::make_shared<std::pair<int, Retained<ZELStream*>>>();
        [client openStreamWithOptions:options
                             delegate:delegate
                           completion:^(ZELResult* result, ZELStream* stream) {
                               ++answer->first;
                               EXPECT_TRUE([result isSuccessful]);
                               answer->second = Retained<ZELStream*>(stream);
                           }];
        EXPECT_TRUE(clienttest::runMainUntil([&] { return answer->first > 0; }));
        return answer->second;
    }
    bool publish(ZELStream* stream, NSString* text)
    {
        auto answer = std::make_shared<std::pair<int, bool>>();
        [stream publishMessageWithData:@{@"text" : text}
                            completion:^(ZELResult* result, NSString*) {
                                ++answer->first;
                                answer->second = [result isSuccessful];
                            }];
        EXPECT_TRUE(clienttest::runMainUntil([&] { return answer->first > 0; }));
        return answer->second;
    }
    /// The establishes for `sid` the gateway's subscription service received, over the connection
    /// `number` when it is not 0.
    std::size_t establishes(const std::string& sid, int number = 0) const
    {
        std::size_t count = 0;
        for (const auto& request : subscriptions.requests())
            if ((number == 0 || request.connection == number) && request.body.value("action", "") == "establish" &&
                request.body.dump().find(sid) != std::string::npos)
                ++count;
        return count;
    }

    lumo::gateway::SubscriptionService subscriptions;  // both outlive the gateway, whose thread calls them
    lumo::gateway::DataService data;
    lumo::test::LocalGateway gateway;
    OrvaloSyncClient* clients[2] = {nil, nil};
};

TEST_F(StreamReopenEndToEnd, ADelegateKeptAcrossAReopenHearsOurMessageOnce)
{
    StreamMessageLog* log = [[StreamMessageLog new] autorelease];
    StreamMessageLog* watcher = [[StreamMessageLog new] autorelease];
    std::string sid;
    std::weak_ptr<lumo::ITSStream> first;
    std::shared_ptr<lumo::gateway::Connection> connection;
    Retained<ZELStream*> theirs;
    @autoreleasepool
    {
        auto mine = open(clients[0], [ZELOpenOptions withUniqueName:@"reopened stream"], log);
        ASSERT_TRUE(mine.get());
        sid = [[mine.get() sid] UTF8String];
        first = [mine.get() streamInternal];
        ASSERT_TRUE(clienttest::eventually([&] { return establishes(sid) == 1; }));
        // The only connection subscribed to the stream so far is this client's.
        ASSERT_TRUE(clienttest::eventually([&] {
            for (const auto& candidate : gateway->connections())
                if (subscriptions.subscribed(candidate->number()).count(sid) > 0)
                    connection = candidate;
            return connection != nullptr;
        }));
        theirs = open(clients[1], [ZELOpenOptions openWithSidOrUniqueName:[mine.get() sid]], watcher);
        ASSERT_TRUE(theirs.get());

        // The event of our message waits until the stream was released and opened again.
        connection->holdNotifications();
        ASSERT_TRUE(publish(mine.get(), @"ours"));
        EXPECT_EQ([log count:@"ours local"], 1u);
    }
    ASSERT_TRUE(clienttest::eventually([&] { return first.expired(); }));

    auto again = open(clients[0], [ZELOpenOptions openWithSidOrUniqueName:[NSString stringWithUTF8String:sid.c_str()]],
                      log);
    ASSERT_TRUE(again.get());
    connection->releaseNotifications();
    ASSERT_TRUE(clienttest::eventually([&] {
        return establishes(sid, connection->number()) == 2 &&
               subscriptions.subscribed(connection->number()).count(sid) > 0;
    }));
    // The other client's message follows every held event on the connection.
    ASSERT_TRUE(publish(theirs.get(), @"after"));
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [log count:@"after remote"] > 0; }));
    EXPECT_EQ([log count:@"ours local"] + [log count:@"ours remote"], 1u);
    EXPECT_EQ([log count:@"after remote"], 1u);
}

}  // namespace
