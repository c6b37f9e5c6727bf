#import "Dispatch.h"
#import "MainQueueCompletion.h"
#import "OperationAnswer.h"
#import "ZELHelpers.h"

#include "Common/ErrorInfo.h"
#include "Common/Executor.h"
#include "Common/TFuture.h"
#include "Sync/TSOperationResult.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(MainQueueCompletion, ResultsMadeOnACoreThreadReachTheCompletionOnTheMainQueue)
{
    __block std::vector<std::string> heard;
    auto complete = lumo::platform::completionOnMainQueue(^(ZELResult* result) {
        heard.push_back([result isSuccessful] ? std::string("success")
                                               : std::to_string([[result error] code]) + " " +
                                                     [[[result error] localizedDescription] UTF8String]);
    });
    std::thread([complete] {
        complete(lumo::TErrorInfo());
        complete(lumo::TErrorInfo(412, 54103, "Precondition failed"));
    }).join();
    EXPECT_TRUE(heard.empty());  // never inside the call
    EXPECT_EQ(lumo::standin::drainMainQueue(), 2u);
    EXPECT_EQ(heard, (std::vector<std::string>{"success", "54103 Precondition failed"}));
}

TEST(MainQueueCompletion, TheCompletionOutlivesTheCallable)
{
    __block int calls = 0;
    {
        auto complete = lumo::platform::completionOnMainQueue(^(ZELResult*) {
            ++calls;
        });
        complete(lumo::TErrorInfo());
    }
    EXPECT_EQ(lumo::standin::drainMainQueue(), 1u);
    EXPECT_EQ(calls, 1);
}

TEST(MainQueueCompletion, ANilCompletionIsSkipped)
{
    auto complete = lumo::platform::completionOnMainQueue(nil);
    complete(lumo::TErrorInfo(0, 1400, "An unspecified error occurred."));
    EXPECT_EQ(lumo::standin::drainMainQueue(), 0u);
}

TEST(MainQueueCompletion, CoreResultsWithoutValueAreJudgedByTheirErrorRecordAlone)
{
    __block std::vector<std::string> heard;
    auto complete = [ZELHelpers fulfillForSimpleResultCallbackWithCompletion:^(ZELResult* result) {
        heard.push_back([result isSuccessful] ? std::string("success") : std::to_string([[result error] code]));
    }];
    std::thread([complete] {
        complete(lumo::TSOperationResult<void>::succeeded());
        complete(lumo::TSOperationResult<void>{false, lumo::TErrorInfo()});
        complete(lumo::TSOperationResult<void>::failed(lumo::TErrorInfo(0, 1403, "Client has terminated already")));
        complete(lumo::TSOperationResult<void>{true, lumo::TErrorInfo(404, 54100, "Document not found")});
    }).join();
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(lumo::standin::drainMainQueue(), 4u);
    EXPECT_EQ(heard, (std::vector<std::string>{"success", "success", "1403", "54100"}));

    // A nil completion: nothing to call, nothing queued, no crash.
    auto skipped = [ZELHelpers fulfillForSimpleResultCallbackWithCompletion:nil];
    skipped(lumo::TSOperationResult<void>::failed(lumo::TErrorInfo(0, 1400, "An unspecified error occurred.")));
    EXPECT_EQ(lumo::standin::drainMainQueue(), 0u);
}

// A core future fails when its continuation was left to a pool that the client's shutdown stopped
// before it ran it: the completion hears that the client has terminated. Any other failure is
// the unspecified error.
TEST(MainQueueCompletion, AContinuationTheStoppedPoolNeverRanAnswersThatTheClientHasTerminated)
{
    __block std::vector<long> codes;
    for (const bool dropped : {true, false})
    {
        lumo::promise<lumo::TSOperationResult<void>, std::exception_ptr> core;
        lumo::platform::answerResult(core.get_future(), ^(ZELResult* result) {
            codes.push_back(static_cast<long>([[result error] code]));
        });
        if (dropped)
            core.set_exception(lumo::TaskDropped());
        else
            core.set_exception(std::runtime_error("something else"));
    }
    EXPECT_EQ(lumo::standin::drainMainQueue(), 2u);
    EXPECT_EQ(codes, (std::vector<long>{1403, 1400}));
}

}  // namespace
