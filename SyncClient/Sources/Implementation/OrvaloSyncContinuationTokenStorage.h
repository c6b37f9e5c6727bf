#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "Pellwire/ITContinuationTokenStorage.h"

/// The continuation token, kept in memory and written through to the keychain (a generic password
/// of service "Orvalo-Sync", account "default", readable while the device is unlocked), so that the
/// next run of the application starts its session with it.
///
/// Keychain failures are logged as warnings (prefix "Sync-iOS-ContinuationTokenStorage") and never
/// reported: `put` always keeps the new token in memory, and `get` answers it for the rest of the
/// process even when the keychain refused it; a token the keychain cannot give counts as none. The
/// token itself is never logged. Safe from any thread; each call opens its own autorelease pool.
class OrvaloSyncContinuationTokenStorage : public lumo::ITContinuationTokenStorage
{
public:
    /// Keeps the token and replaces the keychain item with it (delete, then add). When the old item
    /// cannot be deleted it stays, and no new one is added.
    void put(const std::string& token) override;
    /// The token in memory, else the keychain's, else an empty string. Reading the keychain does not
    /// fill the memory.
    std::string get() override;
    /// Forgets the token and deletes the keychain item; a missing item is no error.
    void clear() override;
    /// The reissue result is of no use to the storage: nothing happens.
    void processAuthAttemptStatus(const lumo::TokenReissueResult& result) override;

    /// The key and keychain account the token is kept under.
    static const std::string KEY;

private:
    std::mutex mutex;
    std::unordered_map<std::string, std::string> tokens;
};
