#import "SCNetworkReachability.h"

#import "Dispatch.h"

#include <atomic>
#include <mutex>
#include <set>

struct lumo_reachability
{
    std::atomic<int> references{1};
    // Guarded by the network's mutex.
    SCNetworkReachabilityCallBack callback = nullptr;
    void* info = nullptr;
    bool scheduled = false;
};

namespace {

struct Network
{
    std::mutex mutex;
    SCNetworkReachabilityFlags flags = kSCNetworkReachabilityFlagsReachable;
    bool readable = true;
    bool failNextCreate = false;
    std::set<lumo_reachability*> references;
};

Network& network()
{
    static auto* instance = new Network;
    return *instance;
}

SCNetworkReachabilityRef create()
{
    auto& net = network();
    std::lock_guard<std::mutex> lock(net.mutex);
    if (net.failNextCreate)
    {
        net.failNextCreate = false;
        return nullptr;
    }
    auto* target = new lumo_reachability;
    net.references.insert(target);
    return target;
}

bool setScheduled(SCNetworkReachabilityRef target, bool scheduled)
{
    if (!target)
        return false;
    std::lock_guard<std::mutex> lock(network().mutex);
    target->scheduled = scheduled;
    return true;
}

}  // namespace

SCNetworkReachabilityRef SCNetworkReachabilityCreateWithName(const void*, const char* nodename)
{
    return nodename ? create() : nullptr;
}

SCNetworkReachabilityRef SCNetworkReachabilityCreateWithAddress(const void*, const struct sockaddr* address)
{
    return address ? create() : nullptr;
}

bool SCNetworkReachabilityGetFlags(SCNetworkReachabilityRef, SCNetworkReachabilityFlags* flags)
{
    auto& net = network();
    std::lock_guard<std::mutex> lock(net.mutex);
    if (!net.readable || !flags)
        return false;
    *flags = net.flags;
    return true;
}

bool SCNetworkReachabilitySetCallback(SCNetworkReachabilityRef target, SCNetworkReachabilityCallBack callback,
                                      SCNetworkReachabilityContext* context)
{
    if (!target)
        return false;
    std::lock_guard<std::mutex> lock(network().mutex);
    target->callback = callback;
    target->info = callback && context ? context->info : nullptr;
    return true;
}

bool SCNetworkReachabilityScheduleWithRunLoop(SCNetworkReachabilityRef target, NSRunLoop*, NSString*)
{
    return setScheduled(target, true);
}

bool SCNetworkReachabilityUnscheduleFromRunLoop(SCNetworkReachabilityRef target, NSRunLoop*, NSString*)
{
    return setScheduled(target, false);
}

void CFRelease(SCNetworkReachabilityRef target)
{
    if (!target || --target->references > 0)
        return;
    {
        auto& net = network();
        std::lock_guard<std::mutex> lock(net.mutex);
        net.references.erase(target);
    }
    delete target;
}

namespace lumo::standin {

void setReachabilityFlags(SCNetworkReachabilityFlags flags)
{
    auto& net = network();
    std::lock_guard<std::mutex> lock(net.mutex);
    net.flags = flags;
    for (lumo_reachability* target : net.references)
    {
        if (!target->scheduled || !target->callback)
            continue;
        ++target->references;  // the queued call keeps the reference alive
        dispatch_async(dispatch_get_main_queue(), ^{
            SCNetworkReachabilityCallBack callback = nullptr;
            void* info = nullptr;
            {
                std::lock_guard<std::mutex> callLock(network().mutex);
                if (target->scheduled)
                {
                    callback = target->callback;
                    info = target->info;
                }
            }
            if (callback)
                callback(target, flags, info);
            CFRelease(target);
        });
    }
}

void setReachabilityFlagsReadable(bool readable)
{
    auto& net = network();
    std::lock_guard<std::mutex> lock(net.mutex);
    net.readable = readable;
}

void failNextReachabilityCreate()
{
    auto& net = network();
    std::lock_guard<std::mutex> lock(net.mutex);
    net.failNextCreate = true;
}

void resetReachability()
{
    auto& net = network();
    std::lock_guard<std::mutex> lock(net.mutex);
    net.flags = kSCNetworkReachabilityFlagsReachable;
    net.readable = true;
    net.failNextCreate = false;
}

}  // namespace lumo::standin
