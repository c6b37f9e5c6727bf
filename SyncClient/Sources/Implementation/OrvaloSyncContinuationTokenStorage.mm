#import "OrvaloSyncContinuationTokenStorage.h"

#import "AutoreleasePool.h"
#import "FoundationStrings.h"
#import "SecItem.h"

#include "Common/Log.h"

const std::string OrvaloSyncContinuationTokenStorage::KEY = "default";

namespace {

NSString* const kService = @"Orvalo-Sync";
const char* const kLogPrefix = "Sync-iOS-ContinuationTokenStorage";

void warn(const char* message)
{
    lumo::TLPlainLogLineHelper(lumo::TLLogLevel::warning)(kLogPrefix, 0) << message;
}

NSMutableDictionary* queryForAccount(NSString* account)
{
    NSMutableDictionary* query = [NSMutableDictionary dictionary];
    [query setObject:kSecClassGenericPassword forKey:kSecClass];
    [query setObject:kService forKey:kSecAttrService];
    [query setObject:account forKey:kSecAttrAccount];
    return query;
}

/// The item's token, or nil when there is none or it cannot be read as UTF-8 text.
NSString* tokenForKey(NSString* account)
{
    NSMutableDictionary* query = queryForAccount(account);
    [query setObject:[NSNumber numberWithBool:YES] forKey:kSecReturnData];
    id data = nil;
    OSStatus status = SecItemCopyMatching(query, &data);
    [data autorelease];
    if (status != errSecSuccess || ![data isKindOfClass:[NSData class]])
        return nil;
    return [[[NSString alloc] initWithData:data encoding:NSUTF8StringEncoding] autorelease];
}

void saveToken(NSString* account, const std::string& token)
{
    NSMutableDictionary* item = queryForAccount(account);
    [item setObject:[NSData dataWithBytes:token.data() length:token.size()] forKey:kSecValueData];
    [item setObject:kSecAttrAccessibleWhenUnlocked forKey:kSecAttrAccessible];
    if (tokenForKey(account) && SecItemDelete(item) != errSecSuccess)
    {
        warn("Unable to update continuation token");
        return;
    }
    if (SecItemAdd(item, NULL) != errSecSuccess)
        warn("Unable to save continuation token");
}

NSString* account()
{
    return lumo::platform::stringFromBytes(OrvaloSyncContinuationTokenStorage::KEY);
}

}  // namespace

void OrvaloSyncContinuationTokenStorage::put(const std::string& token)
{
    lumo::platform::AutoreleasePoolScope pool;
    std::lock_guard<std::mutex> lock(mutex);
    tokens[KEY] = token;
    saveToken(account(), token);
}

std::string OrvaloSyncContinuationTokenStorage::get()
{
    lumo::platform::AutoreleasePoolScope pool;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string& token = tokens[KEY];
    if (!token.empty())
        return token;
    std::string stored;
    lumo::platform::bytesFromString(tokenForKey(account()), stored);
    return stored;
}

void OrvaloSyncContinuationTokenStorage::clear()
{
    lumo::platform::AutoreleasePoolScope pool;
    std::lock_guard<std::mutex> lock(mutex);
    tokens.erase(KEY);
    if (tokenForKey(account()) && SecItemDelete(queryForAccount(account())) != errSecSuccess)
        warn("Unable to update continuation token");
}

void OrvaloSyncContinuationTokenStorage::processAuthAttemptStatus(const lumo::TokenReissueResult&) {}
