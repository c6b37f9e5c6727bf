/*
 * Checks the sync response readers against literal JSON. dateStringToTime is run on a table of
 * timestamp strings while the process zone is far from UTC, and hasNonNull on null and falsy
 * values. extractItemList is run on list and map answers, on a document the test still holds, and
 * on malformed answers whose exception text must match exactly. Each document comes from the json
 * helper, which parses the text with a fresh parser from the factory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "Sync/ResponseReaders.h"

namespace lumo {
namespace {

JsonHelper json(const std::string& text)
{
    return JsonHelper(ITSFactory::createParser(), text);
}

TEST(ResponseReaders, DateStringsConvertAsUtcAndOthersGiveZero)
{
    // A process time zone far from UTC must not shift the result.
    const char* old = std::getenv("TZ");
    // TZ is saved, or noted as absent, so the end of the test can put it back; tzset makes the C
    // library reread it after each change.
    const std::string saved = old ? old : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    // Only the form YYYY-MM-DDTHH:MM:SSZ is expected to convert, with an optional non-empty
    // fraction that is dropped: 2019-03-01T12:00:00.250Z gives the same 1551441600 as the whole
    // second. A missing seconds field, a space for T, no Z, an offset, February 30, an empty
    // fraction or trailing text all give 0. The epoch also gives 0.
    const struct
    {
        const char* text;
        long expected;
    } cases[] = {
        {"2019-03-01T12:00:00Z", 1551441600},
        {"2019-03-01T12:00:00.250Z", 1551441600},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"", 0},
        {"2019-03-01T12:00Z", 0},
        {"2019-03-01 12:00:00Z", 0},
        {"2019-03-01T12:00:00", 0},
        {"2019-03-01T12:00:00+01:00", 0},
        {"2019-02-30T12:00:00Z", 0},
        {"2019-03-01T12:00:00.Z", 0},
        {"2019-03-01T12:00:00Zjunk", 0},
    };
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT, so a failing case cannot skip the restore of TZ below.
        EXPECT_EQ(dateStringToTime(c.text), c.expected) << c.text;
    }
    // Puts the zone back, or removes it if it was unset, so later tests in the process see the
    // zone they started with.
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(ResponseReaders, HasNonNullIsFalseOnlyForAbsentAndNull)
{
    // An empty string, an empty object, zero and false all count as present; only an absent key
    // and JSON null do not.
    const auto object = json(R"({"n":null,"s":"","o":{},"z":0,"f":false})");
    EXPECT_FALSE(object.hasNonNull("absent"));
    EXPECT_FALSE(object.hasNonNull("n"));
    for (const char* key : {"s", "o", "z", "f"}) {
        EXPECT_TRUE(object.hasNonNull(key)) << key;
    }
}

TEST(ResponseReaders, ItemListsReadInOrderWithTheirIdentity)
{
    // A missing items key and a null one both give an empty list instead of throwing.
    EXPECT_TRUE(extractItemList(json("{}"), TSObjectType::List).empty());
    EXPECT_TRUE(extractItemList(json(R"({"items":null})"), TSObjectType::Map).empty());

    // Items keep their order in the answer, index 5 before index 2. A List answer fills
    // itemId.index and leaves key empty. A string date_expires converts under the same UTC rules,
    // and a null one gives 0.
    const auto list = extractItemList(
        json(R"({"items":[{"url":"u5","index":5,"revision":"r","last_event_id":7,"data":{"a":1},"date_expires":"2019-03-01T12:00:00Z"},)"
             R"({"url":"u2","index":2,"revision":"q","last_event_id":8,"data":{},"date_expires":null}]})"),
        TSObjectType::List);
    ASSERT_EQ(list.size(), 2u);
    ASSERT_TRUE(list[0]->itemId.index.has_value());
    EXPECT_EQ(*list[0]->itemId.index, 5);
    EXPECT_FALSE(list[0]->itemId.key.has_value());
    EXPECT_EQ(list[0]->url, "u5");
    EXPECT_EQ(list[0]->revision, "r");
    EXPECT_EQ(list[0]->lastEventId, 7);
    EXPECT_EQ(list[0]->data->serialize(), R"({"a":1})");
    EXPECT_EQ(list[0]->expirationDate, 1551441600);
    EXPECT_EQ(list[1]->url, "u2");
    EXPECT_EQ(list[1]->expirationDate, 0);

    const auto map = extractItemList(json(R"({"items":[{"url":"u","key":"a","revision":"r","last_event_id":1,"data":{}}]})"),
                                     TSObjectType::Map);
    ASSERT_EQ(map.size(), 1u);
    ASSERT_TRUE(map[0]->itemId.key.has_value());
    EXPECT_EQ(*map[0]->itemId.key, "a");
    EXPECT_FALSE(map[0]->itemId.index.has_value());
}

TEST(ResponseReaders, AnAnswerHeldElsewhereKeepsItsItemsWhenRead)
{
    // Items move out of an answer only when the reader holds it alone.
    const auto parsed = ITSFactory::createParser()->parse(
        R"({"items":[{"url":"u","key":"k","revision":"r","last_event_id":1,"data":{"a":1}}]})");
    // The serialized form taken before the read is compared after it, showing that the shared
    // document was not emptied.
    const auto before = parsed->serialize();
    const auto items = extractItemList(JsonHelper(parsed), TSObjectType::Map);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->url, "u");
    EXPECT_EQ(*items[0]->itemId.key, "k");
    EXPECT_EQ(items[0]->data->serialize(), R"({"a":1})");
    EXPECT_EQ(parsed->serialize(), before);
}

TEST(ResponseReaders, MalformedItemListsThrowWithTheirText)
{
    // Each answer must throw std::logic_error with exactly this text. A missing index and a string
    // index give the same message, and 1.5 is refused for last_event_id.
    const struct
    {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"items":{}})", "Given key does not map to an array: items"},
        {R"({"items":[1]})", "Supplied value is not an object"},
        {R"({"items":[{"url":"u","revision":"r","last_event_id":1,"data":{}}]})", "Incorrect value type for key: index"},
        {R"({"items":[{"url":"u","index":"5","revision":"r","last_event_id":1,"data":{}}]})",
         "Incorrect value type for key: index"},
        {R"({"items":[{"url":"u","index":5,"revision":"r","last_event_id":1,"data":[]}]})",
         "Incorrect value type for key: data"},
        {R"({"items":[{"url":"u","index":5,"revision":"r","last_event_id":1.5,"data":{}}]})",
         "Incorrect value type for key: last_event_id"},
    };
    for (const auto& c : cases) {
        try {
            extractItemList(json(c.text), TSObjectType::List);
            // Reached only when nothing was thrown; an exception of another type is left for gtest
            // to report.
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

}  // namespace
}  // namespace lumo
