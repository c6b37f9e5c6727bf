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
#include "Sync/TSStream.h"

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

/// What a caller was answered: "error <message>", "done", a document's data, "no item" or the
/// item's id and data.
template <typename R>
std::string answered(const R& outcome)
{
    if (!outcome.success) {
        return "error " + outcome.error.message;
    }
    if constexpr (std::is_same_v<R, TSOperationResult<void>>) {
        return "done";
    } else {
        if (!outcome.value) {
            return "no item";
        }
        if constexpr (std::is_same_v<R, ITSDocument::DataResult>) {
            return dataText(outcome.value);
        } else if constexpr (std::is_same_v<R, ITSList::ItemResult>) {
            return "#" + std::to_string(outcome.value->getIndex()) + " " + dataText(outcome.value->getData());
        } else {
            return "'" + outcome.value->getKey() + "' " + dataText(outcome.value->getData());
        }
    }
}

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

    /// Has the next removal's first attempt go unanswered and its resend find nothing, and the
    /// requests after it answered `then`; those after stay pending.
    void scriptRemovalTakenAsDone(const std::vector<FakeAnswer>& then = {})
    {
        std::lock_guard<std::mutex> lock(fixture.transport->mutex);
        auto& answers = fixture.transport->answers;
        answers.assign({FakeAnswer::of(FakeAnswer::Kind::TransportFailure),
                        FakeAnswer::respond(404, R"({"code":54100,"message":"Not found"})")});
        answers.insert(answers.end(), then.begin(), then.end());
        answers.push_back(FakeAnswer::of(FakeAnswer::Kind::Pending));
    }

    std::shared_ptr<RecordingObserver> documentLog = std::make_shared<RecordingObserver>();
    std::shared_ptr<StreamLog> streamLog = std::make_shared<StreamLog>();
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

TEST_F(WriteOnce, AMutationIsCountedOnceWhateverItsReadBackMeets)
{
    // The first attempt may have been stored: its reply is lost, or a gateway answers it. The
    // retry meets a conflict and the object is read back. A state read back that holds the
    // attempt's write ends the mutation; a read that fails fails it, since running the mutator
    // again on the state held from before the write would count the change twice.
    const auto lost = FakeAnswer::of(FakeAnswer::Kind::TransportFailure);
    const auto failing = FakeAnswer::respond(500, R"({"code":20500,"message":"Read failed"})");
    const auto document = FakeAnswer::respond(200, R"({"sid":"ET1","data":{"v":2},"revision":"r2","last_event_id":2})");
    const auto items = [](const char* item) {
        return FakeAnswer::respond(200, std::string(R"({"items":[{"url":"u",)") + item +
                                            R"(,"revision":"ir6","last_event_id":6,"data":{"v":1}}],"meta":{}})");
    };
    enum Object
    {
        DOCUMENT,
        LIST,
        MAP
    };
    const struct
    {
        const char* name;
        Object object;
        FakeAnswer first;
        FakeAnswer readBack;
        const char* result;
        const char* mutatorSaw;
    } cases[] = {
        {"document, reply lost, read fails", DOCUMENT, lost, failing, "error Read failed", R"({"v":1})"},
        {"document, 504, read back", DOCUMENT, FakeAnswer::respond(504), document, R"({"v":2})", R"({"v":1})"},
        {"document, 502, read fails", DOCUMENT, FakeAnswer::respond(502), failing, "error Read failed", R"({"v":1})"},
        {"list item, reply lost, read fails", LIST, lost, failing, "error Read failed", R"({"v":0})"},
        {"list item, 503, read back", LIST, FakeAnswer::respond(503), items(R"("index":0)"), R"(#0 {"v":1})",
         R"({"v":0})"},
        {"map item, 504, read fails", MAP, FakeAnswer::respond(504), failing, "error Read failed", R"({"v":0})"},
        {"map item, 502, read back", MAP, FakeAnswer::respond(502), items(R"("key":"k")"), R"('k' {"v":1})",
         R"({"v":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
        nextId = service->generateNewRequestID() + 1;  // the id a list's or map's open draws
        std::function<std::string(std::shared_ptr<ITSMutator>)> mutate;
        if (c.object == DOCUMENT) {
            auto opened = openedDocument();  // {"v":1}
            kept.push_back(opened);
            mutate = [opened](auto mutator) { return answered(await(opened->mutateData(mutator, nullptr))); };
        } else if (c.object == LIST) {
            auto opened = openList();  // item 0 holds {"v":0}
            kept.push_back(opened);
            mutate = [opened](auto mutator) { return answered(await(opened->mutateItem(0, mutator, nullptr))); };
        } else {
            auto opened = openMap();  // "k" holds {"v":0}
            kept.push_back(opened);
            mutate = [opened](auto mutator) { return answered(await(opened->mutateItem("k", mutator, nullptr))); };
        }
        const std::size_t before = sent().size();
        script({c.first, FakeAnswer::respond(412, R"({"code":54103,"message":"Revision mismatch"})"), c.readBack,
                FakeAnswer::respond(200, written(9))});
        const auto mutator = std::make_shared<Increment>(parser);
        EXPECT_EQ(mutate(mutator), c.result);
        EXPECT_EQ(mutator->calls(), std::vector<std::string>{c.mutatorSaw});
        EXPECT_EQ(sent().size() - before, 3u) << "the write, its retry and the read: no second write";
    }
}

TEST_F(WriteOnce, AMutationOfAnItemThatCannotBeReadFirstFailsWithTheRead)
{
    // An item not cached is read before its mutator runs. When that read fails, the mutator is
    // not run on nothing: a list would call the item missing, a map would make it anew.
    const TErrorInfo failed(500, 20500, "Read failed");
    auto list = openList();
    auto map = openMap();
    auto mutator = std::make_shared<Increment>(parser);
    int id = 0;
    auto onList = list->mutateItem(4, mutator, nullptr);
    EXPECT_EQ(nextRequest(&id), "1 " + std::string(LIST_ITEMS) + "?Index=4");
    list->onErrorOccurred(id, failed);
    expectError(onList, 500, 20500, "Read failed");
    auto onMap = map->mutateItem("z", mutator, nullptr);
    EXPECT_EQ(nextRequest(&id), "1 " + std::string(MAP_ITEMS_URL) + "?Key=z");
    map->onErrorOccurred(id, failed);
    expectError(onMap, 500, 20500, "Read failed");
    EXPECT_TRUE(mutator->calls().empty());
    EXPECT_EQ(sent().size(), requests) << "nothing is written";
    EXPECT_EQ(listLog->take(), std::vector<std::string>{"error 500 20500"});
    EXPECT_EQ(mapLog->take(), std::vector<std::string>{"error 500 20500"});
}

TEST_F(WriteOnce, AMutationOfAnItemNotCachedOnAClientThatHasShutDownFailsAsTerminatedUnrun)
{
    // The read it needs first cannot start: the mutation fails with it and is not run on
    // nothing (a list would call the item missing, a map would make it).
    const auto ended = endedService();
    const auto opened = [](auto collection, const std::string& sid, const std::string& url, const std::string& items) {
        collection->onCollectionOpened(1, sid, {}, url, items, url + "/Context", {}, "r1", {}, 5, {}, 0);
        return collection;
    };
    auto list = opened(std::make_shared<TSList>(registry, ended, subscriptions, executors::Asio(fixture.pool), listLog),
                       "ES1", "https://cds.test/v3/Lists/ES1", LIST_ITEMS);
    auto map = opened(std::make_shared<TSMap>(registry, ended, subscriptions, executors::Asio(fixture.pool), mapLog),
                      "MP1", "https://cds.test/v3/Maps/MP1", MAP_ITEMS_URL);
    auto mutator = std::make_shared<Increment>(parser);
    expectError(list->mutateItem(4, mutator, nullptr), 0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE);
    expectError(map->mutateItem("z", mutator, nullptr), 0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE);
    EXPECT_TRUE(mutator->calls().empty());
    EXPECT_TRUE(sent().empty());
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

TEST_F(WriteOnce, AStoredWriteWhoseStateCannotBeReadIsToldToTheObservers)
{
    // The write succeeds, but the document keeps the state from before it: its observers hear
    // why, as a list's or a map's do.
    auto document = openedDocument();
    script({FakeAnswer::respond(200, "not json"), FakeAnswer::respond(500, R"({"code":20500,"message":"Read failed"})"),
            FakeAnswer::of(FakeAnswer::Kind::Pending)});
    EXPECT_EQ(answered(await(document->setData(object(R"({"v":7})"), nullptr))), R"({"v":7})");
    documentLog->waitFor("error 500 20500 Read failed");
    EXPECT_EQ(dataText(document->getData()), R"({"v":1})");
}

TEST_F(WriteOnce, AMutationThatChangesNothingIsNotAnsweredFromTheStateBeforeAStoredWrite)
{
    // A write is stored but neither its answer nor its read-back can be read: the state held is
    // older than our own write. A mutation whose mutator keeps the data, waiting behind the write
    // or made once the read-back failed, is not answered from that state: it goes out on the held
    // revision, whose conflict rereads, and the mutator, run again, answers the write's state.
    // The write's own event (known by its data) brings that state; another event may be older.
    const std::string documentUrl = "https://cds.test/v3/Documents/ET1";
    const std::string itemUrl = std::string(MAP_ITEMS_URL) + "/k";
    const std::string itemRead = "1 " + std::string(MAP_ITEMS_URL) + "?Key=k";
    const struct
    {
        const char* name;
        bool map;
        bool waiting;       ///< queued while the write is in flight, else once its read-back failed
        const char* event;  ///< the data of a remote event at id 8 heard before the mutation, if any
        std::vector<std::string> mutatorSaw;
        const char* ifMatch;  ///< the revision the mutation goes out on; none when it is not sent
    } cases[] = {
        {"document, waiting", false, true, nullptr, {R"({"v":1})", R"({"v":7})"}, "1"},
        {"document, afterwards", false, false, nullptr, {R"({"v":1})", R"({"v":7})"}, "1"},
        {"document, after the write's event", false, false, R"({"v":7})", {R"({"v":7})"}, nullptr},
        {"document, after another event", false, false, R"({"v":5})", {R"({"v":5})", R"({"v":7})"}, "e8"},
        {"map item, waiting", true, true, nullptr, {R"({"v":0})", R"({"v":7})"}, "ir5"},
        {"map item, afterwards", true, false, nullptr, {R"({"v":0})", R"({"v":7})"}, "ir5"},
        {"map item, after the write's event", true, false, R"({"v":7})", {R"({"v":7})"}, nullptr},
        {"map item, after another event", true, false, R"({"v":5})", {R"({"v":5})", R"({"v":7})"}, "e8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
        nextId = service->generateNewRequestID() + 1;  // the id a map's open draws
        const auto keeping = std::make_shared<ScriptedMutator>(nullptr);
        std::function<void()> write;
        std::function<std::function<std::string()>()> mutate;
        std::function<void(const std::string&)> event;
        CallLog* heard = nullptr;
        if (c.map) {
            auto map = openMap();  // "k" holds {"v":0} at revision "ir5"
            kept.push_back(map);
            write = [this, map] { map->setItem("k", object(R"({"v":7})"), nullptr); };
            mutate = [map, keeping] {
                auto mutating = map->mutateItem("k", keeping, nullptr);
                return [mutating] { return answered(await(mutating)); };
            };
            event = [this, map](const std::string& data) {
                remote(*map, "map_item_updated",
                       R"({"id":8,"item_key":"k","item_revision":"e8","map_revision":"r","item_url":"u","item_data":)" +
                           data + "}");
            };
            heard = mapLog.get();
        } else {
            auto document = openedDocument();  // {"v":1} at revision "1"
            kept.push_back(document);
            write = [this, document] { document->setData(object(R"({"v":7})"), nullptr); };
            mutate = [document, keeping] {
                auto mutating = document->mutateData(keeping, nullptr);
                return [mutating] { return answered(await(mutating)); };
            };
            event = [this, document](const std::string& data) {
                remote(*document, "document_updated", R"({"id":8,"document_revision":"e8","document_data":)" + data + "}");
            };
            heard = documentLog.get();
        }
        const std::string read = c.map ? itemRead : "1 " + documentUrl;
        heard->take();
        requests = sent().size();
        script({FakeAnswer::of(FakeAnswer::Kind::Pending), FakeAnswer::respond(500, R"({"code":20500,"message":"Read failed"})"),
                FakeAnswer::respond(412, R"({"code":54103,"message":"Revision mismatch"})"),
                c.map ? FakeAnswer::respond(200, R"({"items":[{"url":"u","key":"k","revision":"ir9","last_event_id":9,"data":{"v":7}}],"meta":{}})")
                      : FakeAnswer::respond(200, R"({"sid":"ET1","data":{"v":7},"revision":"r9","last_event_id":9})"),
                FakeAnswer::of(FakeAnswer::Kind::Pending)});
        write();
        EXPECT_EQ(nextRequest(), "0 " + (c.map ? itemUrl : documentUrl));
        std::function<std::string()> outcome;
        if (c.waiting) {
            outcome = mutate();
        }
        std::size_t pending = 0;
        {
            std::lock_guard<std::mutex> lock(fixture.transport->mutex);
            pending = fixture.transport->pendings.size() - 1;
        }
        answer(pending, 200, "not json");
        EXPECT_EQ(nextRequest(), read);
        if (!c.waiting) {
            heard->waitFor(c.map ? "error 500 20500" : "error 500 20500 Read failed");
            if (c.event) {
                event(c.event);
            }
            outcome = mutate();
        }
        if (c.ifMatch) {
            EXPECT_EQ(nextRequest(), "0 " + (c.map ? itemUrl : documentUrl) + " if \"" + c.ifMatch + "\"");
            EXPECT_EQ(nextRequest(), read);
        }
        EXPECT_EQ(outcome(), c.map ? R"('k' {"v":7})" : R"({"v":7})");
        EXPECT_EQ(keeping->seen, c.mutatorSaw);
        EXPECT_EQ(sent().size(), requests) << "nothing more is sent";
    }
}

TEST_F(WriteOnce, AStoredWriteIsReadBackBeforeTheRemovalWaitingBehindIt)
{
    // A write answered 200 with a body that cannot be read is stored under a revision nobody
    // told. It is read back before the removal queued behind it goes out, which is then sent on
    // the write's revision. When that read fails, the observers hear it (the data they hold is
    // older than our own write) and the removal fails with it, unsent: on the revision from
    // before the write the service would refuse it.
    const std::string documentUrl = "https://cds.test/v3/Documents/ET1";
    const std::string itemUrl = std::string(MAP_ITEMS_URL) + "/k";
    const auto failing = FakeAnswer::respond(500, R"({"code":20500,"message":"Read failed"})");
    const struct
    {
        const char* name;
        bool map;
        FakeAnswer readBack;
        std::string next;   ///< the request after the read, with the next write queued behind the removal
        std::string heard;  ///< what the observers hear of the read; empty for nothing
        std::string removal;
    } cases[] = {
        {"document, read back", false,
         FakeAnswer::respond(200, R"({"sid":"ET1","data":{"v":7},"revision":"r9","last_event_id":9})"),
         "3 " + documentUrl + " if \"r9\"", R"(updated remote {"v":7} prev {"v":1})", ""},
        {"document, read fails", false, failing, "0 " + documentUrl, "error 500 20500 Read failed",
         "error Read failed"},
        {"map item, read back", true,
         FakeAnswer::respond(
             200, R"({"items":[{"url":"u","key":"k","revision":"ir9","last_event_id":9,"data":{"v":7}}],"meta":{}})"),
         "3 " + itemUrl + " if \"ir9\"", "", ""},
        {"map item, read fails", true, failing, "0 " + itemUrl, "error 500 20500", "error Read failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
        nextId = service->generateNewRequestID() + 1;  // the id a map's open draws
        std::function<void()> write;
        std::function<future<TSOperationResult<void>>()> remove;
        CallLog* heard = nullptr;
        if (c.map) {
            auto map = openMap();  // "k" is cached at revision "ir5": its writes are updates
            kept.push_back(map);
            write = [this, map] { map->setItem("k", object(R"({"v":7})"), nullptr); };
            remove = [map] { return map->removeItem("k"); };
            heard = mapLog.get();
        } else {
            auto document = openedDocument();  // at revision "1"
            kept.push_back(document);
            write = [this, document] { document->setData(object(R"({"v":7})"), nullptr); };
            remove = [document] { return document->removeDocument(); };
            heard = documentLog.get();
        }
        heard->take();
        requests = sent().size();
        script({FakeAnswer::of(FakeAnswer::Kind::Pending), c.readBack, FakeAnswer::of(FakeAnswer::Kind::Pending)});
        write();
        EXPECT_EQ(nextRequest(), "0 " + (c.map ? itemUrl : documentUrl));
        auto removing = remove();
        std::size_t pending = 0;
        {
            std::lock_guard<std::mutex> lock(fixture.transport->mutex);
            pending = fixture.transport->pendings.size() - 1;
        }
        answer(pending, 200, "not json");
        EXPECT_EQ(nextRequest(), "1 " + (c.map ? std::string(MAP_ITEMS_URL) + "?Key=k" : documentUrl));
        if (!c.removal.empty()) {
            EXPECT_EQ(answered(await(removing)), c.removal);
        }
        write();
        EXPECT_EQ(nextRequest(), c.next);
        if (!c.heard.empty()) {
            heard->waitFor(c.heard);
        }
    }
}

TEST_F(WriteOnce, AClientShuttingDownDuringTheReadBackLeavesNoCallerWaitingAndSendsNothingMore)
{
    // The read that a rerun mutation or a waiting removal needs is ended by the shutdown: they
    // fail with it, unsent, and the mutator is not run again.
    auto document = openedDocument();
    const std::size_t opened = sent().size();
    script({FakeAnswer::of(FakeAnswer::Kind::TransportFailure),
            FakeAnswer::respond(412, R"({"code":54103,"message":"Revision mismatch"})"),
            FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto mutator = std::make_shared<Increment>(parser);
    auto mutating = document->mutateData(mutator, nullptr);
    ASSERT_TRUE(fixture.transport->waitForRequests(opened + 3));
    EXPECT_EQ(sent().back()->method(), HttpMethod::GET);
    fixture.scheduler->drainAllActivities(0);
    EXPECT_FALSE(await(mutating).success);
    EXPECT_EQ(mutator->calls().size(), 1u);
    EXPECT_EQ(sent().size() - opened, 3u) << "nothing more for the mutation";
}

TEST_F(WriteOnce, AClientShuttingDownDuringTheReadBackAfterAStoredWriteFailsTheWaitingRemovalUnsent)
{
    auto other = openedDocument();
    const std::size_t before = sent().size();
    script({FakeAnswer::respond(200, "not json"), FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto writing = other->setData(object(R"({"v":7})"), nullptr);
    auto removing = other->removeDocument();
    EXPECT_EQ(answered(await(writing)), R"({"v":7})");
    ASSERT_TRUE(fixture.transport->waitForRequests(before + 2));
    EXPECT_EQ(sent().back()->method(), HttpMethod::GET);
    fixture.scheduler->drainAllActivities(0);
    EXPECT_FALSE(await(removing).success);
    EXPECT_EQ(sent().size(), before + 2) << "the write and its read: no removal";
}

TEST_F(WriteOnce, ARemovalWhoseAnswerWasLostAndThatFindsNothingSucceeds)
{
    // An attempt that got no answer, or a gateway's one, may have removed the object or item: a
    // resend that finds nothing there is that removal done, heard once as a removal of ours. An
    // item's removal is left to its own event, which alone knows where it stands among the item's
    // changes: nothing is heard of it here. A removal whose only attempt finds nothing fails as
    // before.
    const auto lost = FakeAnswer::of(FakeAnswer::Kind::TransportFailure);
    const auto gateway = FakeAnswer::respond(504);
    const auto missing = FakeAnswer::respond(404, R"({"code":54100,"message":"Not found"})");
    enum Object
    {
        DOCUMENT,
        LIST,
        LIST_ITEM,
        MAP,
        MAP_ITEM,
        STREAM
    };
    const struct
    {
        const char* name;
        Object object;
        const FakeAnswer* first;  ///< the attempt before the one that finds nothing, if any
        const char* result;
        const char* heard;  ///< the one line the observers hear; none when null
    } cases[] = {
        {"document, reply lost", DOCUMENT, &lost, "done", "removed local"},
        {"document, 504", DOCUMENT, &gateway, "done", "removed local"},
        {"list, reply lost", LIST, &lost, "done", "gone local"},
        {"list item, 504", LIST_ITEM, &gateway, "done", nullptr},
        {"map, 504", MAP, &gateway, "done", "gone local"},
        {"map item, reply lost", MAP_ITEM, &lost, "done", nullptr},
        {"stream, reply lost", STREAM, &lost, "done", "removed local"},
        {"document, only attempt", DOCUMENT, nullptr, "error Not found", "error 404 54100 Not found"},
        {"map item, only attempt", MAP_ITEM, nullptr, "error Not found", "error 404 54100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
        nextId = service->generateNewRequestID() + 1;  // the id a list's or map's open draws
        std::function<future<TSOperationResult<void>>()> remove;
        CallLog* heard = nullptr;
        if (c.object == DOCUMENT) {
            auto opened = openedDocument();
            kept.push_back(opened);
            remove = [opened] { return opened->removeDocument(); };
            heard = documentLog.get();
        } else if (c.object == LIST || c.object == LIST_ITEM) {
            auto opened = openList();  // item 0 is cached
            kept.push_back(opened);
            remove = [opened, c] { return c.object == LIST ? opened->removeList() : opened->removeItem(0); };
            heard = listLog.get();
        } else if (c.object == MAP || c.object == MAP_ITEM) {
            auto opened = openMap();  // "k" is cached
            kept.push_back(opened);
            remove = [opened, c] { return c.object == MAP ? opened->removeMap() : opened->removeItem("k"); };
            heard = mapLog.get();
        } else {
            script({FakeAnswer::respond(
                200, R"({"sid":"TO1","url":"https://cds.test/v3/Streams/TO1","links":{"messages":"https://cds.test/v3/Streams/TO1/Messages"}})")});
            auto opened = std::make_shared<TSStream>(registry, service, subscriptions, executors::Asio(fixture.pool),
                                                     streamLog);
            ASSERT_TRUE(await(opened->open("TO1", false)).success);
            kept.push_back(opened);
            remove = [opened] { return opened->removeStream(); };
            heard = streamLog.get();
        }
        heard->take();
        const std::size_t before = sent().size();
        if (c.first) {
            script({*c.first, missing, FakeAnswer::of(FakeAnswer::Kind::Pending)});
        } else {
            script({missing, FakeAnswer::of(FakeAnswer::Kind::Pending)});
        }
        EXPECT_EQ(answered(await(remove())), c.result);
        EXPECT_EQ(sent().size() - before, c.first ? 2u : 1u);
        EXPECT_EQ(sent().back()->method(), HttpMethod::DELETE);
        if (c.heard) {
            EXPECT_EQ(heard->waitFor(c.heard), std::vector<std::string>{c.heard});
        } else {
            EXPECT_EQ(heard->take(), std::vector<std::string>());
        }
    }
}

TEST_F(WriteOnce, AnItemRemovalTakenAsDoneHearsTheItemsEarlierChangesBeforeItsRemoval)
{
    // Another client changed the item twice before our lost attempt removed it; those events are
    // still on their way when the resend finds nothing. The item's story is then told in the
    // service's order: both changes, then the removal, and nothing after the removal.
    auto map = openMap();  // "k" is cached at event 5
    kept.push_back(map);
    mapLog->take();
    scriptRemovalTakenAsDone();
    EXPECT_EQ(answered(await(map->removeItem("k"))), "done");
    const std::string item = R"("item_key":"k","item_revision":"a","map_revision":"r","item_url":"u")";
    remote(*map, "map_item_updated", R"({"id":6,)" + item + R"(,"item_data":{"v":1}})");
    remote(*map, "map_item_updated", R"({"id":7,)" + item + R"(,"item_data":{"v":2}})");
    remote(*map, "map_item_removed", R"({"id":8,"item_key":"k","item_data":{"v":2}})");
    const std::vector<std::string> story{R"(updated remote k {"v":1} was {"v":0})",
                                         R"(updated remote k {"v":2} was {"v":1})", R"(removed remote k {"v":2})"};
    EXPECT_EQ(mapLog->waitFor(story.back()), story);
}

TEST_F(WriteOnce, AnItemRemovalTakenAsDoneLeavesTheItemAbsentAtOnce)
{
    // The removal's event has not come, yet reads and writes take the item as gone, as after an
    // answered removal: reads ask the service, a map's setItem inserts, a mutation sees no item.
    const auto notFound = FakeAnswer::respond(200, R"({"items":[],"meta":{}})");
    const auto inserted = FakeAnswer::respond(201, R"({"revision":"r9","last_event_id":9,"key":"k"})");
    const std::string mapItems = MAP_ITEMS_URL;
    const std::string listItems = LIST_ITEMS;
    auto mutator = std::make_shared<ScriptedMutator>(object(R"({"v":1})"));
    const struct
    {
        const char* name;
        bool list;
        std::function<std::string(TSList&, TSMap&)> call;
        std::vector<FakeAnswer> answers;
        std::vector<std::string> sent;  ///< method and URI of each request after the removal
        const char* result;
        std::vector<std::string> mutatorSaw;
    } cases[] = {
        {"map read", false, [](TSList&, TSMap& m) { return answered(await(m.getItem("k"))); }, {notFound},
         {"1 " + mapItems + "?Key=k"}, "error Map item with given key was not found", {}},
        {"map set", false,
         [this](TSList&, TSMap& m) { return answered(await(m.setItem("k", object(R"({"v":1})"), nullptr))); },
         {inserted}, {"0 " + mapItems}, R"('k' {"v":1})", {}},
        {"map mutation", false,
         [mutator](TSList&, TSMap& m) { return answered(await(m.mutateItem("k", mutator, nullptr))); },
         {notFound, inserted}, {"1 " + mapItems + "?Key=k", "0 " + mapItems}, R"('k' {"v":1})", {"null"}},
        {"list read", true, [](TSList& l, TSMap&) { return answered(await(l.getItem(0))); }, {notFound},
         {"1 " + listItems + "?Index=0"}, "error List item with given index was not found", {}},
        {"list mutation", true,
         [mutator](TSList& l, TSMap&) { return answered(await(l.mutateItem(0, mutator, nullptr))); }, {notFound},
         {"1 " + listItems + "?Index=0"}, "error Item with given index does not exist", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mutator->seen.clear();
        nextId = service->generateNewRequestID() + 1;  // the id the list's open draws
        auto list = openList();  // item 0 is cached
        auto map = openMap();    // "k" is cached
        kept.push_back(list);
        kept.push_back(map);
        scriptRemovalTakenAsDone(c.answers);
        EXPECT_EQ(answered(await(c.list ? list->removeItem(0) : map->removeItem("k"))), "done");
        const std::size_t before = sent().size();
        EXPECT_EQ(c.call(*list, *map), c.result);
        const auto all = sent();
        std::vector<std::string> after;
        for (auto i = before; i < all.size(); ++i) {
            after.push_back(std::to_string(static_cast<int>(all[i]->method())) + " " + all[i]->uri());
        }
        EXPECT_EQ(after, c.sent);
        EXPECT_EQ(mutator->seen, c.mutatorSaw);
        requests = all.size();
    }
}

TEST_F(WriteOnce, AWriteToAnItemTakenAsRemovedIsHeardAfterTheRemovalAndOnce)
{
    // Our insert's event id lies above the removal's, whose event would then be news to nobody:
    // the removal is heard first, as ours, and neither it nor a change made before it comes again.
    auto map = openMap();  // "k" is cached at event 5
    kept.push_back(map);
    mapLog->take();
    scriptRemovalTakenAsDone({FakeAnswer::respond(201, R"({"revision":"r9","last_event_id":9,"key":"k"})")});
    EXPECT_EQ(answered(await(map->removeItem("k"))), "done");
    EXPECT_EQ(answered(await(map->setItem("k", object(R"({"v":3})"), nullptr))), R"('k' {"v":3})");
    const std::string item = R"("item_key":"k","item_revision":"a","map_revision":"r","item_url":"u")";
    remote(*map, "map_item_updated", R"({"id":6,)" + item + R"(,"item_data":{"v":1}})");
    remote(*map, "map_item_removed", R"({"id":8,"item_key":"k","item_data":{"v":1}})");
    remote(*map, "map_item_added", R"({"id":9,)" + item + R"(,"item_data":{"v":3}})");
    remote(*map, "map_item_added", R"({"id":10,"item_key":"z","item_revision":"a","map_revision":"r","item_url":"u",)"
                                   R"("item_data":{"v":4}})");
    const std::vector<std::string> story{R"(removed local k {"v":0})", R"(added local k {"v":3})",
                                         R"(added remote z {"v":4})"};
    EXPECT_EQ(mapLog->waitFor(story.back()), story);
    EXPECT_EQ(answered(await(map->getItem("k"))), R"('k' {"v":3})");
}

TEST_F(WriteOnce, EachRemovalTakenAsDoneIsHeardOnceThroughAFailedSubscriptionAndARemovalMadeAgain)
{
    // Our removal is taken as done and the object's subscription fails. Our insert ends the mark,
    // we remove the item again with the same lost answer, and a read finds another client's item.
    // Each removal is heard once, as ours and with the data we held, before the state after it;
    // once the subscription is established again, its replay adds only what came after our read.
    auto map = openMap();  // "k" is cached at event 5
    kept.push_back(map);
    mapLog->take();
    scriptRemovalTakenAsDone(
        {FakeAnswer::respond(201, R"({"revision":"r9","last_event_id":9,"key":"k"})"),
         FakeAnswer::of(FakeAnswer::Kind::TransportFailure), FakeAnswer::respond(404, R"({"code":54100,"message":"Not found"})"),
         FakeAnswer::respond(
             200, R"({"items":[{"url":"u","key":"k","revision":"ir12","last_event_id":12,"data":{"v":5}}],"meta":{}})")});
    EXPECT_EQ(answered(await(map->removeItem("k"))), "done");
    map->onSubscriptionError(TErrorInfo(403, 54007, "denied"));
    EXPECT_EQ(answered(await(map->setItem("k", object(R"({"v":3})"), nullptr))), R"('k' {"v":3})");
    EXPECT_EQ(answered(await(map->removeItem("k"))), "done");
    EXPECT_EQ(answered(await(map->getItem("k"))), R"('k' {"v":5})");
    const std::vector<std::string> told{"error 403 54007", R"(removed local k {"v":0})", R"(added local k {"v":3})",
                                        R"(removed local k {"v":3})"};
    EXPECT_EQ(mapLog->waitFor(told.back()), told);

    map->onSubscriptionUpdated(TSSubscriptionState::Established);
    const std::string item = R"("item_key":"k","item_revision":"a","map_revision":"r","item_url":"u")";
    remote(*map, "map_item_updated", R"({"id":6,)" + item + R"(,"item_data":{"v":1}})");
    remote(*map, "map_item_removed", R"({"id":8,"item_key":"k","item_data":{"v":1}})");
    remote(*map, "map_item_added", R"({"id":9,)" + item + R"(,"item_data":{"v":3}})");
    remote(*map, "map_item_removed", R"({"id":10,"item_key":"k","item_data":{"v":3}})");
    remote(*map, "map_item_added", R"({"id":12,)" + item + R"(,"item_data":{"v":5}})");
    auto story = told;
    story.insert(story.end(), {"established", R"(added remote k {"v":5})"});
    EXPECT_EQ(mapLog->waitFor(story.back()), story);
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
