/*
 * Keeps the continuation token in a map under the single key KEY, each call under the mutex: put
 * overwrites, get answers "" when none is held, and clear forgets it.
 */
#include "OrvaloSyncContinuationTokenStorage.h"

const std::string OrvaloSyncContinuationTokenStorage::KEY = "default";

void OrvaloSyncContinuationTokenStorage::put(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex);
    tokens[KEY] = token;
}

std::string OrvaloSyncContinuationTokenStorage::get()
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = tokens.find(KEY);
    return it == tokens.end() ? std::string() : it->second;
}

void OrvaloSyncContinuationTokenStorage::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    tokens.erase(KEY);
}

// The storage has no use for the reissue result.
void OrvaloSyncContinuationTokenStorage::processAuthAttemptStatus(const lumo::TokenReissueResult&) {}
