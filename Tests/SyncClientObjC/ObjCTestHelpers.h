#pragma once

#import <Foundation/Foundation.h>

#import "ZELDocumentDelegate.h"
#import "ZELListDelegate.h"
#import "ZELMapDelegate.h"
#import "ZELStreamDelegate.h"

#include <atomic>

/// An object that counts its deallocations, to see whether an autorelease pool freed it.
@interface DeallocCounter : NSObject
{
    std::atomic<int>* _counter;
}
+ (instancetype)counterWith:(std::atomic<int>*)counter;  // autoreleased
@end

/// A delegate of every kind of object that implements the error messages alone (none while
/// `objctest::lastHolderFrees` makes it deaf) and shows what the library still does with it as it
/// goes: its deallocation runs, on a thread of its own, the core callback that
/// `lastHolderFrees` was given, and holds that thread where it asks the delegate what it
/// implements until `[super dealloc]` has returned. Its `retainCount` can hold two callers until
/// both have read it.
@interface DyingDelegate : NSObject <ZELDocumentDelegate, ZELListDelegate, ZELMapDelegate, ZELStreamDelegate>
@end

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace objctest {

/// GNUstep's zombies, for the life of the scope: an object deallocated meanwhile is not freed but
/// turned into a zombie that logs each message sent to it ("message sent to deallocated
/// instance") instead of crashing. The scope keeps those lines; other log lines pass on to
/// standard error. Zombies stay allocated for the rest of the process. One scope at a time.
class ZombieScope
{
public:
    ZombieScope();
    ~ZombieScope();
    ZombieScope(const ZombieScope&) = delete;
    ZombieScope& operator=(const ZombieScope&) = delete;

    /// The messages that reached a zombie so far, one log line each.
    std::vector<std::string> messagesToZombies() const;
};

/// With zombies on: lets go of one reference to each of `objects`, runs `callbacks` on a thread of
/// its own (as the core calls into what it still holds) and then the main queue. Answers the
/// messages that reached a freed object meanwhile, one log line each.
std::vector<std::string> messagesAfterFreeing(std::initializer_list<id> objects,
                                              const std::function<void()>& callbacks);

/// What a test delegate's `respondsToSelector:` calls once it knows its answer: while
/// `freedWhileAsked` runs, the first other thread to come here waits in it until the test lets it
/// go on.
void pauseWhereAsked();

/// What reached the main queue and freed objects meanwhile.
struct FreedWhileAsked
{
    std::vector<std::string> messagesToZombies;
    size_t mainQueueBlocks = 0;
};

/// With zombies on: runs `callbacks` on a thread of its own (as the core calls into a bridge) and
/// holds it where it first asks a delegate whether it implements a message; meanwhile lets go of
/// one reference to each of `objects` (the application releasing its wrapper and freeing its
/// delegate), then lets it go on and runs the main queue.
FreedWhileAsked freedWhileAsked(std::initializer_list<id> objects, const std::function<void()>& callbacks);

/// Which of the library's holders lets go of a freed delegate last.
enum class LastHolder
{
    /// The message that the callback posted, once delivered.
    postedMessage,
    /// Two callbacks that post nothing, giving back at once (both read the delegate's retain
    /// count, if they read it, before either releases).
    twoHoldsAtOnce,
    /// The answer of the open call, whose completion keeps nothing and frees the delegate.
    openAnswer,
};

/// What happened as a `DyingDelegate` went.
struct DelegateEnd
{
    std::vector<std::string> messagesToZombies;
    bool deallocated = false;
    bool onMainThread = false;  // the test's thread, which runs the main queue
    int errorsHeard = 0;
    size_t blocksAfterwards = 0;  // main-queue blocks left once it had gone
};

/// A new wrapper, the test's one reference to it, bound to a bridge for a delegate, and the core
/// callback that reports an error to that bridge. For `LastHolder::openAnswer`, no wrapper but an
/// open under way for the delegate, and `settle`, which answers it.
struct BoundWrapper
{
    id wrapper = nil;
    std::function<void()> errorCallback;
    std::function<void()> settle;
};

/// With zombies on: makes the library hold the wrapper that `bind` makes for a new `DyingDelegate`,
/// and the delegate, as `how` says, through the error callback; lets go of the test's one
/// reference to each, lets the holders go and runs the main queue until the delegate has gone; its
/// deallocation runs the error callback once more.
DelegateEnd lastHolderFrees(LastHolder how, const std::function<BoundWrapper(DyingDelegate*)>& bind);

/// Expects, for every last holder, that the delegate goes on the main thread, having heard what
/// was posted to it, and that the callback that comes as it goes leaves it alone and posts nothing.
void expectWrapperGivenBackBeforeDelegate(const std::string& kind,
                                          const std::function<BoundWrapper(DyingDelegate*)>& bind);

}  // namespace objctest
