/*
 * Checks that the storage answers only the last token put, is left alone by an expired reissue
 * status, and is empty before any put and after clear.
 */
#include <memory>

#include <gtest/gtest.h>

#include "OrvaloSyncContinuationTokenStorage.h"
#include "Pellwire/Protocol/Messages/TokenReissueResult.h"

TEST(OrvaloSyncContinuationTokenStorage, KeepsTheLastTokenUntilCleared)
{
    OrvaloSyncContinuationTokenStorage storage;
    EXPECT_EQ(storage.get(), "");
    storage.put("first");
    storage.put("second");
    EXPECT_EQ(storage.get(), "second");
    storage.processAuthAttemptStatus(lumo::TokenReissueResult{true, lumo::EXPIRED, "expired"});
    EXPECT_EQ(storage.get(), "second");
    storage.clear();
    EXPECT_EQ(storage.get(), "");
}
