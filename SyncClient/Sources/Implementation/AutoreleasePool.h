#pragma once

#import <Foundation/Foundation.h>

namespace lumo::platform {

/// An autorelease pool for one scope. Every entry into Objective-C code from a thread that
/// Foundation did not start (the core's pool and strands, the notification worker, the logging
/// thread) opens one, or each autoreleased object of that call leaks. A scope object rather than
/// @finally, so that the pool is drained when a C++ exception passes through.
class AutoreleasePoolScope
{
public:
    AutoreleasePoolScope()
        : pool_([NSAutoreleasePool new])
    {
    }
    ~AutoreleasePoolScope() { [pool_ drain]; }
    AutoreleasePoolScope(const AutoreleasePoolScope&) = delete;
    AutoreleasePoolScope& operator=(const AutoreleasePoolScope&) = delete;

private:
    NSAutoreleasePool* pool_;
};

}  // namespace lumo::platform
