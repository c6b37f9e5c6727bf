#pragma once

// What the end-to-end tests of objects share: two clients against the local gateway's data and
// subscription services, a delegate that writes what it hears, and how a test waits for an
// operation's answer.

#import "ClientTestSupport.h"
#import "ZELDocument.h"
#import "ZELError.h"
#import "ZELList.h"
#import "ZELMap.h"
#import "ZELStream.h"

#include "DataService.h"
#include "SubscriptionService.h"
#include "Support/LocalGateway.h"
#include "Support/SyncClientFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

/// Writes what it hears as text.
@interface ObjectEventLog : NSObject <ZELDocumentDelegate, ZELStreamDelegate, ZELListDelegate, ZELMapDelegate>
{
    NSMutableArray* _lines;
}
- (NSArray*)lines;
- (BOOL)heard:(NSString*)line;
@end

namespace objects_end_to_end {

using clienttest::Creation;
using lumo::platform::Retained;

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

}  // namespace objects_end_to_end
