#pragma once

#include <map>
#include <mutex>
#include <string>

#include "Pellwire/ITContinuationTokenStorage.h"

/// The platform layer's continuation-token storage. On a device it writes through to the
/// keychain so that the token outlives the process; this stand-in for platforms without a
/// keychain keeps it in memory only, under the same key. Safe from any thread.
class OrvaloSyncContinuationTokenStorage : public lumo::ITContinuationTokenStorage
{
public:
    void put(const std::string& token) override;
    /// The stored token, or an empty string.
    std::string get() override;
    void clear() override;
    /// The reissue result is of no use to the platform: nothing happens.
    void processAuthAttemptStatus(const lumo::TokenReissueResult& result) override;

    /// The key the token is kept under.
    static const std::string KEY;

private:
    std::mutex mutex;
    std::map<std::string, std::string> tokens;
};
