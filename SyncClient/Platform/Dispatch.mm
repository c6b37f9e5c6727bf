#include "Dispatch.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

struct lumo_dispatch_queue
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<dispatch_block_t> blocks;
    size_t running = 0;
};

namespace {

/// Runs one block in its own autorelease pool, then releases the block; the pool is drained even
/// when a C++ exception passes through.
void runBlock(dispatch_block_t block)
{
    struct Pool
    {
        NSAutoreleasePool* pool = [NSAutoreleasePool new];
        ~Pool() { [pool drain]; }
    } pool;
    struct Release
    {
        dispatch_block_t block;
        ~Release() { Block_release(block); }
    } release{block};
    block();
}

/// Takes the next block, waiting until `deadline` for one; nil when none came. Counts it as running.
dispatch_block_t takeNext(lumo_dispatch_queue& queue, std::unique_lock<std::mutex>& lock,
                          std::chrono::steady_clock::time_point deadline)
{
    auto ready = [&] { return !queue.blocks.empty(); };
    if (deadline == std::chrono::steady_clock::time_point::max())
        queue.changed.wait(lock, ready);
    else if (!queue.changed.wait_until(lock, deadline, ready))
        return nil;
    dispatch_block_t block = queue.blocks.front();
    queue.blocks.pop_front();
    ++queue.running;
    return block;
}

/// Runs the next block of `queue` on the calling thread, waiting for one until `deadline`.
/// Answers whether one ran.
bool runNext(lumo_dispatch_queue& queue, std::chrono::steady_clock::time_point deadline)
{
    dispatch_block_t block;
    {
        std::unique_lock<std::mutex> lock(queue.mutex);
        block = takeNext(queue, lock, deadline);
    }
    if (!block)
        return false;
    runBlock(block);
    std::lock_guard<std::mutex> lock(queue.mutex);
    --queue.running;
    queue.changed.notify_all();
    return true;
}

lumo_dispatch_queue& mainQueue()
{
    // Never destroyed: blocks may still be queued while the program exits.
    static auto* queue = new lumo_dispatch_queue;
    return *queue;
}

lumo_dispatch_queue& backgroundQueue()
{
    static auto* queue = [] {
        auto* q = new lumo_dispatch_queue;
        std::thread([q] {
            for (;;)
                runNext(*q, std::chrono::steady_clock::time_point::max());
        }).detach();
        return q;
    }();
    return *queue;
}

}  // namespace

dispatch_queue_t dispatch_get_main_queue(void)
{
    return &mainQueue();
}

dispatch_queue_t dispatch_get_global_queue(long, unsigned long)
{
    return &backgroundQueue();
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block)
{
    if (!queue || !block)
        return;
    dispatch_block_t copy = Block_copy(block);
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->blocks.push_back(copy);
    queue->changed.notify_all();
}

namespace lumo::standin {

size_t drainMainQueue()
{
    size_t count = 0;
    while (runNext(mainQueue(), std::chrono::steady_clock::now()))
        ++count;
    return count;
}

bool runMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && runNext(mainQueue(), deadline))
    {
    }
    return done();
}

bool waitForBackgroundQueue(std::chrono::milliseconds limit)
{
    auto& queue = backgroundQueue();
    std::unique_lock<std::mutex> lock(queue.mutex);
    return queue.changed.wait_for(lock, limit, [&] { return queue.blocks.empty() && queue.running == 0; });
}

}  // namespace lumo::standin
