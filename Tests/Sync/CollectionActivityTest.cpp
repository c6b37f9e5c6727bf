// The list and map requests over the fake transport: statuses, requests as sent, answers as
// reported to the object, and their failures.

#include <gtest/gtest.h>

#include "CollectionFakes.h"
#include "Sync/TSCoreDataService.h"

namespace lumo::sync_test {
namespace {

// Every expected URL in this file is built from this address, which the fixture also configures as
// "LUMODataServiceAddr", so a request aimed at any other host shows up as a mismatch.
const std::string BASE = "https://cds.test";
const std::string LIST = BASE + "/v3/Lists/ES1";
const std::string ITEMS = LIST + "/Items";
const std::string CONTEXT = LIST + "/Context";
const std::string MAP_ITEMS = BASE + "/v3/Maps/MP1/Items";

// The create answer. Its "url" member does not become the object's URL: the answer tests show url=
// taken from the "Location" header and left empty when that header is missing.
const std::string CREATED =
    R"({"sid":"ES1","url":"ignored","revision":"1","last_event_id":0,"links":{"items":")" + ITEMS +
    R"(","context":")" + CONTEXT + R"("},"date_expires":"2019-03-01T12:00:00Z"})";
// The open answer. A null "unique_name" is reported as name=-, "purpose" as purpose=p,
// "last_event_id" 7 as event=7, and with no "date_expires" the object sees expires=0.
const std::string OPENED = R"({"sid":"ES1","url":")" + LIST +
                           R"(","revision":"3","last_event_id":7,"unique_name":null,"purpose":"p","links":{"items":")" +
                           ITEMS + R"(","context":")" + CONTEXT + R"("}})";
const std::string WRITTEN = R"({"revision":"2","last_event_id":5,"index":4,"key":"k"})";
// Answer for context fetch and update. A fetch reports the answered data {"c":2}, while an update
// reports the data it sent ({"c":1}); both take rev=9 and event=8 from the "list" member.
const std::string CONTEXT_ANSWER = R"({"data":{"c":2},"list":{"revision":"9","last_event_id":8}})";

using Submit = std::function<void(TSCoreDataService&, const std::weak_ptr<RecordingCollection>&, int&)>;

// Builds metadata carrying only a ttl. A ttl of -1 adds no "ttl" member, so a list create with
// nothing else set sends "{}", while ttl(3600) adds "ttl":3600.
std::shared_ptr<TSObjectMetadata> ttl(int seconds)
{
    auto metadata = std::make_shared<TSObjectMetadata>();
    metadata->ttl = seconds;
    return metadata;
}

// Parses text with the factory's parser; the tests pass its result as item data or context.
std::shared_ptr<ITSJsonObject> jsonObject(const std::string& text)
{
    return ITSFactory::createParser()->parse(text);
}

// An item id with only the index set, as list items use.
TSItemId index(long long i)
{
    TSItemId id;
    id.index = i;
    return id;
}

// An item id with only the key set, as map items use.
TSItemId key(const std::string& k)
{
    TSItemId id;
    id.key = k;
    return id;
}

// One submitter per request, in the form the lists and maps use.
const Submit CREATE = [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
    // A list create with no name, purpose or context and an unset ttl, so it sends the body "{}"
    // to /v3/Lists.
    s.submitActivity<TSCollectionCreateActivity>(o, id, TSObjectType::List, optional<std::string>(),
                                                 optional<std::string>(), optional<std::shared_ptr<ITSJsonObject>>(),
                                                 ttl(-1));
};
// Opens ES1 by name on demand, so the GET has no "Include=items" parameter.
const Submit OPEN = [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
    s.submitActivity<TSCollectionOpenActivity>(o, id, TSObjectType::List, "ES1", ITSOpenOptions::Strategy::OnDemand);
};
const Submit REMOVE = [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
    // Removes the whole list with a DELETE on its URL.
    s.submitActivity<TSCollectionRemoveActivity>(o, id, LIST);
};
const Submit TTL = [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
    // Sets the list's ttl, sent as a POST with the body {"ttl":60}.
    s.submitActivity<TSCollectionMetadataUpdateActivity>(o, id, LIST, ttl(60));
};
const Submit INSERT = [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
    // Inserts into a list with an empty item id; the item's index comes back in the answer, as
    // "added #4" shows.
    s.submitActivity<TSCollectionInsertActivity>(o, id, TSObjectType::List, ITEMS, TSItemId{}, jsonObject(R"({"a":1})"),
                                                 ttl(-1));
};
const Submit ITEM_REMOVE = [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
    // Removes item 4 with no revision, so no If-Match header is sent.
    s.submitActivity<TSCollectionItemRemoveActivity>(o, id, index(4), ITEMS + "/4", optional<std::string>());
};
const Submit ITEM_TTL = [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
    // With ttl -1 on an item, the POST carries the body "{}".
    s.submitActivity<TSCollectionItemUpdateMetadataActivity>(o, id, index(4), ITEMS + "/4", ttl(-1));
};
const Submit UPDATE = [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
    // Revision "1" is sent quoted as If-Match="1"; a 412 answer to this update is reported as an
    // error.
    s.submitActivity<TSCollectionItemUpdateActivity>(o, id, ITEMS + "/4", index(4), jsonObject(R"({"a":2})"), ttl(-1),
                                                     optional<std::string>("1"));
};
const Submit MUTATE = [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
    // Same item and URL as UPDATE but with no revision. Its 412 is reported as "mutation needs
    // retry", not as an error.
    s.submitActivity<TSCollectionItemMutateActivity>(o, id, ITEMS + "/4", index(4), jsonObject(R"({"a":3})"), ttl(-1),
                                                     optional<std::string>());
};
const Submit FETCH = [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
    // For a list, the context is fetched with "?Metadata=list" added to the context URL.
    s.submitActivity<TSCollectionContextFetchActivity>(o, id, TSObjectType::List, CONTEXT);
};
const Submit SET_CONTEXT = [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
    s.submitActivity<TSCollectionContextUpdateActivity>(o, id, TSObjectType::List, CONTEXT, jsonObject(R"({"c":1})"),
                                                        optional<std::string>());
};
const Submit QUERY = [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
    // An ascending query with no start item and no page size, which sends only "?Order=asc".
    s.submitActivity<TSCollectionItemQueryActivity>(o, id, TSObjectType::List, ITEMS, TSQueryOrder::Ascending);
};

class CollectionActivity : public ::testing::Test
{
protected:
    // The fixture must be built first: it supplies the services, the transport and the scheduler
    // that the member initialisers below hand to the service.
    CollectionActivity() : fixture({{"LUMODataServiceAddr", BASE}}, timings()) {}

    // Shortens the fallback pause before a retried request, so the "retry" cases send their second
    // request well within the test's waits.
    static Timings timings()
    {
        Timings chosen = shortTimings();
        chosen.sync.retryAfterFallback = 5ms;
        return chosen;
    }

    /// Submits one request and waits for `calls` calls of the object.
    std::vector<std::string> run(const Submit& submit, std::initializer_list<FakeAnswer> answers, std::size_t calls = 1)
    {
        {
            // The transport is shared with the threads that run the activities, so its queued
            // answers are replaced under its mutex. Using assign also drops any answer an earlier
            // case left unused.
            std::lock_guard<std::mutex> lock(fixture.transport->mutex);
            fixture.transport->answers.assign(answers.begin(), answers.end());
        }
        // The service writes the request's id here; a value still at 0 means the submission gave
        // none.
        int id = 0;
        submit(*service, collection, id);
        EXPECT_GT(id, 0);
        // Blocks until the recording object has received `calls` calls and returns them in order,
        // so a test with calls = 0 does not wait at all.
        return collection->take(calls);
    }
    std::size_t sentCount() { return fixture.transport->sent().size(); }
    // A missing request yields "<no request>", so a failed comparison names the cause instead of
    // reading out of range.
    std::string bodyOf(std::size_t i)
    {
        std::lock_guard<std::mutex> lock(fixture.transport->mutex);
        return i < fixture.transport->bodies.size() ? fixture.transport->bodies[i] : "<no request>";
    }
    /// Method, URL and "If-Match" of the i-th request, e.g. "POST https://... If-Match=-".
    std::string requestOf(std::size_t i)
    {
        // Works on a copy of the sent list, so requests sent while the string is being built do
        // not disturb it.
        const auto sent = fixture.transport->sent();
        if (i >= sent.size())
            return "<no request>";
        // Indexed by the method's enum value, which maps it to its name only if the enumerators
        // come in this order.
        static const char* const METHODS[] = {"POST", "GET", "PUT", "DELETE"};
        const auto& headers = sent[i]->headers();
        // A request without "If-Match" shows "-", so the expected strings can tell "no header"
        // from an empty one.
        const auto ifMatch = headers.find("If-Match");
        return std::string(METHODS[static_cast<int>(sent[i]->method())]) + " " + sent[i]->uri() +
               " If-Match=" + (ifMatch == headers.end() ? "-" : ifMatch->second);
    }
    /// Waits until no activity is running, so that nothing more is sent or reported after a check.
    void settle()
    {
        // Polls every millisecond until the scheduler runs nothing or EVENTUALLY has passed. The
        // final check fails the test if something is still running at the deadline.
        const auto until = std::chrono::steady_clock::now() + EVENTUALLY;
        while (fixture.scheduler->runningCount() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(fixture.scheduler->runningCount(), 0u);
    }

    // Members are built in the order they are declared and destroyed in reverse. The service
    // therefore outlives the collection and registry it reports to, and the fixture outlives them
    // all.
    SyncFixture fixture;
    std::shared_ptr<RecordingRegistry> registry = std::make_shared<RecordingRegistry>();
    // The service reports to the recording registry and runs its activities on the fixture's
    // scheduler and services.
    std::shared_ptr<TSCoreDataService> service =
        std::make_shared<TSCoreDataService>(fixture.services, registry, fixture.scheduler);
    // The object each request reports to. Requests hold it only through a weak_ptr, as the
    // submitters' signature shows.
    std::shared_ptr<RecordingCollection> collection = std::make_shared<RecordingCollection>();
};

// One row of the status table: the first answer's status, and what that status should lead to.
struct StatusCase
{
    const char* name;
    Submit submit;
    std::uint32_t status;
    std::uint32_t success;  ///< the status that ends the retried request
    std::string body;       ///< the success body
    // When this holds neither "retry" nor "fail", the single call must begin with it, e.g. "opened
    // ES1" or "conflict".
    const char* outcome;    ///< "retry", "fail", or the start of the expected call
};

TEST_F(CollectionActivity, StatusesEndEachRequestAsItsTableGives)
{
    const std::string item = R"({"revision":"2","last_event_id":5,"index":4})";
    // A 409 body whose links.item names the existing map item; the insert reports it as "conflict"
    // instead of as an error.
    const std::string conflict = R"({"links":{"item":")" + MAP_ITEMS + R"(/k"}})";
    // The same status can end requests differently: 429 is retried for open, context fetch and
    // query, but ends create, remove, insert, update and the ttl requests as a failure.
    const StatusCase cases[] = {
        {"create 201", CREATE, 201, 201, CREATED, "opened ES1"},
        {"create 503", CREATE, 503, 201, CREATED, "retry"},
        {"create 429", CREATE, 429, 201, CREATED, "fail"},
        {"create 200", CREATE, 200, 201, CREATED, "fail"},
        {"open 429", OPEN, 429, 200, OPENED, "retry"},
        {"open 502", OPEN, 502, 200, OPENED, "retry"},
        {"open 404", OPEN, 404, 200, OPENED, "fail"},
        {"remove 200", REMOVE, 200, 200, "", "removed"},
        {"remove 204", REMOVE, 204, 200, "", "removed"},
        {"remove 429", REMOVE, 429, 200, "", "fail"},
        {"remove 504", REMOVE, 504, 200, "", "retry"},
        {"ttl 201", TTL, 201, 200, "{}", "fail"},
        {"ttl 429", TTL, 429, 200, "{}", "fail"},
        {"insert 409", INSERT, 409, 201, conflict, "conflict"},
        {"insert 429", INSERT, 429, 201, item, "fail"},
        {"insert 503", INSERT, 503, 201, item, "retry"},
        {"insert 200", INSERT, 200, 201, item, "fail"},
        {"item remove 204", ITEM_REMOVE, 204, 200, item, "fail"},
        {"item remove 503", ITEM_REMOVE, 503, 200, item, "retry"},
        {"item ttl 429", ITEM_TTL, 429, 200, "{}", "fail"},
        {"update 412", UPDATE, 412, 200, item, "fail"},
        {"update 429", UPDATE, 429, 200, item, "fail"},
        {"mutate 412", MUTATE, 412, 200, item, "mutation needs retry"},
        {"mutate 429", MUTATE, 429, 200, item, "fail"},
        {"context fetch 429", FETCH, 429, 200, CONTEXT_ANSWER, "retry"},
        {"context fetch 201", FETCH, 201, 200, CONTEXT_ANSWER, "fail"},
        {"context update 429", SET_CONTEXT, 429, 200, CONTEXT_ANSWER, "fail"},
        {"context update 503", SET_CONTEXT, 503, 200, CONTEXT_ANSWER, "retry"},
        {"query 429", QUERY, 429, 200, R"({"meta":{}})", "retry"},
        {"query 404", QUERY, 404, 200, R"({"meta":{}})", "fail"},
    };
    // Every case runs on the same fixture, so sent requests are counted from `before`, taken
    // before the case starts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = sentCount();
        const std::string outcome = c.outcome;
        // A retried request meets the success status next; the others never get that far.
        const auto calls =
            run(c.submit, {FakeAnswer::respond(c.status, c.body), FakeAnswer::respond(c.success, c.body)});
        // Both a retry and a failure must end with exactly one call: a retry is not reported
        // before its second attempt ends.
        ASSERT_EQ(calls.size(), 1u);
        // Waiting for the scheduler to be idle makes the count of sent requests final.
        settle();
        // For "create 503", two requests are sent and the one call is the success from the 201
        // answer, so it must not start with "error".
        if (outcome == "retry") {
            EXPECT_EQ(sentCount() - before, 2u);
            EXPECT_EQ(calls[0].rfind("error", 0), std::string::npos) << calls[0];
        } else if (outcome == "fail") {
            EXPECT_EQ(sentCount() - before, 1u);
            // For "create 429" the call must start with "error 429 ": the answer's status comes
            // first in the error report.
            EXPECT_EQ(calls[0].rfind("error " + std::to_string(c.status) + " ", 0), 0u) << calls[0];
        } else {
            EXPECT_EQ(sentCount() - before, 1u);
            EXPECT_EQ(calls[0].rfind(outcome, 0), 0u) << calls[0];
        }
        // Checks that nothing calls the object late once the case is over.
        EXPECT_TRUE(collection->take(0, 0ms).empty());
    }
}

struct RequestCase
{
    const char* name;
    Submit submit;
    // The text is stored as configured; "ten" is sent unchanged, so the value is never parsed as a
    // number.
    const char* pageSize;  ///< `LUMOSyncItemPageSize`, or null
    std::string request;   ///< method, URL and "If-Match"
    std::string body;
};

TEST_F(CollectionActivity, RequestsCarryExactlyTheirParametersHeadersAndBodies)
{
    // Built with "z" before "a"; the expected body lists the context's members in key order, as it
    // does all the other members of that body.
    const auto context = jsonObject(R"({"z":1,"a":[1,2]})");
    const RequestCase cases[] = {
        {"list create with nothing set", CREATE, nullptr, "POST " + BASE + "/v3/Lists If-Match=-", "{}"},
        {"map create with everything set",
         [&](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
             s.submitActivity<TSCollectionCreateActivity>(o, id, TSObjectType::Map, optional<std::string>("name"),
                                                          optional<std::string>("p"),
                                                          optional<std::shared_ptr<ITSJsonObject>>(context), ttl(3600));
         },
         nullptr, "POST " + BASE + "/v3/Maps If-Match=-",
         R"({"context":{"a":[1,2],"z":1},"purpose":"p","ttl":3600,"unique_name":"name"})"},
        {"open by a name with a space and a slash, prefetching",
         [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
             // The space and slash in the name are percent-encoded as %20 and %2f, and Prefetch
             // adds "?Include=items".
             s.submitActivity<TSCollectionOpenActivity>(o, id, TSObjectType::List, "my list/1",
                                                        ITSOpenOptions::Strategy::Prefetch);
         },
         nullptr, "GET " + BASE + "/v3/Lists/my%20list%2f1?Include=items If-Match=-", ""},
        {"open on demand", OPEN, nullptr, "GET " + BASE + "/v3/Lists/ES1 If-Match=-", ""},
        {"remove", REMOVE, nullptr, "DELETE " + LIST + " If-Match=-", ""},
        {"ttl", TTL, nullptr, "POST " + LIST + " If-Match=-", R"({"ttl":60})"},
        {"list insert", INSERT, nullptr, "POST " + ITEMS + " If-Match=-", R"({"data":{"a":1}})"},
        {"map insert with a ttl and no data",
         [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
             // Null data is sent as "data":{}, and the map key and ttl are added beside it.
             s.submitActivity<TSCollectionInsertActivity>(o, id, TSObjectType::Map, MAP_ITEMS, key("k"), nullptr,
                                                          ttl(5));
         },
         nullptr, "POST " + MAP_ITEMS + " If-Match=-", R"({"data":{},"key":"k","ttl":5})"},
        {"item remove on a revision",
         [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
             // The revision is sent quoted, as If-Match="abc".
             s.submitActivity<TSCollectionItemRemoveActivity>(o, id, index(4), ITEMS + "/4",
                                                              optional<std::string>("abc"));
         },
         nullptr, "DELETE " + ITEMS + "/4 If-Match=\"abc\"", ""},
        {"item ttl unset", ITEM_TTL, nullptr, "POST " + ITEMS + "/4 If-Match=-", "{}"},
        {"update on a revision", UPDATE, nullptr, "POST " + ITEMS + "/4 If-Match=\"1\"", R"({"data":{"a":2}})"},
        {"mutate without a revision", MUTATE, nullptr, "POST " + ITEMS + "/4 If-Match=-", R"({"data":{"a":3}})"},
        {"context fetch", FETCH, nullptr, "GET " + CONTEXT + "?Metadata=list If-Match=-", ""},
        {"context update on a revision",
         [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
             // For a map, the context request uses "Metadata=map" and carries revision "7" as
             // If-Match.
             s.submitActivity<TSCollectionContextUpdateActivity>(o, id, TSObjectType::Map, CONTEXT, jsonObject(R"({"c":1})"),
                                                                 optional<std::string>("7"));
         },
         nullptr, "POST " + CONTEXT + "?Metadata=map If-Match=\"7\"", R"({"data":{"c":1}})"},
        {"first page, no page size", QUERY, nullptr, "GET " + ITEMS + "?Order=asc If-Match=-", ""},
        {"descending from index 5, exclusive",
         [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
             // With page size "50" configured, an exclusive descending query from index 5 puts
             // Order, PageSize, Bounds and From in that order.
             s.submitActivity<TSCollectionItemQueryActivity>(o, id, TSObjectType::List, ITEMS, TSQueryOrder::Descending,
                                                             index(5), false);
         },
         "50", "GET " + ITEMS + "?Order=desc&PageSize=50&Bounds=exclusive&From=5 If-Match=-", ""},
        {"page size sent as configured; an index wins over a key",
         [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
             // The id has both an index and a key, and the expected URL says From=2, so the index
             // is used and the key is ignored.
             TSItemId both = index(2);
             both.key = "k";
             s.submitActivity<TSCollectionItemQueryActivity>(o, id, TSObjectType::List, ITEMS, TSQueryOrder::Ascending,
                                                             both, true);
         },
         "ten", "GET " + ITEMS + "?Order=asc&PageSize=ten&Bounds=inclusive&From=2 If-Match=-", ""},
        {"a map page from an encoded key",
         [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
             // The key's space and ampersand are encoded (a%20b%26c), so the key cannot add a
             // query parameter of its own.
             s.submitActivity<TSCollectionItemQueryActivity>(o, id, TSObjectType::Map, MAP_ITEMS,
                                                             TSQueryOrder::Ascending, key("a b&c"), true);
         },
         nullptr, "GET " + MAP_ITEMS + "?Order=asc&Bounds=inclusive&From=a%20b%26c If-Match=-", ""},
        {"one list item",
         [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
             // A single-item query sends only Index=3; the configured page size of 50 is left out.
             s.submitActivity<TSCollectionItemQueryActivity>(o, id, TSObjectType::List, ITEMS, index(3));
         },
         "50", "GET " + ITEMS + "?Index=3 If-Match=-", ""},
        {"one map item",
         [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
             s.submitActivity<TSCollectionItemQueryActivity>(o, id, TSObjectType::Map, MAP_ITEMS, key("k/1"));
         },
         nullptr, "GET " + MAP_ITEMS + "?Key=k%2f1 If-Match=-", ""},
        {"one item named by neither",
         [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
             // An id with neither index nor key adds no query string at all.
             s.submitActivity<TSCollectionItemQueryActivity>(o, id, TSObjectType::Map, MAP_ITEMS, TSItemId{});
         },
         nullptr, "GET " + MAP_ITEMS + " If-Match=-", ""},
    };
    // Holds the position of the current case's request in the transport's sent list. It is moved
    // to the sent count after each case, so each check reads only that case's request.
    std::size_t i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The page size is cleared every time, so a value set for one case never reaches the next.
        fixture.configuration->values.erase("LUMOSyncItemPageSize");
        if (c.pageSize)
            fixture.configuration->values["LUMOSyncItemPageSize"] = c.pageSize;
        // A single answer is queued so the request gets a reply; only what was sent is checked
        // here, not what the object is told.
        run(c.submit, {FakeAnswer::respond(400)});
        settle();
        EXPECT_EQ(requestOf(i), c.request);
        EXPECT_EQ(bodyOf(i), c.body);
        i = sentCount();
    }
}

TEST_F(CollectionActivity, AnswersReachTheObjectAsRead)
{
    // One row: a request, the one answer it meets, and the exact single call the object must
    // receive.
    struct AnswerCase
    {
        const char* name;
        Submit submit;
        FakeAnswer answer;
        std::string call;
    };
    const std::string item = R"({"revision":"2","last_event_id":5,"date_expires":"2019-03-01T12:00:00Z","index":4})";
    // Two list items and page tokens. The second item's null "date_expires" and empty data appear
    // as #1={}@2, and the null previous token as prev=-.
    const std::string page =
        R"({"items":[{"url":"u0","index":0,"revision":"1","last_event_id":1,"data":{"v":0}},)"
        R"({"url":"u1","index":1,"revision":"2","last_event_id":2,"data":{},"date_expires":null}],)"
        R"("meta":{"previous_token":null,"next_token":"NT1"}})";
    // Each call string shows the fields as read. For example, "create without Location" gives url=
    // with nothing after it, while items and context still come from the "links" member.
    const AnswerCase cases[] = {
        {"create: Location, links, what was sent", CREATE,
         FakeAnswer::respond(201, CREATED, {{"Location", LIST}}),
         "opened ES1 name=- url=" + LIST + " items=" + ITEMS + " context=" + CONTEXT +
             " data=none rev=1 purpose=- event=0 expires=1551441600 []"},
        {"create without Location", CREATE, FakeAnswer::respond(201, CREATED),
         "opened ES1 name=- url= items=" + ITEMS + " context=" + CONTEXT +
             " data=none rev=1 purpose=- event=0 expires=1551441600 []"},
        {"prefetching open: null name, items",
         OPEN,
         FakeAnswer::respond(200, OPENED.substr(0, OPENED.size() - 1) +
                                      R"(,"items":[{"url":"u","index":2,"revision":"1","last_event_id":3,"data":{"x":1}}]})"),
         "opened ES1 name=- url=" + LIST + " items=" + ITEMS + " context=" + CONTEXT +
             R"( data=none rev=3 purpose=p event=7 expires=0 [#2={"x":1}@1])"},
        {"open whose links lack the items", OPEN,
         FakeAnswer::respond(200, R"({"sid":"ES1","url":"u","revision":"3","last_event_id":7,"links":{"context":"c"}})"),
         "opened ES1 name=- url=u items= context=c data=none rev=3 purpose=- event=7 expires=0 []"},
        {"remove", REMOVE, FakeAnswer::respond(204), "removed"},
        {"ttl without date_expires", TTL, FakeAnswer::respond(200, "{}"), "ttl expires=0"},
        {"list insert: the index answered, the data sent", INSERT,
         FakeAnswer::respond(201, item, {{"Location", ITEMS + "/4"}}),
         R"(added #4 )" + ITEMS + R"(/4 {"a":1} rev=2 event=5 expires=1551441600)"},
        {"map insert with no data",
         [](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
             // A map insert with no data and no "Location" is reported as added 'k', with an empty
             // URL and {} as its data.
             s.submitActivity<TSCollectionInsertActivity>(o, id, TSObjectType::Map, MAP_ITEMS, key("k"), nullptr,
                                                          ttl(-1));
         },
         FakeAnswer::respond(201, R"({"revision":"1","last_event_id":1,"key":"k"})"), "added 'k'  {} rev=1 event=1 expires=0"},
        {"update: the data sent", UPDATE, FakeAnswer::respond(200, item),
         "updated #4 " + ITEMS + R"(/4 {"a":2} rev=2 event=5 expires=1551441600)"},
        {"mutate", MUTATE, FakeAnswer::respond(200, item), "mutated #4 " + ITEMS + R"(/4 {"a":3} rev=2 event=5 expires=1551441600)"},
        {"item ttl", ITEM_TTL, FakeAnswer::respond(200, item), "item ttl #4 expires=1551441600"},
        {"item remove", ITEM_REMOVE, FakeAnswer::respond(200, R"({"last_event_id":9})"), "item removed #4 event=9"},
        {"context fetch", FETCH, FakeAnswer::respond(200, CONTEXT_ANSWER), R"(context fetched {"c":2} rev=9 event=8)"},
        {"context update: the context sent", SET_CONTEXT, FakeAnswer::respond(200, CONTEXT_ANSWER),
         R"(context updated {"c":1} rev=9 event=8)"},
        {"page with tokens", QUERY, FakeAnswer::respond(200, page), R"(queried asc [#0={"v":0}@1 #1={}@2] prev=- next=NT1)"},
        {"page without items", QUERY, FakeAnswer::respond(200, R"({"items":null,"meta":{"previous_token":"PT"}})"),
         "queried asc [] prev=PT next=-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each answer must lead to exactly one call, equal to the expected string.
        EXPECT_EQ(run(c.submit, {c.answer}), std::vector<std::string>{c.call});
        settle();
        EXPECT_TRUE(collection->take(0, 0ms).empty());
    }
    // Only create and open answers reach the registry. Two create cases and two open cases succeed
    // here, giving these four records in order.
    EXPECT_EQ(registry->seen(), (std::vector<std::string>{"created ES1", "created ES1", "opened ES1", "opened ES1"}));
}

TEST_F(CollectionActivity, UnreadableAnswersAreReportedOnceOrThenByTheFrame)
{
    // One row: an unreadable answer and every call it must produce, which is one call or two.
    struct BodyCase
    {
        const char* name;
        Submit submit;
        std::uint32_t status;
        std::string body;
        std::vector<std::string> calls;
    };
    // For item remove, item ttl, context fetch and context update, the parse error is followed by
    // this second report, which carries the answer's status 200 and code 0.
    const std::string second = "error 200 0 Unknown service error";
    const BodyCase cases[] = {
        {"create without links", CREATE, 201, R"({"sid":"ES1","revision":"1","last_event_id":0})",
         {"error 0 1400 Failed parsing collection create response"}},
        {"open without links", OPEN, 200, R"({"sid":"ES1","url":"u","revision":"3","last_event_id":7})",
         {"error 0 1400 Failed parsing collection open response"}},
        {"open with a list item whose index is text", OPEN, 200,
         OPENED.substr(0, OPENED.size() - 1) +
             R"(,"items":[{"url":"u","index":"2","revision":"1","last_event_id":3,"data":{}}]})",
         {"error 0 1400 Failed parsing collection open response"}},
        {"ttl answered with no JSON", TTL, 200, "not json",
         {"error 0 1400 Failed parsing collection metadata update response"}},
        // A write answered with its success status is stored however its answer reads; an
        // insert answered without "Location" cannot name its list item.
        {"insert without revision", INSERT, 201, R"({"last_event_id":1,"index":0})", {R"(stored none {"a":1})"}},
        {"insert conflict without links", INSERT, 409, "{}", {"error 409 0 Resource with given name or index exists already"}},
        {"update without last_event_id", UPDATE, 200, R"({"revision":"2"})", {R"(stored #4 {"a":2})"}},
        {"mutate with no JSON", MUTATE, 200, "", {R"(stored #4 {"a":3})"}},
        {"item remove without last_event_id", ITEM_REMOVE, 200, "{}",
         {"error 0 1400 Incorrect value type for key: last_event_id", second}},
        {"item ttl with no JSON", ITEM_TTL, 200, "not json", {"error 0 1400 Failed to parse json", second}},
        {"context fetch without the list member", FETCH, 200, R"({"data":{},"map":{"revision":"1","last_event_id":1}})",
         {"error 0 1400 Failed parsing collection context fetch response", second}},
        {"context update with a text event id", SET_CONTEXT, 200, R"({"list":{"revision":"1","last_event_id":"1"}})",
         {"error 0 1400 Failed parsing collection context update response", second}},
        {"page without meta", QUERY, 200, R"({"items":[]})", {"error 0 1400 Failed parsing collection query response"}},
        {"page whose next token is a number", QUERY, 200, R"({"meta":{"next_token":5}})",
         {"error 0 1400 Failed parsing collection query response"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = sentCount();
        // Waits for exactly as many calls as the row expects, so a missing second report or an
        // extra one fails the comparison.
        EXPECT_EQ(run(c.submit, {FakeAnswer::respond(c.status, c.body)}, c.calls.size()), c.calls);
        settle();
        // An unreadable answer ends the request: it is never sent a second time.
        EXPECT_EQ(sentCount() - before, 1u) << "never sent again";
        EXPECT_TRUE(collection->take(0, 0ms).empty());
    }
    // None of these answers is reported to the registry, not even the create and open answers that
    // failed to parse.
    EXPECT_TRUE(registry->seen().empty());
}

TEST_F(CollectionActivity, RequestsThatCannotBeBuiltSendNothing)
{
    // Each request here fails before it is sent. The object gets "error 0 1400" followed by the
    // request's own message.
    const std::pair<Submit, std::string> cases[] = {
        {[](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
             // An empty URL cannot be turned into a remove request.
             s.submitActivity<TSCollectionRemoveActivity>(o, id, "");
         },
         "Failed crafting collection remove request"},
        {[](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
             // A URL from an answer that names another host is never followed.
             s.submitActivity<TSCollectionItemUpdateActivity>(o, id, "https://elsewhere.test/v3/Lists/ES1/Items/4",
                                                              index(4), nullptr, nullptr, optional<std::string>());
         },
         "Failed crafting collection item update request"},
        {[](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
             // Text that is not a URL cannot start a query, even one for a single item.
             s.submitActivity<TSCollectionItemQueryActivity>(o, id, TSObjectType::List, "not a url", index(1));
         },
         "Failed crafting collection query request"},
        {[](TSCoreDataService& s, const std::weak_ptr<RecordingCollection>& o, int& id) {
             // A bracketed IPv6 host with no closing bracket cannot be parsed.
             s.submitActivity<TSCollectionContextFetchActivity>(o, id, TSObjectType::Map, "http://[::1");
         },
         "Failed crafting collection context fetch request"},
    };
    for (const auto& [submit, message] : cases) {
        SCOPED_TRACE(message);
        // The queued 200 answer is never used, since no request reaches the transport.
        EXPECT_EQ(run(submit, {FakeAnswer::respond(200)}), std::vector<std::string>{"error 0 1400 " + message});
        settle();
    }
    // Across all four cases the transport received nothing.
    EXPECT_EQ(sentCount(), 0u);
}

TEST_F(CollectionActivity, ACreateWhoseAnswerCannotBeHandledIsNeverSentAgain)
{
    // The registry throws when told of the create. The test checks that this becomes an error
    // report and that the create is not sent again.
    registry->throwOnCreate = true;
    const auto calls = run(CREATE, {FakeAnswer::respond(201, CREATED)});
    settle();
    EXPECT_EQ(calls, std::vector<std::string>{"error 0 1400 Unexpected answer of Orvalo Sync service"});
    EXPECT_EQ(sentCount(), 1u);
}

TEST_F(CollectionActivity, ObjectsThatThrowOrAreGoneChangeNoOutcome)
{
    // Even when the object throws on its success call, that call is recorded once and the request
    // is not sent again.
    collection->throwOnSuccess = true;
    EXPECT_EQ(run(OPEN, {FakeAnswer::respond(200, OPENED)}).size(), 1u);
    settle();
    EXPECT_EQ(sentCount(), 1u);

    // Without its object the request still runs to its end, calling nobody.
    int id = 0;
    // An empty weak_ptr stands for an object that no longer exists; the mutate is still sent, and
    // nothing is called.
    service->submitActivity<TSCollectionItemMutateActivity>(std::weak_ptr<RecordingCollection>(), id, ITEMS + "/4",
                                                            index(4), nullptr, nullptr, optional<std::string>());
    // The request is sent on another thread, so the test waits until the transport has seen it
    // before checking counts.
    fixture.transport->waitForRequests(2);
    settle();
    EXPECT_EQ(sentCount(), 2u);
    EXPECT_TRUE(collection->seen().empty());
}

TEST_F(CollectionActivity, AnObjectWhoseErrorReportThrowsStillGivesBackTheRunningPlace)
{
    // The object throws from its error report. The 404 must still be reported exactly once.
    collection->throwOnError = true;
    EXPECT_EQ(run(REMOVE, {FakeAnswer::respond(404)}),
              std::vector<std::string>{"error 404 0 Requested resource was not found"});
    settle();

    // Shutdown ends the request in flight; its report throws inside the scheduler's destructor.
    run(OPEN, {FakeAnswer::of(FakeAnswer::Kind::Pending)}, 0);
    // The test must make sure the open has reached the transport before shutdown, so that it is
    // the request in flight.
    ASSERT_TRUE(fixture.transport->waitForRequests(2));
    // Drops the service first and then the fixture's scheduler. The request still in flight then
    // ends with code 1403, even though the object's report throws.
    service.reset();
    fixture.scheduler.reset();
    EXPECT_EQ(collection->take(1), std::vector<std::string>{"error 0 1403 Client has terminated already"});
}

// The context hands back the same parsed object it was made with; the test compares pointers, not
// contents.
TEST(CollectionContext, HandsOutTheDataItWasMadeWith)
{
    const auto data = ITSFactory::createParser()->parse(R"({"a":1})");
    const std::shared_ptr<const ITSContext> context = std::make_shared<TSContext>(data);
    EXPECT_EQ(context->getData(), data);
}

}  // namespace
}  // namespace lumo::sync_test
