#import "SecItem.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

NSString* const kSecClass = @"class";
NSString* const kSecClassGenericPassword = @"genp";
NSString* const kSecAttrService = @"svce";
NSString* const kSecAttrAccount = @"acct";
NSString* const kSecAttrAccessible = @"pdmn";
NSString* const kSecAttrAccessibleWhenUnlocked = @"ak";
NSString* const kSecValueData = @"v_Data";
NSString* const kSecReturnData = @"r_Data";

namespace {

/// One item, held as plain bytes: no Foundation object is shared between the threads that call.
struct Item
{
    std::optional<std::string> itemClass;
    std::optional<std::string> service;
    std::optional<std::string> account;
    std::optional<std::string> data;
    std::optional<std::string> accessible;
};

std::optional<std::string> bytes(NSDictionary* attributes, NSString* key)
{
    id value = [attributes objectForKey:key];
    if ([value isKindOfClass:[NSData class]])
        return std::string(static_cast<const char*>([value bytes]), [value length]);
    if ([value isKindOfClass:[NSString class]])
    {
        NSData* utf8 = [value dataUsingEncoding:NSUTF8StringEncoding];
        return std::string(static_cast<const char*>([utf8 bytes]), [utf8 length]);
    }
    return std::nullopt;
}

Item itemFrom(NSDictionary* attributes)
{
    return Item{bytes(attributes, kSecClass), bytes(attributes, kSecAttrService), bytes(attributes, kSecAttrAccount),
                bytes(attributes, kSecValueData), bytes(attributes, kSecAttrAccessible)};
}

bool matches(const Item& item, const Item& query)
{
    auto same = [](const std::optional<std::string>& have, const std::optional<std::string>& wanted) {
        return !wanted || have == wanted;
    };
    return same(item.itemClass, query.itemClass) && same(item.service, query.service) &&
           same(item.account, query.account);
}

struct Keychain
{
    std::mutex mutex;
    std::vector<Item> items;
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

    std::vector<Item>::iterator find(const Item& query)
    {
        return std::find_if(items.begin(), items.end(), [&](const Item& item) { return matches(item, query); });
    }
};

Keychain& keychain()
{
    static auto* instance = new Keychain;  // never destroyed, like the device's keychain
    return *instance;
}

}  // namespace

OSStatus SecItemAdd(NSDictionary* attributes, id*)
{
    Item item = itemFrom(attributes);
    auto& chain = keychain();
    std::lock_guard<std::mutex> lock(chain.mutex);
    if (OSStatus failure = chain.takeFailure(lumo::standin::KeychainCall::add))
        return failure;
    if (!item.itemClass)
        return errSecParam;
    if (chain.find(item) != chain.items.end())
        return errSecDuplicateItem;
    chain.items.push_back(std::move(item));
    return errSecSuccess;
}

OSStatus SecItemCopyMatching(NSDictionary* query, id* result)
{
    const Item wanted = itemFrom(query);
    const bool returnData = [[query objectForKey:kSecReturnData] boolValue];
    std::optional<std::string> data;
    {
        auto& chain = keychain();
        std::lock_guard<std::mutex> lock(chain.mutex);
        if (OSStatus failure = chain.takeFailure(lumo::standin::KeychainCall::copyMatching))
            return failure;
        auto found = chain.find(wanted);
        if (found == chain.items.end())
            return errSecItemNotFound;
        data = found->data;
    }
    if (result && returnData && data)
        *result = [[NSData alloc] initWithBytes:data->data() length:data->size()];
    return errSecSuccess;
}

OSStatus SecItemDelete(NSDictionary* query)
{
    const Item wanted = itemFrom(query);
    auto& chain = keychain();
    std::lock_guard<std::mutex> lock(chain.mutex);
    if (OSStatus failure = chain.takeFailure(lumo::standin::KeychainCall::remove))
        return failure;
    const size_t before = chain.items.size();
    chain.items.erase(std::remove_if(chain.items.begin(), chain.items.end(),
                                     [&](const Item& item) { return matches(item, wanted); }),
                      chain.items.end());
    return chain.items.size() == before ? errSecItemNotFound : errSecSuccess;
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
    chain.items.clear();
    chain.failures.clear();
}

std::size_t keychainItemCount()
{
    auto& chain = keychain();
    std::lock_guard<std::mutex> lock(chain.mutex);
    return chain.items.size();
}

}  // namespace lumo::standin
