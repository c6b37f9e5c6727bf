#import "ZELConstants.h"
#import "ZELError.h"
#import "ZELResult.h"

#include "Common/ErrorInfo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string utf8(NSString* text)
{
    return text ? std::string([text UTF8String]) : std::string("<nil>");
}

void expectError(ZELError* error, NSInteger code, unsigned status, const std::string& message)
{
    ASSERT_NE(error, nil);
    EXPECT_TRUE([[error domain] isEqualToString:@"morvel.sdk.domain.error"]);
    EXPECT_EQ([error code], code);
    NSDictionary* info = [error userInfo];
    EXPECT_EQ([info count], 3u);
    EXPECT_EQ(utf8([info objectForKey:NSLocalizedDescriptionKey]), message);
    EXPECT_EQ(utf8([info objectForKey:@"kZELErrorMsgKey"]), message);
    EXPECT_EQ([[info objectForKey:@"kZELErrorStatus"] unsignedIntValue], status);
    EXPECT_EQ(utf8([error localizedDescription]), message);
}

TEST(ZELError, ComesFromAnErrorRecordUnlessTheRecordIsEmpty)
{
    EXPECT_EQ([ZELError errorObjectFromErrorInfo:lumo::TErrorInfo()], nil);
    expectError([ZELError errorObjectFromErrorInfo:lumo::TErrorInfo(0, 0, "only a message")], 0, 0, "only a message");
    expectError([ZELError errorObjectFromErrorInfo:lumo::TErrorInfo(404, 54100, "Not found: \xC3\xA9")], 54100, 404,
                "Not found: \xC3\xA9");
    expectError([ZELError errorObjectFromErrorInfo:lumo::TErrorInfo(0xFFFFFFFFu, 1, "top")], 1, 0xFFFFFFFFu, "top");
}

TEST(ZELError, AMessageThatIsNotUtf8IsKeptRatherThanLost)
{
    // Read as Latin-1: 0xE9 is "é", and the error still has its three entries.
    expectError([ZELError errorObjectFromErrorInfo:lumo::TErrorInfo(500, 2, "bad \xE9 byte")], 2, 500,
                "bad \xC3\xA9 byte");
}

TEST(ZELError, MadeFromAStringHasStatusZero)
{
    expectError([ZELError errorObjectWithErrorString:@"Token is invalid" errorCode:ZELErrorGeneric], 1000, 0,
                "Token is invalid");
    expectError([ZELError errorObjectWithErrorString:nil errorCode:7], 7, 0, "");
}

TEST(ZELResult, IsSuccessfulExactlyWithoutAnError)
{
    ZELResult* success = [ZELResult resultWithErrorInfo:lumo::TErrorInfo()];
    EXPECT_TRUE([success isSuccessful]);
    EXPECT_EQ([success error], nil);
    EXPECT_TRUE([[success description] hasSuffix:@"isSuccessful: true, error: (null)>"]) << utf8([success description]);
    EXPECT_TRUE([[success description] hasPrefix:@"<ZELResult: 0x"]) << utf8([success description]);

    ZELResult* failure = [ZELResult resultWithErrorInfo:lumo::TErrorInfo(409, 54208, "Conflict")];
    EXPECT_FALSE([failure isSuccessful]);
    expectError([failure error], 54208, 409, "Conflict");
    EXPECT_NE([[failure description] rangeOfString:@"isSuccessful: false, error: "].location, NSNotFound);

    EXPECT_TRUE([[ZELResult resultWithError:nil] isSuccessful]);
}

TEST(ZELResult, InternalErrorsHaveCode1400AndStatusZero)
{
    expectError([[ZELResult resultWithUnspecifiedError] error], 1400, 0, "An unspecified error occurred.");
    expectError([[ZELResult resultWithInternalErrorMessage:@"No options specified"] error], 1400, 0,
                "No options specified");
    expectError([[ZELResult resultWithInternalErrorMessage:nil] error], 1400, 0, "");
}

TEST(ZELConstants, HaveTheirPublishedValues)
{
    EXPECT_EQ(utf8(ZELErrorDomain), "morvel.sdk.domain.error");
    EXPECT_EQ(utf8(ZELErrorMsgKey), "kZELErrorMsgKey");
    EXPECT_EQ(utf8(ZELErrorStatus), "kZELErrorStatus");
    EXPECT_EQ(ZELErrorGeneric, 1000);
    EXPECT_EQ(ZELDurationInfinity, 0);
    EXPECT_EQ(utf8(kZELReachabilityChangedNotification), "kZELNetworkReachabilityChangedNotification");
    EXPECT_EQ(OrvaloSyncClientVersionNumber, 1.0);
    EXPECT_STRNE(reinterpret_cast<const char*>(OrvaloSyncClientVersionString), "");
}

}  // namespace
