#pragma once

// Two applications of the Objective-C API against the local TLS gateway (documents kept, their
// changes published), sharing one document: for the tests of what the first hears and what
// becomes of its writes while its connection is lost.

#import "ClientTestSupport.h"
#import "ZELDocument.h"
#import "ZELDocumentDelegate.h"
#import "ZELOpenOptions.h"

#include "Common/Timings.h"
#include "DataService.h"
#include "SubscriptionService.h"
#include "Support/LocalGateway.h"

#include <gtest/gtest.h>

#include <memory>

/// What a document hears of other clients' writes: their "v".
@interface RemoteValues : NSObject <ZELDocumentDelegate>
{
    NSMutableArray* _values;
}
- (BOOL)heard:(NSString*)value;
@end

namespace clienttest {

/// One completion's answers: how often it ran and its last error code (0 for success).
struct Answers
{
    int calls = 0;
    long code = -1;
};

class TwoClientsEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override;
    /// Shuts both clients down and lets go of what the test held; a delegate the test made must
    /// outlive this.
    void TearDown() override;

    /// A client made with `timings` and a retry period of `retryPeriod` ms, waited for.
    OrvaloSyncClient* create(id<OrvaloSyncClientDelegate> with, NSString* retryPeriod, const lumo::Timings& timings);
    lumo::platform::Retained<ZELDocument*> open(OrvaloSyncClient* client, ZELOpenOptions* options,
                                                id<ZELDocumentDelegate> with);
    /// Makes `mine` (with `delegate` and `retryPeriod`) and `theirs`, connected, sharing a document
    /// whose changes by `theirs` the first hears; `connection` is the first's.
    void shareADocument(id<OrvaloSyncClientDelegate> delegate, NSString* retryPeriod, const lumo::Timings& timings);
    /// Starts a write of `value` whose answers go to `answers`.
    static void write(ZELDocument* document, NSString* value, std::shared_ptr<Answers> answers);
    /// The second client writes `value` and waits for its answer.
    void change(NSString* value);

    lumo::gateway::SubscriptionService subscriptions;  // both outlive the gateway, whose thread calls them
    lumo::gateway::DataService data;
    lumo::test::LocalGateway gateway;
    RemoteValues* watcher = nil;
    OrvaloSyncClient* mine = nil;
    OrvaloSyncClient* theirs = nil;
    lumo::platform::Retained<ZELDocument*> myDocument;
    lumo::platform::Retained<ZELDocument*> theirDocument;
    std::shared_ptr<lumo::gateway::Connection> connection;
};

}  // namespace clienttest
