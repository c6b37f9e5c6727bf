#import "ObjCTestHelpers.h"

#import "Dispatch.h"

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
