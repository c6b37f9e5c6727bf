#import "ObjCTestHelpers.h"

#import "Dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

@implementation DeallocCounter

+ (instancetype)counterWith:(std::atomic<int>*)counter
{
    DeallocCounter* object = [[self alloc] init];
    object->_counter = counter;
    return [object autorelease];
}

- (void)dealloc
{
    ++*_counter;
    [super dealloc];
}

@end

namespace {

/// What `lastHolderFrees` and its `DyingDelegate` share; one run at a time.
struct Dying
{
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id mainThread;
    std::function<void()> callback;
    bool deaf = false;
    // The holds held where they ask, until `goOn`.
    int toPause = 0;
    int paused = 0;
    bool goOn = false;
    // The readers of the retain count held until this many have read it.
    int countBarrier = 0;
    int counted = 0;
    // The deallocation and the callback it started.
    bool deallocating = false;
    bool onMainThread = false;
    bool secondAsked = false;
    bool secondDone = false;
    bool superReturned = false;
    bool deallocated = false;
    std::thread second;
    int errorsHeard = 0;
} dying;

// Only ends a run that went wrong; no outcome depends on it.
constexpr auto kGuard = std::chrono::seconds(30);

void dyingAsked()
{
    std::unique_lock<std::mutex> lock(dying.mutex);
    if (dying.deallocating)
    {
        dying.secondAsked = true;
        dying.changed.notify_all();
        dying.changed.wait_for(lock, kGuard, [] { return dying.superReturned; });
        return;
    }
    if (dying.toPause == 0 || std::this_thread::get_id() == dying.mainThread)
        return;
    --dying.toPause;
    ++dying.paused;
    dying.changed.notify_all();
    dying.changed.wait_for(lock, kGuard, [] { return dying.goOn; });
}

void dyingCounted()
{
    std::unique_lock<std::mutex> lock(dying.mutex);
    if (dying.countBarrier == 0 || dying.deallocating)
        return;
    ++dying.counted;
    dying.changed.notify_all();
    dying.changed.wait_for(lock, kGuard, [] { return dying.counted >= dying.countBarrier; });
}

bool isErrorMessage(SEL selector)
{
    return sel_isEqual(selector, @selector(onDocument:errorOccurred:)) ||
           sel_isEqual(selector, @selector(onList:errorOccurred:)) ||
           sel_isEqual(selector, @selector(onMap:errorOccurred:)) ||
           sel_isEqual(selector, @selector(onStream:errorOccurred:));
}

void heardError()
{
    std::lock_guard<std::mutex> lock(dying.mutex);
    ++dying.errorsHeard;
}

}  // namespace

@implementation DyingDelegate

- (BOOL)respondsToSelector:(SEL)selector
{
    BOOL answer = [super respondsToSelector:selector];
    if (isErrorMessage(selector))
    {
        bool deaf;
        {
            std::lock_guard<std::mutex> lock(dying.mutex);
            deaf = dying.deaf;
        }
        answer = answer && !deaf;
        dyingAsked();
    }
    return answer;
}

- (NSUInteger)retainCount
{
    NSUInteger count = [super retainCount];
    dyingCounted();
    return count;
}

- (void)dealloc
{
    {
        std::unique_lock<std::mutex> lock(dying.mutex);
        dying.deallocating = true;
        dying.onMainThread = std::this_thread::get_id() == dying.mainThread;
        dying.second = std::thread([] {
            std::function<void()> callback;
            {
                std::lock_guard<std::mutex> lock(dying.mutex);
                callback = dying.callback;
            }
            if (callback)
                callback();
            std::lock_guard<std::mutex> lock(dying.mutex);
            dying.secondDone = true;
            dying.changed.notify_all();
        });
        dying.changed.wait_for(lock, kGuard, [] { return dying.secondAsked || dying.secondDone; });
    }
    [super dealloc];
    std::thread second;
    {
        std::lock_guard<std::mutex> lock(dying.mutex);
        dying.superReturned = true;
        dying.changed.notify_all();
        second = std::move(dying.second);
    }
    second.join();
    std::lock_guard<std::mutex> lock(dying.mutex);
    dying.deallocated = true;
}

- (void)onDocument:(ZELDocument*)document errorOccurred:(ZELError*)error
{
    heardError();
}
- (void)onList:(ZELList*)list errorOccurred:(ZELError*)error
{
    heardError();
}
- (void)onMap:(ZELMap*)map errorOccurred:(ZELError*)error
{
    heardError();
}
- (void)onStream:(ZELStream*)stream errorOccurred:(ZELError*)error
{
    heardError();
}

@end

namespace objctest {

namespace {

std::mutex zombieMutex;
std::vector<std::string> zombieLines;
NSLog_printf_handler* previousHandler = nullptr;

void keepZombieLines(NSString* message)
{
    const char* text = [message UTF8String];
    const std::string line = text ? text : "";
    if (line.find("message sent to deallocated instance") == std::string::npos)
    {
        fputs(line.c_str(), stderr);
        return;
    }
    std::lock_guard<std::mutex> lock(zombieMutex);
    zombieLines.push_back(line);
}

}  // namespace

ZombieScope::ZombieScope()
{
    {
        std::lock_guard<std::mutex> lock(zombieMutex);
        zombieLines.clear();
    }
    previousHandler = _NSLog_printf_handler;
    _NSLog_printf_handler = keepZombieLines;
    NSZombieEnabled = YES;
}

ZombieScope::~ZombieScope()
{
    NSZombieEnabled = NO;
    _NSLog_printf_handler = previousHandler;
}

std::vector<std::string> ZombieScope::messagesToZombies() const
{
    std::lock_guard<std::mutex> lock(zombieMutex);
    return zombieLines;
}

namespace {

/// The hold of `pauseWhereAsked`, armed by one thread for the others.
struct AskedHold
{
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    std::thread::id armedBy;
    bool asked = false;
    bool goOn = false;
    bool callbacksDone = false;
} askedHold;

}  // namespace

void pauseWhereAsked()
{
    std::unique_lock<std::mutex> lock(askedHold.mutex);
    if (!askedHold.armed || askedHold.asked || askedHold.armedBy == std::this_thread::get_id())
        return;
    askedHold.asked = true;
    askedHold.changed.notify_all();
    // The guard only ends a test that forgot to let it go.
    askedHold.changed.wait_for(lock, std::chrono::seconds(30), [] { return askedHold.goOn; });
}

FreedWhileAsked freedWhileAsked(std::initializer_list<id> objects, const std::function<void()>& callbacks)
{
    ZombieScope zombies;
    {
        std::lock_guard<std::mutex> lock(askedHold.mutex);
        askedHold.armed = true;
        askedHold.armedBy = std::this_thread::get_id();
        askedHold.asked = askedHold.goOn = askedHold.callbacksDone = false;
    }
    std::thread caller([&] {
        callbacks();
        std::lock_guard<std::mutex> lock(askedHold.mutex);
        askedHold.callbacksDone = true;
        askedHold.changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(askedHold.mutex);
        askedHold.changed.wait(lock, [] { return askedHold.asked || askedHold.callbacksDone; });
    }
    for (id object : objects)
        [object release];
    {
        std::lock_guard<std::mutex> lock(askedHold.mutex);
        askedHold.goOn = true;
        askedHold.armed = false;
        askedHold.changed.notify_all();
    }
    caller.join();
    FreedWhileAsked freed;
    freed.mainQueueBlocks = lumo::standin::drainMainQueue();
    freed.messagesToZombies = zombies.messagesToZombies();
    return freed;
}

std::vector<std::string> messagesAfterFreeing(std::initializer_list<id> objects, const std::function<void()>& callbacks)
{
    ZombieScope zombies;
    for (id object : objects)
        [object release];
    std::thread(callbacks).join();
    lumo::standin::drainMainQueue();
    return zombies.messagesToZombies();
}

DelegateEnd lastHolderFrees(LastHolder how, const std::function<BoundWrapper(DyingDelegate*)>& bind)
{
    DyingDelegate* delegate = [DyingDelegate new];
    const BoundWrapper bound = bind(delegate);
    id wrapper = bound.wrapper;
    const std::function<void()>& errorCallback = bound.errorCallback;
    ZombieScope zombies;
    {
        std::lock_guard<std::mutex> lock(dying.mutex);
        dying.mainThread = std::this_thread::get_id();
        dying.callback = errorCallback;
        dying.deaf = how == LastHolder::twoHoldsAtOnce;
        dying.toPause = dying.paused = dying.countBarrier = dying.counted = dying.errorsHeard = 0;
        dying.goOn = dying.deallocating = dying.onMainThread = false;
        dying.secondAsked = dying.secondDone = dying.superReturned = dying.deallocated = false;
    }
    if (how == LastHolder::openAnswer)
        std::thread(bound.settle).join();
    else if (how == LastHolder::postedMessage)
    {
        std::thread(errorCallback).join();
        [wrapper release];
        [delegate release];
    }
    else
    {
        {
            std::lock_guard<std::mutex> lock(dying.mutex);
            dying.toPause = 2;
        }
        std::thread first(errorCallback);
        std::thread second(errorCallback);
        {
            std::unique_lock<std::mutex> lock(dying.mutex);
            dying.changed.wait_for(lock, kGuard, [] { return dying.paused == 2; });
        }
        [wrapper release];
        [delegate release];
        {
            std::lock_guard<std::mutex> lock(dying.mutex);
            dying.countBarrier = 2;
            dying.goOn = true;
            dying.changed.notify_all();
        }
        first.join();
        second.join();
    }
    lumo::standin::runMainQueueUntil(
        [] {
            std::lock_guard<std::mutex> lock(dying.mutex);
            return dying.deallocated;
        },
        kGuard);
    DelegateEnd end;
    end.blocksAfterwards = lumo::standin::drainMainQueue();
    end.messagesToZombies = zombies.messagesToZombies();
    std::lock_guard<std::mutex> lock(dying.mutex);
    end.deallocated = dying.deallocated;
    end.onMainThread = dying.onMainThread;
    end.errorsHeard = dying.errorsHeard;
    dying.callback = nullptr;
    return end;
}

void expectWrapperGivenBackBeforeDelegate(const std::string& kind,
                                          const std::function<BoundWrapper(DyingDelegate*)>& bind)
{
    for (auto how : {LastHolder::postedMessage, LastHolder::twoHoldsAtOnce})
    {
        const bool posted = how == LastHolder::postedMessage;
        const std::string c = kind + (posted ? ", posted message" : ", two holds");
        const auto end = lastHolderFrees(how, bind);
        EXPECT_EQ(end.messagesToZombies, std::vector<std::string>()) << c;
        EXPECT_TRUE(end.deallocated) << c;
        EXPECT_TRUE(end.onMainThread) << c;
        EXPECT_EQ(end.errorsHeard, posted ? 1 : 0) << c;
        EXPECT_EQ(end.blocksAfterwards, 0u) << "the callback that came as the delegate went posts nothing; " << c;
    }
}

}  // namespace objctest
