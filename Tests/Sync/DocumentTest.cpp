// Documents over the fake transport: their queue, requests, results and remote events.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "DocumentFakes.h"
#include "ObjectFixture.h"
#include "Sync/SyncErrors.h"
#include "Sync/TSDocument.h"
#include "Support/LogCapture.h"
#include "SubscriptionFakes.h"

namespace lumo::sync_test {
namespace {

constexpr const char* URL = "https://cds.test/v3/Documents/ET1";
constexpr const char* DOCUMENT_OPENED =
    R"({"sid":"ET1","url":"https://cds.test/v3/Documents/ET1","revision":"1","last_event_id":1,"data":{"v":1},"unique_name":"doc","date_expires":"2019-03-01T12:00:00Z"})";

std::string written(const std::string& revision, int eventId)
{
    return R"({"revision":")" + revision + R"(","last_event_id":)" + std::to_string(eventId) + "}";
}

std::string read(const std::string& data, const std::string& revision, int eventId)
{
    return R"({"sid":"ET1","data":)" + data + R"(,"revision":")" + revision + R"(","last_event_id":)" +
           std::to_string(eventId) + "}";
}

std::string headerOf(const std::shared_ptr<ITNHttpRequest>& request, const std::string& name)
{
    const auto found = request->headers().find(name);
    return found == request->headers().end() ? "<none>" : found->second;
}

class CountingMutator : public ITSMutator
{
public:
    explicit CountingMutator(std::function<std::shared_ptr<ITSJsonObject>(std::shared_ptr<const ITSJsonObject>)> f)
        : f(std::move(f))
    {
    }
    std::shared_ptr<ITSJsonObject> onApplied(std::shared_ptr<const ITSJsonObject> data) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(data ? data->serialize() : "-");
        }
        return f(data);
    }
    std::function<std::shared_ptr<ITSJsonObject>(std::shared_ptr<const ITSJsonObject>)> f;
    std::mutex mutex;
    std::vector<std::string> seen;
};

class Document : public ObjectTest
{
protected:
    explicit Document(Configuration extra = {}) : ObjectTest(std::move(extra)) {}

    std::shared_ptr<TSDocument> make(int maxRounds = TSDocument::DEFAULT_MAX_MUTATION_ROUNDS)
    {
        return std::make_shared<TSDocument>(registry, service, subscriptions, executors::Asio(fixture.pool), observer,
                                            maxRounds);
    }
    /// A document opened with `DOCUMENT_OPENED`.
    std::shared_ptr<TSDocument> opened(int maxRounds = TSDocument::DEFAULT_MAX_MUTATION_ROUNDS)
    {
        script({FakeAnswer::respond(200, DOCUMENT_OPENED)});
        auto document = make(maxRounds);
        const auto result = await(document->open("ET1", false));
        EXPECT_TRUE(result.success) << result.error.message;
        return document;
    }
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
};

TEST_F(Document, OpenTakesTheServiceStateAndSubscribes)
{
    auto document = make();
    EXPECT_EQ(document->getUniqueName(), "");
    EXPECT_EQ(document->getPurpose(), "");
    EXPECT_EQ(document->getExpirationDate(), 0);
    EXPECT_EQ(document->getData(), nullptr);

    script({FakeAnswer::respond(200, DOCUMENT_OPENED)});
    const auto result = await(document->open("a/b c", false));
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.value.get(), static_cast<ITSDocument*>(document.get()));
    EXPECT_EQ(document->getSid(), "ET1");
    EXPECT_EQ(document->getUniqueName(), "doc");
    EXPECT_EQ(document->getExpirationDate(), 1551441600);
    ASSERT_TRUE(document->getData());
    EXPECT_EQ(document->getData()->serialize(), R"({"v":1})");
    EXPECT_EQ(document->lastEventId(), 1);
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->uri(), "https://cds.test/v3/Documents/a%2fb%20c");
    EXPECT_EQ(requests[0]->method(), HttpMethod::GET);
    std::lock_guard<std::mutex> lock(subscriptions->mutex);
    EXPECT_EQ(subscriptions->subscribed, std::vector<std::string>{"ET1"});
}

TEST_F(Document, RequestsCarryTheirBodiesAndConditions)
{
    script({FakeAnswer::respond(201, R"({"sid":"ET1","url":"https://cds.test/v3/Documents/ET1","revision":"1","last_event_id":1})")});
    auto document = make();
    auto created = document->create("", "", nullptr, -1);
    EXPECT_TRUE(await(created).success);
    EXPECT_EQ(document->getExpirationDate(), 0);
    ASSERT_TRUE(document->getData());
    EXPECT_EQ(document->getData()->serialize(), "{}");

    script({FakeAnswer::respond(200, written("2", 2))});
    EXPECT_TRUE(await(document->setData(object(R"({"x":1})"), std::make_shared<TSDocumentMetadata>(30))).success);
    script({FakeAnswer::respond(200, R"({"date_expires":"2019-03-01T12:00:00Z"})")});
    EXPECT_TRUE(await(document->setTtl(60)).success);
    EXPECT_EQ(document->getExpirationDate(), 1551441600);
    script({FakeAnswer::respond(204)});
    EXPECT_TRUE(await(document->removeDocument()).success);

    auto named = make();
    script({FakeAnswer::respond(201, R"({"sid":"ET2","url":"https://cds.test/v3/Documents/ET2","revision":"1","last_event_id":1})")});
    auto second = named->create("n", "p", object(R"({"a":1})"), 10);
    EXPECT_EQ(named->getUniqueName(), "n");  // before the request completes
    EXPECT_TRUE(await(second).success);

    const auto requests = sent();
    ASSERT_EQ(requests.size(), 5u);
    const struct
    {
        HttpMethod method;
        const char* uri;
        const char* body;
        const char* ifMatch;
    } expected[] = {
        {HttpMethod::POST, "https://cds.test/v3/Documents", R"({"data":{}})", "<none>"},
        {HttpMethod::POST, URL, R"({"data":{"x":1},"ttl":30})", "<none>"},
        {HttpMethod::POST, URL, R"({"ttl":60})", "<none>"},
        {HttpMethod::DELETE, URL, "", "\"2\""},
        {HttpMethod::POST, "https://cds.test/v3/Documents", R"({"data":{"a":1},"purpose":"p","ttl":10,"unique_name":"n"})",
         "<none>"},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(requests[i]->method(), expected[i].method) << i;
        EXPECT_EQ(requests[i]->uri(), expected[i].uri) << i;
        EXPECT_EQ(bodyOf(i), expected[i].body) << i;
        EXPECT_EQ(headerOf(requests[i], "If-Match"), expected[i].ifMatch) << i;
    }
    EXPECT_EQ(observer->take(), (std::vector<std::string>{"updated local {\"x\":1} prev -", "removed local"}));
}

TEST_F(Document, StatusesDecideRetryFailureOrSuccess)
{
    // 429 is sent again only for reads; 502 to 504 for every request.
    script({FakeAnswer::respond(429),
            FakeAnswer::respond(503),
            FakeAnswer::respond(200, DOCUMENT_OPENED)});
    auto document = make();
    EXPECT_TRUE(await(document->open("ET1", false)).success);
    EXPECT_EQ(sent().size(), 3u);

    script({FakeAnswer::respond(429)});
    expectError(document->setData(object("{}"), nullptr), 429, 0,
                "Request was rate limited due to too many requests. User must back off and retry later");
    // An update answered 412 fails as it is; a set-ttl 200 that cannot be read ends with 1400.
    script({FakeAnswer::respond(412, R"({"code":54103,"message":"Revision mismatch"})")});
    expectError(document->setData(object("{}"), nullptr), 412, 54103, "Revision mismatch");
    script({FakeAnswer::respond(200, "not json")});
    expectError(document->setTtl(5), 0, SyncError::INTERNAL, "Failed parsing document update metadata response");
    // A 200 to an update is a stored write even when its body cannot be read: it succeeds with
    // the data sent, is not sent again, and a read brings its revision and event id.
    script({FakeAnswer::respond(200, R"({"revision":"9"})"), FakeAnswer::respond(200, read(R"({"y":2})", "9", 9))});
    const auto stored = await(document->setData(object(R"({"y":2})"), nullptr));
    ASSERT_TRUE(stored.success) << stored.error.message;
    EXPECT_EQ(stored.value->serialize(), R"({"y":2})");
    observer->waitFor("updated remote {\"y\":2} prev {\"v\":1}");
    EXPECT_EQ(document->lastEventId(), 9);
    EXPECT_EQ(sent().back()->method(), HttpMethod::GET);
    EXPECT_EQ(observer->take(), (std::vector<std::string>{
                                    "error 429 0 Request was rate limited due to too many requests. User must back off and retry later",
                                    "error 412 54103 Revision mismatch",
                                    "error 0 1400 Failed parsing document update metadata response",
                                    "updated remote {\"y\":2} prev {\"v\":1}"}));

    // An open of the open-or-create road fails quietly; a malformed open answer reports 1400.
    auto missing = make();
    script({FakeAnswer::respond(404, R"({"code":54100,"message":"Document not found"})")});
    expectError(missing->open("none", true), 404, 54100, "Document not found");
    script({FakeAnswer::respond(200, R"({"sid":"ET1","url":"u","revision":"1","last_event_id":1})")});
    expectError(missing->open("none", true), 0, SyncError::INTERNAL, "Failed parsing document open response");
    EXPECT_TRUE(observer->take().empty());
}

TEST_F(Document, QueuedWritesFoldIntoOneRequest)
{
    auto document = opened();
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto first = document->setData(object(R"({"n":1})"), nullptr);
    ASSERT_TRUE(fixture.transport->waitForRequests(2));
    auto mutator = std::make_shared<CountingMutator>([](auto) { return nullptr; });
    auto mutated = document->mutateData(mutator, std::make_shared<TSDocumentMetadata>(30));
    auto second = document->setData(object(R"({"n":2})"), nullptr);
    auto third = document->setData(object(R"({"n":3})"), std::make_shared<TSDocumentMetadata>(-1));
    auto ttl60 = document->setTtl(60);
    auto ttlUnset = document->setTtl(-1);

    script({FakeAnswer::respond(200, written("3", 3)),
            FakeAnswer::respond(200, "{}")});
    answer(0, 200, written("2", 2));
    const auto results = {await(first), await(mutated), await(second), await(third)};
    for (const auto& result : results)
        ASSERT_TRUE(result.success);
    EXPECT_EQ(await(mutated).value->serialize(), R"({"n":3})");
    EXPECT_EQ(await(second).value->serialize(), R"({"n":3})");
    EXPECT_TRUE(await(ttl60).success);
    EXPECT_TRUE(await(ttlUnset).success);
    EXPECT_TRUE(mutator->seen.empty());

    const auto requests = sent();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(bodyOf(2), R"({"data":{"n":3},"ttl":30})");
    EXPECT_EQ(bodyOf(3), R"({"ttl":60})");
}

TEST_F(Document, StateFromTheServiceAppliesOnlyWhenNewer)
{
    auto document = opened();
    const auto event = [&](int id, const std::string& extra) {
        return object(R"({"id":)" + std::to_string(id) + R"(,"document_revision":"r)" + std::to_string(id) + "\"" + extra + "}");
    };
    document->onSubscriptionUpdated(TSSubscriptionState::Receiving);
    document->onRemoteEvent("document_updated", event(1, R"(,"document_data":{"v":9})"), true);
    document->onRemoteEvent("document_updated", event(3, R"(,"document_data":{"v":3})"), true);
    document->onRemoteEvent("document_updated", object(R"({"id":4,"document_data":{}})"), true);
    document->onRemoteEvent("document_removed", object("{}"), true);
    document->onRemoteEvent("something_else", object("{}"), true);
    document->onSubscriptionError(TErrorInfo(403, 0, "forbidden"));
    document->onSubscriptionError(TErrorInfo(404, 0, "gone"));
    EXPECT_THROW(document->onRemoteEvent("document_updated", nullptr, true), std::logic_error);

    EXPECT_EQ(document->getData()->serialize(), R"({"v":3})");
    EXPECT_EQ(document->lastEventId(), 3);
    EXPECT_EQ(document->getExpirationDate(), 1551441600);  // a remote update carries no expiry

    // A local result that is not newer is returned to its caller, but neither applied nor told
    // to the observers, who heard a newer state.
    script({FakeAnswer::respond(200, written("2", 2))});
    const auto result = await(document->setData(object(R"({"v":2})"), nullptr));
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.value->serialize(), R"({"v":2})");
    EXPECT_EQ(document->getData()->serialize(), R"({"v":3})");

    document->unsubscribe();
    EXPECT_EQ(document->getData()->serialize(), R"({"v":3})");
    EXPECT_EQ(observer->take(), (std::vector<std::string>{"state 2 1", "updated remote {\"v\":3} prev {\"v\":1}",
                                                          "removed remote", "error 403 0 forbidden"}));
}

TEST_F(Document, OurOwnChangeIsHeardOnceByWhicheverReportComesFirstAndNeverAfterANewerState)
{
    // Each write is answered by its reply (event 2) and by the remote event of the same change,
    // in either order; or a newer change's event (3) comes before the reply.
    const struct
    {
        const char* what;
        std::function<future<ITSDocument::DataResult>(TSDocument&)> write;  ///< none for the removal
        int status;
        std::string reply;
        const char* local;  ///< heard from the reply
        const char* remote;  ///< heard from its event
    } cases[] = {
        {"set", [this](TSDocument& d) { return d.setData(object(R"({"v":2})"), nullptr); }, 200, written("2", 2),
         R"(updated local {"v":2} prev -)", R"(updated remote {"v":2} prev {"v":1})"},
        {"mutate",
         [this](TSDocument& d) {
             return d.mutateData(std::make_shared<CountingMutator>([this](auto) { return object(R"({"v":2})"); }), nullptr);
         },
         200, written("2", 2), R"(updated local {"v":2} prev -)", R"(updated remote {"v":2} prev {"v":1})"},
        {"removal", nullptr, 204, "", "removed local", "removed remote"},
    };
    enum class First
    {
        reply,
        itsEvent,
        newerEvent,
    };
    std::size_t pending = 0;
    for (const auto& c : cases) {
        for (const auto first : {First::reply, First::itsEvent, First::newerEvent}) {
            SCOPED_TRACE(std::string(c.what) + " first " + std::to_string(static_cast<int>(first)));
            auto document = opened();
            observer->take();
            script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
            const auto before = sent().size();
            std::function<bool()> settled;
            if (c.write) {
                auto result = c.write(*document);
                settled = [result] { return await(result).success; };
            } else {
                auto result = document->removeDocument();
                settled = [result] { return await(result).success; };
            }
            ASSERT_TRUE(fixture.transport->waitForRequests(before + 1));
            const auto event = [&](int id) {
                if (!c.write) {
                    document->onRemoteEvent("document_removed", object("{}"), true);
                    return;
                }
                document->onRemoteEvent("document_updated",
                                        object(R"({"id":)" + std::to_string(id) + R"(,"document_revision":"r","document_data":{"v":)" +
                                               std::to_string(id) + "}}"),
                                        true);
            };
            if (first != First::reply)
                event(first == First::itsEvent ? 2 : 3);
            answer(pending++, c.status, c.reply);
            EXPECT_TRUE(settled()) << "the caller gets its own result";
            if (first == First::reply)
                event(2);
            std::string expected = first == First::reply ? c.local : c.remote;
            if (first == First::newerEvent && c.write)
                expected = R"(updated remote {"v":3} prev {"v":1})";
            EXPECT_EQ(observer->take(), std::vector<std::string>{expected});
        }
    }
}

TEST_F(Document, AReplyHeldWhileANewerEventIsHeardIsNotToldAfterIt)
{
    test::LogCapture capture;
    auto document = opened();
    observer->take();
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto write = document->setData(object(R"({"v":5})"), nullptr);
    ASSERT_TRUE(fixture.transport->waitForRequests(2));

    // The reply (event 5) is applied and held before the observers hear of it; meanwhile the
    // event of a newer change (6) is applied and heard.
    auto held = capture.holdAt("update succeeded");
    std::thread replier([&] { document->onDocumentUpdated(2, "5", 5, object(R"({"v":5})"), 0); });
    test::OpenAndJoin atLast{*held, replier};
    ASSERT_TRUE(held->waitUntilHeld(EVENTUALLY));
    document->onRemoteEvent("document_updated", object(R"({"id":6,"document_revision":"6","document_data":{"v":6}})"), true);
    atLast.finish();

    const auto result = await(write);
    ASSERT_TRUE(result.success && result.value);
    EXPECT_EQ(result.value->serialize(), R"({"v":5})");
    EXPECT_EQ(document->getData()->serialize(), R"({"v":6})");
    EXPECT_EQ(observer->take(), std::vector<std::string>{R"(updated remote {"v":6} prev {"v":5})"})
        << "the observers went back from the state they heard";
}

/// On its first local update, meets the other document's observer inside its callback; then
/// writes to the other document from a helper thread and waits (guarded) for the write to be
/// queued. Before that the observer holds its own document's completion.
class CrossWriter : public ITSDocumentObserver
{
public:
    struct Meeting
    {
        std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;
    };

    CrossWriter(std::shared_ptr<Meeting> meeting, std::shared_ptr<ITSJsonParser> parser)
        : meeting(std::move(meeting)), parser(std::move(parser))
    {
    }

    void onOpened(std::shared_ptr<ITSDocument>) override {}
    void onRemoved(const TSEventContext&) override {}
    void onErrorOccurred(const TErrorInfo&) override {}
    void onSyncStateChanged(TSSubscriptionState, const std::string&) override {}
    void onUpdated(const TSEventContext& context, std::shared_ptr<const ITSJsonObject>,
                   std::shared_ptr<const ITSJsonObject>) override
    {
        if (!context.isLocal || called.exchange(true))
            return;
        {
            std::unique_lock<std::mutex> lock(meeting->mutex);
            ++meeting->arrived;
            meeting->changed.notify_all();
            met = meeting->changed.wait_for(lock, EVENTUALLY, [this] { return meeting->arrived == 2; });
        }
        std::unique_lock<std::mutex> lock(mutex);
        writer = std::thread([this] {
            other.lock()->setData(parser->parse(R"({"from":"observer"})"), nullptr);
            std::lock_guard<std::mutex> done(mutex);
            queued = true;
            changed.notify_all();
        });
        wroteThrough = changed.wait_for(lock, EVENTUALLY, [this] { return queued; });
    }

    std::shared_ptr<Meeting> meeting;
    std::shared_ptr<ITSJsonParser> parser;
    std::weak_ptr<TSDocument> other;
    std::atomic<bool> called{false};
    bool met = false;
    bool wroteThrough = false;
    bool queued = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::thread writer;
};

TEST_F(Document, ObserversWritingToEachOthersDocumentsFromTwoCompletionsAtOnceBothGetThrough)
{
    auto meeting = std::make_shared<CrossWriter::Meeting>();
    auto first = opened();
    auto second = opened();
    auto toSecond = std::make_shared<CrossWriter>(meeting, parser);
    auto toFirst = std::make_shared<CrossWriter>(meeting, parser);
    toSecond->other = second;
    toFirst->other = first;
    first->addListener(toSecond);
    second->addListener(toFirst);
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto firstWrite = first->setData(object(R"({"a":1})"), nullptr);
    auto secondWrite = second->setData(object(R"({"b":1})"), nullptr);
    ASSERT_TRUE(fixture.transport->waitForRequests(4));

    // Requests 3 and 4 complete at once on two threads; each observer, inside its callback,
    // writes to the other document.
    std::thread one([&] { first->onDocumentUpdated(3, "2", 2, object(R"({"a":1})"), 0); });
    std::thread two([&] { second->onDocumentUpdated(4, "2", 2, object(R"({"b":1})"), 0); });
    one.join();
    two.join();
    for (auto* writer : {toSecond.get(), toFirst.get()}) {
        if (writer->writer.joinable())
            writer->writer.join();
        EXPECT_TRUE(writer->met) << "both observers were inside their callbacks at once";
        EXPECT_TRUE(writer->wroteThrough) << "a write from an observer waited for the other document's completion";
    }
    EXPECT_TRUE(await(firstWrite).success);
    EXPECT_TRUE(await(secondWrite).success);
    ASSERT_TRUE(fixture.transport->waitForRequests(6)) << "each observer's write was sent";
}

TEST_F(Document, ConflictingMutationRereadsAndRunsAgainUpToItsLimit)
{
    auto document = opened(3);
    auto mutator = std::make_shared<CountingMutator>([this](std::shared_ptr<const ITSJsonObject> data) {
        auto next = data->clone();
        next->set("m", parser->create(1));
        return next;
    });
    script({FakeAnswer::respond(412),
            FakeAnswer::respond(200, read(R"({"v":5})", "5", 5)),
            FakeAnswer::respond(200, written("6", 6))});
    const auto result = await(document->mutateData(mutator, nullptr));
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.value->serialize(), R"({"m":1,"v":5})");
    EXPECT_EQ(mutator->seen, (std::vector<std::string>{R"({"v":1})", R"({"v":5})"}));
    auto requests = sent();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(headerOf(requests[1], "If-Match"), "\"1\"");
    EXPECT_EQ(requests[2]->method(), HttpMethod::GET);
    EXPECT_EQ(headerOf(requests[3], "If-Match"), "\"5\"");
    EXPECT_EQ(observer->take(), (std::vector<std::string>{"updated remote {\"v\":5} prev {\"v\":1}",
                                                          "updated local {\"m\":1,\"v\":5} prev -"}));

    // A read finding the document gone is a remote removal, and the mutation fails with it: the
    // mutator does not run again on the state held from before the conflict.
    script({FakeAnswer::respond(412), FakeAnswer::respond(404, R"({"code":54100,"message":"Document not found"})"),
            FakeAnswer::respond(412)});
    expectError(document->mutateData(mutator, nullptr), 404, 54100, "Document not found");
    EXPECT_EQ(sent().size(), 6u);
    EXPECT_EQ(mutator->seen.size(), 3u);
    EXPECT_EQ(observer->take(), std::vector<std::string>{"removed remote"});

    // Endless conflicts stop at the limit.
    script({FakeAnswer::respond(412),
            FakeAnswer::respond(200, read(R"({"v":7})", "7", 7)),
            FakeAnswer::respond(412),
            FakeAnswer::respond(200, read(R"({"v":7})", "7", 7)),
            FakeAnswer::respond(412)});
    expectError(document->mutateData(mutator, nullptr), 412, 0, "Precondition failed, optimistic concurrency error");
    EXPECT_EQ(sent().size(), 11u);
    EXPECT_EQ(observer->take(), (std::vector<std::string>{"updated remote {\"v\":7} prev {\"m\":1,\"v\":5}",
                                                          "error 412 0 Precondition failed, optimistic concurrency error"}));

    // A mutator without change sends nothing and answers the current data.
    auto unchanged = std::make_shared<CountingMutator>([](auto) { return nullptr; });
    const auto same = await(document->mutateData(unchanged, nullptr));
    ASSERT_TRUE(same.success);
    EXPECT_EQ(same.value->serialize(), R"({"v":7})");
    EXPECT_EQ(sent().size(), 11u);
}

// A mutation let go while it is still finding out what became of an attempt whose answer was lost
// (the resend met a conflict: the first attempt may be stored): its caller hears the rerun's own
// result where it still comes, else that the outcome is unknown, never that the mutation was not
// stored; its mutator never runs once the document is gone. A mutation none of whose attempts went
// unanswered is told, as before, that the document is destroyed.
TEST_F(Document, AMutationLetGoAfterAnUnansweredAttemptIsNeverToldItWasNotStored)
{
    using Kind = FakeAnswer::Kind;
    const auto lost = FakeAnswer::of(Kind::TransportFailure);
    const auto conflict = FakeAnswer::respond(412);
    const auto another = FakeAnswer::respond(200, read(R"({"v":9})", "9", 9));  // another client's state
    const auto held = FakeAnswer::of(Kind::Pending);
    const auto waiting = FakeAnswer::of(Kind::Unsent);  // waits for the connection: withdrawn on the let-go
    const std::string unknown = SyncError::OUTCOME_UNKNOWN_MESSAGE;
    const std::string destroyed = "Document is destroyed";
    struct Case
    {
        const char* name;
        std::vector<FakeAnswer> answers;  ///< the last one is held or waiting when the document goes
        std::uint32_t endStatus;          ///< then answers the held request (0: it stays held)
        std::string endBody;
        std::string told;  ///< "success", or the error message
    };
    const std::vector<Case> cases = {
        {"the read-back held", {lost, conflict, held}, 0, "", unknown},
        {"the rerun waiting for the connection", {lost, conflict, another, waiting}, 0, "", unknown},
        {"the rerun meeting a conflict", {lost, conflict, another, held}, 412, "", unknown},
        {"the rerun stored", {lost, conflict, another, held}, 200, written("10", 10), "success"},
        {"the read-back of the rerun's own conflict held", {lost, conflict, another, conflict, held}, 0, "", unknown},
        {"no attempt unanswered, the read-back held", {conflict, held}, 0, "", destroyed},
        {"no attempt unanswered, the rerun waiting", {conflict, another, waiting}, 0, "", destroyed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = opened();
        auto mutator = std::make_shared<CountingMutator>([this](auto) { return object(R"({"v":"mark"})"); });
        const auto runsOf = [&mutator] {
            std::lock_guard<std::mutex> lock(mutator->mutex);
            return mutator->seen.size();
        };
        const auto before = sent().size();
        const int withdrawnBefore = fixture.transport->withdrawn.load();
        {
            std::lock_guard<std::mutex> lock(fixture.transport->mutex);
            fixture.transport->answers.assign(c.answers.begin(), c.answers.end());
        }
        auto mutated = document->mutateData(mutator, nullptr);
        ASSERT_TRUE(fixture.transport->waitForRequests(before + c.answers.size(), ANSWER_LIMIT));
        const std::size_t last = pendingCount() - 1;
        const auto runs = runsOf();
        // The thread that sent the last request may hold the document a moment longer.
        const std::weak_ptr<TSDocument> gone = document;
        document.reset();
        ASSERT_TRUE(waitUntil([&] { return gone.expired(); }, ANSWER_LIMIT)) << "the document stayed alive";
        if (c.endStatus != 0)
            answer(last, c.endStatus, c.endBody);
        const auto told = await(mutated);
        EXPECT_EQ(told.success ? "success" : told.error.message, c.told);
        EXPECT_EQ(runsOf(), runs) << "the mutator ran after the document went";
        EXPECT_EQ(sent().size(), before + c.answers.size()) << "a request went out after the document went";
        EXPECT_EQ(fixture.transport->withdrawn.load() - withdrawnBefore, c.answers.back().kind == Kind::Unsent ? 1 : 0);
    }
}

TEST_F(Document, AWritesAnswerHandledWhereItArrivesCallsNoApplicationCodeThere)
{
    // The test thread completes the transport's request, as the transport's own thread does: the
    // write's answer is handled there, but the observer, the next action's mutator and the inline
    // continuation of a caller answered when the document goes are all called elsewhere, the
    // observer before the write's caller hears its result.
    struct ThreadObserver : RecordingObserver
    {
        void onUpdated(const TSEventContext& context, std::shared_ptr<const ITSJsonObject> data,
                       std::shared_ptr<const ITSJsonObject> previous) override
        {
            thread = std::this_thread::get_id();
            RecordingObserver::onUpdated(context, data, previous);
        }
        std::atomic<std::thread::id> thread{};
    };
    const auto answering = std::this_thread::get_id();
    auto watcher = std::make_shared<ThreadObserver>();
    script({FakeAnswer::respond(200, DOCUMENT_OPENED)});
    auto document = std::make_shared<TSDocument>(registry, service, subscriptions, executors::Asio(fixture.pool), watcher);
    ASSERT_TRUE(await(document->open("ET1", false)).success);

    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto write = document->setData(object(R"({"n":1})"), nullptr);
    ASSERT_TRUE(fixture.transport->waitForRequests(2));
    std::atomic<std::thread::id> mutatorThread{};
    auto mutator = std::make_shared<CountingMutator>([&](auto) {
        mutatorThread = std::this_thread::get_id();
        return nullptr;
    });
    auto mutated = document->mutateData(mutator, nullptr);
    answer(0, 200, written("2", 2));
    ASSERT_TRUE(await(write).success);
    EXPECT_EQ(watcher->seen("updated local"), std::vector<std::string>{R"(updated local {"n":1} prev -)"});
    EXPECT_NE(watcher->thread.load(), answering);
    ASSERT_TRUE(await(mutated).success);
    EXPECT_NE(mutatorThread.load(), std::thread::id());
    EXPECT_NE(mutatorThread.load(), answering);

    // Let go by the application while the answer's completion is held, the document's last
    // holder is the answering thread; the remove queued behind the write is answered when the
    // document ends (or by its reply, when it went out first), with a continuation that runs
    // where it is settled.
    auto second = document->setData(object(R"({"n":2})"), nullptr);
    ASSERT_TRUE(fixture.transport->waitForRequests(3));
    auto continuation = std::make_shared<std::promise<std::thread::id>>();
    auto continued = continuation->get_future();
    script({FakeAnswer::respond(204)});
    document->removeDocument().then([continuation](const TSOperationResult<void>&) {
        continuation->set_value(std::this_thread::get_id());
    });
    test::LogCapture log;
    auto held = log.holdAt("update succeeded");
    std::thread transport([&] { answer(1, 200, written("3", 3)); });
    const auto transportThread = transport.get_id();
    ASSERT_TRUE(held->waitUntilHeld());
    document.reset();
    held->open();
    transport.join();
    ASSERT_TRUE(await(second).success);
    ASSERT_EQ(continued.wait_for(EVENTUALLY), std::future_status::ready);
    EXPECT_NE(continued.get(), transportThread);
}

TEST_F(Document, AWriteAnsweredOnTheTransportsThreadAfterThePoolStoppedCallsNoApplicationCodeThere)
{
    // An application may stop its pool while answers still arrive: the observers and the queued
    // mutation, which the answer would have left to the pool, are not run on this thread instead.
    auto document = opened();
    observer->take();
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto write = document->setData(object(R"({"n":1})"), nullptr);
    ASSERT_TRUE(fixture.transport->waitForRequests(2));
    std::atomic<int> mutations{0};
    auto mutator = std::make_shared<CountingMutator>([&](auto) {
        ++mutations;
        return nullptr;
    });
    auto mutated = document->mutateData(mutator, nullptr);
    fixture.pool->stop();
    answer(0, 200, written("2", 2));
    EXPECT_EQ(observer->seen(), std::vector<std::string>{});
    EXPECT_EQ(mutations.load(), 0);
}

TEST_F(Document, AWritesPublicationLeftToAPoolThatStopsBeforeRunningItFreesWhatItHolds)
{
    // The pool's threads are kept busy while the write's answer is handled on the transport's
    // thread, and the pool stops before it runs what was left to it: the observers are not told,
    // and nothing of the write outlives the document, the pool and the application's references.
    auto document = opened();
    observer->take();
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto data = object(R"({"n":1})");
    const std::weak_ptr<ITSJsonObject> writtenData = data;
    (void)document->setData(std::move(data), nullptr);
    ASSERT_TRUE(fixture.transport->waitForRequests(2));

    occupyPool();
    answer(0, 200, written("2", 2));
    stopBusyPool();
    EXPECT_EQ(observer->seen(), std::vector<std::string>{});

    const std::weak_ptr<TSDocument> instance = document;
    document.reset();
    fixture.pool = std::make_shared<ThreadedExecutor>(1, "Spare");
    EXPECT_TRUE(instance.expired());
    EXPECT_TRUE(writtenData.expired());
}

TEST_F(Document, AWritesCallerIsAnsweredWhenThePoolStopsBeforeRunningWhatItsAnswerLeftThere)
{
    // As above, with the client shut down before its pool stops: the caller is still answered,
    // with the write's own result, once the pool is destroyed; its continuation, which was to run
    // on the pool, fails instead of waiting for ever.
    auto document = opened();
    observer->take();
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto write = document->setData(object(R"({"n":1})"), nullptr);
    auto continued = write.then([](const ITSDocument::DataResult& result) { return result.success; });
    ASSERT_TRUE(fixture.transport->waitForRequests(2));

    occupyPool();
    answer(0, 200, written("2", 2));
    (void)service->waitActivitiesCompleted(0);  // the client's shutdown(0)
    stopBusyPool();
    EXPECT_FALSE(write.get(std::chrono::milliseconds(0)).has_value());

    fixture.pool = std::make_shared<ThreadedExecutor>(1, "Spare");
    const auto outcome = write.get(std::chrono::milliseconds(0));
    ASSERT_TRUE(outcome.has_value()) << "the caller was never answered";
    EXPECT_TRUE(outcome->success);
    EXPECT_THROW(continued.get(std::chrono::milliseconds(0)), TaskDropped);
    EXPECT_EQ(observer->seen(), std::vector<std::string>{});
}

TEST_F(Document, APoolLetGoWhileTheTransportsThreadHandlesAnAnswerFailsNothingThere)
{
    // The application stops its pool and lets it go while the transport's thread is inside the
    // write's answer, which then holds the pool last. What the pool frees unrun is answered off
    // that thread: the caller hears its result, and the failure of its dropped continuation
    // reaches the failure handler elsewhere.
    auto document = opened();
    observer->take();
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto write = document->setData(object(R"({"n":1})"), nullptr);
    auto failure = std::make_shared<std::promise<std::thread::id>>();
    auto failedOn = failure->get_future();
    write.then([](const ITSDocument::DataResult& result) { return result.success; })
        .then([](bool) {}, [failure](const std::exception_ptr&) { failure->set_value(std::this_thread::get_id()); });
    ASSERT_TRUE(fixture.transport->waitForRequests(2));
    // The open's answer may still be ending on a pool thread, which would then wait for the
    // document's queue, kept by the held answer below, and the pool's stop for that thread.
    drainPool();

    test::LogCapture log;
    auto held = log.holdAt("update succeeded");
    std::thread transport([&] { answer(0, 200, written("2", 2)); });
    const auto transportThread = transport.get_id();
    ASSERT_TRUE(held->waitUntilHeld());
    const std::weak_ptr<AbstractExecutor> pool = fixture.pool;
    fixture.pool->stop();
    fixture.pool = std::make_shared<ThreadedExecutor>(1, "Spare");
    EXPECT_FALSE(pool.expired());  // the transport's thread holds it
    held->open();
    transport.join();

    ASSERT_EQ(failedOn.wait_for(EVENTUALLY), std::future_status::ready) << "the continuation was never answered";
    EXPECT_NE(failedOn.get(), transportThread);
    EXPECT_TRUE(await(write).success);
    EXPECT_EQ(observer->seen(), std::vector<std::string>{});
}

TEST_F(Document, EveryCallerGetsAnAnswer)
{
    auto document = make();
    // Refused at once: no data, no mutator; no url yet.
    expectError(document->setData(nullptr, nullptr), 400, 54101, "Document data may not be null");
    expectError(document->mutateData(nullptr, nullptr), 0, SyncError::INTERNAL, "Mutator may not be null");
    expectError(document->setTtl(5), 0, SyncError::INTERNAL, "Operation cannot be carried out");
    expectError(document->removeDocument(), 0, SyncError::INTERNAL, "Operation cannot be carried out");
    EXPECT_TRUE(sent().empty());

    // Still queued or in flight when the document goes.
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto opening = document->open("ET1", false);
    ASSERT_TRUE(fixture.transport->waitForRequests(1));
    auto writing = document->setData(object("{}"), nullptr);
    document.reset();
    expectError(opening, 0, SyncError::INTERNAL, "Document is destroyed");
    expectError(writing, 0, SyncError::INTERNAL, "Document is destroyed");
}

// The document is let go with its write in flight, and held as it goes, before it has settled
// what becomes of the write: the write's end arrives meanwhile (an answer, a refusal, the
// client's shutdown), finds no document, and is what its caller hears once the document is gone.
TEST_F(Document, AWriteWhoseDocumentGoesAsItEndsIsAnsweredWithItsEnd)
{
    struct Case
    {
        const char* name;
        std::function<void()> end;
        bool success;
        std::uint32_t code;
    };
    const std::vector<Case> cases = {
        {"stored", [this] { answer(pendingCount() - 1, 200, written("2", 2)); }, true, 0},
        {"refused", [this] { answer(pendingCount() - 1, 400, R"({"code":54321,"message":"no"})"); }, false, 54321},
        {"shut down", [this] { service->waitActivitiesCompleted(0); }, false, SyncError::TERMINATED},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto document = opened();
        script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
        const auto sentBefore = sent().size();
        auto write = document->setData(object(R"({"n":1})"), nullptr);
        ASSERT_TRUE(fixture.transport->waitForRequests(sentBefore + 1));
        // The open's activity may still be reporting to the document on a pool thread, under its
        // own lock: let go while it does, the document would end there, held with that lock, and
        // the shutdown's end would wait for it. Only once the test holds the last reference does
        // the document end on the thread that lets it go.
        ASSERT_TRUE(waitUntil([&] { return document.use_count() == 1; }));
        test::LogCapture log;
        auto held = log.holdAt("in flight");
        std::thread going([&] { document.reset(); });
        ASSERT_TRUE(held->waitUntilHeld());
        row.end();
        held->open();
        going.join();
        const auto outcome = await(write);
        EXPECT_EQ(outcome.success, row.success) << outcome.error.message;
        EXPECT_EQ(outcome.error.code, row.code) << outcome.error.message;
        if (row.success) {
            EXPECT_EQ(outcome.value->serialize(), R"({"n":1})");
        }
    }
}

TEST_F(Document, ThrowingObserversAndContinuationsDoNotStallTheQueue)
{
    auto document = opened();
    observer->throwOnUpdate = true;
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto write = document->setData(object(R"({"t":1})"), nullptr);
    ASSERT_TRUE(fixture.transport->waitForRequests(2));
    std::atomic<int> continued{0};
    auto removed = document->removeDocument();
    removed.then([&](const TSOperationResult<void>&) {
        ++continued;
        throw std::runtime_error("continuation fails");
    });
    script({FakeAnswer::respond(204), FakeAnswer::respond(200, "{}")});
    auto ttl = document->setTtl(1);
    answer(0, 200, written("2", 2));
    EXPECT_TRUE(await(write).success);
    EXPECT_TRUE(await(removed).success);
    EXPECT_TRUE(await(ttl).success);
    EXPECT_EQ(continued.load(), 1);
}

TEST_F(Document, AfterTheClientsShutdownActionsAreRejectedAsTerminated)
{
    auto ended = endedService();
    auto document = std::make_shared<TSDocument>(registry, ended, subscriptions, executors::Asio(fixture.pool), observer);
    expectError(document->open("ET1", false), 0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE);
    expectError(document->create("", "", nullptr, -1), 0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE);
    EXPECT_TRUE(sent().empty());
}

class BadRetryPeriod : public Document
{
protected:
    BadRetryPeriod() : Document({{"LUMOSyncMaxRetryPeriod", "soon"}}) {}
};

TEST_F(BadRetryPeriod, ActionWhoseStartThrowsIsRejectedAndTheQueueMovesOn)
{
    auto document = make();
    const auto opening = await(document->open("ET1", false));
    EXPECT_FALSE(opening.success);
    EXPECT_EQ(opening.error.code, SyncError::INTERNAL);
    expectError(document->create("", "", nullptr, -1), 0, SyncError::INTERNAL, opening.error.message);
}

class EmptyAddress : public Document
{
protected:
    EmptyAddress() : Document({}) { fixture.configuration->values["LUMODataServiceAddr"] = ""; }
};

TEST_F(EmptyAddress, RequestsThatCannotBeBuiltFailWithTheirText)
{
    auto document = make();
    expectError(document->create("", "", nullptr, -1), 0, SyncError::INTERNAL, "Failed crafting document create request");
    expectError(document->open("ET1", false), 0, SyncError::INTERNAL, "URI may not be empty!");
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace lumo::sync_test
