#pragma once

#import "ZELResult.h"

#include <functional>

namespace lumo {
struct TErrorInfo;
}

namespace lumo::platform {

/// The bridge from a core result to an application's completion block: the callable answered
/// holds a copy of `completion`; each call makes the result from the error record on the calling
/// (core) thread, inside an autorelease pool, and queues a call of the completion with it on the
/// main queue. An empty record means success, whatever else the core result says. A nil completion
/// gives a callable that does nothing. Never runs the completion inside the call. Any thread.
std::function<void(const lumo::TErrorInfo&)> completionOnMainQueue(void (^completion)(ZELResult* result));

}  // namespace lumo::platform
