// Every test runs inside an autorelease pool of its own, as code on an application's main thread
// does, so that what a test autoreleases is freed when it ends. Blocks an earlier test left on the
// main queue (a late delegate message after its last drain) run before the next test starts, so
// that no test counts another's blocks.

#import <Foundation/Foundation.h>

#import "Dispatch.h"

#include <gtest/gtest.h>

namespace {

class AutoreleasePoolPerTest : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo&) override
    {
        pool_ = [NSAutoreleasePool new];
        lumo::standin::drainMainQueue();
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        [pool_ drain];
        pool_ = nil;
    }

    NSAutoreleasePool* pool_ = nil;
};

const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new AutoreleasePoolPerTest);
    return true;
}();

}  // namespace
