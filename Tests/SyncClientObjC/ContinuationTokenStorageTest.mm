#import "OrvaloSyncContinuationTokenStorage.h"
#import "SecItem.h"

#include "Pellwire/Protocol/Messages/TokenReissueResult.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using lumo::standin::KeychainCall;

/// The token the keychain holds for the storage's item, or "<none>".
std::string keychainToken()
{
    NSDictionary* query = [NSDictionary dictionaryWithObjectsAndKeys:kSecClassGenericPassword, kSecClass,
                                                                     @"Orvalo-Sync", kSecAttrService, @"default",
                                                                     kSecAttrAccount, [NSNumber numberWithBool:YES],
                                                                     kSecReturnData, nil];
    id data = nil;
    if (SecItemCopyMatching(query, &data) != errSecSuccess)
        return "<none>";
    std::string token(static_cast<const char*>([data bytes]), [data length]);
    [data release];
    return token;
}

class ContinuationTokenStorage : public ::testing::Test
{
protected:
    void SetUp() override { lumo::standin::resetKeychain(); }
    void TearDown() override { lumo::standin::resetKeychain(); }

    lumo::test::LogCapture log;
};

TEST_F(ContinuationTokenStorage, WritesThroughToOneKeychainItemThatOutlivesTheStorage)
{
    {
        OrvaloSyncContinuationTokenStorage storage;
        EXPECT_EQ(storage.get(), "");
        storage.put("first");
        storage.put("second");
        EXPECT_EQ(storage.get(), "second");
        storage.processAuthAttemptStatus(lumo::TokenReissueResult{true, lumo::EXPIRED, "expired"});
        EXPECT_EQ(storage.get(), "second");
    }
    EXPECT_EQ(lumo::standin::keychainItemCount(), 1u);
    EXPECT_EQ(keychainToken(), "second");

    // The next run of the application.
    OrvaloSyncContinuationTokenStorage restarted;
    EXPECT_EQ(restarted.get(), "second");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ContinuationTokenStorage, ClearForgetsTheTokenAndDeletesTheItem)
{
    OrvaloSyncContinuationTokenStorage storage;
    storage.clear();  // nothing stored: no error
    storage.put("token");
    storage.clear();
    EXPECT_EQ(storage.get(), "");
    EXPECT_EQ(lumo::standin::keychainItemCount(), 0u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ContinuationTokenStorage, KeychainFailuresAreLoggedAndMemoryStillAnswers)
{
    struct Case
    {
        const char* what;
        KeychainCall failing;
        const char* warning;
        const char* keychainAfter;
    } cases[] = {
        {"the old item cannot be deleted", KeychainCall::remove, "Unable to update continuation token", "old"},
        {"the new item cannot be added", KeychainCall::add, "Unable to save continuation token", "<none>"},
    };
    for (const auto& c : cases)
    {
        lumo::standin::resetKeychain();
        OrvaloSyncContinuationTokenStorage storage;
        storage.put("old");
        log.clear();
        lumo::standin::failNextKeychainCall(c.failing, -34018);
        storage.put("new-secret");
        EXPECT_EQ(storage.get(), "new-secret") << c.what;
        EXPECT_EQ(keychainToken(), c.keychainAfter) << c.what;
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].level, spdlog::level::warn) << c.what;
        EXPECT_NE(lines[0].text.find("| Sync-iOS-ContinuationTokenStorage | " + std::string(c.warning)),
                  std::string::npos)
            << lines[0].text;
        EXPECT_EQ(lines[0].text.find("new-secret"), std::string::npos);
    }
}

TEST_F(ContinuationTokenStorage, AFailedDeleteOnClearIsLoggedAndTheItemStays)
{
    OrvaloSyncContinuationTokenStorage storage;
    storage.put("kept");
    lumo::standin::failNextKeychainCall(KeychainCall::remove, -25291);
    storage.clear();
    EXPECT_TRUE(log.contains("Unable to update continuation token"));
    EXPECT_EQ(keychainToken(), "kept");
    EXPECT_EQ(storage.get(), "kept");  // memory is empty, so the keychain answers
}

TEST_F(ContinuationTokenStorage, ATokenTheKeychainCannotGiveCountsAsNone)
{
    OrvaloSyncContinuationTokenStorage{}.put("stored");
    OrvaloSyncContinuationTokenStorage restarted;
    lumo::standin::failNextKeychainCall(KeychainCall::copyMatching, -25308);
    EXPECT_EQ(restarted.get(), "");
    EXPECT_EQ(restarted.get(), "stored");
}

TEST_F(ContinuationTokenStorage, CallsFromSeveralThreadsLeaveOneItem)
{
    OrvaloSyncContinuationTokenStorage storage;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&storage, t] {
            for (int i = 0; i < 50; ++i)
            {
                storage.put("token-" + std::to_string(t));
                EXPECT_FALSE(storage.get().empty());
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(lumo::standin::keychainItemCount(), 1u);
    EXPECT_EQ(keychainToken(), storage.get());
}

}  // namespace
