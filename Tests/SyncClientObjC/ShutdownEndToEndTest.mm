// The client's shutdown through the public API against the local gateway: with a first reply held
// back or lost, every completion, the one in flight and the ones queued behind it, runs once with
// "Client has terminated already" (1403) while the application still holds everything, and
// nothing more reaches the data service.

#import "ClientTestSupport.h"
#import "ZELDocument.h"
#import "ZELError.h"
#import "ZELList.h"
#import "ZELMap.h"
#import "ZELOpenOptions.h"
#import "ZELPaginators.h"
#import "ZELQueryOptions.h"

#include "DataService.h"
#include "SubscriptionService.h"
#include "Support/LocalGateway.h"
#include "Support/SyncClientFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using clienttest::Creation;
using lumo::platform::Retained;

/// Shuts its client down from inside the first delegate message it hears.
@interface ShuttingDownDelegate : NSObject <ZELDocumentDelegate>
{
@public
    OrvaloSyncClient* client;  // not retained: the test holds it
    int heard;
}
@end

@implementation ShuttingDownDelegate
- (void)onDocument:(ZELDocument*)document updated:(NSDictionary*)data eventContext:(ZELEventContext*)eventContext
{
    if (heard++ == 0)
        [client shutdown];
}
@end

namespace {

/// The calls of one completion and its last error code (0 for success).
struct Completion
{
    int calls = 0;
    long code = -1;
};

using Record = std::shared_ptr<Completion>;

void note(const Record& record, ZELResult* result)
{
    ++record->calls;
    record->code = [result isSuccessful] ? 0 : static_cast<long>([[result error] code]);
}

// Completion blocks made where they are handed over: the API copies them.
#define RECORD(r) ^(ZELResult * result, id) { note(r, result); }
#define RECORD_SIMPLE(r) ^(ZELResult * result) { note(r, result); }
#define COUNTING_MUTATOR(runs) ^NSMutableDictionary*(NSMutableDictionary * current) { ++*runs; return current; }

/// Starts one operation of an opened object, answering into the record.
using Operation = std::function<void(Record)>;

struct ShutdownCase
{
    std::string kind;
    std::string operation;
    bool lost;  ///< the first reply is lost; otherwise held back
};

class ShutdownFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        data.install(*gateway);
        data.keepDocuments();
        data.collections().keep();
        subscriptions.setReply(lumo::gateway::SubscriptionReply{10000, 100, 0});
        subscriptions.install(*gateway);
        clienttest::writeRootCertificates(gateway.pki().ca.certificate);
        [GatewayClient setGatewayURL:[NSString stringWithUTF8String:gateway.url().c_str()]];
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
    void TearDown() override
    {
        [client shutdown];
        [client release];
        [object release];
        clienttest::settle();
        [GatewayClient setGatewayURL:nil];
    }

    /// Opens an object of `kind`; its data-service path, and its operations by name ("first" is
    /// the one whose reply the gateway keeps back).
    std::map<std::string, Operation> open(const std::string& kind, std::string& path)
    {
        auto opened = std::make_shared<Completion>();
        __block id value = nil;
        auto done = ^(ZELResult* result, id openedObject) {
            ++opened->calls;
            opened->code = [result isSuccessful] ? 0 : static_cast<long>([[result error] code]);
            value = [openedObject retain];
        };
        NSString* name = [NSString stringWithUTF8String:kind.c_str()];
        if (kind == "document")
            [client openDocumentWithOptions:[ZELOpenOptions createWithUniqueName:name] delegate:nil completion:done];
        else if (kind == "list")
            [client openListWithOptions:[ZELOpenOptions createWithUniqueName:name] delegate:nil completion:done];
        else
            [client openMapWithOptions:[ZELOpenOptions createWithUniqueName:name] delegate:nil completion:done];
        EXPECT_TRUE(clienttest::runMainUntil([&] { return opened->calls > 0; }));
        EXPECT_EQ(opened->code, 0);
        object = value;
        std::map<std::string, Operation> operations;
        auto runs = mutatorRuns;
        if (kind == "document")
        {
            path = "/v3/Documents";
            ZELDocument* document = value;
            operations = {
                {"first", [document](Record r) { [document setData:@{@"n" : @1} metadata:nil completion:RECORD(r)]; }},
                {"set", [document](Record r) { [document setData:@{@"n" : @2} metadata:nil completion:RECORD(r)]; }},
                {"mutate",
                 [document, runs](Record r) { [document mutateDataWith:COUNTING_MUTATOR(runs) metadata:nil completion:RECORD(r)]; }},
            };
        }
        else if (kind == "list")
        {
            path = "/v3/Lists";
            ZELList* list = value;
            operations = {
                {"first", [list](Record r) { [list setItemAtIndex:0 data:@{@"n" : @1} metadata:nil completion:RECORD(r)]; }},
                {"set", [list](Record r) { [list setItemAtIndex:1 data:@{@"n" : @2} metadata:nil completion:RECORD(r)]; }},
                {"mutate",
                 [list, runs](Record r) { [list mutateItemAtIndex:5 mutator:COUNTING_MUTATOR(runs) metadata:nil completion:RECORD(r)]; }},
                {"add", [list](Record r) { [list addItemWithData:@{@"n" : @3} metadata:nil completion:RECORD(r)]; }},
                {"remove", [list](Record r) { [list removeItemAtIndex:5 completion:RECORD_SIMPLE(r)]; }},
                {"get", [list](Record r) { [list getItemAtIndex:5 completion:RECORD(r)]; }},
                {"query",
                 [list](Record r) {
                     [list queryItemsWithOptions:[[[ZELListQueryOptions alloc] init] autorelease] completion:RECORD(r)];
                 }},
            };
        }
        else
        {
            path = "/v3/Maps";
            ZELMap* map = value;
            operations = {
                {"first", [map](Record r) { [map setItemWithKey:@"a" data:@{@"n" : @1} metadata:nil completion:RECORD(r)]; }},
                {"set", [map](Record r) { [map setItemWithKey:@"b" data:@{@"n" : @2} metadata:nil completion:RECORD(r)]; }},
                {"mutate",
                 [map, runs](Record r) { [map mutateItemWithKey:@"m" mutator:COUNTING_MUTATOR(runs) metadata:nil completion:RECORD(r)]; }},
                {"remove", [map](Record r) { [map removeItemWithKey:@"r" completion:RECORD_SIMPLE(r)]; }},
                {"get", [map](Record r) { [map getItemWithKey:@"g" completion:RECORD(r)]; }},
                {"query",
                 [map](Record r) {
                     [map queryItemsWithOptions:[[[[ZELMapQueryOptions alloc] init] autorelease] withStartPosition:nil]
                                     completion:RECORD(r)];
                 }},
            };
        }
        return operations;
    }

    lumo::gateway::SubscriptionService subscriptions;  // both outlive the gateway, whose thread calls them
    lumo::gateway::DataService data;
    lumo::test::LocalGateway gateway;
    OrvaloSyncClient* client = nil;
    id object = nil;
    std::shared_ptr<std::atomic<int>> mutatorRuns = std::make_shared<std::atomic<int>>(0);
};

class ShutdownEndToEnd : public ShutdownFixture, public ::testing::WithParamInterface<ShutdownCase>
{
};

// Two calls in a row while the first reply is slow or lost, then `shutdown` (the user logs out):
// both completions run once with 1403, with nothing let go; nothing more is sent and no mutator runs.
TEST_P(ShutdownEndToEnd, EveryCompletionRunsOnceWithNothingLetGo)
{
    const auto& row = GetParam();
    std::string path;
    auto operations = open(row.kind, path);
    ASSERT_TRUE(object);
    if (row.lost)
        gateway->dropReplies("message", -1, path);
    else
        gateway->delayReplies("message", std::chrono::hours(1), -1, path);
    const auto sentBefore = data.requests().size();
    auto first = std::make_shared<Completion>();
    auto queued = std::make_shared<Completion>();
    operations.at("first")(first);
    ASSERT_TRUE(data.waitForRequests(sentBefore + 1, std::chrono::seconds(30)));
    operations.at(row.operation)(queued);

    [client shutdown];
    EXPECT_TRUE(clienttest::runMainUntil([&] { return first->calls > 0 && queued->calls > 0; }))
        << "in flight answered " << first->calls << ", queued answered " << queued->calls;
    auto later = std::make_shared<Completion>();
    operations.at(row.operation)(later);
    EXPECT_TRUE(clienttest::runMainUntil([&] { return later->calls > 0; }));
    clienttest::settle();
    for (const auto& [what, record] : {std::make_pair("in flight", first), std::make_pair("queued", queued),
                                       std::make_pair("called later", later)})
    {
        EXPECT_EQ(record->calls, 1) << what;
        EXPECT_EQ(record->code, 1403) << what;
    }
    EXPECT_EQ(data.requests().size(), sentBefore + 1);
    EXPECT_EQ(mutatorRuns->load(), 0);
}

std::vector<ShutdownCase> shutdownCases()
{
    return {
        {"document", "set", true},  {"document", "mutate", false}, {"list", "set", false},
        {"list", "mutate", true},   {"list", "add", true},         {"list", "remove", false},
        {"list", "get", true},      {"list", "query", false},      {"map", "set", true},
        {"map", "mutate", false},   {"map", "remove", true},       {"map", "get", false},
        {"map", "query", true},
    };
}

INSTANTIATE_TEST_SUITE_P(EachKind, ShutdownEndToEnd, ::testing::ValuesIn(shutdownCases()),
                         [](const ::testing::TestParamInfo<ShutdownCase>& info) {
                             return info.param.kind + "_" + info.param.operation + (info.param.lost ? "_lost" : "_held");
                         });

// A delegate message shuts the client down while a second write waits behind the first one, whose
// answer (after its lost reply is sent again on a new connection) the delegate hears: both
// completions run once, and nothing reaches the service after the shutdown.
TEST_F(ShutdownFixture, FromADelegateMessageEveryCompletionRunsOnce)
{
    ShuttingDownDelegate* delegate = [[ShuttingDownDelegate new] autorelease];
    delegate->client = client;
    auto opened = std::make_shared<Completion>();
    __block ZELDocument* document = nil;
    [client openDocumentWithOptions:[ZELOpenOptions createWithUniqueName:@"doc"]
                           delegate:delegate
                         completion:^(ZELResult* result, ZELDocument* openedDocument) {
                             note(opened, result);
                             document = [openedDocument retain];
                         }];
    ASSERT_TRUE(clienttest::runMainUntil([&] { return opened->calls > 0; }));
    ASSERT_EQ(opened->code, 0);
    object = document;
    gateway->dropReplies("message", 1, "/v3/Documents");
    const auto sentBefore = data.requests().size();
    auto first = std::make_shared<Completion>();
    auto queued = std::make_shared<Completion>();
    [document setData:@{@"n" : @1} metadata:nil completion:RECORD(first)];
    ASSERT_TRUE(data.waitForRequests(sentBefore + 1, std::chrono::seconds(30)));
    [document setData:@{@"n" : @2} metadata:nil completion:RECORD(queued)];
    gateway->waitForConnection(1, std::chrono::seconds(30))->dropTcp();

    EXPECT_TRUE(clienttest::runMainUntil([&] { return delegate->heard > 0; }));
    const auto sentAtShutdown = data.requests().size();
    EXPECT_TRUE(clienttest::runMainUntil([&] { return first->calls > 0 && queued->calls > 0; }));
    clienttest::settle();
    EXPECT_EQ(first->calls, 1);
    EXPECT_EQ(first->code, 0);
    EXPECT_EQ(queued->calls, 1);
    EXPECT_TRUE(queued->code == 0 || queued->code == 1403) << queued->code;
    EXPECT_EQ(data.requests().size(), sentAtShutdown);
}

}  // namespace
