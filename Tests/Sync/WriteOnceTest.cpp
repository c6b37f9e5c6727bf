// A write does what its caller asked, once: callers' metadata records stay theirs, a lost reply
// does not make a mutation count twice, and a key no URL can carry is refused before anything
// is made under it.

#include <functional>
#include <type_traits>

#include <gtest/gtest.h>

#include "CollectionFixture.h"
#include "DocumentFakes.h"
#include "Sync/SyncErrors.h"
#include "Sync/TSDocument.h"

namespace lumo::sync_test {
namespace {

constexpr const char* DOCUMENT_OPENED =
    R"({"sid":"ET1","url":"https://cds.test/v3/Documents/ET1","revision":"1","last_event_id":1,"data":{"v":1}})";

std::string written(int eventId)
{
    return R"({"revision":"r)" + std::to_string(eventId) + R"(","last_event_id":)" + std::to_string(eventId) + "}";
}

/// Counts "v" up by one and records what it was given.
class Increment : public ITSMutator
{
public:
    explicit Increment(std::shared_ptr<ITSJsonParser> parser) : parser(std::move(parser)) {}
    std::shared_ptr<ITSJsonObject> onApplied(std::shared_ptr<const ITSJsonObject> data) override
    {
        int v = 0;
        if (data && data->get("v")) {
            data->get("v")->get(v);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(dataText(data));
        }
        return parser->parse(R"({"v":)" + std::to_string(v + 1) + "}");
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

    std::shared_ptr<ITSJsonParser> parser;
    std::mutex mutex;
    std::vector<std::string> seen;
};

class WriteOnce : public Collection
{
protected:
    std::shared_ptr<TSDocument> openedDocument()
    {
        script({FakeAnswer::respond(200, DOCUMENT_OPENED)});
        auto document = std::make_shared<TSDocument>(registry, service, subscriptions, executors::Asio(fixture.pool),
                                                     documentLog);
        const auto result = await(document->open("ET1", false));
        EXPECT_TRUE(result.success) << result.error.message;
        return document;
    }
    /// Waits for the request numbered `count` (from 1) and answers its body.
    std::string bodyOfRequest(std::size_t count)
    {
        EXPECT_TRUE(fixture.transport->waitForRequests(count));
        return bodyOf(count - 1);
    }

    /// Keeps `object` alive to the end of the test and has its next request answered with
    /// `nextAnswer` (the one after it stays pending).
    template <typename Object>
    std::shared_ptr<Object> writing(std::shared_ptr<Object> object)
    {
        kept.push_back(object);
        script({nextAnswer, FakeAnswer::of(FakeAnswer::Kind::Pending)});
        return object;
    }

    std::shared_ptr<RecordingObserver> documentLog = std::make_shared<RecordingObserver>();
    FakeAnswer nextAnswer = FakeAnswer::of(FakeAnswer::Kind::Pending);
    std::vector<std::shared_ptr<void>> kept;
};

TEST_F(WriteOnce, SquashingLeavesTheCallersMetadataRecordsAsTheyWere)
{
    // One "no time to live" record reused for every write, and one with 30 whose write is
    // absorbed into a later one: the later request carries 30, the record stays unset.
    const auto none = std::make_shared<TSDocumentMetadata>();
    auto document = openedDocument();
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto inFlight = document->setData(object(R"({"n":1})"), none);
    EXPECT_EQ(bodyOfRequest(2), R"({"data":{"n":1}})");
    auto absorbed = document->setData(object(R"({"n":2})"), std::make_shared<TSDocumentMetadata>(30));
    auto absorbing = document->setData(object(R"({"n":3})"), none);
    EXPECT_EQ(none->ttl, -1);
    answer(0, 200, written(2));
    EXPECT_EQ(bodyOfRequest(3), R"({"data":{"n":3},"ttl":30})");
    answer(1, 200, written(3));
    EXPECT_TRUE(await(absorbed).success);
    auto later = document->setData(object(R"({"n":4})"), none);
    EXPECT_EQ(bodyOfRequest(4), R"({"data":{"n":4}})");
    answer(2, 200, written(4));
    EXPECT_TRUE(await(later).success);
}

TEST_F(WriteOnce, SquashingItemWritesLeavesTheCallersMetadataRecordsAsTheyWere)
{
    const auto none = std::make_shared<TSMapItemMetadata>();
    auto map = openMap();  // "k" is cached: its writes are updates
    int id = 0;
    auto inFlight = map->setItem("k", object(R"({"n":1})"), none);
    nextRequest(&id);
    auto absorbed = map->setItem("k", object(R"({"n":2})"), std::make_shared<TSMapItemMetadata>(30));
    auto absorbing = map->setItem("k", object(R"({"n":3})"), none);
    EXPECT_EQ(none->ttl, -1);
    map->onCollectionItemUpdated(id, key("k"), "", object(R"({"n":1})"), "ir6", 6, 0);
    nextRequest(&id);
    EXPECT_EQ(bodyOf(requests - 1), R"({"data":{"n":3},"ttl":30})");
    map->onCollectionItemUpdated(id, key("k"), "", object(R"({"n":3})"), "ir7", 7, 0);
    EXPECT_TRUE(await(absorbed).success);
    auto later = map->setItem("k", object(R"({"n":4})"), none);
    nextRequest(&id);
    EXPECT_EQ(bodyOf(requests - 1), R"({"data":{"n":4}})");
}

TEST_F(WriteOnce, AMutationWhoseReplyWasLostIsAppliedOnce)
{
    // The first attempt is carried out but its reply is lost; the retry meets that write as a
    // conflict and the document is read back. Only when the state read back is exactly what the
    // lost attempt wrote is the mutation done; otherwise the mutator runs on what was read.
    const struct
    {
        const char* readBack;
        std::vector<std::string> mutatorSaw;
        const char* result;
        std::size_t requests;  ///< after the open
    } cases[] = {
        {R"({"v":2})", {R"({"v":1})"}, R"({"v":2})", 3},
        {R"({"v":5})", {R"({"v":1})", R"({"v":5})"}, R"({"v":6})", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.readBack);
        auto document = openedDocument();
        const std::size_t opened = sent().size();
        script({FakeAnswer::of(FakeAnswer::Kind::TransportFailure),
                FakeAnswer::respond(412, R"({"code":54103,"message":"Revision mismatch"})"),
                FakeAnswer::respond(200, std::string(R"({"sid":"ET1","data":)") + c.readBack +
                                             R"(,"revision":"r2","last_event_id":2})"),
                FakeAnswer::respond(200, written(3))});
        auto mutator = std::make_shared<Increment>(parser);
        const auto outcome = await(document->mutateData(mutator, nullptr));
        ASSERT_TRUE(outcome.success) << outcome.error.message;
        EXPECT_EQ(outcome.value->serialize(), c.result);
        EXPECT_EQ(mutator->calls(), c.mutatorSaw);
        EXPECT_EQ(sent().size() - opened, c.requests);
        EXPECT_EQ(dataText(document->getData()), c.result);
    }
}

TEST_F(WriteOnce, AStoredMutationWhoseAnswerCannotBeReadSucceeds)
{
    // The 200 proves the write stored: the caller gets the data written, nothing is sent again,
    // and a read brings the revision and event id.
    auto document = openedDocument();
    const std::size_t opened = sent().size();
    script({FakeAnswer::respond(200, R"({"revision":"r9"})"),
            FakeAnswer::respond(200, R"({"sid":"ET1","data":{"v":2},"revision":"r9","last_event_id":9})")});
    auto mutator = std::make_shared<Increment>(parser);
    const auto outcome = await(document->mutateData(mutator, nullptr));
    ASSERT_TRUE(outcome.success) << outcome.error.message;
    EXPECT_EQ(outcome.value->serialize(), R"({"v":2})");
    documentLog->waitFor(R"(updated remote {"v":2} prev {"v":1})");
    EXPECT_EQ(document->lastEventId(), 9);
    const auto requests = sent();
    ASSERT_EQ(requests.size() - opened, 2u);
    EXPECT_EQ(requests.back()->method(), HttpMethod::GET);
    EXPECT_EQ(mutator->calls().size(), 1u);
}

TEST_F(WriteOnce, AListItemMutationWhoseReplyWasLostIsAppliedOnce)
{
    auto list = openList();  // item 0 holds {"v":0}
    script({FakeAnswer::of(FakeAnswer::Kind::TransportFailure),
            FakeAnswer::respond(412, R"({"code":54103,"message":"Revision mismatch"})"),
            FakeAnswer::respond(
                200, R"({"items":[{"url":"u0","index":0,"revision":"ir6","last_event_id":6,"data":{"v":1}}],"meta":{}})"),
            FakeAnswer::respond(200, written(7))});
    auto mutator = std::make_shared<Increment>(parser);
    const auto outcome = await(list->mutateItem(0, mutator, nullptr));
    ASSERT_TRUE(outcome.success && outcome.value) << outcome.error.message;
    EXPECT_EQ(dataText(outcome.value->getData()), R"({"v":1})");
    EXPECT_EQ(mutator->calls(), std::vector<std::string>{R"({"v":0})"});
    EXPECT_EQ(sent().size(), 4u) << "open, the write and its retry, the read; no second write";
}

TEST_F(WriteOnce, AMapMutationThatMakesItsItemAndLosesTheReplyMakesItOnce)
{
    // A map mutation of a missing key makes the item by an insert; its retry meets the item
    // that the unanswered attempt made.
    auto map = openMap();
    const std::size_t opened = sent().size();
    script({FakeAnswer::respond(200, R"({"items":[],"meta":{}})"),
            FakeAnswer::of(FakeAnswer::Kind::TransportFailure),
            FakeAnswer::respond(409, R"({"code":54208,"links":{"item":"https://cds.test/v3/Maps/MP1/Items/z"}})"),
            FakeAnswer::respond(
                200, R"({"items":[{"url":"u","key":"z","revision":"ir6","last_event_id":6,"data":{"v":1}}],"meta":{}})"),
            FakeAnswer::respond(200, written(7))});
    auto inserting = std::make_shared<Increment>(parser);
    const auto made = await(map->mutateItem("z", inserting, nullptr));
    ASSERT_TRUE(made.success && made.value) << made.error.message;
    EXPECT_EQ(dataText(made.value->getData()), R"({"v":1})");
    EXPECT_EQ(inserting->calls(), std::vector<std::string>{"null"});
    EXPECT_EQ(sent().size() - opened, 4u) << "the read, the insert and its retry, the read; no second write";
}

/// What a caller was answered: "error <message>", "no item" or the item's id and data.
template <typename R>
std::string answered(const R& outcome)
{
    if (!outcome.success) {
        return "error " + outcome.error.message;
    }
    if (!outcome.value) {
        return "no item";
    }
    if constexpr (std::is_same_v<R, ITSList::ItemResult>) {
        return "#" + std::to_string(outcome.value->getIndex()) + " " + dataText(outcome.value->getData());
    } else {
        return "'" + outcome.value->getKey() + "' " + dataText(outcome.value->getData());
    }
}

TEST_F(WriteOnce, AStoredItemWriteWhoseAnswerCannotBeReadSucceeds)
{
    // The success status proves the write stored: the caller gets the data it sent, nothing is
    // sent again, and the item is read back for its revision and event id when its id is known.
    // A list add learns its index only from the answer's "Location".
    const std::string list0 = std::string(LIST_ITEMS) + "?Index=0";
    const std::string mapK = std::string(MAP_ITEMS_URL) + "?Key=k";
    const auto add = [this] { return answered(await(writing(openList())->addItem(object(R"({"v":7})"), nullptr))); };
    const struct
    {
        const char* name;
        FakeAnswer stored;
        std::function<std::string()> write;
        std::string result;
        std::string readBack;  ///< the item's query sent afterwards; empty when nothing is read
    } cases[] = {
        {"list update", FakeAnswer::respond(200, R"({"revision":"ir6"})"),
         [this] { return answered(await(writing(openList())->setItem(0, object(R"({"v":7})"), nullptr))); },
         R"(#0 {"v":7})", list0},
        {"list mutation", FakeAnswer::respond(200, "not json"),
         [this] { return answered(await(writing(openList())->mutateItem(0, std::make_shared<Increment>(parser), nullptr))); },
         R"(#0 {"v":1})", list0},
        {"list add", FakeAnswer::respond(201, R"({"last_event_id":6})", {{"Location", std::string(LIST_ITEMS) + "/1"}}),
         add, R"(#1 {"v":7})", std::string(LIST_ITEMS) + "?Index=1"},
        {"list add, no index told",
         FakeAnswer::respond(201, R"({"last_event_id":6})", {{"Location", "https://cds.test/elsewhere/1"}}), add,
         "no item", ""},
        {"map update", FakeAnswer::respond(200, "[]"),
         [this] { return answered(await(writing(openMap())->setItem("k", object(R"({"v":7})"), nullptr))); },
         R"('k' {"v":7})", mapK},
        {"map insert", FakeAnswer::respond(201, R"({"revision":"ir6","last_event_id":6})"),
         [this] { return answered(await(writing(openMap())->setItem("n", object(R"({"v":7})"), nullptr))); },
         R"('n' {"v":7})", std::string(MAP_ITEMS_URL) + "?Key=n"},
        {"map mutation", FakeAnswer::respond(200, R"({"revision":6})"),
         [this] { return answered(await(writing(openMap())->mutateItem("k", std::make_shared<Increment>(parser), nullptr))); },
         R"('k' {"v":1})", mapK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nextAnswer = c.stored;
        const std::size_t before = sent().size();
        EXPECT_EQ(c.write(), c.result);
        // The open, the write and, when the item is known, its read: no second write.
        const std::size_t expected = before + 2 + (c.readBack.empty() ? 0 : 1);
        if (!c.readBack.empty()) {
            ASSERT_TRUE(fixture.transport->waitForRequests(expected));
            EXPECT_EQ(sent().back()->method(), HttpMethod::GET);
            EXPECT_EQ(sent().back()->uri(), c.readBack);
        }
        EXPECT_EQ(sent().size(), expected);
        nextId += static_cast<int>(expected - before) - 1;  // the open drew its own
        requests = sent().size();
        script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    }
}

TEST_F(WriteOnce, AMapKeyNoPathCanCarryIsRefusedWhenTheItemWouldBeMade)
{
    auto map = openMap();
    const std::size_t before = sent().size();
    auto mutator = std::make_shared<ScriptedMutator>(object(R"({"v":1})"));
    for (const std::string bad : {".", ".."}) {
        const std::string message = "Invalid path segment: \"" + bad + "\"";
        expectError(map->setItem(bad, object(R"({"v":1})"), nullptr), 0, SyncError::INTERNAL, message);
        expectError(map->mutateItem(bad, mutator, nullptr), 0, SyncError::INTERNAL, message);
    }
    EXPECT_EQ(sent().size(), before) << "nothing is sent for a refused key";
    EXPECT_TRUE(mutator->seen.empty());

    // Dots inside a longer key are plain characters of one segment.
    auto made = map->setItem("...", object(R"({"v":1})"), nullptr);
    ASSERT_TRUE(fixture.transport->waitForRequests(before + 1));
    EXPECT_EQ(sent().back()->uri(), MAP_ITEMS_URL);
}

}  // namespace
}  // namespace lumo::sync_test
