#pragma once

// Stand-in for the dispatch queues the API layer uses (Linux has no dispatch library): the main
// queue and one background queue, both serial and first in, first out.
//
// Each block is copied when queued and released after it ran, and runs inside its own autorelease
// pool, outside the queue's lock, so a block may queue more blocks, on its own queue too. The
// background queue runs its blocks on one thread of its own. Nothing runs the main queue by
// itself: the program (a test, the demo) drains it on the thread it treats as the main thread.

#import <Foundation/Foundation.h>

#include <chrono>
#include <functional>

typedef void (^dispatch_block_t)(void);
typedef struct lumo_dispatch_queue* dispatch_queue_t;

#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
#define DISPATCH_QUEUE_PRIORITY_BACKGROUND (-32768)

dispatch_queue_t dispatch_get_main_queue(void);
/// The one background queue, whatever the priority and flags.
dispatch_queue_t dispatch_get_global_queue(long identifier, unsigned long flags);
/// Queues a copy of `block`; a nil block is ignored.
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);

namespace lumo::standin {

/// Runs the main queue's blocks on the calling thread until it is empty, blocks queued meanwhile
/// included. Answers how many ran.
size_t drainMainQueue();

/// Runs the main queue's blocks on the calling thread, waiting for more while the queue is empty,
/// until `done` answers true (checked before each wait and after each block) or `limit` passed.
/// Answers `done()` at the end.
bool runMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

/// Waits until the background queue is empty and none of its blocks is running, at most `limit`.
/// Answers whether it got there.
bool waitForBackgroundQueue(std::chrono::milliseconds limit);

}  // namespace lumo::standin
