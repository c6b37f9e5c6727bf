// The list and map requests over a real Pellwire client against the local gateway's lists and maps.

#include <gtest/gtest.h>

#include <regex>

#include "CollectionFakes.h"
#include "DataServiceWireFixture.h"

namespace lumo::sync_test {
namespace {

// Prefix of every URL the objects report; expected strings are built from it.
const std::string SERVICE_BASE = "https://cds.test";

/// One client against the gateway with its collection store; requests are submitted as lists
/// and maps submit them, and each waits for the object's one call.
class CollectionOverTheWire : public DataServiceOverTheWire<RecordingRegistry>
{
protected:
    // A page size of 2 makes a query over three items split into pages, so the tests can exercise
    // the page tokens.
    CollectionOverTheWire() : DataServiceOverTheWire({{"LUMOSyncItemPageSize", "2"}}) {}

    void SetUp() override
    {
        DataServiceOverTheWire::SetUp();
        service.collections().keep();
    }

    /// Submits activity A for the collection observer and returns the one call it made, with
    /// every set expiration date written "expires=set".
    template <typename A, typename... Args>
    std::string call(Args&&... args)
    {
        int id = 0;
        data->submitActivity<A>(std::weak_ptr<RecordingCollection>(observer), id, std::forward<Args>(args)...);
        // Takes the calls the observer made for this activity; the test expects exactly one.
        const auto calls = observer->take(1);
        // A wrong count is returned as text such as "<0 calls>", so EXPECT_EQ shows the count
        // instead of reading calls[0] out of range.
        if (calls.size() != 1)
            return "<" + std::to_string(calls.size()) + " calls>";
        // A set expiration is a moment that changes between runs, so any positive number becomes
        // "set", e.g. "expires=1700" gives "expires=set"; "expires=0" does not match the pattern
        // and stays, which keeps an unset ttl distinguishable.
        return std::regex_replace(calls[0], std::regex("expires=[1-9][0-9]*"), "expires=set");
    }
    /// The last request the service read, as "METHOD path name=value...".
    std::string lastRequest()
    {
        const auto requests = service.requests();
        if (requests.empty())
            return "<none>";
        const auto& last = requests.back();
        std::string line = last.method + " " + last.path;
        // Query pairs follow the container's iteration order, which the expected strings spell
        // out, e.g. "Bounds=exclusive From=2 Order=desc PageSize=2".
        for (const auto& [name, value] : last.query)
            line += " " + name + "=" + value;
        const auto ifMatch = last.headers.find("If-Match");
        // If-Match is appended last and only when sent, keeping its quotes, e.g. If-Match="1".
        if (ifMatch != last.headers.end())
            line += " If-Match=" + ifMatch->second;
        return line;
    }

    static std::shared_ptr<ITSJsonObject> json(const std::string& text) { return ITSFactory::createParser()->parse(text); }
    // A negative ttl shows up as expires=0 in the results below, 0 clears the expiration, and a
    // positive one sets a date.
    static std::shared_ptr<TSObjectMetadata> ttl(int seconds)
    {
        auto metadata = std::make_shared<TSObjectMetadata>();
        metadata->ttl = seconds;
        return metadata;
    }
    // Only the index is set; TSItemId{} with neither index nor key is what a list insert passes.
    static TSItemId index(long long i)
    {
        TSItemId id;
        id.index = i;
        return id;
    }
    static TSItemId key(const std::string& k)
    {
        TSItemId id;
        id.key = k;
        return id;
    }

    // Handed to activities only as a weak_ptr, so the fixture's pointer is what keeps it alive.
    std::shared_ptr<RecordingCollection> observer = std::make_shared<RecordingCollection>();
};

TEST_F(CollectionOverTheWire, AListLivesThroughEveryRequest)
{
    const std::string list = SERVICE_BASE + "/v3/Lists/ES00000001";
    const std::string items = list + "/Items";
    const std::string context = list + "/Context";

    // A ttl of 60 gives expires=set; the new list has revision 1, event 0 and no items.
    EXPECT_EQ(call<TSCollectionCreateActivity>(TSObjectType::List, optional<std::string>("my list"),
                                               optional<std::string>("p"),
                                               optional<std::shared_ptr<ITSJsonObject>>(json(R"({"c":0})")), ttl(60)),
              "opened ES00000001 name=my list url=" + list + " items=" + items + " context=" + context +
                  R"( data={"c":0} rev=1 purpose=p event=0 expires=set [])");
    EXPECT_EQ(lastRequest(), "POST /v3/Lists");
    // Items are appended at indices 0, 1 and 2 with event ids 1, 2 and 3, which is why the later
    // open reports event=3.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(call<TSCollectionInsertActivity>(TSObjectType::List, items, TSItemId{},
                                                   json(R"({"v":)" + std::to_string(i) + "}"), ttl(-1)),
                  "added #" + std::to_string(i) + " " + items + "/" + std::to_string(i) + R"( {"v":)" +
                      std::to_string(i) + "} rev=1 event=" + std::to_string(i + 1) + " expires=0");
    EXPECT_EQ(lastRequest(), "POST /v3/Lists/ES00000001/Items");

    // Opened by its unique name: the space is sent as %20, and Prefetch asks for the items along
    // with the list.
    EXPECT_EQ(call<TSCollectionOpenActivity>(TSObjectType::List, "my list", ITSOpenOptions::Strategy::Prefetch),
              "opened ES00000001 name=my list url=" + list + " items=" + items + " context=" + context +
                  R"( data=none rev=1 purpose=p event=3 expires=set [#0={"v":0}@1 #1={"v":1}@1 #2={"v":2}@1])");
    EXPECT_EQ(lastRequest(), "GET /v3/Lists/my%20list Include=items");
    // The registry heard the creation and then the open of the same SID.
    EXPECT_EQ(registry->seen(), (std::vector<std::string>{"created ES00000001", "opened ES00000001"}));

    // Pages of two, with the service's tokens passed on.
    const auto first = call<TSCollectionItemQueryActivity>(TSObjectType::List, items, TSQueryOrder::Ascending);
    // Page tokens are made by the service, so only their prefixes are matched: the first ascending
    // page has no previous token and does have a next one.
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(queried asc \[#0=\{"v":0\}@1 #1=\{"v":1\}@1\] prev=- next=NT\w+)")))
        << first;
    EXPECT_EQ(lastRequest(), "GET /v3/Lists/ES00000001/Items Order=asc PageSize=2");
    // Descending from index 2, exclusive, yields items 1 and then 0, with a previous token and no
    // next one.
    const auto back = call<TSCollectionItemQueryActivity>(TSObjectType::List, items, TSQueryOrder::Descending, index(2),
                                                          false);
    EXPECT_TRUE(std::regex_match(back, std::regex(R"(queried desc \[#1=\{"v":1\}@1 #0=\{"v":0\}@1\] prev=PT\w+ next=-)")))
        << back;
    EXPECT_EQ(lastRequest(), "GET /v3/Lists/ES00000001/Items Bounds=exclusive From=2 Order=desc PageSize=2");
    // Asking for one index returns just that item and no page tokens.
    EXPECT_EQ(call<TSCollectionItemQueryActivity>(TSObjectType::List, items, index(1)),
              R"(queried asc [#1={"v":1}@1] prev=- next=-)");

    // Writes on a revision: a stale one is refused, a mutation is handed back for a rerun.
    EXPECT_EQ(call<TSCollectionItemUpdateActivity>(items + "/1", index(1), json(R"({"v":10})"), ttl(-1),
                                                   optional<std::string>("9")),
              "error 412 54103 The revision of the item does not match");
    // Revision "9" was refused because the item is at 1; with "1" the write succeeds and moves it
    // to revision 2 and event 4.
    EXPECT_EQ(call<TSCollectionItemUpdateActivity>(items + "/1", index(1), json(R"({"v":10})"), ttl(-1),
                                                   optional<std::string>("1")),
              "updated #1 " + items + R"(/1 {"v":10} rev=2 event=4 expires=0)");
    EXPECT_EQ(lastRequest(), "POST /v3/Lists/ES00000001/Items/1 If-Match=\"1\"");
    // Revision "1" is now stale, so the mutation is handed back for a rerun; with "2" it stores
    // revision 3 at event 5.
    EXPECT_EQ(call<TSCollectionItemMutateActivity>(items + "/1", index(1), json(R"({"v":11})"), nullptr,
                                                   optional<std::string>("1")),
              "mutation needs retry");
    EXPECT_EQ(call<TSCollectionItemMutateActivity>(items + "/1", index(1), json(R"({"v":11})"), nullptr,
                                                   optional<std::string>("2")),
              "mutated #1 " + items + R"(/1 {"v":11} rev=3 event=5 expires=0)");
    // A ttl change reports the new expiration but no event id.
    EXPECT_EQ(call<TSCollectionItemUpdateMetadataActivity>(index(2), items + "/2", ttl(30)), "item ttl #2 expires=set");
    // No revision is given, so the DELETE below carries no If-Match; the removal is event 6.
    EXPECT_EQ(call<TSCollectionItemRemoveActivity>(index(0), items + "/0", optional<std::string>()),
              "item removed #0 event=6");
    EXPECT_EQ(lastRequest(), "DELETE /v3/Lists/ES00000001/Items/0");

    // The context is still at revision 1, yet the reply reports the list's latest event, 6.
    EXPECT_EQ(call<TSCollectionContextFetchActivity>(TSObjectType::List, context), R"(context fetched {"c":0} rev=1 event=6)");
    EXPECT_EQ(lastRequest(), "GET /v3/Lists/ES00000001/Context Metadata=list");
    // Revision "1" matches the context, so it moves to revision 2 at event 7, which the next fetch
    // reports back.
    EXPECT_EQ(call<TSCollectionContextUpdateActivity>(TSObjectType::List, context, json(R"({"c":1})"),
                                                      optional<std::string>("1")),
              R"(context updated {"c":1} rev=2 event=7)");
    EXPECT_EQ(call<TSCollectionContextFetchActivity>(TSObjectType::List, context), R"(context fetched {"c":1} rev=2 event=7)");

    // A ttl of 0 leaves no expiration.
    EXPECT_EQ(call<TSCollectionMetadataUpdateActivity>(list, ttl(0)), "ttl expires=0");
    EXPECT_EQ(call<TSCollectionRemoveActivity>(list), "removed");
    EXPECT_EQ(lastRequest(), "DELETE /v3/Lists/ES00000001");
    // Once removed, the list can no longer be opened by its SID.
    EXPECT_EQ(call<TSCollectionOpenActivity>(TSObjectType::List, "ES00000001", ITSOpenOptions::Strategy::OnDemand),
              "error 404 54100 List not found");
    EXPECT_EQ(service.violations(), std::vector<std::string>{});
}

TEST_F(CollectionOverTheWire, AMapKeyInUseIsAConflictThatNamesTheItem)
{
    const std::string map = SERVICE_BASE + "/v3/Maps/MP00000001";
    const std::string items = map + "/Items";
    // Without a name, purpose, data or metadata, the result shows "-", none and expires=0, and the
    // context URL sits under the map.
    ASSERT_EQ(call<TSCollectionCreateActivity>(TSObjectType::Map, optional<std::string>(), optional<std::string>(),
                                               optional<std::shared_ptr<ITSJsonObject>>(), nullptr),
              "opened MP00000001 name=- url=" + map + " items=" + items + " context=" + map +
                  "/Context data=none rev=1 purpose=- event=0 expires=0 []");
    // The key is percent-encoded, with the slash as %2f, so the key stays a single path segment.
    const std::string itemUrl = items + "/a%20b%2fc";
    EXPECT_EQ(call<TSCollectionInsertActivity>(TSObjectType::Map, items, key("a b/c"), json(R"({"v":1})"), ttl(-1)),
              "added 'a b/c' " + itemUrl + R"( {"v":1} rev=1 event=1 expires=0)");
    // A second insert of the same key is refused and names the existing item's URL.
    EXPECT_EQ(call<TSCollectionInsertActivity>(TSObjectType::Map, items, key("a b/c"), json(R"({"v":2})"), ttl(-1)),
              "conflict " + itemUrl);
    // The item URL the service named is the one the map would build, and it is served.
    EXPECT_EQ(call<TSCollectionItemUpdateActivity>(itemUrl, key("a b/c"), json(R"({"v":2})"), nullptr,
                                                   optional<std::string>()),
              "updated 'a b/c' " + itemUrl + R"( {"v":2} rev=2 event=2 expires=0)");
    // No revision was given, so no If-Match is sent.
    EXPECT_EQ(lastRequest(), "POST /v3/Maps/MP00000001/Items/a%20b%2fc");
    EXPECT_EQ(call<TSCollectionItemQueryActivity>(TSObjectType::Map, items, key("a b/c")),
              R"(queried asc ['a b/c'={"v":2}@2] prev=- next=-)");
    // lastRequest shows the key in its decoded form, "a b/c".
    EXPECT_EQ(lastRequest(), "GET /v3/Maps/MP00000001/Items Key=a b/c");
    // The context is still at revision 1, so revision "5" is refused with 412.
    EXPECT_EQ(call<TSCollectionContextUpdateActivity>(TSObjectType::Map, map + "/Context", json(R"({"c":1})"),
                                                      optional<std::string>("5")),
              "error 412 54103 The revision of the collection does not match");
    EXPECT_EQ(service.violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace lumo::sync_test
