// Documents, streams, lists and maps through the public API against the local gateway's data and
// subscription services: every operation once with a success and once with a service error, and
// what a second client's delegates hear.

#import "ClientTestSupport.h"
#import "ZELDocument.h"
#import "ZELError.h"
#import "ZELEventContext.h"
#import "ZELList.h"
#import "ZELMap.h"
#import "ZELOpenOptions.h"
#import "ZELStream.h"
#import "ZELStreamMessage.h"

#include "DataService.h"
#include "SubscriptionService.h"
#include "Support/LocalGateway.h"
#include "Support/SyncClientFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using clienttest::Creation;
using lumo::platform::Retained;

/// Writes what it hears as text.
@interface ObjectEventLog : NSObject <ZELDocumentDelegate, ZELStreamDelegate, ZELListDelegate, ZELMapDelegate>
{
    NSMutableArray* _lines;
}
- (NSArray*)lines;
- (BOOL)heard:(NSString*)line;
@end

@implementation ObjectEventLog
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
- (NSArray*)lines
{
    return _lines;
}
- (BOOL)heard:(NSString*)line
{
    return [_lines containsObject:line];
}
- (void)onDocument:(ZELDocument*)document updated:(NSDictionary*)data eventContext:(ZELEventContext*)eventContext
{
    [_lines addObject:[NSString stringWithFormat:@"updated %@ %@", [data objectForKey:@"v"],
                                                 [eventContext isLocal] ? @"local" : @"remote"]];
}
- (void)onDocumentRemoved:(ZELDocument*)document eventContext:(ZELEventContext*)eventContext
{
    [_lines addObject:@"document removed"];
}
- (void)onStream:(ZELStream*)stream messagePublished:(ZELStreamMessage*)message eventContext:(ZELEventContext*)eventContext
{
    [_lines addObject:[NSString stringWithFormat:@"message %@", [[message getData] objectForKey:@"text"]]];
}
- (void)onStreamRemoved:(ZELStream*)stream eventContext:(ZELEventContext*)eventContext
{
    [_lines addObject:@"stream removed"];
}
- (void)onList:(ZELList*)list itemAdded:(ZELListItem*)item eventContext:(ZELEventContext*)eventContext
{
    [_lines addObject:[NSString stringWithFormat:@"list added %lld %@", static_cast<long long>([item getIndex]),
                                                 [[item getData] objectForKey:@"v"]]];
}
- (void)onList:(ZELList*)list itemUpdated:(ZELListItem*)item eventContext:(ZELEventContext*)eventContext
{
    [_lines addObject:[NSString stringWithFormat:@"list updated %lld %@", static_cast<long long>([item getIndex]),
                                                 [[item getData] objectForKey:@"v"]]];
}
- (void)onList:(ZELList*)list itemRemovedWithIndex:(std::int64_t)index eventContext:(ZELEventContext*)eventContext
{
    [_lines addObject:[NSString stringWithFormat:@"list removed %lld", static_cast<long long>(index)]];
}
- (void)onList:(ZELList*)list collectionRemovedWithEventContext:(ZELEventContext*)eventContext
{
    [_lines addObject:@"list removed"];
}
- (void)onMap:(ZELMap*)map itemAdded:(ZELMapItem*)item eventContext:(ZELEventContext*)eventContext
{
    [_lines addObject:[NSString stringWithFormat:@"map added %@ %@", [item getKey], [[item getData] objectForKey:@"v"]]];
}
- (void)onMap:(ZELMap*)map itemUpdated:(ZELMapItem*)item eventContext:(ZELEventContext*)eventContext
{
    [_lines addObject:[NSString stringWithFormat:@"map updated %@ %@", [item getKey], [[item getData] objectForKey:@"v"]]];
}
- (void)onMap:(ZELMap*)map itemRemovedWithKey:(NSString*)key eventContext:(ZELEventContext*)eventContext
{
    [_lines addObject:[NSString stringWithFormat:@"map removed %@", key]];
}
- (void)onMapCollectionRemoved:(ZELMap*)map eventContext:(ZELEventContext*)eventContext
{
    [_lines addObject:@"map removed"];
}
@end

namespace {

/// One completion's answer.
struct Answer
{
    int calls = 0;
    Retained<ZELResult*> result;
    Retained<id> value;

    bool ok() const { return [result.get() isSuccessful]; }
    long code() const { return ok() ? 0 : static_cast<long>([[result.get() error] code]); }
    std::string text() const
    {
        return ok() ? "success" : std::to_string(code()) + " " + [[[result.get() error] localizedDescription] UTF8String];
    }
};

class ObjectsEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        data.install(*gateway);
        data.keepDocuments();
        data.publishTo(subscriptions);
        data.keepStreams(subscriptions);
        data.collections().keep();
        data.collections().publishTo(subscriptions);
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

    /// Waits for the answer of an operation started with `completion`.
    template <typename Start>
    Answer await(Start start)
    {
        auto answer = std::make_shared<Answer>();
        start(^(ZELResult* result, id value) {
            ++answer->calls;
            answer->result = Retained<ZELResult*>(result);
            answer->value = Retained<id>(value);
        });
        EXPECT_TRUE(clienttest::runMainUntil([&] { return answer->calls > 0; }));
        EXPECT_EQ(answer->calls, 1);
        return *answer;
    }
    /// As `await`, for completions that take the result alone.
    template <typename Start>
    Answer awaitSimple(Start start)
    {
        return await([&](void (^done)(ZELResult*, id)) {
            start(^(ZELResult* result) {
                done(result, nil);
            });
        });
    }

    lumo::gateway::SubscriptionService subscriptions;  // both outlive the gateway, whose thread calls them
    lumo::gateway::DataService data;
    lumo::test::LocalGateway gateway;
    OrvaloSyncClient* clients[2] = {nil, nil};
};

TEST_F(ObjectsEndToEnd, DocumentOperationsAndWhatASecondClientHears)
{
    ObjectEventLog* watcher = [[ObjectEventLog new] autorelease];
    auto opened = await([&](void (^done)(ZELResult*, id)) {
        [clients[0] openDocumentWithOptions:[[ZELOpenOptions createWithUniqueName:@"e2e doc"] ttl:600]
                                   delegate:nil
                                 completion:done];
    });
    ASSERT_TRUE(opened.ok()) << [[[opened.result.get() error] localizedDescription] UTF8String];
    ZELDocument* mine = opened.value.get();
    EXPECT_STREQ([[mine uniqueName] UTF8String], "e2e doc");
    EXPECT_GT([mine getExpirationTimestamp], 0.0);

    auto missing = await([&](void (^done)(ZELResult*, id)) {
        [clients[1] openDocumentWithOptions:[ZELOpenOptions openWithSidOrUniqueName:@"missing"]
                                   delegate:watcher
                                 completion:done];
    });
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(nil, missing.value.get());
    auto theirs = await([&](void (^done)(ZELResult*, id)) {
        [clients[1] openDocumentWithOptions:[ZELOpenOptions openWithSidOrUniqueName:[mine sid]]
                                   delegate:watcher
                                 completion:done];
    });
    ASSERT_TRUE(theirs.ok());

    auto set = await([&](void (^done)(ZELResult*, id)) {
        [mine setData:@{@"v" : @1} metadata:nil completion:done];
    });
    ASSERT_TRUE(set.ok()) << set.text();
    EXPECT_EQ(1, [[static_cast<NSDictionary*>(set.value.get()) objectForKey:@"v"] intValue]);
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:@"updated 1 remote"]; }));

    auto mutated = await([&](void (^done)(ZELResult*, id)) {
        [mine mutateDataWith:^NSMutableDictionary*(NSMutableDictionary* current) {
            [current setObject:[NSNumber numberWithInt:[[current objectForKey:@"v"] intValue] + 1] forKey:@"v"];
            return current;
        }
                    metadata:nil
                  completion:done];
    });
    ASSERT_TRUE(mutated.ok()) << mutated.text();
    EXPECT_EQ(2, [[[mine getData] objectForKey:@"v"] intValue]);
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:@"updated 2 remote"]; }));
    EXPECT_TRUE(awaitSimple([&](void (^done)(ZELResult*)) { [mine setTtl:3600 completion:done]; }).ok());

    // Data that is no JSON is refused before it leaves.
    EXPECT_EQ(await([&](void (^done)(ZELResult*, id)) {
                  [mine setData:@{@"when" : [NSDate date]} metadata:nil completion:done];
              }).code(),
              54101);

    EXPECT_TRUE(awaitSimple([&](void (^done)(ZELResult*)) { [mine removeDocumentWithCompletion:done]; }).ok());
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:@"document removed"]; }));
    ZELDocument* stale = theirs.value.get();
    EXPECT_FALSE(await([&](void (^done)(ZELResult*, id)) {
                     [stale setData:@{@"v" : @3} metadata:nil completion:done];
                 }).ok());
    EXPECT_FALSE(awaitSimple([&](void (^done)(ZELResult*)) { [stale setTtl:60 completion:done]; }).ok());
    EXPECT_FALSE(awaitSimple([&](void (^done)(ZELResult*)) { [stale removeDocumentWithCompletion:done]; }).ok());
}

TEST_F(ObjectsEndToEnd, StreamOperationsAndWhatASecondClientHears)
{
    ObjectEventLog* watcher = [[ObjectEventLog new] autorelease];
    auto opened = await([&](void (^done)(ZELResult*, id)) {
        [clients[0] openStreamWithOptions:[ZELOpenOptions withUniqueName:@"e2e stream"] delegate:nil completion:done];
    });
    ASSERT_TRUE(opened.ok()) << [[[opened.result.get() error] localizedDescription] UTF8String];
    ZELStream* mine = opened.value.get();
    auto theirs = await([&](void (^done)(ZELResult*, id)) {
        [clients[1] openStreamWithOptions:[ZELOpenOptions openWithSidOrUniqueName:@"e2e stream"]
                                 delegate:watcher
                               completion:done];
    });
    ASSERT_TRUE(theirs.ok());

    // A stream keeps no messages: publish once both clients' subscriptions are in place.
    const std::string sid = [[mine sid] UTF8String];
    ASSERT_TRUE(clienttest::eventually([&] {
        int subscribed = 0;
        for (int connection = 1; connection <= 4; ++connection)
            subscribed += subscriptions.subscribed(connection).count(sid) ? 1 : 0;
        return subscribed >= 2;
    }));
    auto published = await([&](void (^done)(ZELResult*, id)) {
        [mine publishMessageWithData:@{@"text" : @"hello"} completion:done];
    });
    ASSERT_TRUE(published.ok()) << published.text();
    EXPECT_GT([static_cast<NSString*>(published.value.get()) length], 0u);
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:@"message hello"]; }));
    EXPECT_EQ(await([&](void (^done)(ZELResult*, id)) {
                  [mine publishMessageWithData:@{@"when" : [NSDate date]} completion:done];
              }).code(),
              54251);
    EXPECT_TRUE(awaitSimple([&](void (^done)(ZELResult*)) { [mine setTtl:3600 completion:done]; }).ok());

    EXPECT_TRUE(awaitSimple([&](void (^done)(ZELResult*)) { [mine removeStreamWithCompletion:done]; }).ok());
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:@"stream removed"]; }));
    ZELStream* stale = theirs.value.get();
    EXPECT_FALSE(await([&](void (^done)(ZELResult*, id)) {
                     [stale publishMessageWithData:@{@"text" : @"late"} completion:done];
                 }).ok());
    EXPECT_FALSE(awaitSimple([&](void (^done)(ZELResult*)) { [stale setTtl:60 completion:done]; }).ok());
    EXPECT_FALSE(awaitSimple([&](void (^done)(ZELResult*)) { [stale removeStreamWithCompletion:done]; }).ok());
}

TEST_F(ObjectsEndToEnd, AStreamReleasedAndOpenedAgainWithTheSameDelegateHearsOurMessageOnce)
{
    ObjectEventLog* log = [[ObjectEventLog new] autorelease];
    const auto heard = [&](NSString* line) {
        NSUInteger count = 0;
        for (NSString* each in [log lines])
            count += [each isEqualToString:line] ? 1 : 0;
        return count;
    };
    // Establishes of `sid` the subscription service received, over `connection` unless 0.
    const auto establishes = [&](const std::string& sid, int connection) {
        std::size_t count = 0;
        for (const auto& request : subscriptions.requests())
            if ((connection == 0 || request.connection == connection) &&
                request.body.value("action", "") == "establish" && request.body.dump().find(sid) != std::string::npos)
                ++count;
        return count;
    };
    std::string sid;
    std::weak_ptr<lumo::ITSStream> first;
    std::shared_ptr<lumo::gateway::Connection> connection;
    Answer theirs;
    @autoreleasepool
    {
        auto mine = await([&](void (^done)(ZELResult*, id)) {
            [clients[0] openStreamWithOptions:[ZELOpenOptions withUniqueName:@"reopened stream"]
                                     delegate:log
                                   completion:done];
        });
        ASSERT_TRUE(mine.ok()) << mine.text();
        ZELStream* stream = mine.value.get();
        sid = [[stream sid] UTF8String];
        first = [stream streamInternal];
        ASSERT_TRUE(clienttest::eventually([&] { return establishes(sid, 0) == 1; }));
        // The only connection subscribed to the stream so far is this client's.
        ASSERT_TRUE(clienttest::eventually([&] {
            for (const auto& candidate : gateway->connections())
                if (subscriptions.subscribed(candidate->number()).count(sid) > 0)
                    connection = candidate;
            return connection != nullptr;
        }));
        theirs = await([&](void (^done)(ZELResult*, id)) {
            [clients[1] openStreamWithOptions:[ZELOpenOptions openWithSidOrUniqueName:[stream sid]]
                                     delegate:nil
                                   completion:done];
        });
        ASSERT_TRUE(theirs.ok());

        // The event of our message waits until the stream was released and opened again.
        connection->holdNotifications();
        ASSERT_TRUE(await([&](void (^done)(ZELResult*, id)) {
                        [stream publishMessageWithData:@{@"text" : @"ours"} completion:done];
                    }).ok());
        ASSERT_TRUE(clienttest::eventually([&] { return heard(@"message ours") > 0; }));
    }
    ASSERT_TRUE(clienttest::eventually([&] { return first.expired(); }));

    auto again = await([&](void (^done)(ZELResult*, id)) {
        NSString* name = [NSString stringWithUTF8String:sid.c_str()];
        [clients[0] openStreamWithOptions:[ZELOpenOptions openWithSidOrUniqueName:name]
                                 delegate:log
                               completion:done];
    });
    ASSERT_TRUE(again.ok());
    connection->releaseNotifications();
    ASSERT_TRUE(clienttest::eventually([&] {
        const int number = connection->number();
        return establishes(sid, number) == 2 && subscriptions.subscribed(number).count(sid) > 0;
    }));
    // The other client's message follows every held event on the connection.
    ZELStream* other = theirs.value.get();
    ASSERT_TRUE(await([&](void (^done)(ZELResult*, id)) {
                    [other publishMessageWithData:@{@"text" : @"after"} completion:done];
                }).ok());
    ASSERT_TRUE(clienttest::runMainUntil([&] { return heard(@"message after") > 0; }));
    EXPECT_EQ(heard(@"message ours"), 1u);
    EXPECT_EQ(heard(@"message after"), 1u);
}

/// The v of an item's data.
int valueOf(id item)
{
    return [[[item getData] objectForKey:@"v"] intValue];
}

TEST_F(ObjectsEndToEnd, ListOperationsAndWhatASecondClientHears)
{
    ObjectEventLog* watcher = [[ObjectEventLog new] autorelease];
    auto opened = await([&](void (^done)(ZELResult*, id)) {
        [clients[0] openListWithOptions:[ZELOpenOptions createWithUniqueName:@"e2e list"] delegate:nil completion:done];
    });
    ASSERT_TRUE(opened.ok()) << opened.text();
    ZELList* mine = opened.value.get();
    EXPECT_STREQ([[mine uniqueName] UTF8String], "e2e list");
    EXPECT_EQ(await([&](void (^done)(ZELResult*, id)) {
                  [clients[1] openListWithOptions:[ZELOpenOptions openWithSidOrUniqueName:@"no such list"]
                                         delegate:watcher
                                       completion:done];
              }).value.get(),
              nil);
    auto theirs = await([&](void (^done)(ZELResult*, id)) {
        [clients[1] openListWithOptions:[ZELOpenOptions openWithSidOrUniqueName:[mine sid]]
                               delegate:watcher
                             completion:done];
    });
    ASSERT_TRUE(theirs.ok()) << theirs.text();

    auto added = await([&](void (^done)(ZELResult*, id)) {
        [mine addItemWithData:@{@"v" : @1} metadata:[ZELListItemMetadata withTtl:600] completion:done];
    });
    ASSERT_TRUE(added.ok()) << added.text();
    const std::int64_t index = [added.value.get() getIndex];
    auto event = [&](const char* format) { return [NSString stringWithFormat:@(format), static_cast<long long>(index)]; };
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:event("list added %lld 1")]; }));
    // An add answered 2xx whose answer cannot be read and names no index is stored: it succeeds
    // without an item, so that the application does not add it again.
    data.script("POST", std::string("/v3/Lists/") + [[mine sid] UTF8String] + "/Items",
                lumo::gateway::DataAnswer{201, "not json", {}});
    auto unread = await([&](void (^done)(ZELResult*, id)) {
        [mine addItemWithData:@{@"v" : @5} metadata:nil completion:done];
    });
    EXPECT_EQ(std::make_pair(std::string("success"), static_cast<id>(nil)),
              std::make_pair(unread.text(), unread.value.get()));
    // Data that is no JSON never leaves: the list refuses the empty data.
    EXPECT_EQ(await([&](void (^done)(ZELResult*, id)) {
                  [mine addItemWithData:@{@"when" : [NSDate date]} metadata:nil completion:done];
              }).code(),
              54156);

    auto read = await([&](void (^done)(ZELResult*, id)) { [theirs.value.get() getItemAtIndex:index completion:done]; });
    ASSERT_TRUE(read.ok()) << read.text();
    EXPECT_EQ(valueOf(read.value.get()), 1);
    EXPECT_FALSE(await([&](void (^done)(ZELResult*, id)) { [mine getItemAtIndex:index + 100 completion:done]; }).ok());

    auto set = await([&](void (^done)(ZELResult*, id)) {
        [mine setItemAtIndex:index data:@{@"v" : @2} metadata:nil completion:done];
    });
    ASSERT_TRUE(set.ok()) << set.text();
    EXPECT_EQ(valueOf(set.value.get()), 2);
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:event("list updated %lld 2")]; }));
    EXPECT_FALSE(await([&](void (^done)(ZELResult*, id)) {
                     [mine setItemAtIndex:index + 100 data:@{@"v" : @0} metadata:nil completion:done];
                 }).ok());

    ZELMutator increment = ^NSMutableDictionary*(NSMutableDictionary* current) {
        [current setObject:@([[current objectForKey:@"v"] intValue] + 1) forKey:@"v"];
        return current;
    };
    auto mutated = await([&](void (^done)(ZELResult*, id)) {
        [mine mutateItemAtIndex:index mutator:increment metadata:nil completion:done];
    });
    ASSERT_TRUE(mutated.ok()) << mutated.text();
    EXPECT_EQ(valueOf(mutated.value.get()), 3);
    EXPECT_FALSE(await([&](void (^done)(ZELResult*, id)) {
                     [mine mutateItemAtIndex:index + 100 mutator:increment metadata:nil completion:done];
                 }).ok());

    EXPECT_TRUE(awaitSimple([&](void (^done)(ZELResult*)) { [mine setTtl:3600 forItemAtIndex:index completion:done]; }).ok());
    EXPECT_FALSE(
        awaitSimple([&](void (^done)(ZELResult*)) { [mine setTtl:3600 forItemAtIndex:index + 100 completion:done]; }).ok());
    EXPECT_TRUE(awaitSimple([&](void (^done)(ZELResult*)) { [mine setTtl:3600 completion:done]; }).ok());

    auto page = await([&](void (^done)(ZELResult*, id)) {
        [mine queryItemsWithOptions:[[[ZELListQueryOptions alloc] init] autorelease] completion:done];
    });
    ASSERT_TRUE(page.ok()) << page.text();
    ZELListPaginator* paginator = page.value.get();
    ASSERT_EQ([[paginator getItems] count], 1u);
    EXPECT_EQ(valueOf([[paginator getItems] objectAtIndex:0]), 3);
    EXPECT_FALSE([paginator hasNextPage]);
    EXPECT_EQ(await([&](void (^done)(ZELResult*, id)) { [paginator requestNextPageWithCompletion:done]; }).code(), 1402);
    EXPECT_EQ(await([&](void (^done)(ZELResult*, id)) { [paginator requestPreviousPageWithCompletion:done]; }).code(),
              1402);

    EXPECT_TRUE(awaitSimple([&](void (^done)(ZELResult*)) { [mine removeItemAtIndex:index completion:done]; }).ok());
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:event("list removed %lld")]; }));
    EXPECT_FALSE(awaitSimple([&](void (^done)(ZELResult*)) { [mine removeItemAtIndex:index + 100 completion:done]; }).ok());

    EXPECT_TRUE(awaitSimple([&](void (^done)(ZELResult*)) { [mine removeListWithCompletion:done]; }).ok());
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:@"list removed"]; }));
    EXPECT_FALSE(awaitSimple([&](void (^done)(ZELResult*)) { [mine setTtl:60 completion:done]; }).ok());
    EXPECT_FALSE(awaitSimple([&](void (^done)(ZELResult*)) { [mine removeListWithCompletion:done]; }).ok());
    EXPECT_FALSE(await([&](void (^done)(ZELResult*, id)) {
                     [mine queryItemsWithOptions:[[[ZELListQueryOptions alloc] init] autorelease] completion:done];
                 }).ok());
}

TEST_F(ObjectsEndToEnd, MapOperationsAndWhatASecondClientHears)
{
    ObjectEventLog* watcher = [[ObjectEventLog new] autorelease];
    auto opened = await([&](void (^done)(ZELResult*, id)) {
        [clients[0] openMapWithOptions:[ZELOpenOptions withUniqueName:@"e2e map"] delegate:nil completion:done];
    });
    ASSERT_TRUE(opened.ok()) << opened.text();
    ZELMap* mine = opened.value.get();
    auto theirs = await([&](void (^done)(ZELResult*, id)) {
        [clients[1] openMapWithOptions:[ZELOpenOptions openWithSidOrUniqueName:@"e2e map"]
                              delegate:watcher
                            completion:done];
    });
    ASSERT_TRUE(theirs.ok()) << theirs.text();

    auto set = await([&](void (^done)(ZELResult*, id)) {
        [mine setItemWithKey:@"a b" data:@{@"v" : @1} metadata:[ZELMapItemMetadata withTtl:600] completion:done];
    });
    ASSERT_TRUE(set.ok()) << set.text();
    EXPECT_STREQ([[set.value.get() getKey] UTF8String], "a b");
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:@"map added a b 1"]; }));
    EXPECT_EQ(await([&](void (^done)(ZELResult*, id)) {
                  [mine setItemWithKey:@"" data:@{@"v" : @1} metadata:nil completion:done];
              }).code(),
              54209);

    auto read = await([&](void (^done)(ZELResult*, id)) { [theirs.value.get() getItemWithKey:@"a b" completion:done]; });
    ASSERT_TRUE(read.ok()) << read.text();
    EXPECT_EQ(valueOf(read.value.get()), 1);
    EXPECT_FALSE(await([&](void (^done)(ZELResult*, id)) { [mine getItemWithKey:@"missing" completion:done]; }).ok());

    auto mutated = await([&](void (^done)(ZELResult*, id)) {
        [mine mutateItemWithKey:@"a b"
                        mutator:^NSMutableDictionary*(NSMutableDictionary* current) {
                            [current setObject:@2 forKey:@"v"];
                            return current;
                        }
                       metadata:nil
                     completion:done];
    });
    ASSERT_TRUE(mutated.ok()) << mutated.text();
    EXPECT_EQ(valueOf(mutated.value.get()), 2);
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:@"map updated a b 2"]; }));
    EXPECT_FALSE(await([&](void (^done)(ZELResult*, id)) {
                     [mine mutateItemWithKey:nil
                                     mutator:^NSMutableDictionary*(NSMutableDictionary* current) {
                                         return current;
                                     }
                                    metadata:nil
                                  completion:done];
                 }).ok());

    EXPECT_TRUE(awaitSimple([&](void (^done)(ZELResult*)) { [mine setTtl:3600 forItemWithKey:@"a b" completion:done]; }).ok());
    EXPECT_FALSE(
        awaitSimple([&](void (^done)(ZELResult*)) { [mine setTtl:3600 forItemWithKey:@"missing" completion:done]; }).ok());
    EXPECT_TRUE(awaitSimple([&](void (^done)(ZELResult*)) { [mine setTtl:3600 completion:done]; }).ok());

    auto page = await([&](void (^done)(ZELResult*, id)) {
        [mine queryItemsWithOptions:[[[[ZELMapQueryOptions alloc] init] autorelease] withStartPosition:nil]
                         completion:done];
    });
    ASSERT_TRUE(page.ok()) << page.text();
    ZELMapPaginator* paginator = page.value.get();
    ASSERT_EQ([[paginator getItems] count], 1u);
    EXPECT_STREQ([[[[paginator getItems] objectAtIndex:0] getKey] UTF8String], "a b");
    EXPECT_EQ(await([&](void (^done)(ZELResult*, id)) { [paginator requestNextPageWithCompletion:done]; }).code(), 1402);

    EXPECT_TRUE(awaitSimple([&](void (^done)(ZELResult*)) { [mine removeItemWithKey:@"a b" completion:done]; }).ok());
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:@"map removed a b"]; }));
    EXPECT_FALSE(awaitSimple([&](void (^done)(ZELResult*)) { [mine removeItemWithKey:@"missing" completion:done]; }).ok());

    EXPECT_TRUE(awaitSimple([&](void (^done)(ZELResult*)) { [mine removeMapWithCompletion:done]; }).ok());
    ASSERT_TRUE(clienttest::runMainUntil([&] { return [watcher heard:@"map removed"]; }));
    EXPECT_FALSE(awaitSimple([&](void (^done)(ZELResult*)) { [mine setTtl:60 completion:done]; }).ok());
    EXPECT_FALSE(awaitSimple([&](void (^done)(ZELResult*)) { [mine removeMapWithCompletion:done]; }).ok());
    EXPECT_FALSE(await([&](void (^done)(ZELResult*, id)) {
                     [mine queryItemsWithOptions:[[[ZELMapQueryOptions alloc] init] autorelease] completion:done];
                 }).ok());
}

TEST_F(ObjectsEndToEnd, AfterShutdownEveryCallIsAnsweredOnce)
{
    auto opened = await([&](void (^done)(ZELResult*, id)) {
        [clients[0] openDocumentWithOptions:[ZELOpenOptions createWithUniqueName:nil] delegate:nil completion:done];
    });
    ASSERT_TRUE(opened.ok());
    ZELDocument* document = opened.value.get();
    auto list = await([&](void (^done)(ZELResult*, id)) {
        [clients[0] openListWithOptions:[ZELOpenOptions createWithUniqueName:nil] delegate:nil completion:done];
    });
    ZELList* items = static_cast<ZELList*>(list.value.get());
    for (int value = 0; value < 2; ++value)
        ASSERT_TRUE(await([&](void (^done)(ZELResult*, id)) {
                        [items addItemWithData:@{@"v" : @(value)} metadata:nil completion:done];
                    }).ok());
    auto firstPage = await([&](void (^done)(ZELResult*, id)) {
        [items queryItemsWithOptions:[[[[ZELListQueryOptions alloc] init] autorelease] withPageSize:1] completion:done];
    });
    ASSERT_TRUE(firstPage.ok()) << firstPage.text();
    ZELListPaginator* paginator = firstPage.value.get();
    ASSERT_TRUE([paginator hasNextPage]);
    [clients[0] shutdown];
    // Paging after shutdown: each call is answered once, with a failure.
    EXPECT_FALSE(await([&](void (^done)(ZELResult*, id)) { [paginator requestNextPageWithCompletion:done]; }).ok());
    EXPECT_FALSE(await([&](void (^done)(ZELResult*, id)) {
                     [items queryItemsWithOptions:[[[ZELListQueryOptions alloc] init] autorelease] completion:done];
                 }).ok());
    auto late = await([&](void (^done)(ZELResult*, id)) {
        [clients[0] openStreamWithOptions:[ZELOpenOptions createWithUniqueName:nil] delegate:nil completion:done];
    });
    EXPECT_EQ(late.code(), 1400);
    EXPECT_STREQ([[[late.result.get() error] localizedDescription] UTF8String],
                 "Client is in an invalid state, please reconnect");
    EXPECT_FALSE(await([&](void (^done)(ZELResult*, id)) {
                     [document setData:@{@"v" : @1} metadata:nil completion:done];
                 }).ok());
    EXPECT_FALSE(awaitSimple([&](void (^done)(ZELResult*)) { [document removeDocumentWithCompletion:done]; }).ok());
    EXPECT_EQ(list.code(), 0);
    EXPECT_FALSE(await([&](void (^done)(ZELResult*, id)) {
                     [static_cast<ZELList*>(list.value.get()) getItemAtIndex:0 completion:done];
                 }).ok());
    EXPECT_FALSE(awaitSimple([&](void (^done)(ZELResult*)) {
                     [static_cast<ZELList*>(list.value.get()) removeListWithCompletion:done];
                 }).ok());
    EXPECT_FALSE(await([&](void (^done)(ZELResult*, id)) {
                     [clients[0] openMapWithOptions:[ZELOpenOptions createWithUniqueName:nil] delegate:nil completion:done];
                 }).ok());
}

}  // namespace
