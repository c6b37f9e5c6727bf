/*
 * Checks how TErrorInfo moves and decides whether it is an error, along with TSharedError's
 * numeric values, its name table and the fixed cancellation message carried by TOperationResult.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Common/ErrorInfo.h"
#include "Common/OperationResult.h"

namespace lumo {
namespace {

TEST(ErrorInfo, MoveAssignmentKeepsStatusAndCodeAndEmptiesTheSourceMessage)
{
    TErrorInfo source(400, 54101, "abc");
    TErrorInfo target;
    target = std::move(source);
    EXPECT_EQ(target.status, 400u);
    EXPECT_EQ(target.code, 54101u);
    EXPECT_EQ(target.message, "abc");
    // Status and code are plain numbers and stay in the source; only the message is moved out.
    EXPECT_EQ(source.status, 400u);
    EXPECT_EQ(source.code, 54101u);
    EXPECT_TRUE(source.message.empty());
}

// A nonzero status, a nonzero code or a nonempty message each makes it an error.
TEST(ErrorInfo, OnlyAllThreeEmptyMeanNoError)
{
    EXPECT_FALSE(TErrorInfo().isError());
    EXPECT_TRUE(TErrorInfo(0, 0, "x").isError());
    EXPECT_TRUE(TErrorInfo(0, 1403, "").isError());
    EXPECT_TRUE(TErrorInfo(500, 0, "").isError());
}

TEST(OperationResult, ValuesNamesAndFixedMessages)
{
    EXPECT_EQ(static_cast<int>(TSharedError::Cancelled), 2);
    // Timeout and TimeExceeded are the same enumerator value.
    EXPECT_EQ(TSharedError::Timeout, TSharedError::TimeExceeded);
    EXPECT_EQ(static_cast<int>(TSharedError::RetryExceeded), 4);
    // The name table is indexed by enum value, and the entry for Failed reads "Unknown".
    EXPECT_STREQ(TSharedError_Names[static_cast<int>(TSharedError::Failed)], "Unknown");
    EXPECT_STREQ(TSharedError_Names[static_cast<int>(TSharedError::RetryExceeded)], "RetryExceeded");
    EXPECT_EQ(std::string(CANCELLED_BY_USER).size(), 17u);

    TOperationResult<std::shared_ptr<int>> failed{TSharedError::Cancelled, CANCELLED_BY_USER, nullptr};
    EXPECT_EQ(failed.message, "Cancelled by user");
    TOperationResult<void> done{};
    EXPECT_EQ(done.error, TSharedError::None);
    EXPECT_TRUE(done.message.empty());
}

}  // namespace
}  // namespace lumo
