/*
 * Keeps one continuation token in memory behind one mutex. put replaces it, get returns a copy,
 * and clear empties it. The reissue report is only written to the log.
 */
#include "Pellwire/TNInMemoryTokenStorage.h"

#include "Pellwire/PellwireLog.h"
#include "Pellwire/Protocol/Messages/TokenReissueResult.h"

namespace lumo {

TNInMemoryTokenStorage::TNInMemoryTokenStorage() : TLLoggable("InMemoryTokenStorage") {}

void TNInMemoryTokenStorage::put(const std::string& value)
{
    std::lock_guard<std::mutex> lock(mutex);
    token = value;
}

std::string TNInMemoryTokenStorage::get()
{
    std::lock_guard<std::mutex> lock(mutex);
    // The copy is made under the lock, so a reader never sees a token that put is still writing.
    return token;
}

void TNInMemoryTokenStorage::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    token.clear();
}

void TNInMemoryTokenStorage::processAuthAttemptStatus(const TokenReissueResult& result)
{
    if (result.reissued) {
        PW_LOG(info) << "Continuation Token reissued";
        static const char* const REASONS[] = {
            "Reissue reason: TOKEN MISSING",        "Reissued reason: TOKEN EXPIRED",      "Reissued reason: TOKEN MALFORMED",
            "Reissued reason: UNSUPPORTED FORMAT",  "Reissued reason: DIFFERENT IDENTITY", "Reissued reason: DIFFERENT GRANTS",
            "Reissued reason: DIFFERENT SIGNATURE", "Reissued reason: UNKNOWN",
        };
        const auto reason = static_cast<int>(result.reason);
        // Reason n picks entry n, so a reason of 1 logs the expired-token line. Any value outside
        // 0 to 7 logs the fallback line instead of reading past the array.
        PW_LOG(info) << (reason >= 0 && reason < 8 ? REASONS[reason] : "Unsupported reissue reason");
    } else {
        PW_LOG(info) << "Continuation Token not reissued";
    }
    PW_LOG(info) << "message: " << result.message;
}

}  // namespace lumo
