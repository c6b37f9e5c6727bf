// The stand-ins must answer as the platform calls they replace do, or the layer above is tested
// against the wrong behaviour.

#import "CFPropertyList.h"
#import "Dispatch.h"
#import "SCNetworkReachability.h"
#import "SecItem.h"
#import "Sysctl.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Heard
{
    std::vector<SCNetworkReachabilityFlags> flags;
};

void heard(SCNetworkReachabilityRef, SCNetworkReachabilityFlags flags, void* info)
{
    static_cast<Heard*>(info)->flags.push_back(flags);
}

class Reachability : public ::testing::Test
{
protected:
    void TearDown() override
    {
        lumo::standin::drainMainQueue();
        lumo::standin::resetReachability();
    }
};

TEST_F(Reachability, ScheduledReferencesHearEachChangeOnTheMainQueue)
{
    Heard scheduledHeard, idleHeard;
    SCNetworkReachabilityRef scheduled = SCNetworkReachabilityCreateWithName(nullptr, "data.example.com");
    sockaddr_in zero = {};
    zero.sin_family = AF_INET;
    SCNetworkReachabilityRef idle =
        SCNetworkReachabilityCreateWithAddress(nullptr, reinterpret_cast<const sockaddr*>(&zero));
    ASSERT_TRUE(scheduled && idle);
    SCNetworkReachabilityContext context = {0, &scheduledHeard, nullptr, nullptr, nullptr};
    ASSERT_TRUE(SCNetworkReachabilitySetCallback(scheduled, heard, &context));
    ASSERT_TRUE(SCNetworkReachabilityScheduleWithRunLoop(scheduled, [NSRunLoop currentRunLoop], NSDefaultRunLoopMode));
    context.info = &idleHeard;
    ASSERT_TRUE(SCNetworkReachabilitySetCallback(idle, heard, &context));

    const SCNetworkReachabilityFlags wwan = kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsWWAN;
    lumo::standin::setReachabilityFlags(wwan);
    EXPECT_TRUE(scheduledHeard.flags.empty());  // not before the main queue runs
    lumo::standin::setReachabilityFlags(0);
    EXPECT_EQ(lumo::standin::drainMainQueue(), 2u);
    EXPECT_EQ(scheduledHeard.flags, (std::vector<SCNetworkReachabilityFlags>{wwan, 0}));
    EXPECT_TRUE(idleHeard.flags.empty());

    SCNetworkReachabilityFlags flags = 99;
    ASSERT_TRUE(SCNetworkReachabilityGetFlags(idle, &flags));
    EXPECT_EQ(flags, 0u);
    lumo::standin::setReachabilityFlagsReadable(false);
    EXPECT_FALSE(SCNetworkReachabilityGetFlags(idle, &flags));

    // A change already queued does not reach a reference unscheduled and released meanwhile.
    lumo::standin::setReachabilityFlags(kSCNetworkReachabilityFlagsReachable);
    SCNetworkReachabilityUnscheduleFromRunLoop(scheduled, [NSRunLoop currentRunLoop], NSDefaultRunLoopMode);
    CFRelease(scheduled);
    CFRelease(idle);
    lumo::standin::drainMainQueue();
    EXPECT_EQ(scheduledHeard.flags.size(), 2u);
}

TEST_F(Reachability, CreationCanBeMadeToFail)
{
    lumo::standin::failNextReachabilityCreate();
    EXPECT_EQ(SCNetworkReachabilityCreateWithName(nullptr, "host"), nullptr);
    SCNetworkReachabilityRef next = SCNetworkReachabilityCreateWithName(nullptr, "host");
    EXPECT_NE(next, nullptr);
    CFRelease(next);
}

TEST(KeychainStandIn, FindsAddsAndDeletesByClassServiceAndAccount)
{
    lumo::standin::resetKeychain();
    NSDictionary* item = [NSDictionary dictionaryWithObjectsAndKeys:kSecClassGenericPassword, kSecClass, @"svc",
                                                                    kSecAttrService, @"acct", kSecAttrAccount,
                                                                    [@"v" dataUsingEncoding:NSUTF8StringEncoding],
                                                                    kSecValueData, nil];
    EXPECT_EQ(SecItemDelete(item), errSecItemNotFound);
    EXPECT_EQ(SecItemAdd(item, NULL), errSecSuccess);
    EXPECT_EQ(SecItemAdd(item, NULL), errSecDuplicateItem);
    EXPECT_EQ(SecItemAdd([NSDictionary dictionary], NULL), errSecParam);

    NSMutableDictionary* other = [[item mutableCopy] autorelease];
    [other setObject:@"someone else" forKey:kSecAttrAccount];
    id data = nil;
    EXPECT_EQ(SecItemCopyMatching(other, &data), errSecItemNotFound);
    EXPECT_EQ(data, nil);

    lumo::standin::failNextKeychainCall(lumo::standin::KeychainCall::remove, -1);
    EXPECT_EQ(SecItemDelete(item), -1);
    EXPECT_EQ(lumo::standin::keychainItemCount(), 1u);
    EXPECT_EQ(SecItemDelete(item), errSecSuccess);
    EXPECT_EQ(lumo::standin::keychainItemCount(), 0u);
}

TEST(PropertyListStandIn, DeepCopiesWithTheMutabilityAskedFor)
{
    NSDictionary* original = [NSDictionary
        dictionaryWithObject:[NSArray arrayWithObject:[NSDictionary dictionaryWithObject:@"leaf" forKey:@"k"]]
                      forKey:@"a"];
    NSMutableDictionary* mutableCopy = CFPropertyListCreateDeepCopy(nullptr, original, kCFPropertyListMutableContainers);
    NSMutableArray* array = [mutableCopy objectForKey:@"a"];
    [[array objectAtIndex:0] setObject:@"changed" forKey:@"k"];
    [array addObject:@"more"];
    EXPECT_TRUE([[[[original objectForKey:@"a"] objectAtIndex:0] objectForKey:@"k"] isEqualToString:@"leaf"]);
    EXPECT_EQ([[original objectForKey:@"a"] count], 1u);
    [mutableCopy release];

    NSDictionary* frozen = CFPropertyListCreateDeepCopy(nullptr, original, kCFPropertyListImmutable);
    EXPECT_TRUE([frozen isEqual:original]);
    EXPECT_FALSE([[frozen objectForKey:@"a"] isKindOfClass:[NSMutableArray class]]);
    [frozen release];
    EXPECT_EQ(CFPropertyListCreateDeepCopy(nullptr, nil, kCFPropertyListMutableContainers), nil);
}

TEST(SysctlStandIn, AnswersTheMachineNameAsThePlatformDoes)
{
    size_t size = 0;
    ASSERT_EQ(sysctlbyname("hw.machine", nullptr, &size, nullptr, 0), 0);
    ASSERT_GT(size, 1u);
    std::string value(size, 'x');
    size_t small = 1;
    EXPECT_EQ(sysctlbyname("hw.machine", value.data(), &small, nullptr, 0), -1);
    ASSERT_EQ(sysctlbyname("hw.machine", value.data(), &size, nullptr, 0), 0);
    EXPECT_EQ(value.back(), '\0');
    EXPECT_EQ(sysctlbyname("hw.model", nullptr, &size, nullptr, 0), -1);

    lumo::standin::setMachineName(std::string());
    ASSERT_EQ(sysctlbyname("hw.machine", nullptr, &size, nullptr, 0), 0);
    EXPECT_EQ(size, 0u);
    lumo::standin::setMachineName(std::nullopt);
}

}  // namespace
