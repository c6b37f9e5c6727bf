#import "ObjCTestHelpers.h"
#import "ZELMutatorInternal.h"

#include "Common/Json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

std::string serialized(const std::shared_ptr<lumo::ITSJsonObject>& object)
{
    return object ? object->serialize() : std::string("<no change>");
}

TEST(MutatorBridge, TheBlockChangesAMutableCopyAndItsAnswerBecomesTheNewData)
{
    const std::shared_ptr<const lumo::ITSJsonObject> current =
        lumo::ITSFactory::createParser()->parse(R"({"big":9007199254740993,"list":[1],"o":{"k":"v"}})");
    ASSERT_TRUE(current);
    __block int calls = 0;
    ZELMutatorInternal bridge(^NSMutableDictionary*(NSMutableDictionary* data) {
        ++calls;
        [[data objectForKey:@"list"] addObject:@"two"];
        [[data objectForKey:@"o"] removeObjectForKey:@"k"];
        [data setObject:[NSNumber numberWithBool:YES] forKey:@"added"];
        return data;
    });
    EXPECT_EQ(serialized(bridge.onApplied(current)), R"({"added":true,"big":9007199254740993,"list":[1,"two"],"o":{}})");
    EXPECT_EQ(current->serialize(), R"({"big":9007199254740993,"list":[1],"o":{"k":"v"}})");

    // No current data: the block is asked with nil and may create the data.
    __block bool sawNil = false;
    ZELMutatorInternal creating(^NSMutableDictionary*(NSMutableDictionary* data) {
        sawNil = data == nil;
        return [NSMutableDictionary dictionaryWithObject:@"new" forKey:@"k"];
    });
    EXPECT_EQ(serialized(creating.onApplied(nullptr)), R"({"k":"new"})");
    EXPECT_TRUE(sawNil);
    EXPECT_EQ(calls, 1);
}

TEST(MutatorBridge, NoBlockNoAnswerOrAnAnswerJsonCannotHoldMeanNoChange)
{
    const std::shared_ptr<const lumo::ITSJsonObject> current = lumo::ITSFactory::createParser()->parse(R"({"v":1})");
    ZELMutatorInternal noBlock(nil);
    EXPECT_EQ(serialized(noBlock.onApplied(current)), "<no change>");

    ZELMutator answers[] = {
        ^NSMutableDictionary*(NSMutableDictionary*) { return nil; },
        ^NSMutableDictionary*(NSMutableDictionary* data) {
            [data setObject:[NSDate date] forKey:@"when"];
            return data;
        },
        ^NSMutableDictionary*(NSMutableDictionary*) { return (NSMutableDictionary*)[NSMutableArray array]; },
    };
    for (ZELMutator answer : answers)
    {
        ZELMutatorInternal bridge(answer);
        EXPECT_EQ(serialized(bridge.onApplied(current)), "<no change>");
    }
}

TEST(MutatorBridge, TheBlockRunsInAPoolOfItsOwnOnACoreThread)
{
    std::atomic<int> released{0};
    std::atomic<int>* counter = &released;
    ZELMutatorInternal bridge(^NSMutableDictionary*(NSMutableDictionary* data) {
        [DeallocCounter counterWith:counter];
        return data;
    });
    std::thread([&] { bridge.onApplied(nullptr); }).join();
    EXPECT_EQ(released.load(), 1);
}

}  // namespace
