// A map let go with its delegate and opened again while a change to it is still on its way,
// through the public API against the local gateway: the new map reads the newer state.

#import "ObjectsEndToEnd.h"
#import "ZELEventContext.h"
#import "ZELMap.h"
#import "ZELOpenOptions.h"

#include <string>

namespace reopen_end_to_end {

using objects_end_to_end::Answer;
using clienttest::eventually;

class ReopenEndToEnd : public objects_end_to_end::ObjectsEndToEnd
{
protected:
    void TearDown() override
    {
        gateway->releaseNotifications();
        ObjectsEndToEnd::TearDown();
    }

    Answer open(OrvaloSyncClient* client, ZELOpenOptions* options, ObjectEventLog* delegate)
    {
        return await([&](void (^done)(ZELResult*, id)) {
            [client openMapWithOptions:options delegate:delegate completion:done];
        });
    }
    Answer set(ZELMap* map, NSString* key, int value)
    {
        return await([&](void (^done)(ZELResult*, id)) {
            [map setItemWithKey:key data:@{@"v" : @(value)} metadata:nil completion:done];
        });
    }
    /// What `map` reads of `key`: its "v", or "not found".
    std::string read(ZELMap* map, NSString* key)
    {
        const auto item = await([&](void (^done)(ZELResult*, id)) { [map getItemWithKey:key completion:done]; });
        return item.ok() ? [[[[item.value.get() getData] objectForKey:@"v"] description] UTF8String] : "not found";
    }
};

TEST_F(ReopenEndToEnd, AMapOpenedAgainReadsTheNewerStateNotTheChangeHeldForTheOneReleased)
{
    // Client W writes k = 2 while client L's map hears nothing yet (the gateway holds it back). L
    // releases its map and delegate; once the map's cancel has gone, W changes k again and L opens
    // the map again. The held change reaches the new map first: it reads W's newer state, a removed
    // item does not come back, and its delegate hears neither.
    const struct
    {
        const char* name;
        bool removal;     ///< W's newer change removes k instead of writing 3
        std::string read; ///< what L's new map reads of k
    } cases[] = {
        {"a newer write", false, "3"},
        {"a removal", true, "not found"},
    };
    int round = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        NSString* name = [NSString stringWithFormat:@"reopened map %d", ++round];
        const auto made = open(clients[0], [ZELOpenOptions withUniqueName:name], nil);
        ASSERT_TRUE(made.ok()) << made.text();
        ZELMap* mine = made.value.get();
        const std::string sid = [[mine sid] UTF8String];
        @autoreleasepool
        {
            ObjectEventLog* first = [ObjectEventLog new];
            auto theirs = open(clients[1], [ZELOpenOptions openWithSidOrUniqueName:name], first);
            ASSERT_TRUE(theirs.ok()) << theirs.text();
            ASSERT_TRUE(set(mine, @"k", 1).ok());
            // L's subscription is established once it hears W's write.
            ASSERT_TRUE(clienttest::runMainUntil([&] { return [first heard:@"map added k 1"]; }));

            gateway->holdNotifications();
            ASSERT_TRUE(set(mine, @"k", 2).ok());
            theirs = Answer();
            [first release];
        }
        ASSERT_TRUE(eventually([&] { return subscriptions.cancelSent(sid); })) << "the released map's cancel never went";
        if (c.removal)
            ASSERT_TRUE(awaitSimple([&](void (^done)(ZELResult*)) { [mine removeItemWithKey:@"k" completion:done]; }).ok());
        else
            ASSERT_TRUE(set(mine, @"k", 3).ok());

        ObjectEventLog* again = [[ObjectEventLog new] autorelease];
        const auto reopened = open(clients[1], [ZELOpenOptions openWithSidOrUniqueName:name], again);
        ASSERT_TRUE(reopened.ok()) << reopened.text();
        gateway->releaseNotifications();

        // Every held change has come once a change W made after it has.
        ASSERT_TRUE(set(mine, @"z", 9).ok());
        ASSERT_TRUE(clienttest::runMainUntil([&] { return [again heard:@"map added z 9"]; }));
        EXPECT_EQ(read(reopened.value.get(), @"k"), c.read);
        EXPECT_FALSE([again heard:@"map updated k 2"]);
        EXPECT_FALSE([again heard:@"map added k 2"]);
        EXPECT_TRUE(awaitSimple([&](void (^done)(ZELResult*)) { [mine removeMapWithCompletion:done]; }).ok());
    }
}

}  // namespace reopen_end_to_end
