// The gateway's lists and maps, asked directly: the order of pages and the tokens around them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CollectionStore.h"
#include "DataService.h"

namespace lumo::test {
namespace {

using gateway::CollectionStore;
using nlohmann::json;

class GatewayCollectionStore : public ::testing::Test
{
protected:
    void SetUp() override { store.keep(); }

    // Calls the store directly, with no gateway in between. It builds the upstream request with
    // each segment passed through CollectionStore::encode and joined after a "/", and it builds
    // the DataRequest from the same segments already decoded, so the store never decodes anything
    // here.
    gateway::UpstreamResponse ask(const std::string& method, const std::vector<std::string>& segments,
                                  const std::multimap<std::string, std::string>& query = {},
                                  const std::string& body = "")
    {
        gateway::UpstreamRequest request;
        request.host = "cds.test";
        request.method = method;
        for (const auto& segment : segments)
            request.path += "/" + CollectionStore::encode(segment);
        request.body = body;
        gateway::DataRequest read;
        read.method = method;
        read.path = request.path;
        read.segments = segments;
        read.query = query;
        read.body = body;
        return store.handle(request, read);
    }

    /// A new collection's SID.
    std::string create(const std::string& kind)
    {
        const auto created = ask("POST", {"v3", kind});
        EXPECT_EQ(created.code, 201u);
        // value("sid", "") gives an empty SID instead of throwing when the reply has none.
        return json::parse(created.body).value("sid", "");
    }

    /// A page as "k1 k2 ... [prev] [next]", or "error <code>".
    std::string page(const std::string& kind, const std::string& sid, const std::multimap<std::string, std::string>& query)
    {
        // Anything other than 200 becomes "error <code>", so refused queries can be compared as
        // plain strings.
        const auto answer = ask("GET", {"v3", kind, sid, "Items"}, query);
        if (answer.code != 200)
            return "error " + std::to_string(answer.code);
        const auto body = json::parse(answer.body);
        std::string out;
        for (const auto& item : body["items"])
            out += (item.contains("key") ? item["key"].get<std::string>() : std::to_string(item["index"].get<long long>())) + " ";
        // The token markers are appended with no space between them, for example "2 3
        // [prev][next]".
        out += body["meta"].contains("previous_token") ? "[prev]" : "";
        out += body["meta"].contains("next_token") ? "[next]" : "";
        return out;
    }

    CollectionStore store;
};

TEST_F(GatewayCollectionStore, PagesLeaveOutATokenOnlyAtTheEndOfTheCollection)
{
    const auto sid = create("Lists");
    // Five list items get indexes 0 to 4.
    ASSERT_TRUE(store.addListItems(sid, std::vector<json>(5, json{{"v", 1}})));
    struct Case
    {
        std::multimap<std::string, std::string> query;
        std::string expected;
    };
    // These cases show the rules. From is inclusive unless Bounds is exclusive. A From past the
    // end gives an empty page in asc order ("[prev]"), while in desc order it starts at the last
    // item, 4. A From of -3 in asc order starts at 0 with no previous token. A bad Order, a
    // PageSize of 0 or a non-numeric From each give 400.
    const std::vector<Case> cases{
        {{{"Order", "asc"}, {"PageSize", "2"}}, "0 1 [next]"},
        {{{"Order", "asc"}, {"PageSize", "5"}}, "0 1 2 3 4 "},
        {{{"Order", "asc"}, {"PageSize", "2"}, {"From", "2"}}, "2 3 [prev][next]"},
        {{{"Order", "asc"}, {"PageSize", "2"}, {"From", "2"}, {"Bounds", "exclusive"}}, "3 4 [prev]"},
        {{{"Order", "asc"}, {"From", "4"}, {"Bounds", "exclusive"}}, "[prev]"},
        {{{"Order", "asc"}, {"From", "0"}, {"Bounds", "inclusive"}}, "0 1 2 3 4 "},
        {{{"Order", "asc"}, {"PageSize", "1"}, {"From", "-3"}}, "0 [next]"},
        {{{"Order", "asc"}, {"From", "9"}}, "[prev]"},
        {{{"Order", "desc"}, {"PageSize", "2"}}, "4 3 [next]"},
        {{{"Order", "desc"}, {"PageSize", "2"}, {"From", "2"}}, "2 1 [prev][next]"},
        {{{"Order", "desc"}, {"PageSize", "2"}, {"From", "1"}, {"Bounds", "exclusive"}}, "0 [prev]"},
        {{{"Order", "desc"}, {"From", "0"}, {"Bounds", "exclusive"}}, "[prev]"},
        {{{"Order", "desc"}, {"From", "4"}, {"Bounds", "exclusive"}}, "3 2 1 0 [prev]"},
        {{{"Order", "desc"}, {"PageSize", "5"}, {"From", "9"}}, "4 3 2 1 0 "},
        {{{"Order", "desc"}, {"From", "-1"}}, "[prev]"},
        {{{"Order", "up"}}, "error 400"},
        {{{"Order", "asc"}, {"PageSize", "0"}}, "error 400"},
        {{{"Order", "asc"}, {"From", "1x"}}, "error 400"},
    };
    for (const auto& each : cases) {
        std::string query;
        // The query text is built only to label a failing expectation.
        for (const auto& [name, value] : each.query)
            query += name + "=" + value + " ";
        EXPECT_EQ(page("Lists", sid, each.query), each.expected) << query;
    }

    // A removed item leaves its neighbours' pages with both tokens.
    ASSERT_EQ(ask("DELETE", {"v3", "Lists", sid, "Items", "2"}).code, 200u);
    // Index 2 is gone, so the page starts at the next index that exists in each order: 3 ascending
    // and 1 descending. Both pages keep both tokens.
    EXPECT_EQ(page("Lists", sid, {{"Order", "asc"}, {"PageSize", "1"}, {"From", "2"}}), "3 [prev][next]");
    EXPECT_EQ(page("Lists", sid, {{"Order", "desc"}, {"PageSize", "1"}, {"From", "2"}}), "1 [prev][next]");
}

TEST_F(GatewayCollectionStore, MapKeysPageInUnsignedByteOrderWithShorterKeysFirst)
{
    const auto sid = create("Maps");
    // é is C3 A9 and U+0080 is C2 80: both sort after every ASCII key, U+0080 first.
    const std::vector<std::string> sorted{"1", "10", "9", "B", "Ba", "a", "a b", "ab", "z", "\xc2\x80", "\xc3\xa9"};
    // The keys are added in reverse, so the order of the pages must come from the store's sorting
    // rather than from the insertion order.
    std::vector<std::pair<std::string, json>> items;
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
        items.emplace_back(*it, json::object());
    ASSERT_TRUE(store.addMapItems(sid, items));

    std::string all;
    for (const auto& key : sorted)
        all += key + " ";
    // For example, "10" sorts before "9" because the byte '1' is below '9', "B" sorts before "a"
    // because uppercase bytes are lower, and "a b" sorts before "ab" because a space is below 'b'.
    // "B" precedes "Ba" because the shorter key comes first.
    EXPECT_EQ(page("Maps", sid, {{"Order", "asc"}}), all);
    std::string reversed;
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
        reversed += *it + " ";
    EXPECT_EQ(page("Maps", sid, {{"Order", "desc"}}), reversed);

    // Keys that are absent still place a start by that order.
    EXPECT_EQ(page("Maps", sid, {{"Order", "asc"}, {"PageSize", "2"}, {"From", "a a"}}), "a b ab [prev][next]");
    // Starting exclusively at U+0080 leaves only é, the one key that sorts after it.
    EXPECT_EQ(page("Maps", sid, {{"Order", "asc"}, {"From", "\xc2\x80"}, {"Bounds", "exclusive"}}), "\xc3\xa9 [prev]");
    // 0x7f is above 'z' (0x7a) and below every multi-byte key, so a descending page from it starts
    // at z.
    EXPECT_EQ(page("Maps", sid, {{"Order", "desc"}, {"PageSize", "2"}, {"From", "\x7f"}}), "z ab [prev][next]");
    EXPECT_EQ(page("Maps", sid, {{"Order", "desc"}, {"From", "1"}}), "1 [prev]");
    // "1" is the smallest key, so starting exclusively at it in descending order leaves nothing.
    EXPECT_EQ(page("Maps", sid, {{"Order", "desc"}, {"From", "1"}, {"Bounds", "exclusive"}}), "[prev]");
    EXPECT_EQ(page("Maps", sid, {{"Order", "asc"}, {"PageSize", "1"}, {"From", "B"}, {"Bounds", "exclusive"}}),
              "Ba [prev][next]");
}

// The list gets item 0 by POST, then items 1 and 2 by fill. The next POST gets index 3 and
// last_event_id 4, and item 2 has event id 3, so each filled item used up an event id just as an
// insert does.
TEST_F(GatewayCollectionStore, FilledItemsTakeIndexesAndEventIdsAsInsertsDo)
{
    const auto list = create("Lists");
    ASSERT_EQ(ask("POST", {"v3", "Lists", list, "Items"}, {}, R"({"data":{"v":0}})").code, 201u);
    ASSERT_TRUE(store.addListItems(list, {json{{"v", 1}}, json{{"v", 2}}}));
    const auto added = ask("POST", {"v3", "Lists", list, "Items"}, {}, R"({"data":{"v":3}})");
    ASSERT_EQ(added.code, 201u);
    EXPECT_EQ(json::parse(added.body)["index"], 3);
    EXPECT_EQ(json::parse(added.body)["last_event_id"], 4);
    const auto second = json::parse(ask("GET", {"v3", "Lists", list, "Items", "2"}).body);
    EXPECT_EQ(second["data"], (json{{"v", 2}}));
    EXPECT_EQ(second["last_event_id"], 3);

    const auto map = create("Maps");
    ASSERT_TRUE(store.addMapItems(map, {{"a", json::object()}}));
    EXPECT_FALSE(store.addMapItems(map, {{"b", json::object()}, {"a", json::object()}})) << "a is in use";
    EXPECT_FALSE(store.addMapItems(map, {{"c", json::object()}, {"c", json::object()}})) << "c given twice";
    // Neither b nor c appears, so a refused fill adds none of its items.
    EXPECT_EQ(page("Maps", map, {{"Order", "asc"}}), "a ") << "a refused fill adds nothing";
    EXPECT_FALSE(store.addListItems("no such list", {json::object()}));
    EXPECT_FALSE(store.addListItems(map, {json::object()})) << "a map is no list";
}

}  // namespace
}  // namespace lumo::test
