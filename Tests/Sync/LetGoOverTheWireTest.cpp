// A write whose object the application lets go before the write is answered, against the local
// gateway: whatever its caller is told matches what the service stored. A write that has not gone
// out is withdrawn and fails; one that has gone out finishes, and its caller hears its outcome.
// Another client then reads the store.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "CollectionLog.h"
#include "DocumentFakes.h"
#include "ObjectFixture.h"
#include "Support/SyncClientFixture.h"
#include "Sync/ITSCollection.h"
#include "Sync/ITSDocument.h"
#include "Sync/ITSStream.h"
#include "Sync/SyncErrors.h"
#include "SyncFakes.h"

namespace lumo::sync_test {
namespace {

using Outcome = TSOperationResult<void>;

/// What became of one call, as its caller heard it.
struct Told
{
    bool answered = false;
    bool success = false;
    TErrorInfo error;
};

template <typename R>
std::function<Told()> tellerOf(const future<R>& result)
{
    return [result] {
        const auto value = result.get(EVENTUALLY);
        Told told;
        told.answered = value.has_value();
        if (value) {
            told.success = value->success;
            told.error = value->error;
        }
        return told;
    };
}

/// A mutator that writes a fixed state and counts its runs.
class MarkingMutator : public ITSMutator
{
public:
    explicit MarkingMutator(std::string text) : _text(std::move(text)) {}
    std::shared_ptr<ITSJsonObject> onApplied(std::shared_ptr<const ITSJsonObject>) override
    {
        ++runs;
        return ITSFactory::createParser()->parse(_text);
    }
    std::atomic<int> runs{0};

private:
    const std::string _text;
};

enum class Moment
{
    WaitingForConnection,  ///< the client is reconnecting against refused upgrades
    InFlight,              ///< the request reached the service; its reply is held
    BehindAnother,         ///< it waits behind another write of the object, whose reply is held
};

const char* name(Moment moment)
{
    switch (moment) {
    case Moment::WaitingForConnection: return "WaitingForConnection";
    case Moment::InFlight: return "InFlight";
    case Moment::BehindAnother: return "BehindAnother";
    }
    return "";
}

struct Row
{
    std::string kind;   ///< document, list, map, stream
    std::string write;  ///< set, mutate, add, remove, publish
    Moment moment;
};

std::string rowName(const ::testing::TestParamInfo<Row>& info)
{
    return info.param.kind + "_" + info.param.write + "_" + name(info.param.moment);
}

const std::string MARK = R"({"v":"mark"})";
const std::string FRONT = R"({"v":"front"})";
const std::string START = R"({"v":"start"})";

/// A writer and a reader, each with its own connection, over one gateway that keeps the store.
class LetGoFixture : public ::testing::Test
{
protected:
    LetGoFixture()
    {
        wire.data.collections().keep();
        writer = &wire.add();
        // The writer's connection is the first: the reader connects once it is up. Both are up
        // before a test cuts the writer's, so that no other client then asks to connect.
        writerConnection = wire.gateway->waitForConnection(1, EVENTUALLY);
        reader = &wire.add();
        readerConnection = wire.gateway->waitForConnection(2, EVENTUALLY);
    }

    std::shared_ptr<ITSJsonObject> json(const std::string& text) { return parser->parse(text); }

    /// Opens the object of `kind` on the writer, with a state the write can change: the
    /// document holds START, the list item 0 and the map item "k" hold START.
    void openTarget(const std::string& kind)
    {
        const auto name = "target-" + kind;
        if (kind == "document") {
            auto opened = await(writer->client->openDocument(documentLog, TestOpenOptions(name, ITSOpenOptions::CreateNew)));
            ASSERT_TRUE(opened.success) << opened.error.message;
            ASSERT_TRUE(await(opened.value->setData(json(START), nullptr)).success);
            path = "/v3/Documents";
            target = opened.value;
        } else if (kind == "list") {
            auto opened = await(writer->client->openList(listLog, TestOpenOptions(name, ITSOpenOptions::CreateNew)));
            ASSERT_TRUE(opened.success) << opened.error.message;
            const auto added = await(opened.value->addItem(json(START), nullptr));
            ASSERT_TRUE(added.success);
            ASSERT_EQ(added.value->getIndex(), 0);
            path = "/v3/Lists";
            target = opened.value;
        } else if (kind == "map") {
            auto opened = await(writer->client->openMap(mapLog, TestOpenOptions(name, ITSOpenOptions::CreateNew)));
            ASSERT_TRUE(opened.success) << opened.error.message;
            ASSERT_TRUE(await(opened.value->setItem("k", json(START), nullptr)).success);
            path = "/v3/Maps";
            target = opened.value;
        } else {
            auto opened = await(writer->client->openStream(streamLog, TestOpenOptions(name, ITSOpenOptions::CreateNew)));
            ASSERT_TRUE(opened.success) << opened.error.message;
            path = "/v3/Streams";
            target = opened.value;
        }
    }

    /// The write of the row (carrying MARK, or removing what START made).
    std::function<Told()> write(const Row& row)
    {
        if (row.kind == "document") {
            auto document = std::static_pointer_cast<ITSDocument>(target);
            if (row.write == "set")
                return tellerOf(document->setData(json(MARK), nullptr));
            return tellerOf(document->mutateData(mutator, nullptr));
        }
        if (row.kind == "list") {
            auto list = std::static_pointer_cast<ITSList>(target);
            if (row.write == "add")
                return tellerOf(list->addItem(json(MARK), nullptr));
            if (row.write == "set")
                return tellerOf(list->setItem(0, json(MARK), nullptr));
            return tellerOf(list->removeItem(0));
        }
        if (row.kind == "map") {
            auto map = std::static_pointer_cast<ITSMap>(target);
            if (row.write == "set")
                return tellerOf(map->setItem("k", json(MARK), nullptr));
            if (row.write == "mutate")
                return tellerOf(map->mutateItem("k", mutator, nullptr));
            return tellerOf(map->removeItem("k"));
        }
        return tellerOf(std::static_pointer_cast<ITSStream>(target)->publishMessage(json(MARK)));
    }

    /// A write of FRONT to another part of the object (the document's data itself), to go first.
    std::function<Told()> frontWrite(const Row& row)
    {
        if (row.kind == "document")
            return tellerOf(std::static_pointer_cast<ITSDocument>(target)->setData(json(FRONT), nullptr));
        if (row.kind == "list")
            return tellerOf(std::static_pointer_cast<ITSList>(target)->addItem(json(FRONT), nullptr));
        return tellerOf(std::static_pointer_cast<ITSMap>(target)->setItem("front", json(FRONT), nullptr));
    }

    /// Brings the writer to reconnecting against refused upgrades: what it sends now waits. Its
    /// observers hear the connection gone just before it stops sending on it, so this waits for
    /// its next attempt to connect instead: only the writer's connection is cut, and the new
    /// upgrade request can only be the writer's.
    void cutTheConnection()
    {
        ASSERT_TRUE(writerConnection) << "the writer never connected";
        ASSERT_TRUE(readerConnection) << "the reader never connected";
        wire.gateway->refuseUpgrades(-1, 503);
        const int upgrades = wire.gateway->upgradeRequests();
        writerConnection->dropTcp();
        ASSERT_TRUE(waitUntil([&] { return wire.gateway->upgradeRequests() > upgrades; }, EVENTUALLY))
            << "the writer never tried to connect again";
    }

    /// Lets the object go; no task holds it any more once this returns.
    void letGo()
    {
        const std::weak_ptr<void> left = target;
        target.reset();
        ASSERT_TRUE(waitUntil([&] { return left.expired(); }, EVENTUALLY)) << "the object stayed alive";
    }

    /// Once this returns, whatever the writer was still to send has reached the service: a new
    /// request of its own has been answered after it.
    void fence()
    {
        const auto opened = await(writer->client->openDocument(
            documentLog, TestOpenOptions("fence-" + std::to_string(++fences), ITSOpenOptions::CreateNew)));
        ASSERT_TRUE(opened.success) << opened.error.message;
    }

    /// How many requests with `text` in their body reached the service under `path`.
    std::size_t received(const std::string& method, const std::string& text) const
    {
        std::size_t count = 0;
        for (const auto& request : wire.data.requests())
            if (request.method == method && request.path.compare(0, path.size(), path) == 0 &&
                request.body.find(text) != std::string::npos)
                ++count;
        return count;
    }

    /// The reader's instance of the object of `kind`, opened as it is in the store; empty (and
    /// the test failed) when it cannot be opened.
    template <typename Object>
    std::shared_ptr<Object> readerOpens(const std::string& kind)
    {
        const TestOpenOptions options("target-" + kind, ITSOpenOptions::OpenExisting);
        TSOperationResult<std::shared_ptr<Object>> opened;
        if constexpr (std::is_same_v<Object, ITSDocument>)
            opened = await(reader->client->openDocument(readerDocumentLog, options));
        else if constexpr (std::is_same_v<Object, ITSList>)
            opened = await(reader->client->openList(readerListLog, options));
        else
            opened = await(reader->client->openMap(readerMapLog, options));
        EXPECT_TRUE(opened.success) << opened.error.message;
        return opened.success ? opened.value : nullptr;
    }

    /// Whether an item read holds MARK.
    template <typename Result>
    bool holdsMark(const Result& item) const
    {
        return item.success && item.value->getData()->serialize() == parser->parse(MARK)->serialize();
    }

    /// Whether the reader finds MARK as the document's data.
    bool documentHoldsMark()
    {
        const auto document = readerOpens<ITSDocument>("document");
        return document && document->getData() && document->getData()->serialize() == json(MARK)->serialize();
    }

    /// Whether the write of `row` is in the store, as the reader reads it (the stream keeps no
    /// messages: whether its publish reached the service).
    bool stored(const Row& row)
    {
        if (row.kind == "document")
            return documentHoldsMark();
        if (row.kind == "list") {
            const auto list = readerOpens<ITSList>("list");
            if (!list)
                return false;
            const auto first = await(list->getItem(0));
            if (row.write == "remove")
                return !first.success;
            if (row.write == "set")
                return holdsMark(first);
            // An add takes the next index: 1, or 2 behind the front add.
            return holdsMark(await(list->getItem(1))) || holdsMark(await(list->getItem(2)));
        }
        if (row.kind == "map") {
            const auto map = readerOpens<ITSMap>("map");
            if (!map)
                return false;
            const auto item = await(map->getItem("k"));
            return row.write == "remove" ? !item.success : holdsMark(item);
        }
        return received("POST", json(MARK)->serialize()) > 0;
    }

    /// A caller told of success finds its write stored; one told of a failure finds it not
    /// stored, unless it was told that the outcome is unknown.
    static void expectToldAsStored(const Told& told, bool isStored, const std::string& what)
    {
        ASSERT_TRUE(told.answered) << what << " was never answered";
        if (told.success) {
            EXPECT_TRUE(isStored) << what << " was told success but is not stored";
        } else if (told.error.message != SyncError::OUTCOME_UNKNOWN_MESSAGE) {
            EXPECT_FALSE(isStored) << what << " was told " << told.error.code << " '" << told.error.message
                                   << "' but is stored";
        }
    }

    test::SyncClientFixture wire;
    test::SyncPeer* writer = nullptr;
    test::SyncPeer* reader = nullptr;
    std::shared_ptr<gateway::Connection> writerConnection;
    std::shared_ptr<gateway::Connection> readerConnection;
    std::shared_ptr<ITSJsonParser> parser = ITSFactory::createParser();
    std::shared_ptr<MarkingMutator> mutator = std::make_shared<MarkingMutator>(MARK);
    std::shared_ptr<RecordingObserver> documentLog = std::make_shared<RecordingObserver>();
    std::shared_ptr<RecordingObserver> readerDocumentLog = std::make_shared<RecordingObserver>();
    std::shared_ptr<ListLog> listLog = std::make_shared<ListLog>();
    std::shared_ptr<ListLog> readerListLog = std::make_shared<ListLog>();
    std::shared_ptr<MapLog> mapLog = std::make_shared<MapLog>();
    std::shared_ptr<MapLog> readerMapLog = std::make_shared<MapLog>();
    std::shared_ptr<StreamLog> streamLog = std::make_shared<StreamLog>();
    std::shared_ptr<void> target;  ///< the object, held as an application holds it
    std::string path;
    int fences = 0;
};

class LetGoOverTheWire : public LetGoFixture, public ::testing::WithParamInterface<Row>
{
};

// The write waits for the connection, goes out with its reply held, or waits behind another write
// whose reply is held, when the object is let go. A write that had not gone out fails and is never
// sent (a mutator never runs); a write that had gone out (and the one in front) finishes, and its
// caller hears success. A publish runs beside the queue and is never withdrawn: it goes out once
// the client is back and its caller hears its outcome.
TEST_P(LetGoOverTheWire, TheCallerIsToldWhatTheStoreHolds)
{
    const auto& row = GetParam();
    ASSERT_TRUE(writer->client && reader->client);
    openTarget(row.kind);
    ASSERT_TRUE(target);
    const int mutatorRunsBefore = mutator->runs.load();

    std::function<Told()> front;
    std::function<Told()> tested;
    switch (row.moment) {
    case Moment::WaitingForConnection:
        cutTheConnection();
        tested = write(row);
        break;
    case Moment::InFlight: {
        wire.gateway->holdReplies("message", 1, path);
        const auto sent = wire.data.requests().size();
        tested = write(row);
        ASSERT_TRUE(wire.data.waitForRequests(sent + 1, EVENTUALLY)) << "the write never reached the service";
        ASSERT_TRUE(waitUntil([&] { return wire.gateway->heldReplies() == 1; }, EVENTUALLY)) << "no reply was held";
        break;
    }
    case Moment::BehindAnother: {
        wire.gateway->holdReplies("message", 1, path);
        const auto sent = wire.data.requests().size();
        front = frontWrite(row);
        ASSERT_TRUE(wire.data.waitForRequests(sent + 1, EVENTUALLY)) << "the front write never reached the service";
        ASSERT_TRUE(waitUntil([&] { return wire.gateway->heldReplies() == 1; }, EVENTUALLY)) << "no reply was held";
        tested = write(row);
        break;
    }
    }
    letGo();
    wire.gateway->acceptUpgrades();
    wire.gateway->releaseReplies();

    const Told told = tested();
    Told frontTold;
    if (front)
        frontTold = front();
    fence();

    const bool isStored = stored(row);
    expectToldAsStored(told, isStored, "the write");
    const bool unsent = row.moment != Moment::InFlight && row.kind != "stream";
    if (unsent) {
        EXPECT_FALSE(told.success) << "a write that had not gone out";
        EXPECT_EQ(received("POST", json(MARK)->serialize()), 0u) << "a withdrawn write was sent";
        if (row.write == "mutate" && row.moment == Moment::BehindAnother) {
            EXPECT_EQ(mutator->runs.load(), mutatorRunsBefore) << "a mutator ran for a withdrawn mutation";
        }
    } else {
        EXPECT_TRUE(told.success) << "a write that had gone out: " << told.error.code << " " << told.error.message;
    }
    if (front) {
        expectToldAsStored(frontTold, received("POST", json(FRONT)->serialize()) > 0, "the front write");
        EXPECT_TRUE(frontTold.success) << "the front write had gone out: " << frontTold.error.message;
    }
}

std::vector<Row> rows()
{
    const std::vector<std::pair<std::string, std::string>> writes = {
        {"document", "set"}, {"document", "mutate"}, {"list", "add"}, {"list", "set"}, {"list", "remove"},
        {"map", "set"},      {"map", "mutate"},      {"map", "remove"},
    };
    std::vector<Row> all;
    for (const auto moment : {Moment::WaitingForConnection, Moment::InFlight, Moment::BehindAnother})
        for (const auto& [kind, write] : writes)
            all.push_back({kind, write, moment});
    all.push_back({"stream", "publish", Moment::WaitingForConnection});
    all.push_back({"stream", "publish", Moment::InFlight});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Writes, LetGoOverTheWire, ::testing::ValuesIn(rows()), rowName);

/// A write whose first attempt's reply is lost, and whose resend meets the conflict that attempt
/// made: a mutation (of a document, a list item, a map item, a new map key) then reads the state
/// back, a map insert writes its data over the key.
struct LostReplyRow
{
    std::string kind;        ///< document, list, map
    std::string write;       ///< mutate, insert
    std::string key;         ///< the list index or map key written; none for a document
    int requestsBefore = 0;  ///< what the write asks of the service before its own request
};

void PrintTo(const LostReplyRow& row, std::ostream* os)
{
    *os << row.kind << " " << row.write << (row.key.empty() ? "" : " " + row.key);
}

std::string lostReplyRowName(const ::testing::TestParamInfo<LostReplyRow>& info)
{
    const auto& row = info.param;
    return row.kind + "_" + row.write + (row.kind == "map" ? "_" + row.key : std::string());
}

class LetGoAfterALostReply : public LetGoFixture, public ::testing::WithParamInterface<LostReplyRow>
{
protected:
    std::function<Told()> write(const LostReplyRow& row)
    {
        if (row.kind == "document")
            return tellerOf(std::static_pointer_cast<ITSDocument>(target)->mutateData(mutator, nullptr));
        if (row.kind == "list")
            return tellerOf(std::static_pointer_cast<ITSList>(target)->mutateItem(std::stoll(row.key), mutator, nullptr));
        auto map = std::static_pointer_cast<ITSMap>(target);
        if (row.write == "insert")
            return tellerOf(map->setItem(row.key, json(MARK), nullptr));
        return tellerOf(map->mutateItem(row.key, mutator, nullptr));
    }

    /// Whether the store holds MARK where the row writes, as the reader reads it.
    bool stored(const LostReplyRow& row)
    {
        if (row.kind == "document")
            return documentHoldsMark();
        if (row.kind == "list") {
            const auto list = readerOpens<ITSList>("list");
            return list && holdsMark(await(list->getItem(std::stoll(row.key))));
        }
        const auto map = readerOpens<ITSMap>("map");
        return map && holdsMark(await(map->getItem(row.key)));
    }
};

// The first attempt is stored and its reply lost (the writer's connection drops before it comes);
// the resend meets the conflict that attempt made; the reply to what follows (the read-back, or
// the write the insert became) is held, and the object is let go meanwhile. The write is stored,
// so its caller must not hear that it was not: it hears the result, or that the outcome is
// unknown. Nothing of the write goes out after the object went, and no mutator runs again.
TEST_P(LetGoAfterALostReply, TheCallerIsNeverToldAStoredWriteWasNotStored)
{
    const auto& row = GetParam();
    ASSERT_TRUE(writer->client && reader->client);
    openTarget(row.kind);
    ASSERT_TRUE(target);
    const int mutatorRunsBefore = mutator->runs.load();
    const auto mark = json(MARK)->serialize();

    const auto before = wire.data.requests().size();
    if (row.requestsBefore > 0)
        wire.gateway->delayReplies("message", std::chrono::milliseconds(0), row.requestsBefore, path);
    wire.gateway->dropReplies("message", 1, path);                                     // the first attempt
    wire.gateway->delayReplies("message", std::chrono::milliseconds(0), 1, path);  // the resend's conflict
    wire.gateway->holdReplies("message", 1, path);                                     // what follows it
    const auto tested = write(row);
    ASSERT_TRUE(wire.data.waitForRequests(before + row.requestsBefore + 1, ANSWER_LIMIT))
        << "the first attempt never reached the service";
    writerConnection->dropTcp();
    ASSERT_TRUE(waitUntil([&] { return wire.gateway->heldReplies() == 1; }, ANSWER_LIMIT))
        << "nothing followed the resend's conflict";
    const auto sentWithMark = [&] {
        std::size_t count = 0;
        for (const auto& request : wire.data.requests())
            if (request.path.compare(0, path.size(), path) == 0 && request.body.find(mark) != std::string::npos)
                ++count;
        return count;
    };
    const auto attempts = sentWithMark();
    EXPECT_EQ(attempts, row.write == "insert" ? 3u : 2u) << "the attempt, its resend (and the insert's write)";

    letGo();
    wire.gateway->releaseReplies();
    const Told told = tested();
    fence();

    const bool isStored = stored(row);
    EXPECT_TRUE(isStored) << "the first attempt was stored";
    expectToldAsStored(told, isStored, "the write");
    EXPECT_EQ(sentWithMark(), attempts) << "the write went out again after its object went";
    if (row.write == "mutate") {
        EXPECT_EQ(mutator->runs.load(), mutatorRunsBefore + 1) << "the mutator ran again";
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, LetGoAfterALostReply,
                         ::testing::Values(LostReplyRow{"document", "mutate", "", 0}, LostReplyRow{"list", "mutate", "0", 0},
                                           LostReplyRow{"map", "mutate", "k", 0}, LostReplyRow{"map", "insert", "n", 0},
                                           LostReplyRow{"map", "mutate", "z", 1}),
                         lostReplyRowName);

}  // namespace
}  // namespace lumo::sync_test
