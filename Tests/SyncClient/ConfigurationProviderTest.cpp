/*
 * Checks that the provider answers a stored text by exact, case-sensitive key, cut at its first
 * NUL, and answers nothing for a key it was not given.
 */
#include "OrvaloSyncClientConfigurationProvider.h"

#include <gtest/gtest.h>

namespace {

TEST(OrvaloSyncClientConfigurationProvider, AnswersStoredTextsUpToTheirFirstNulAndNothingForOtherKeys)
{
    // The explicit length of 7 keeps the embedded NUL in the stored string, so any cut to "abc"
    // comes from the provider.
    OrvaloSyncClientConfigurationProvider provider({
        {"LUMOPellwireServiceAddr", "https://wire.example"},
        {"WithNul", std::string("abc\0def", 7)},
        {"Empty", ""},
    });
    EXPECT_EQ(provider.getString("LUMOPellwireServiceAddr").value(), "https://wire.example");
    EXPECT_EQ(provider.getString("WithNul").value(), "abc");
    EXPECT_EQ(provider.getString("Empty").value(), "");
    EXPECT_FALSE(provider.getString("LUMOTestsDisableCertificates").has_value());
    EXPECT_FALSE(provider.getString("lumopellwireserviceaddr").has_value());
}

}  // namespace
