#pragma once

#import <Foundation/Foundation.h>

#include <atomic>

/// An object that counts its deallocations, to see whether an autorelease pool freed it.
@interface DeallocCounter : NSObject
{
    std::atomic<int>* _counter;
}
+ (instancetype)counterWith:(std::atomic<int>*)counter;  // autoreleased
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

}  // namespace objctest
