#import "SecItem.h"

#include <map>
#include <mutex>

NSString* const kSecClass = @"class";
NSString* const kSecClassGenericPassword = @"genp";
NSString* const kSecAttrService = @"svce";
NSString* const kSecAttrAccount = @"acct";
NSString* const kSecAttrAccessible = @"pdmn";
NSString* const kSecAttrAccessibleWhenUnlocked = @"ak";
NSString* const kSecValueData = @"v_Data";
NSString* const kSecReturnData = @"r_Data";

namespace {

struct Keychain
{
    std::mutex mutex;
    NSMutableArray* items = [NSMutableArray new];
    std::map<lumo::standin::KeychainCall, OSStatus> failures;

    /// The status a pending failure of `call` asks for, once; errSecSuccess when none.
    OSStatus takeFailure(lumo::standin::KeychainCall call)
    {
        auto found = failures.find(call);
        if (found == failures.end())
            return errSecSuccess;
        OSStatus status = found->second;
        failures.erase(found);
        return status;
    }
};

Keychain& keychain()
{
    static auto* instance = new Keychain;  // never destroyed, like the device's keychain
    return *instance;
}

bool matches(NSDictionary* item, NSDictionary* query)
{
    NSString* const identity[] = {kSecClass, kSecAttrService, kSecAttrAccount};
    for (NSString* key : identity)
    {
        id wanted = [query objectForKey:key];
        if (wanted && ![wanted isEqual:[item objectForKey:key]])
            return false;
    }
    return true;
}

NSDictionary* firstMatch(NSArray* items, NSDictionary* query)
{
    for (NSDictionary* item in items)
        if (matches(item, query))
            return item;
    return nil;
}

}  // namespace

OSStatus SecItemAdd(NSDictionary* attributes, id*)
{
    auto& chain = keychain();
    std::lock_guard<std::mutex> lock(chain.mutex);
    if (OSStatus failure = chain.takeFailure(lumo::standin::KeychainCall::add))
        return failure;
    if (![attributes objectForKey:kSecClass])
        return errSecParam;
    if (firstMatch(chain.items, attributes))
        return errSecDuplicateItem;
    NSMutableDictionary* item = [attributes mutableCopy];
    [item removeObjectForKey:kSecReturnData];
    [chain.items addObject:item];
    [item release];
    return errSecSuccess;
}

OSStatus SecItemCopyMatching(NSDictionary* query, id* result)
{
    auto& chain = keychain();
    std::lock_guard<std::mutex> lock(chain.mutex);
    if (OSStatus failure = chain.takeFailure(lumo::standin::KeychainCall::copyMatching))
        return failure;
    NSDictionary* item = firstMatch(chain.items, query);
    if (!item)
        return errSecItemNotFound;
    if (result && [[query objectForKey:kSecReturnData] boolValue])
        *result = [[item objectForKey:kSecValueData] copy];
    return errSecSuccess;
}

OSStatus SecItemDelete(NSDictionary* query)
{
    auto& chain = keychain();
    std::lock_guard<std::mutex> lock(chain.mutex);
    if (OSStatus failure = chain.takeFailure(lumo::standin::KeychainCall::remove))
        return failure;
    NSUInteger before = [chain.items count];
    for (NSUInteger i = before; i-- > 0;)
        if (matches([chain.items objectAtIndex:i], query))
            [chain.items removeObjectAtIndex:i];
    return [chain.items count] == before ? errSecItemNotFound : errSecSuccess;
}

namespace lumo::standin {

void failNextKeychainCall(KeychainCall call, OSStatus status)
{
    auto& chain = keychain();
    std::lock_guard<std::mutex> lock(chain.mutex);
    chain.failures[call] = status;
}

void resetKeychain()
{
    auto& chain = keychain();
    std::lock_guard<std::mutex> lock(chain.mutex);
    [chain.items removeAllObjects];
    chain.failures.clear();
}

std::size_t keychainItemCount()
{
    auto& chain = keychain();
    std::lock_guard<std::mutex> lock(chain.mutex);
    return [chain.items count];
}

}  // namespace lumo::standin
