#pragma once

#include <string>

namespace lumo {

struct TokenReissueResult;

/// Where the continuation token lives between sessions (and, on a device, between runs).
///
/// The Pellwire client calls it only from its strand: `get` at every session start, `put` and
/// `processAuthAttemptStatus` when session-start and update replies arrive; it never calls
/// `clear`. The owner may call it from other threads, so an implementation guards its state.
class ITContinuationTokenStorage
{
public:
    virtual ~ITContinuationTokenStorage() = default;

    /// Stores the token as the current one, replacing any earlier one.
    virtual void put(const std::string& token) = 0;
    /// The current token, or an empty string when there is none.
    virtual std::string get() = 0;
    virtual void clear() = 0;
    /// Learns whether the gateway reissued the token, why, and its message.
    virtual void processAuthAttemptStatus(const lumo::TokenReissueResult& result) = 0;
};

}  // namespace lumo
