#import "Dispatch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(DispatchStandIn, TheMainQueueRunsInOrderAndABlockMayPostAgain)
{
    __block std::vector<int> order;
    for (int i = 0; i < 3; ++i)
    {
        dispatch_async(dispatch_get_main_queue(), ^{
            order.push_back(i);
            if (i == 0)
            {
                // As termination does: a block on the main queue posts to the main queue.
                dispatch_async(dispatch_get_main_queue(), ^{
                    order.push_back(10);
                });
            }
        });
    }
    EXPECT_EQ(lumo::standin::drainMainQueue(), 4u);
    // Blocks run in the order they were queued: 1 and 2 may be queued before or after the block
    // that 0 queues from the queue's own thread.
    ASSERT_EQ(order.size(), 4u);
    std::vector<int> fromTheTest;
    for (int value : order)
        if (value != 10)
            fromTheTest.push_back(value);
    EXPECT_EQ(fromTheTest, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(order.front(), 0);
    EXPECT_EQ(lumo::standin::drainMainQueue(), 0u);
}

TEST(DispatchStandIn, BlocksPostedFromOtherThreadsReachTheMainQueue)
{
    constexpr int kThreads = 4;
    constexpr int kBlocks = 50;
    struct Count
    {
        std::mutex mutex;
        int ran = 0;
    } count;
    Count* shared = &count;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([shared] {
            for (int i = 0; i < kBlocks; ++i)
                dispatch_async(dispatch_get_main_queue(), ^{
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    ++shared->ran;
                });
        });
    bool all = lumo::standin::runMainQueueUntil(
        [&] {
            std::lock_guard<std::mutex> lock(count.mutex);
            return count.ran == kThreads * kBlocks;
        },
        std::chrono::seconds(10));
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(all);
}

TEST(DispatchStandIn, TheBackgroundQueueRunsOnItsOwnThreadAndCanBeWaitedFor)
{
    auto background = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
    __block std::vector<int> order;
    __block std::thread::id thread;
    for (int i = 0; i < 3; ++i)
        dispatch_async(background, ^{
            thread = std::this_thread::get_id();
            order.push_back(i);
            if (i == 0)
                dispatch_async(background, ^{
                    order.push_back(10);
                });
        });
    ASSERT_TRUE(lumo::standin::waitForBackgroundQueue(std::chrono::seconds(10)));
    // Blocks run in the order they were queued: 1 and 2 may be queued before or after the block
    // that 0 queues from the queue's own thread.
    ASSERT_EQ(order.size(), 4u);
    std::vector<int> fromTheTest;
    for (int value : order)
        if (value != 10)
            fromTheTest.push_back(value);
    EXPECT_EQ(fromTheTest, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(order.front(), 0);
    EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(DispatchStandIn, ANilBlockOrQueueIsIgnored)
{
    dispatch_async(dispatch_get_main_queue(), nil);
    dispatch_async(nullptr, ^{
        ADD_FAILURE() << "ran without a queue";
    });
    EXPECT_EQ(lumo::standin::drainMainQueue(), 0u);
}

}  // namespace
