#import "ZELHelpers.h"

#include "Common/Json.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

std::shared_ptr<const lumo::ITSJsonObject> parse(const std::string& text)
{
    return lumo::ITSFactory::createParser()->parse(text);
}

std::string serialized(NSDictionary* data)
{
    auto object = [ZELHelpers internalJsonObjectFromLocalData:data];
    return object ? object->serialize() : std::string("<empty>");
}

TEST(JsonConversion, CoreDataBecomesEqualFoundationValues)
{
    auto object = parse(R"({"s":"t\u00e9xt","i":-3,"big":9007199254740993,"u":18446744073709551615,)"
                        R"("d":1.5,"b":true,"n":null,"a":[1,[false],{"k":"v"}],"o":{"x":{"y":[]}}})");
    ASSERT_TRUE(object);
    NSDictionary* data = [ZELHelpers localDataFromInternal:object];
    ASSERT_NE(data, nil);
    EXPECT_TRUE([[data objectForKey:@"s"] isEqualToString:@"t\u00e9xt"]);
    EXPECT_EQ([[data objectForKey:@"i"] longLongValue], -3);
    EXPECT_EQ([[data objectForKey:@"big"] longLongValue], 9007199254740993LL);  // above 2^53: exact
    EXPECT_EQ([[data objectForKey:@"u"] unsignedLongLongValue], std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ([[data objectForKey:@"d"] doubleValue], 1.5);
    EXPECT_TRUE([[data objectForKey:@"b"] boolValue]);
    EXPECT_EQ([data objectForKey:@"n"], [NSNull null]);
    NSArray* array = [data objectForKey:@"a"];
    ASSERT_EQ([array count], 3u);
    EXPECT_FALSE([[[array objectAtIndex:1] objectAtIndex:0] boolValue]);
    EXPECT_TRUE([[[array objectAtIndex:2] objectForKey:@"k"] isEqualToString:@"v"]);
    EXPECT_EQ([[[[data objectForKey:@"o"] objectForKey:@"x"] objectForKey:@"y"] count], 0u);

    // And back, member for member: booleans stay booleans, integers keep every bit.
    EXPECT_EQ(serialized(data), object->serialize());
    // Every call converts anew.
    EXPECT_NE([ZELHelpers localDataFromInternal:object], data);
}

TEST(JsonConversion, MutableDataHasEveryContainerMutable)
{
    auto object = parse(R"({"a":[{"b":[1]}],"o":{},"nil":null})");
    NSMutableDictionary* data = [ZELHelpers mutableLocalDataFromInternal:object];
    ASSERT_NE(data, nil);
    [data setObject:@"new" forKey:@"n"];
    NSMutableArray* array = [data objectForKey:@"a"];
    [[[array objectAtIndex:0] objectForKey:@"b"] addObject:[NSNumber numberWithInt:2]];
    [[data objectForKey:@"o"] setObject:[NSNull null] forKey:@"z"];
    [array addObject:@"x"];
    EXPECT_EQ(serialized(data), R"({"a":[{"b":[1,2]},"x"],"n":"new","nil":null,"o":{"z":null}})");

    EXPECT_EQ([ZELHelpers mutableLocalDataFromInternal:nullptr], nil);
    EXPECT_EQ([ZELHelpers localDataFromInternal:nullptr], nil);
}

TEST(JsonConversion, FoundationValuesBecomeTheSameJson)
{
    NSDictionary* data = [NSDictionary dictionaryWithObjectsAndKeys:
        @"text", @"s",
        [NSNumber numberWithInt:42], @"i",
        [NSNumber numberWithLongLong:std::numeric_limits<std::int64_t>::min()], @"min",
        [NSNumber numberWithUnsignedLongLong:std::numeric_limits<std::uint64_t>::max()], @"umax",
        [NSNumber numberWithDouble:0.25], @"d",
        [NSNumber numberWithBool:NO], @"f",
        [NSNumber numberWithBool:YES], @"t",
        [NSNull null], @"n",
        [NSArray arrayWithObjects:@"x", [NSDictionary dictionary], nil], @"a",
        nil];
    EXPECT_EQ(serialized(data), R"({"a":["x",{}],"d":0.25,"f":false,"i":42,"min":-9223372036854775808,)"
                                R"("n":null,"s":"text","t":true,"umax":18446744073709551615})");
    EXPECT_EQ(serialized([NSDictionary dictionary]), "{}");
    EXPECT_FALSE([ZELHelpers internalJsonObjectFromLocalData:nil]);
}

TEST(JsonConversion, WhatJsonCannotHoldIsRefusedAndLogged)
{
    NSMutableDictionary* holdsItself = [NSMutableDictionary dictionary];
    id same = holdsItself;  // hides the cycle from the compiler's warning: it is the point here
    [holdsItself setObject:same forKey:@"me"];
    NSMutableDictionary* deep = [NSMutableDictionary dictionary];
    NSMutableDictionary* inner = deep;
    for (int i = 0; i < 300; ++i)
    {
        NSMutableDictionary* next = [NSMutableDictionary dictionary];
        [inner setObject:next forKey:@"d"];
        inner = next;
    }
    struct Case
    {
        const char* what;
        NSDictionary* data;
    } cases[] = {
        {"a date", [NSDictionary dictionaryWithObject:[NSDate date] forKey:@"when"]},
        {"NaN", [NSDictionary dictionaryWithObject:[NSNumber numberWithDouble:NAN] forKey:@"x"]},
        {"infinity", [NSDictionary dictionaryWithObject:[NSNumber numberWithDouble:INFINITY] forKey:@"x"]},
        {"a number key", [NSDictionary dictionaryWithObject:@"v" forKey:[NSNumber numberWithInt:1]]},
        {"a date in an array", [NSDictionary dictionaryWithObject:[NSArray arrayWithObject:[NSDate date]] forKey:@"a"]},
        {"a dictionary holding itself", holdsItself},
        {"nesting too deep", deep},
        {"an array in place of a dictionary", (NSDictionary*)[NSArray array]},
    };
    for (const auto& c : cases)
    {
        lumo::test::LogCapture log;
        EXPECT_FALSE([ZELHelpers internalJsonObjectFromLocalData:c.data]) << c.what;
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].level, spdlog::level::critical) << c.what;
        EXPECT_NE(lines[0].text.find("| Sync-iOS | Error serializing to JSON: "), std::string::npos) << lines[0].text;
    }
    [holdsItself removeAllObjects];  // break the cycle so the dictionary can go
}

TEST(JsonConversion, CoreDataThatIsNoObjectOrTooDeepGivesNilAndALogLine)
{
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "{\"d\":";
    deep += "1" + std::string(300, '}');
    // Text this deep never becomes core data: the core's reader of outside JSON refuses it first.
    EXPECT_FALSE(parse(deep));
    for (const std::string& text : {std::string("[1,2]"), std::string("null")})
    {
        lumo::test::LogCapture log;
        auto object = parse(text);
        ASSERT_TRUE(object) << text;
        EXPECT_EQ([ZELHelpers localDataFromInternal:object], nil) << text;
        EXPECT_TRUE(log.contains("| Sync-iOS | Error parsing JSON: ")) << text;
    }
}

}  // namespace
