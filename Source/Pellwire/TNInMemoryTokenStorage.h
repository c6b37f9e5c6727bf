#pragma once

#include <mutex>
#include <string>

#include "Common/Log.h"
#include "Pellwire/ITContinuationTokenStorage.h"

namespace lumo {

/// The continuation-token storage that the Pellwire client makes for itself when its owner gives
/// none: the token lives as long as the process. Safe from any thread.
class TNInMemoryTokenStorage : public ITContinuationTokenStorage, public TLLoggable
{
public:
    TNInMemoryTokenStorage();

    void put(const std::string& token) override;
    std::string get() override;
    void clear() override;
    /// Only logs the result; the stored token stays as it is.
    void processAuthAttemptStatus(const TokenReissueResult& result) override;

private:
    std::mutex mutex;
    std::string token;
};

}  // namespace lumo
