// The sync client's shutdown against the local gateway: every operation of every object is
// answered once, those queued behind one in flight and those called later included, and nothing
// goes out once it has begun. The application shuts down as the platform layer does: the sync
// client, the notification client, the Pellwire client, then the pool.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>

#include "CollectionLog.h"
#include "DocumentFakes.h"
#include "QueryOptionsFake.h"
#include "Support/SyncClientFixture.h"
#include "Sync/ITSCollection.h"
#include "Sync/ITSDocument.h"
#include "Sync/ITSStream.h"
#include "Sync/SyncErrors.h"
#include "SyncFakes.h"

namespace lumo::sync_test {
namespace {

/// The error a caller was answered with; empty when no answer came within the bound.
using Answer = std::function<std::optional<TErrorInfo>()>;

template <typename R>
Answer answerOf(const future<R>& result)
{
    return [result] {
        const auto value = result.get(EVENTUALLY);
        return value.has_value() ? std::optional<TErrorInfo>(value->error) : std::optional<TErrorInfo>();
    };
}

/// A mutator that counts its runs and changes nothing of substance.
class CountingMutator : public ITSMutator
{
public:
    std::shared_ptr<ITSJsonObject> onApplied(std::shared_ptr<const ITSJsonObject> data) override
    {
        ++runs;
        return data ? data->clone() : ITSFactory::createParser()->createObject();
    }
    std::atomic<int> runs{0};
};

enum class Fault
{
    Held,  ///< the reply comes long after the test
    Lost,  ///< the reply never comes
};

/// One opened object of one kind: its data-service path, a first operation (whose reply the
/// gateway keeps back) and the operations that can queue behind it.
struct Target
{
    std::string path;
    std::function<Answer()> first;
    std::map<std::string, std::function<Answer()>> operations;
    std::shared_ptr<void> handle;  ///< the object, held as an application holds it
};

class ShutdownOverTheWire : public ::testing::Test
{
protected:
    ShutdownOverTheWire()
    {
        wire.data.collections().keep();
        peer = &wire.add();
    }

    std::shared_ptr<ITSJsonObject> json(const std::string& text) { return parser->parse(text); }

    Target open(const std::string& kind)
    {
        Target target;
        if (kind == "document") {
            auto opened = await(peer->client->openDocument(documentLog, TestOpenOptions("doc", ITSOpenOptions::CreateNew)));
            EXPECT_TRUE(opened.success) << opened.error.message;
            auto document = opened.value;
            target.path = "/v3/Documents";
            target.handle = document;
            target.first = [this, document] { return answerOf(document->setData(json(R"({"n":1})"), nullptr)); };
            target.operations = {
                {"set", [this, document] { return answerOf(document->setData(json(R"({"n":2})"), nullptr)); }},
                {"mutate", [this, document] { return answerOf(document->mutateData(mutator, nullptr)); }},
                {"remove", [document] { return answerOf(document->removeDocument()); }},
                {"ttl", [document] { return answerOf(document->setTtl(30)); }},
            };
        } else if (kind == "list") {
            auto opened = await(peer->client->openList(listLog, TestOpenOptions("list", ITSOpenOptions::CreateNew)));
            EXPECT_TRUE(opened.success) << opened.error.message;
            auto list = opened.value;
            target.path = "/v3/Lists";
            target.handle = list;
            target.first = [this, list] { return answerOf(list->setItem(0, json(R"({"n":1})"), nullptr)); };
            target.operations = {
                {"set", [this, list] { return answerOf(list->setItem(1, json(R"({"n":2})"), nullptr)); }},
                {"mutate", [this, list] { return answerOf(list->mutateItem(5, mutator, nullptr)); }},
                {"remove", [list] { return answerOf(list->removeItem(5)); }},
                {"get", [list] { return answerOf(list->getItem(5)); }},
                {"query", [list] { return answerOf(list->queryItems(FakeQueryOptions<std::int64_t>::fromEnd(2))); }},
                {"add", [this, list] { return answerOf(list->addItem(json(R"({"n":3})"), nullptr)); }},
            };
        } else {
            auto opened = await(peer->client->openMap(mapLog, TestOpenOptions("map", ITSOpenOptions::CreateNew)));
            EXPECT_TRUE(opened.success) << opened.error.message;
            auto map = opened.value;
            target.path = "/v3/Maps";
            target.handle = map;
            target.first = [this, map] { return answerOf(map->setItem("a", json(R"({"n":1})"), nullptr)); };
            target.operations = {
                {"set", [this, map] { return answerOf(map->setItem("b", json(R"({"n":2})"), nullptr)); }},
                {"mutate", [this, map] { return answerOf(map->mutateItem("m", mutator, nullptr)); }},
                {"remove", [map] { return answerOf(map->removeItem("r")); }},
                {"get", [map] { return answerOf(map->getItem("g")); }},
                {"query", [map] { return answerOf(map->queryItems(FakeQueryOptions<std::string>::fromEnd(2))); }},
            };
        }
        return target;
    }

    void keepRepliesBack(Fault fault, const std::string& path)
    {
        if (fault == Fault::Lost)
            wire.gateway->dropReplies("message", -1, path);
        else
            wire.gateway->delayReplies("message", std::chrono::hours(1), -1, path);
    }

    /// Sends the first operation of `target` with its reply lost, once it has reached the service
    /// queues every other operation behind it, and answers the number of requests sent before.
    std::size_t queueEveryOperationBehindALostReply(const Target& target, Answer& first, std::vector<Answer>& queued)
    {
        keepRepliesBack(Fault::Lost, target.path);
        const auto sentBefore = wire.data.requests().size();
        first = target.first();
        EXPECT_TRUE(wire.data.waitForRequests(sentBefore + 1, EVENTUALLY));
        for (const auto& [name, operation] : target.operations)
            queued.push_back(operation());
        return sentBefore;
    }

    /// As an application shuts down: the sync client, then what carries it.
    void shutDownAsAnApplication()
    {
        peer->client->shutdown(0);
        peer->notifications->Shutdown();
        peer->pellwire->stop();
        wire.pool->stop();
    }

    static void expectTerminated(const Answer& answer, const std::string& what)
    {
        const auto error = answer();
        ASSERT_TRUE(error.has_value()) << what << " was never answered";
        EXPECT_EQ(error->code, SyncError::TERMINATED) << what << ": " << error->status << " " << error->message;
        EXPECT_EQ(error->message, SyncError::TERMINATED_MESSAGE) << what;
    }

    test::SyncClientFixture wire;
    test::SyncPeer* peer = nullptr;
    std::shared_ptr<ITSJsonParser> parser = ITSFactory::createParser();
    std::shared_ptr<CountingMutator> mutator = std::make_shared<CountingMutator>();
    std::shared_ptr<RecordingObserver> documentLog = std::make_shared<RecordingObserver>();
    std::shared_ptr<ListLog> listLog = std::make_shared<ListLog>();
    std::shared_ptr<MapLog> mapLog = std::make_shared<MapLog>();
};

struct QueuedCase
{
    std::string kind;
    std::string operation;
    Fault fault;
};

class QueuedBehindOneInFlight : public ShutdownOverTheWire, public ::testing::WithParamInterface<QueuedCase>
{
};

// The first operation's reply is held back or lost; the second waits behind it. Shutdown
// answers both, sends nothing more and runs no mutator; the same operation called afterwards is
// answered at once.
TEST_P(QueuedBehindOneInFlight, IsAnsweredAndNothingIsSentOnceShutdownHasBegun)
{
    const auto& row = GetParam();
    ASSERT_TRUE(peer->client);
    auto target = open(row.kind);
    ASSERT_TRUE(target.handle);
    keepRepliesBack(row.fault, target.path);
    const auto sentBefore = wire.data.requests().size();
    const auto first = target.first();
    ASSERT_TRUE(wire.data.waitForRequests(sentBefore + 1, EVENTUALLY));
    const auto queued = target.operations.at(row.operation)();

    // Answered by the time the sync client's shutdown returns, on the pool that is still running
    // then; called later, at once, whatever became of the pool.
    peer->client->shutdown(0);
    expectTerminated(first, "the operation in flight");
    expectTerminated(queued, "the queued " + row.operation);
    shutDownAsAnApplication();
    const auto sent = wire.data.requests().size();
    expectTerminated(target.operations.at(row.operation)(), row.operation + " called after shutdown");
    EXPECT_EQ(sent, sentBefore + 1) << "nothing but the first request goes out";
    EXPECT_EQ(wire.data.requests().size(), sent);
    EXPECT_EQ(mutator->runs.load(), 0);
}

std::vector<QueuedCase> queuedCases()
{
    std::vector<QueuedCase> cases;
    const std::map<std::string, std::vector<std::string>> operations = {
        {"document", {"set", "mutate", "remove", "ttl"}},
        {"list", {"set", "mutate", "remove", "get", "query", "add"}},
        {"map", {"set", "mutate", "remove", "get", "query"}},
    };
    for (const auto& [kind, names] : operations) {
        for (std::size_t i = 0; i < names.size(); ++i)
            cases.push_back({kind, names[i], i % 2 == 0 ? Fault::Lost : Fault::Held});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EachKind, QueuedBehindOneInFlight, ::testing::ValuesIn(queuedCases()),
                         [](const ::testing::TestParamInfo<QueuedCase>& info) {
                             return info.param.kind + "_" + info.param.operation + "_" +
                                    (info.param.fault == Fault::Lost ? "lost" : "held");
                         });

// A caller's inline continuation shuts the client down: the operation queued behind the one it
// answers never starts. The first reply is lost and the connection dropped once the second is
// queued, so the first is answered (on its resend) only then.
TEST_F(ShutdownOverTheWire, FromACompletionTheNextQueuedOperationIsAnsweredUnsent)
{
    ASSERT_TRUE(peer->client);
    auto target = open("document");
    auto document = std::static_pointer_cast<ITSDocument>(target.handle);
    auto client = peer->client;
    wire.gateway->dropReplies("message", 1, target.path);
    const auto sentBefore = wire.data.requests().size();
    const auto ttl = document->setTtl(30);
    auto shutDownThere = std::make_shared<std::promise<void>>();
    ttl.then([client, shutDownThere](const TSOperationResult<void>& result) {
        EXPECT_TRUE(result.success) << result.error.message;
        client->shutdown(0);
        shutDownThere->set_value();
    });
    ASSERT_TRUE(wire.data.waitForRequests(sentBefore + 1, EVENTUALLY));
    const auto queued = answerOf(document->setData(json(R"({"n":2})"), nullptr));
    wire.gateway->waitForConnection(1, EVENTUALLY)->dropTcp();

    expectTerminated(queued, "the write queued behind");
    EXPECT_EQ(shutDownThere->get_future().wait_for(EVENTUALLY), std::future_status::ready);
    shutDownAsAnApplication();
    for (const auto& request : wire.data.requests())
        EXPECT_EQ(request.body.find(R"("n":2)"), std::string::npos) << "the write went out: " << request.path;
}

// Two threads shut the client down at once: every caller is answered once and nothing more is
// sent.
TEST_F(ShutdownOverTheWire, TwoShutdownsAtOnceAnswerEveryCallerOnce)
{
    ASSERT_TRUE(peer->client);
    auto target = open("map");
    Answer first;
    std::vector<Answer> queued;
    const auto sentBefore = queueEveryOperationBehindALostReply(target, first, queued);
    auto client = peer->client;
    std::thread other([client] { client->shutdown(0); });
    client->shutdown(0);
    other.join();
    expectTerminated(first, "the operation in flight");
    for (const auto& answer : queued)
        expectTerminated(answer, "a queued operation");
    shutDownAsAnApplication();
    EXPECT_EQ(wire.data.requests().size(), sentBefore + 1);
}

// The application lets go of the object while its operations wait behind a lost reply, and of
// everything once it has shut down: every caller is answered, and nothing of the client stays
// (the sanitizer build finds what would).
TEST_F(ShutdownOverTheWire, AnObjectLetGoWhileItsOperationsWaitAnswersThemAll)
{
    ASSERT_TRUE(peer->client);
    auto target = open("list");
    Answer first;
    std::vector<Answer> queued;
    queueEveryOperationBehindALostReply(target, first, queued);
    target = Target{};
    shutDownAsAnApplication();
    for (const auto& answer : queued) {
        const auto error = answer();
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->code == SyncError::TERMINATED || error->code == SyncError::INTERNAL) << error->message;
    }
    EXPECT_TRUE(first().has_value());
}

// The page a query waits for is answered by the shutdown on the pool, whose step the application
// stops before it runs (every worker is held meanwhile): the page is answered 1403 once the
// application lets go of the pool.
TEST_F(ShutdownOverTheWire, APageWhoseStepTheStoppedPoolNeverRanIsAnsweredWhenThePoolGoes)
{
    ASSERT_TRUE(peer->client);
    auto target = open("map");
    Answer first;
    std::vector<Answer> queued;
    queueEveryOperationBehindALostReply(target, first, queued);
    auto map = std::static_pointer_cast<ITSMap>(target.handle);
    const auto page = answerOf(map->queryItems(FakeQueryOptions<std::string>::fromEnd(2)));

    std::promise<void> release;
    const auto held = release.get_future().share();
    std::atomic<int> holding{0};
    for (int i = 0; i < 4; ++i)  // the fixture's pool has four workers
        boost::asio::post(wire.pool->get_context(), [held, &holding] {
            ++holding;
            held.wait();
        });
    while (holding.load() < 4)
        std::this_thread::yield();
    peer->client->shutdown(0);
    std::thread stopping([pool = wire.pool] { pool->stop(); });
    while (!wire.pool->get_context().stopped())
        std::this_thread::yield();
    release.set_value();
    stopping.join();
    peer->notifications->Shutdown();
    peer->pellwire->stop();
    std::weak_ptr<ThreadedExecutor> stopped = wire.pool;
    wire.pool = std::make_shared<ThreadedExecutor>(1, "AfterTheLastOne");  // the application lets go of its pool
    ASSERT_TRUE(stopped.expired());
    expectTerminated(page, "the page");
    for (const auto& answer : queued)
        EXPECT_TRUE(answer().has_value());
}

}  // namespace
}  // namespace lumo::sync_test
