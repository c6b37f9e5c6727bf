#import "ObjCTestHelpers.h"

#import "Dispatch.h"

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

}  // namespace objctest
