// Guards for the traps of Objective-C++ on Linux that the API layer is built around.

#import "AutoreleasePool.h"
#import "Dispatch.h"
#import "ObjCTestHelpers.h"

#include "Common/Json.h"
#include "CppExceptionBoundary.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

TEST(PlatformTraps, ACopiedBlockKeepsACapturedSharedPointerAlive)
{
    // Fails when GNUstep Base's own _Block_copy (no copy helpers) is linked before the blocks runtime.
    std::weak_ptr<int> watch;
    void (^copied)(void) = nil;
    {
        auto shared = std::make_shared<int>(7);
        watch = shared;
        void (^block)(void) = ^{
            EXPECT_EQ(*shared, 7);
        };
        copied = Block_copy(block);
    }
    ASSERT_EQ(watch.use_count(), 1);  // the copy's own share
    copied();
    Block_release(copied);
    EXPECT_TRUE(watch.expired());
}

TEST(PlatformTraps, ACppExceptionFromTheCoreIsCaughtInTheCppHelper)
{
    // Setting a member on a JSON array makes the core throw the JSON library's type error.
    auto parser = lumo::ITSFactory::createParser();
    auto array = parser->parse("[1]");
    ASSERT_TRUE(array);
    bool unwound = false;
    auto caught = lumo::platform::catchCppException([&] {
        struct MarkUnwound
        {
            bool& flag;
            ~MarkUnwound() { flag = true; }
        } mark{unwound};
        array->set("key", parser->create(1));
    });
    ASSERT_TRUE(caught.has_value());
    EXPECT_FALSE(caught->empty());
    EXPECT_TRUE(unwound);  // destructors of the .mm frame ran on the way out
    EXPECT_FALSE(lumo::platform::catchCppException([] {}).has_value());
}

TEST(PlatformTraps, EveryEntryFromAThreadOfOurOwnRunsInAnAutoreleasePool)
{
    std::atomic<int> freed{0};
    std::atomic<int>* counter = &freed;  // blocks capture the pointer; an atomic cannot be copied

    std::thread([&] {
        lumo::platform::AutoreleasePoolScope pool;
        [DeallocCounter counterWith:&freed];
    }).join();
    EXPECT_EQ(freed.load(), 1);

    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), ^{
        [DeallocCounter counterWith:counter];
    });
    ASSERT_TRUE(lumo::standin::waitForBackgroundQueue(std::chrono::seconds(10)));
    EXPECT_EQ(freed.load(), 2);

    dispatch_async(dispatch_get_main_queue(), ^{
        [DeallocCounter counterWith:counter];
    });
    std::thread([] { lumo::standin::drainMainQueue(); }).join();
    EXPECT_EQ(freed.load(), 3);
}

}  // namespace
