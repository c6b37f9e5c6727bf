/*
 * Tests the JSON wrapper returned by ITSFactory::createParser. parse and parseView succeed only on
 * exactly one whole value. Typed getters succeed only for a matching kind, narrowing integers, and
 * leave their argument unchanged when they refuse. Every value read or stored is an independent
 * copy, and takeObject moves a member out only for the sole holder. Serialization sorts keys,
 * writes UTF-8 unescaped, and lets library exceptions reach the caller.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Common/Json.h"

namespace lumo {
namespace {

class JsonTest : public ::testing::Test
{
protected:
    // Records a failure naming the text when parsing gives null, yet still returns the result so
    // the caller's check happens in the test.
    std::shared_ptr<ITSJsonObject> parse(const std::string& text)
    {
        auto object = parser->parse(text);
        EXPECT_TRUE(object) << text;
        return object;
    }

    // The fixture is built anew for each test, so every test gets its own parser.
    std::shared_ptr<ITSJsonParser> parser = ITSFactory::createParser();
};

TEST_F(JsonTest, ParseRefusesAnythingButOneWholeValue)
{
    // Empty text, an unclosed object, trailing letters, a cut-off array, a cut-off literal and a
    // missing member value must all give null.
    for (const char* text : {"", "{", "{} a", "[1,2", "nul", "{\"a\":}"})
        EXPECT_FALSE(parser->parse(text)) << '"' << text << '"';

    EXPECT_TRUE(parse("{}")->isEmpty());

    auto array = parse("[1,2]");
    // An array is not an object: even the index-like key "1" is not found.
    EXPECT_FALSE(array->has("1"));
    EXPECT_FALSE(array->isEmpty());
    EXPECT_EQ(array->serialize(), "[1,2]");
}

TEST_F(JsonTest, ParseViewReadsOnlyTheBytesOfTheView)
{
    // As a payload inside a larger frame: other bytes follow the view and no NUL ends it.
    const std::string frame = R"(xx{"a":1}{"b":2})";
    // Offset 2, length 7 covers exactly {"a":1}. The bytes after it form a second value, so
    // reading past the view would refuse it.
    const std::string_view whole(frame.data() + 2, 7);
    auto object = parser->parseView(whole);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->serialize(), R"({"a":1})");
    // Six bytes drop the closing brace; the second line's view holds both objects, i.e. two
    // values.
    EXPECT_FALSE(parser->parseView(whole.substr(0, 6)));
    EXPECT_FALSE(parser->parseView(std::string_view(frame).substr(2)));
}

TEST_F(JsonTest, ParseLetsNonParseErrorsThrough)
{
    // 1e400 is beyond a double's range. The library's out_of_range escapes instead of turning into
    // a null result.
    EXPECT_THROW(parser->parse("{\"a\":1e400}"), nlohmann::json::out_of_range);
}

TEST_F(JsonTest, NumbersAreReadByKind)
{
    auto object = parse(R"({"int":5,"float":5.0,"big":4294967297,"huge":18446744073709551615,"neg":-3})");
    int i = 0;
    long long ll = 0;
    double d = 0;

    // An integer is not read as a double; the getters go by stored kind.
    EXPECT_FALSE(object->get("int")->get(d));
    EXPECT_TRUE(object->get("int")->get(i));
    EXPECT_EQ(i, 5);

    EXPECT_TRUE(object->get("float")->get(d));
    EXPECT_EQ(d, 5.0);
    i = 77;
    EXPECT_FALSE(object->get("float")->get(i));
    EXPECT_EQ(i, 77) << "a refused getter leaves its argument alone";

    // Integers narrow to the target as callers expect: low 32 bits, 64 bits as signed.
    EXPECT_TRUE(object->get("big")->get(i));
    // 4294967297 is 2^32 + 1, whose low 32 bits are 1. 18446744073709551615 is 2^64 − 1, read as
    // signed 64-bit: -1.
    EXPECT_EQ(i, 1);
    EXPECT_TRUE(object->get("huge")->get(ll));
    EXPECT_EQ(ll, -1);
    EXPECT_TRUE(object->get("neg")->get(i));
    EXPECT_EQ(i, -3);

    // A value created from int -1 reads as int and long long, but not as double.
    auto minusOne = parser->create(-1);
    i = 0;
    ll = 0;
    EXPECT_TRUE(minusOne->get(i));
    EXPECT_TRUE(minusOne->get(ll));
    EXPECT_FALSE(minusOne->get(d));
    EXPECT_EQ(i, -1);
    EXPECT_EQ(ll, -1);
}

TEST_F(JsonTest, GettersRefuseOtherKinds)
{
    auto object = parse(R"({"s":"text","b":true,"n":null,"a":[1,"x"],"o":{"k":1}})");
    std::string s;
    bool b = false;
    int i = 0;
    // Pre-filled with one element so that a refused get can be seen to leave the vector at size 1.
    std::vector<std::shared_ptr<ITSJsonValue>> array{parser->create(1)};
    std::shared_ptr<ITSJsonObject> member;

    EXPECT_TRUE(object->get("s")->get(s));
    EXPECT_EQ(s, "text");
    EXPECT_FALSE(object->get("s")->get(i));
    EXPECT_FALSE(object->get("s")->get(b));
    EXPECT_TRUE(object->get("b")->get(b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(object->get("b")->get(i));
    EXPECT_TRUE(object->get("n")->isNull());
    EXPECT_FALSE(object->get("n")->get(s));
    EXPECT_FALSE(object->get("o")->get(array));
    EXPECT_EQ(array.size(), 1u);
    EXPECT_FALSE(object->get("a")->get(member));
    EXPECT_FALSE(member);

    ASSERT_TRUE(object->get("a")->get(array));
    ASSERT_EQ(array.size(), 2u);
    EXPECT_TRUE(array[0]->get(i));
    EXPECT_EQ(i, 1);
    EXPECT_TRUE(array[1]->get(s));
    EXPECT_EQ(s, "x");

    ASSERT_TRUE(object->get("o")->get(member));
    EXPECT_EQ(member->serialize(), R"({"k":1})");
}

TEST_F(JsonTest, MissingMembers)
{
    auto object = parse(R"({"s":"text","n":null})");
    // A missing key gives a null-kind value from get, but a null pointer from getObject.
    EXPECT_TRUE(object->get("missing")->isNull());
    EXPECT_FALSE(object->getObject("missing"));
    EXPECT_FALSE(object->has("missing"));

    // getObject wraps any kind of member, here a string, not only objects.
    auto text = object->getObject("s");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->serialize(), "\"text\"");
    EXPECT_FALSE(text->isEmpty());
    EXPECT_FALSE(text->has("s"));
    EXPECT_TRUE(object->getObject("n")->isEmpty());

    // Lookups on a non-object wrapper find nothing rather than throwing.
    EXPECT_TRUE(text->get("s")->isNull());
    EXPECT_FALSE(text->getObject("s"));
}

TEST_F(JsonTest, IsEmptyOnlyForNullAndEmptyContainers)
{
    for (const char* text : {"null", "{}", "[]"})
        EXPECT_TRUE(parse(text)->isEmpty()) << text;
    for (const char* text : {"\"\"", "0", "false", "[0]", "{\"a\":null}"})
        EXPECT_FALSE(parse(text)->isEmpty()) << text;
}

TEST_F(JsonTest, EveryResultIsADeepCopy)
{
    auto parent = parse(R"({"child":{"k":1},"list":[{"k":2}]})");

    // getObject returns a copy: changing the child to 9 does not reach the parent.
    auto child = parent->getObject("child");
    child->set("k", parser->create(9));
    EXPECT_EQ(parent->serialize(), R"({"child":{"k":1},"list":[{"k":2}]})");
    // set stores a copy: the later change to 10 is not seen, so the parent keeps 9.
    parent->set("child", child);
    child->set("k", parser->create(10));
    EXPECT_EQ(parent->serialize(), R"({"child":{"k":9},"list":[{"k":2}]})");

    auto clone = parent->clone();
    clone->remove("child");
    EXPECT_TRUE(parent->has("child"));

    std::vector<std::shared_ptr<ITSJsonValue>> list;
    // Array elements are copies too, so setting k to 3 leaves the parent's list as {"k":2}.
    ASSERT_TRUE(parent->get("list")->get(list));
    std::shared_ptr<ITSJsonObject> element;
    ASSERT_TRUE(list[0]->get(element));
    element->set("k", parser->create(3));
    EXPECT_EQ(parent->serialize(), R"({"child":{"k":9},"list":[{"k":2}]})");

    auto value = parser->create(std::string("v"));
    parent->set("v", value);
    // The value read back is a copy taken before "v" is replaced, so it still holds "v".
    auto readBack = parent->get("v");
    parent->set("v", parser->create(std::string("w")));
    std::string s;
    EXPECT_TRUE(readBack->get(s));
    EXPECT_EQ(s, "v");
}

TEST_F(JsonTest, TakeObjectMovesOnlyObjectMembersAndOnlyFromTheSoleHolder)
{
    auto event = parse(R"({"data":{"k":1},"list":[1],"text":"t"})");
    // Non-object members and missing keys yield nothing, and the event stays as it was.
    for (const char* key : {"list", "text", "missing"})
        EXPECT_FALSE(event->takeObject(key)) << key;
    EXPECT_EQ(event->serialize(), R"({"data":{"k":1},"list":[1],"text":"t"})");

    // Held elsewhere too: the other holder must still read the member, so nothing is taken.
    const auto other = event;
    // With `other` also holding the event, nothing is taken.
    EXPECT_FALSE(takeSoleObjectMember(event, "data"));
    EXPECT_TRUE(other->has("data"));

    auto sole = parse(R"({"data":{"k":1},"text":"t"})");
    // As sole holder, the member is returned and removed from its parent.
    const auto data = takeSoleObjectMember(sole, "data");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->serialize(), R"({"k":1})");
    EXPECT_EQ(sole->serialize(), R"({"text":"t"})");
    EXPECT_FALSE(parse("[1]")->takeObject("data"));
}

TEST_F(JsonTest, SetVectorReplacesMemberWithArray)
{
    auto object = parse(R"({"key":5,"other":1})");
    // The number 5 is replaced by an array built from the values in order.
    object->set("key", std::vector<std::shared_ptr<ITSJsonValue>>{parser->create(std::string("a")), parser->create(2)});
    EXPECT_EQ(object->serialize(), R"({"key":["a",2],"other":1})");

    // The object-vector setter also takes non-object wrappers, such as an empty array.
    object->set("key", std::vector<std::shared_ptr<ITSJsonObject>>{parse(R"({"x":1})"), parse("[]")});
    EXPECT_EQ(object->serialize(), R"({"key":[{"x":1},[]],"other":1})");

    // An empty vector removes the key, and adds nothing under an absent key.
    object->set("key", std::vector<std::shared_ptr<ITSJsonValue>>{});
    EXPECT_FALSE(object->has("key"));
    object->set("absent", std::vector<std::shared_ptr<ITSJsonObject>>{});
    EXPECT_EQ(object->serialize(), R"({"other":1})");
}

TEST_F(JsonTest, SerializeSortsKeysAndKeepsNonAscii)
{
    auto object = parser->createObject();
    object->set("b", parser->create(1));
    // The UTF-8 bytes of é are written as they are; only the quotes are escaped.
    object->set("a", parser->create(std::string("caf\xc3\xa9 \"q\"")));
    bool flag = false;
    object->set("c", parser->create(flag));
    object->set("d", parser->create(0.5));
    object->set("e", parser->create(-9000000000LL));
    // Keys come out sorted a to e, whatever the order they were set in.
    EXPECT_EQ(object->serialize(), "{\"a\":\"caf\xc3\xa9 \\\"q\\\"\",\"b\":1,\"c\":false,\"d\":0.5,\"e\":-9000000000}");

    auto fromLibrary = parser->from_json(nlohmann::json{{"z", 1}, {"y", 2}});
    EXPECT_EQ(fromLibrary->serialize(), R"({"y":2,"z":1})");
}

TEST_F(JsonTest, LibraryErrorsReachTheCaller)
{
    auto text = parse("\"s\"");
    // A string wrapper has no members: set and remove throw the library's type_error, and so does
    // remove on null.
    EXPECT_THROW(text->set("k", parser->create(1)), nlohmann::json::type_error);
    EXPECT_THROW(text->remove("k"), nlohmann::json::type_error);
    EXPECT_THROW(parse("null")->remove("k"), nlohmann::json::type_error);

    auto invalidUtf8 = parser->createObject();
    invalidUtf8->set("k", parser->create(std::string("\xff")));
    // Invalid UTF-8 is stored without complaint and only fails at serialize.
    EXPECT_THROW(invalidUtf8->serialize(), nlohmann::json::type_error);

    // A null wrapper becomes an object on its first member; a missing key is no error.
    auto null = parse("null");
    null->set("k", parser->create(1));
    EXPECT_EQ(null->serialize(), R"({"k":1})");
    null->remove("missing");
    // A null value pointer is refused with invalid_argument.
    EXPECT_THROW(null->set("x", std::shared_ptr<ITSJsonValue>{}), std::invalid_argument);
}

}  // namespace
}  // namespace lumo
