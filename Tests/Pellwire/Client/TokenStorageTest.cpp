/*
 * Checks the in-memory token storage: a token put in is read back until it is cleared, and handing
 * it a reissue result only writes log lines under "InMemoryTokenStorage" while the stored token
 * stays as it was.
 */
#include <gtest/gtest.h>

#include "Pellwire/Protocol/Messages/TokenReissueResult.h"
#include "Pellwire/TNInMemoryTokenStorage.h"
#include "Support/LogCapture.h"

namespace lumo::pellwire::client_test {

using lumo::test::LogCapture;

TEST(TNInMemoryTokenStorage, KeepsTheTokenUntilCleared)
{
    TNInMemoryTokenStorage storage;
    // A fresh storage reads back as the empty string, the same value it gives after clear().
    EXPECT_EQ(storage.get(), "");
    storage.put("token-1");
    EXPECT_EQ(storage.get(), "token-1");
    storage.clear();
    EXPECT_EQ(storage.get(), "");
}

struct ReissueCase
{
    TokenReissueResult result;
    std::vector<std::string> lines;
};

TEST(TNInMemoryTokenStorage, LogsTheReissueResultAndKeepsTheToken)
{
    // Each case pairs a reissue result with the exact log lines it must produce; a reason outside
    // the named ones is expected to log "Unsupported reissue reason".
    const std::vector<ReissueCase> cases = {
        {{true, MISSING, "m0"}, {"Continuation Token reissued", "Reissue reason: TOKEN MISSING", "message: m0"}},
        {{true, WRONG_SIGNATURE, "m6"}, {"Continuation Token reissued", "Reissued reason: DIFFERENT SIGNATURE", "message: m6"}},
        {{true, static_cast<TokenReissueReason>(9), "m9"}, {"Continuation Token reissued", "Unsupported reissue reason", "message: m9"}},
        {{false, UNKNOWN, "fine"}, {"Continuation Token not reissued", "message: fine"}},
    };
    for (const auto& each : cases) {
        // A new capture per case, so each comparison sees only that case's lines.
        LogCapture logs;
        TNInMemoryTokenStorage storage;
        storage.put("kept");
        storage.processAuthAttemptStatus(each.result);
        EXPECT_EQ(logs.messages("InMemoryTokenStorage"), each.lines);
        // The token is put before the result is processed, so this shows that processing never
        // replaces or clears it.
        EXPECT_EQ(storage.get(), "kept");
    }
}

}  // namespace lumo::pellwire::client_test
