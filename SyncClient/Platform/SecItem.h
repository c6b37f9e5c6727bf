#pragma once

// Stand-in for the keychain's item calls (Security framework). Items live in this process's
// memory only, never on disk: a second storage object over the same stand-in sees what the first
// wrote, as an application sees its keychain after a restart.
//
// An item keeps its class, service, account, data and accessibility (each a string or data); one
// is found by its class, service and account, any of them left out of a query matching every
// value; other keys of a query are not compared. Every answer is a new object of the caller's. Calls
// are safe from any thread. Tests can make the next call of a kind fail with a status of their
// choice.

#import <Foundation/Foundation.h>

#include <cstddef>
#include <cstdint>

typedef std::int32_t OSStatus;

enum : OSStatus
{
    errSecSuccess = 0,
    errSecParam = -50,
    errSecDuplicateItem = -25299,
    errSecItemNotFound = -25300,
};

extern NSString* const kSecClass;
extern NSString* const kSecClassGenericPassword;
extern NSString* const kSecAttrService;
extern NSString* const kSecAttrAccount;
extern NSString* const kSecAttrAccessible;
extern NSString* const kSecAttrAccessibleWhenUnlocked;
extern NSString* const kSecValueData;
extern NSString* const kSecReturnData;

/// Adds an item with a copy of `attributes` (which must name a class); errSecDuplicateItem when
/// one with the same class, service and account exists. `result` is not used and may be NULL.
OSStatus SecItemAdd(NSDictionary* attributes, id* result);

/// Finds the first matching item. With kSecReturnData true in `query`, `*result` gets its data,
/// retained: the caller releases it. errSecItemNotFound when nothing matches.
OSStatus SecItemCopyMatching(NSDictionary* query, id* result);

/// Deletes every matching item; errSecItemNotFound when nothing matches.
OSStatus SecItemDelete(NSDictionary* query);

namespace lumo::standin {

enum class KeychainCall
{
    add,
    copyMatching,
    remove,
};

/// The next call of this kind does nothing and answers `status`.
void failNextKeychainCall(KeychainCall call, OSStatus status);

/// Removes every item and every pending failure.
void resetKeychain();

/// How many items the keychain holds.
std::size_t keychainItemCount();

}  // namespace lumo::standin
