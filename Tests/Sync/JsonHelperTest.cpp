/*
 * Checks that JsonHelper reads typed members from parsed text or from an object, and that each
 * failure throws a std::logic_error whose message names the problem. For member reads, the message
 * also names the key. failureOf runs one read and returns the caught message, or "no failure" when
 * nothing throws, so each expectation compares a single string.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Sync/JsonHelper.h"

namespace lumo {
namespace {

template <typename F>
std::string failureOf(F&& read)
{
    try {
        read();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "no failure";
}

TEST(JsonHelper, ReadsTypedMembersAndNamesTheFailingKey)
{
    const auto parser = ITSFactory::createParser();
    const JsonHelper json(parser, R"({"n":5,"s":"5","f":5.5,"big":1702345678901234,"o":{"x":1},"z":null})");
    EXPECT_EQ(json.get<int>("n"), 5);
    EXPECT_EQ(json.get<std::string>("s"), "5");
    EXPECT_EQ(json.get<long long>("big"), 1702345678901234LL);
    EXPECT_EQ(JsonHelper(json.getObject("o")).get<int>("x"), 1);

    // A string, a fractional number, a number read as text and an absent key all give the same
    // type message from get.
    EXPECT_EQ(failureOf([&] { json.get<int>("s"); }), "Incorrect value type for key: s");
    EXPECT_EQ(failureOf([&] { json.get<int>("f"); }), "Incorrect value type for key: f");
    EXPECT_EQ(failureOf([&] { json.get<std::string>("n"); }), "Incorrect value type for key: n");
    EXPECT_EQ(failureOf([&] { json.get<int>("absent"); }), "Incorrect value type for key: absent");
    // Only getObject reports a missing key with its own message.
    EXPECT_EQ(failureOf([&] { json.getObject("absent"); }), "No such key in given object: absent");
    // A member of another JSON type is handed out; reading from it fails.
    const JsonHelper nullMember(json.getObject("z"));
    EXPECT_EQ(failureOf([&] { nullMember.get<int>("x"); }), "Incorrect value type for key: x");
}

TEST(JsonHelper, RefusesTextThatIsNoJsonAndAnEmptyObjectPointer)
{
    const auto parser = ITSFactory::createParser();
    EXPECT_EQ(failureOf([&] { JsonHelper(parser, "{not json"); }), "Failed to parse json");
    // Empty text fails in the same way as malformed text.
    EXPECT_EQ(failureOf([&] { JsonHelper(parser, ""); }), "Failed to parse json");
    EXPECT_EQ(failureOf([&] { JsonHelper(std::shared_ptr<ITSJsonObject>()); }), "Supplied object is invalid");
    const JsonHelper empty(parser, "{}");
    // An absent key in an empty object is still reported as a type error.
    EXPECT_EQ(failureOf([&] { empty.get<std::string>("a"); }), "Incorrect value type for key: a");
}

}  // namespace
}  // namespace lumo
