// Message streams over the fake transport: their queue, requests, publishes and remote events.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "ObjectFixture.h"
#include "SubscriptionFakes.h"
#include "Sync/SyncErrors.h"
#include "Sync/TSStream.h"

namespace lumo::sync_test {
namespace {

constexpr const char* STREAM_OPENED =
    R"({"sid":"TO1","url":"https://cds.test/v3/Streams/TO1","links":{"messages":"https://cds.test/v3/Streams/TO1/Messages"},"unique_name":"chat","date_expires":"2019-03-01T12:00:00Z"})";
constexpr const char* STREAM_CREATED =
    R"({"sid":"TO2","url":"https://cds.test/v3/Streams/TO2","links":{"messages":"https://cds.test/v3/Streams/TO2/Messages"}})";

/// Every call as one line of text, e.g. "message remote TZ1 {"v":1}".
class RecordingStreamObserver : public ITSStreamObserver, public CallLog
{
public:
    void onOpened(std::shared_ptr<ITSStream>) override { add("opened"); }
    void onRemoved(const TSEventContext& context) override { add(std::string("removed ") + where(context)); }
    void onMessagePublished(const TSEventContext& context, std::shared_ptr<const ITSStreamMessage> message) override
    {
        add(std::string("message ") + where(context) + " " + message->getSid() + " " + message->getData()->serialize());
    }
    void onErrorOccurred(const TErrorInfo& error) override
    {
        add("error " + std::to_string(error.status) + " " + std::to_string(error.code) + " " + error.message);
    }
    void onSubscriptionChanged(TSSubscriptionState state) override
    {
        add("state " + std::to_string(static_cast<int>(state)));
    }
};

/// How many other clients' messages `Stream::hearOthers` sends: more than the stream remembers.
constexpr std::size_t OTHERS = TSStream::REMEMBERED_MESSAGES + 1;

class Stream : public ObjectTest
{
protected:
    std::shared_ptr<TSStream> make()
    {
        return std::make_shared<TSStream>(registry, service, subscriptions, executors::Asio(fixture.pool), observer);
    }
    /// A stream opened with `STREAM_OPENED`.
    std::shared_ptr<TSStream> opened()
    {
        script({FakeAnswer::respond(200, STREAM_OPENED)});
        auto stream = make();
        const auto result = await(stream->open("TO1", false));
        EXPECT_TRUE(result.success) << result.error.message;
        return stream;
    }

    /// A "stream_message_published" event for the message `sid` with `data`.
    std::shared_ptr<ITSJsonObject> messageEvent(const std::string& sid, const std::string& data)
    {
        return object(R"({"stream_sid":"TO1","message_sid":")" + sid + R"(","message_data":)" + data + "}");
    }
    /// `count` other clients' messages, each with data of its own; answers `count`.
    std::size_t hearOthers(TSStream& stream, const std::string& prefix, std::size_t count = OTHERS)
    {
        for (std::size_t i = 0; i < count; ++i) {
            const auto n = std::to_string(i);
            stream.onRemoteEvent("stream_message_published", messageEvent(prefix + n, R"({"other":)" + n + "}"), true);
        }
        return count;
    }

    std::shared_ptr<RecordingStreamObserver> observer = std::make_shared<RecordingStreamObserver>();
};

TEST_F(Stream, OperationsSendTheirRequestsAndTakeTheServiceState)
{
    auto stream = make();
    EXPECT_EQ(stream->lastEventId(), -1);
    EXPECT_EQ(stream->type(), "stream");
    script({FakeAnswer::respond(200, STREAM_OPENED)});
    const auto result = await(stream->open("a/b c", false));
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.value.get(), static_cast<ITSStream*>(stream.get()));
    EXPECT_EQ(stream->getSid(), "TO1");
    EXPECT_EQ(stream->getUniqueName(), "chat");
    EXPECT_EQ(stream->getExpirationDate(), 1551441600);

    script({FakeAnswer::respond(201, R"({"sid":"TZ1"})")});
    const auto published = await(stream->publishMessage(object(R"({"text":"hi"})")));
    ASSERT_TRUE(published.success);
    EXPECT_EQ(published.value, "TZ1");
    script({FakeAnswer::respond(200, R"({"date_expires":null})")});
    EXPECT_TRUE(await(stream->setTtl(-1)).success);
    EXPECT_EQ(stream->getExpirationDate(), 0);
    script({FakeAnswer::respond(204)});
    EXPECT_TRUE(await(stream->removeStream()).success);

    // A create sends only the unique name and the time to live; an open answer without a
    // unique name clears the one held.
    auto named = make();
    script({FakeAnswer::respond(201, STREAM_CREATED)});
    auto creating = named->create("n", "purpose", object(R"({"ignored":1})"), 10);
    EXPECT_EQ(named->getUniqueName(), "n");
    EXPECT_TRUE(await(creating).success);
    EXPECT_EQ(named->getUniqueName(), "n");
    script({FakeAnswer::respond(201, STREAM_CREATED)});
    EXPECT_TRUE(await(make()->create("", "", nullptr, -1)).success);
    script({FakeAnswer::respond(200, STREAM_CREATED)});
    EXPECT_TRUE(await(named->open("TO2", false)).success);
    EXPECT_EQ(named->getUniqueName(), "");

    const auto requests = sent();
    ASSERT_EQ(requests.size(), 7u);
    const struct
    {
        HttpMethod method;
        const char* uri;
        const char* body;
    } expected[] = {
        {HttpMethod::GET, "https://cds.test/v3/Streams/a%2fb%20c", ""},
        {HttpMethod::POST, "https://cds.test/v3/Streams/TO1/Messages", R"({"data":{"text":"hi"}})"},
        {HttpMethod::POST, "https://cds.test/v3/Streams/TO1", "{}"},
        {HttpMethod::DELETE, "https://cds.test/v3/Streams/TO1", ""},
        {HttpMethod::POST, "https://cds.test/v3/Streams", R"({"ttl":10,"unique_name":"n"})"},
        {HttpMethod::POST, "https://cds.test/v3/Streams", "{}"},
        {HttpMethod::GET, "https://cds.test/v3/Streams/TO2", ""},
    };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i]->method(), expected[i].method);
        EXPECT_EQ(requests[i]->uri(), expected[i].uri);
        EXPECT_EQ(bodyOf(i), expected[i].body);
        EXPECT_EQ(TSCoreDataActivity::getHeaderData(requests[i]->headers(), "If-Match"), "");
    }
    EXPECT_EQ(observer->take(),
              (std::vector<std::string>{"message local TZ1 {\"text\":\"hi\"}", "removed local"}));
    std::lock_guard<std::mutex> lock(subscriptions->mutex);
    // The second instance created under TO2 while `named` lives leaves the subscription to it.
    EXPECT_EQ(subscriptions->subscribed, (std::vector<std::string>{"TO1", "TO2", "TO2"}));
}

TEST_F(Stream, StatusesDecideRetryFailureOrSuccess)
{
    // 429 is sent again for opens only; 502 to 504 for every request.
    script({FakeAnswer::respond(429), FakeAnswer::respond(502), FakeAnswer::respond(200, STREAM_OPENED)});
    auto stream = make();
    EXPECT_TRUE(await(stream->open("TO1", false)).success);
    EXPECT_EQ(sent().size(), 3u);
    script({FakeAnswer::respond(429)});
    expectError(stream->setTtl(5), 429, 0,
                "Request was rate limited due to too many requests. User must back off and retry later");
    script({FakeAnswer::respond(204)});
    expectError(stream->setTtl(5), 204, 0, "Unknown service error");
    script({FakeAnswer::respond(200, "not json")});
    expectError(stream->setTtl(5), 0, SyncError::INTERNAL, "Failed parsing stream update metadata response");
    script({FakeAnswer::respond(200, R"({"date_expires":5})")});
    expectError(stream->setTtl(5), 0, SyncError::INTERNAL, "Failed parsing stream update metadata response");
    script({FakeAnswer::respond(200)});
    EXPECT_TRUE(await(stream->removeStream()).success);
    EXPECT_EQ(observer->take(), (std::vector<std::string>{
                                    "error 429 0 Request was rate limited due to too many requests. User must back off and retry later",
                                    "error 204 0 Unknown service error",
                                    "error 0 1400 Failed parsing stream update metadata response",
                                    "error 0 1400 Failed parsing stream update metadata response",
                                    "removed local"}));

    // Unreadable create and open answers fail with 1400; an open of the open-or-create road
    // fails quietly, a plain open tells the observers.
    script({FakeAnswer::respond(201, R"({"sid":"TO2","url":"https://cds.test/v3/Streams/TO2"})")});
    expectError(make()->create("", "", nullptr, -1), 0, SyncError::INTERNAL, "Failed parsing stream create response");
    script({FakeAnswer::respond(200, R"({"sid":"TO2","links":{}})")});
    expectError(make()->open("TO2", true), 0, SyncError::INTERNAL, "Failed parsing stream open response");
    script({FakeAnswer::respond(404, R"({"code":54100,"message":"Stream not found"})")});
    expectError(make()->open("none", true), 404, 54100, "Stream not found");
    EXPECT_EQ(observer->take(), std::vector<std::string>{"error 0 1400 Failed parsing stream create response"});
    expectError(make()->open("none", false), 404, 54100, "Stream not found");
    EXPECT_EQ(observer->take(), std::vector<std::string>{"error 404 54100 Stream not found"});
}

TEST_F(Stream, APublishIsRefusedBeforeTheOpenWithoutARequest)
{
    auto stream = make();
    expectError(stream->publishMessage(nullptr), 400, 54251, "Message data may not be null");
    expectError(stream->publishMessage(object("{}")), 0, SyncError::INTERNAL, "Stream is not open");
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(observer->take().empty());
}

TEST_F(Stream, APublishSettlesOnceAndIsNeverSentAgainAfterA2xx)
{
    auto stream = opened();
    observer->take();
    // The request runs on a context that counts its end, so that a second report of the same
    // failure would be seen.
    auto context = std::make_shared<CountingContext>(fixture.services);
    const std::string messages = "https://cds.test/v3/Streams/TO1/Messages";
    const struct
    {
        std::vector<FakeAnswer> answers;
        std::string url;
        std::size_t requests;
        std::uint32_t status, code;
        const char* message;  ///< the message SID on success
    } cases[] = {
        {{FakeAnswer::respond(201, "not json")}, messages, 1, 0, SyncError::INTERNAL, "Failed parsing message publication response"},
        {{FakeAnswer::respond(201, R"({"sid":7})")}, messages, 1, 0, SyncError::INTERNAL, "Failed parsing message publication response"},
        {{FakeAnswer::respond(200, R"({"sid":"TZ1"})")}, messages, 1, 200, 0, "Unknown service error"},
        {{FakeAnswer::respond(429)}, messages, 1, 429, 0, "Request was rate limited due to too many requests. User must back off and retry later"},
        {{FakeAnswer::respond(403, R"({"code":54007,"message":"denied"})")}, messages, 1, 403, 54007, "denied"},
        {{FakeAnswer::respond(201, R"({"sid":"TZ1"})")}, "https://elsewhere.test/Messages", 0, 0, SyncError::INTERNAL, "Failed crafting message publication request"},
        {{FakeAnswer::respond(503), FakeAnswer::respond(201, R"({"sid":"TZ2"})")}, messages, 2, 0, 0, "TZ2"},
    };
    int completions = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto before = sent().size();
        {
            std::lock_guard<std::mutex> lock(fixture.transport->mutex);
            fixture.transport->answers.assign(c.answers.begin(), c.answers.end());
        }
        TSStreamActivity::Arguments args;
        args.url = c.url;
        args.data = object(R"({"n":1})");
        args.promise = std::make_shared<TSPublishPromise>();
        auto result = args.promise->get_future();
        auto activity = std::make_shared<TSStreamActivity>(TSStreamActivity::Kind::Publish, context, registry, 50,
                                                           std::weak_ptr<ITSStreamActivityObserver>(stream), args);
        ASSERT_TRUE(activity->start());
        ASSERT_TRUE(context->waitForCompletions(++completions));
        const auto outcome = await(result);
        if (c.status == 0 && c.code == 0) {
            EXPECT_TRUE(outcome.success);
            EXPECT_EQ(outcome.value, c.message);
            EXPECT_EQ(observer->take(), std::vector<std::string>{std::string("message local ") + c.message + " {\"n\":1}"});
        } else {
            EXPECT_FALSE(outcome.success);
            EXPECT_EQ(outcome.value, "");
            EXPECT_EQ(outcome.error.status, c.status);
            EXPECT_EQ(outcome.error.code, c.code);
            EXPECT_EQ(outcome.error.message, c.message);
            EXPECT_EQ(observer->take(), std::vector<std::string>{"error " + std::to_string(c.status) + " " +
                                                                 std::to_string(c.code) + " " + c.message});
        }
        EXPECT_EQ(sent().size(), before + c.requests);
    }
}

TEST_F(Stream, APublishWhoseStreamIsGoneIsAnsweredWithItsOutcome)
{
    auto stream = opened();
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto publishing = stream->publishMessage(object("{}"));
    ASSERT_TRUE(fixture.transport->waitForRequests(2));
    // a pool task of the open may still hold the stream for a moment
    const std::weak_ptr<TSStream> gone = stream;
    stream.reset();
    ASSERT_TRUE(waitUntil([&] { return gone.expired(); }, EVENTUALLY));
    answer(0, 201, R"({"sid":"TZ1"})");
    // The message is stored: its publisher hears so, whatever became of the stream.
    const auto published = await(publishing);
    EXPECT_TRUE(published.success) << published.error.message;
    EXPECT_EQ(published.value, "TZ1");
}

TEST_F(Stream, SetTtlAbsorbsOnlyWaitingSetTtls)
{
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto stream = make();
    auto creating = stream->create("", "", nullptr, 5);
    ASSERT_TRUE(fixture.transport->waitForRequests(1));
    auto first = stream->setTtl(10);
    auto removing = stream->removeStream();
    auto second = stream->setTtl(-1);
    auto third = stream->setTtl(20);
    script({FakeAnswer::respond(204), FakeAnswer::respond(200, "{}")});
    answer(0, 201, STREAM_CREATED);
    EXPECT_TRUE(await(creating).success);
    EXPECT_TRUE(await(removing).success);
    EXPECT_TRUE(await(first).success);
    EXPECT_TRUE(await(second).success);
    EXPECT_TRUE(await(third).success);
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1]->method(), HttpMethod::DELETE);
    EXPECT_EQ(bodyOf(2), R"({"ttl":20})");

    // A setTtl in flight is not absorbed: both are sent, in order.
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto inFlight = stream->setTtl(1);
    ASSERT_TRUE(fixture.transport->waitForRequests(4));
    script({FakeAnswer::respond(200, "{}")});
    auto next = stream->setTtl(2);
    answer(1, 200, "{}");
    EXPECT_TRUE(await(inFlight).success);
    EXPECT_TRUE(await(next).success);
    EXPECT_EQ(bodyOf(3), R"({"ttl":1})");
    EXPECT_EQ(bodyOf(4), R"({"ttl":2})");
}

TEST_F(Stream, RemoteEventsReachTheObserversOnce)
{
    auto stream = opened();
    observer->take();
    const auto message = object(R"({"stream_sid":"TO1","message_sid":"TZ9","message_data":{"v":1}})");
    stream->onSubscriptionUpdated(TSSubscriptionState::Established);
    stream->onRemoteEvent("stream_message_published", message, true);
    stream->onRemoteEvent("stream_message_published", message, false);
    stream->onRemoteEvent("list_item_added", object("{}"), true);
    EXPECT_THROW(stream->onRemoteEvent("stream_message_published", object(R"({"message_sid":"TZ1"})"), true),
                 std::logic_error);
    stream->onRemoteEvent("stream_removed", object(R"({"stream_sid":"TO1"})"), true);
    stream->onSubscriptionError(TErrorInfo(403, 54007, "denied"));
    stream->onSubscriptionError(TErrorInfo(404, 54100, "gone"));
    // A message delivered twice, and a removal reported twice, are heard once.
    EXPECT_EQ(observer->take(), (std::vector<std::string>{
                                    "state " + std::to_string(static_cast<int>(TSSubscriptionState::Established)),
                                    "message remote TZ9 {\"v\":1}", "removed remote",
                                    "error 403 54007 denied"}));
    EXPECT_EQ(stream->lastEventId(), -1);
    EXPECT_EQ(stream->getSid(), "TO1");  // a removal keeps the identity
}

/// The lines that are not about other clients' messages.
std::vector<std::string> withoutOthers(const std::vector<std::string>& lines)
{
    std::vector<std::string> kept;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept),
                 [](const std::string& line) { return line.find(R"({"other":)") == std::string::npos; });
    return kept;
}

TEST_F(Stream, APublishersOwnMessageIsHeardOnceByWhicheverReportComesFirstAndNeverAgainHoweverBusyTheStream)
{
    // The steps, one publish each: R its reply, F its reply unreadable (the publish fails, the
    // message was stored all the same), D its reply delivered again, E its message's event (a
    // repeated delivery after the first), O more other clients' messages than the stream
    // remembers, o one fewer than it remembers.
    const struct
    {
        const char* steps;
        std::vector<std::string> heard;  ///< "local" or "remote" for our message, "error" for F
    } cases[] = {
        {"RE", {"local"}},
        {"ER", {"remote"}},
        {"OROE", {"local"}},
        {"EOR", {"remote"}},
        {"REE", {"local"}},
        {"REEE", {"local"}},
        {"ERE", {"remote"}},
        {"EERE", {"remote"}},
        {"RDE", {"local"}},
        {"REDE", {"local"}},
        {"ROEoE", {"local"}},
        {"ROEoD", {"local"}},
        {"EORoE", {"remote"}},
        {"EFE", {"remote", "error"}},
        {"FEoE", {"error", "remote"}},
    };
    auto stream = opened();
    observer->take();
    std::size_t pending = 0;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        const std::string sid = "TZ" + std::to_string(++n);
        script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
        const auto before = sent().size();
        auto published = stream->publishMessage(object(R"({"v":1})"));
        ASSERT_TRUE(fixture.transport->waitForRequests(before + 1));
        std::size_t others = 0;
        for (const char* step = c.steps; *step != '\0'; ++step) {
            switch (*step) {
            case 'R': {
                answer(pending++, 201, R"({"sid":")" + sid + R"("})");
                const auto result = await(published);
                ASSERT_TRUE(result.success);
                EXPECT_EQ(result.value, sid);
                break;
            }
            case 'F':
                answer(pending++, 201, "not json");
                expectError(published, 0, SyncError::INTERNAL, "Failed parsing message publication response");
                break;
            case 'D': {
                TSPublishPromise again;
                stream->onMessagePublished(0, sid, object(R"({"v":1})"), again);
                break;
            }
            case 'E': stream->onRemoteEvent("stream_message_published", messageEvent(sid, R"({"v":1})"), true); break;
            case 'O': others += hearOthers(*stream, sid + "-" + std::to_string(others) + "-", OTHERS); break;
            case 'o':
                others += hearOthers(*stream, sid + "-" + std::to_string(others) + "-",
                                     TSStream::REMEMBERED_MESSAGES - 1);
                break;
            default: FAIL() << "unknown step " << *step;
            }
        }
        std::vector<std::string> expected;
        for (const auto& line : c.heard) {
            expected.push_back(line == "error" ? "error 0 1400 Failed parsing message publication response"
                                               : "message " + line + " " + sid + R"( {"v":1})");
        }
        const auto heard = observer->take();
        EXPECT_EQ(withoutOthers(heard), expected);
        EXPECT_EQ(heard.size(), expected.size() + others);
    }
}

TEST_F(Stream, ManyPublishesInFlightAreEachHeardOnceWhateverTheirEnd)
{
    // Three publishes of the same data in flight; the second one's event, another client's message
    // of that data, and a crowd of others come before any reply. The third one's reply cannot be
    // read (it fails, but its message was stored); another publish of that data begins and fails.
    // Last, every message is delivered again.
    auto stream = opened();
    observer->take();
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    std::vector<future<TSOperationResult<std::string>>> published;
    for (std::size_t i = 0; i < 3; ++i) {
        published.push_back(stream->publishMessage(object(R"({"v":1})")));
        ASSERT_TRUE(fixture.transport->waitForRequests(i + 2));  // answered below in this order
    }
    const auto event = [&](const std::string& sid) {
        stream->onRemoteEvent("stream_message_published", messageEvent(sid, R"({"v":1})"), true);
    };
    event("TZ2");
    event("TX9");
    hearOthers(*stream, "TY");
    answer(0, 201, R"({"sid":"TZ1"})");
    EXPECT_EQ(await(published[0]).value, "TZ1");
    answer(2, 201, "not json");
    expectError(published[2], 0, SyncError::INTERNAL, "Failed parsing message publication response");
    script({FakeAnswer::respond(403, R"({"code":54007,"message":"denied"})")});
    expectError(stream->publishMessage(object(R"({"v":1})")), 403, 54007, "denied");
    hearOthers(*stream, "TW");
    answer(1, 201, R"({"sid":"TZ2"})");
    EXPECT_EQ(await(published[1]).value, "TZ2");
    event("TZ1");
    event("TZ3");
    for (const auto* again : {"TX9", "TZ1", "TZ2", "TZ3"}) {
        event(again);  // delivered again
    }
    EXPECT_EQ(withoutOthers(observer->take()),
              (std::vector<std::string>{"message remote TZ2 {\"v\":1}", "message remote TX9 {\"v\":1}",
                                        "message local TZ1 {\"v\":1}",
                                        "error 0 1400 Failed parsing message publication response",
                                        "error 403 54007 denied", "message remote TZ3 {\"v\":1}"}));
}

TEST_F(Stream, EveryCallerGetsAnAnswer)
{
    auto stream = make();
    expectError(stream->setTtl(5), 0, SyncError::INTERNAL, "Operation cannot be carried out");
    expectError(stream->removeStream(), 0, SyncError::INTERNAL, "Operation cannot be carried out");
    expectError(stream->open("", false), 0, SyncError::INTERNAL, "Operation cannot be carried out");
    EXPECT_TRUE(sent().empty());

    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto opening = stream->open("TO1", false);
    ASSERT_TRUE(fixture.transport->waitForRequests(1));
    auto removing = stream->removeStream();
    stream.reset();
    expectError(opening, 0, SyncError::INTERNAL, "Stream is destroyed");
    expectError(removing, 0, SyncError::INTERNAL, "Stream is destroyed");
}

TEST_F(Stream, AfterTheClientsShutdownCallsAreAnsweredAsTerminated)
{
    auto ended = endedService();
    auto stream = std::make_shared<TSStream>(registry, ended, subscriptions, executors::Asio(fixture.pool), observer);
    expectError(stream->open("TO1", false), 0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE);
    expectError(stream->create("", "", nullptr, -1), 0, SyncError::TERMINATED, SyncError::TERMINATED_MESSAGE);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Stream, AnInstanceOpenedAgainTakesWhatAnEarlierOneToldOrPublishedAsHeard)
{
    // One client's memories, shared by its instances of TO1: the first tells its publish's reply,
    // the second is let go with its publish in flight, the third hears both events.
    const auto memories = std::make_shared<TSStreamMemories>(std::chrono::hours(1));
    const auto openedWithMemories = [&] {
        script({FakeAnswer::respond(200, STREAM_OPENED)});
        auto stream = std::make_shared<TSStream>(registry, service, subscriptions, executors::Asio(fixture.pool),
                                                 observer, memories);
        EXPECT_TRUE(await(stream->open("TO1", false)).success);
        return stream;
    };
    const auto release = [](std::shared_ptr<TSStream>& stream) {
        const std::weak_ptr<TSStream> gone = stream;
        stream.reset();
        EXPECT_TRUE(waitUntil([&] { return gone.expired(); }, EVENTUALLY));
    };
    auto first = openedWithMemories();
    script({FakeAnswer::respond(201, R"({"sid":"TZ1"})")});
    EXPECT_TRUE(await(first->publishMessage(object(R"({"v":1})"))).success);
    release(first);

    auto second = openedWithMemories();
    const auto before = sent().size();
    script({FakeAnswer::of(FakeAnswer::Kind::Pending)});
    auto publishing = second->publishMessage(object(R"({"v":2})"));
    ASSERT_TRUE(fixture.transport->waitForRequests(before + 1));
    release(second);
    answer(0, 201, R"({"sid":"TZ2"})");
    EXPECT_EQ(await(publishing).value, "TZ2");

    auto third = openedWithMemories();
    observer->take();
    third->onRemoteEvent("stream_message_published", messageEvent("TZ1", R"({"v":1})"), true);
    third->onRemoteEvent("stream_message_published", messageEvent("TZ2", R"({"v":2})"), true);
    third->onRemoteEvent("stream_message_published", messageEvent("TZ3", R"({"v":3})"), true);
    EXPECT_EQ(observer->take(), std::vector<std::string>{R"(message remote TZ3 {"v":3})"});

    // Without the client's memories an instance has its own: what another told is news to it.
    auto alone = opened();
    observer->take();
    alone->onRemoteEvent("stream_message_published", messageEvent("TZ1", R"({"v":1})"), true);
    EXPECT_EQ(observer->take(), std::vector<std::string>{R"(message remote TZ1 {"v":1})"});
}

TEST(StreamMemories, AMemoryIsKeptWhileHeldAndForgottenOnceIdlePastItsLifetimeOrBeyondTheIdleCount)
{
    const TSStreamMessage message("TZ1", nullptr);
    const auto remembers = [&](const std::shared_ptr<TSStreamMemory>& memory) {
        return !memory->firstReport(false, message);
    };

    TSStreamMemories shortLived(std::chrono::milliseconds(0));
    auto held = shortLived.of("TO1");
    EXPECT_TRUE(held->firstReport(false, message));
    EXPECT_EQ(shortLived.of("TO1"), held) << "one memory per SID while it is held";
    shortLived.of("TO2");
    EXPECT_TRUE(remembers(shortLived.of("TO1")));
    held.reset();
    shortLived.of("TO2");
    EXPECT_EQ(shortLived.kept(), 1u) << "idle past its lifetime, TO1 was forgotten";
    EXPECT_FALSE(remembers(shortLived.of("TO1")));

    TSStreamMemories longLived(std::chrono::hours(1));
    auto kept = longLived.of("kept");
    EXPECT_TRUE(kept->firstReport(false, message));
    for (std::size_t i = 0; i < 3 * TSStreamMemories::KEPT_IDLE; ++i) {
        longLived.of("idle " + std::to_string(i))->firstReport(false, message);
    }
    EXPECT_EQ(longLived.kept(), TSStreamMemories::KEPT_IDLE + 2) << "the held one, the idle ones, the last asked for";
    EXPECT_TRUE(remembers(longLived.of("kept")));
    EXPECT_TRUE(remembers(longLived.of("idle " + std::to_string(3 * TSStreamMemories::KEPT_IDLE - 1))));
    longLived.of("one idle memory more than kept");
    EXPECT_TRUE(remembers(longLived.of("idle " + std::to_string(2 * TSStreamMemories::KEPT_IDLE))))
        << "the least recently used idle memory is not forgotten when it is the one asked for";
}

TEST(StreamMemories, AnIdleMemoryAwaitingAnEventOfOursOutlastsAnyCountOfOthersButNotItsLifetime)
{
    const TSStreamMessage ours("TZ1", nullptr);
    TSStreamMemories memories(std::chrono::hours(1));
    EXPECT_TRUE(memories.of("ours")->firstReport(true, ours));
    for (std::size_t i = 0; i < 3 * TSStreamMemories::KEPT_IDLE; ++i) {
        memories.of("idle " + std::to_string(i))->firstReport(false, TSStreamMessage("TZ" + std::to_string(i), nullptr));
    }
    EXPECT_EQ(memories.kept(), TSStreamMemories::KEPT_IDLE + 2) << "the one awaiting, the idle ones, the last asked for";
    EXPECT_FALSE(memories.of("ours")->firstReport(false, ours)) << "its event came after many other streams";
    // Once its event has come, the memory is idle like the others.
    for (std::size_t i = 0; i <= TSStreamMemories::KEPT_IDLE; ++i) {
        memories.of("later " + std::to_string(i));
    }
    EXPECT_TRUE(memories.of("ours")->firstReport(false, ours));

    // Past its lifetime it is forgotten, whatever it awaits: its events are taken as lost.
    TSStreamMemories shortLived(std::chrono::milliseconds(0));
    EXPECT_TRUE(shortLived.of("ours")->firstReport(true, ours));
    shortLived.of("other");
    EXPECT_EQ(shortLived.kept(), 1u);
}

TEST(StreamMemory, OurMessagesAwaitingTheirSecondReportAreNeverPushedOutByOtherTraffic)
{
    const auto parser = ITSFactory::createParser();
    const auto data = parser->parse(R"({"v":1})");
    const auto report = [&](TSStreamMemory& memory, bool local, const std::string& sid) {
        return memory.firstReport(local, TSStreamMessage(sid, data));
    };
    const auto many = TSStreamMemory::REMEMBERED_MESSAGES + 1;

    // More of ours told by their replies than the others kept, then their events.
    TSStreamMemory replied(std::chrono::hours(1));
    for (std::size_t i = 0; i < many; ++i) {
        EXPECT_TRUE(report(replied, true, "TZ" + std::to_string(i)));
    }
    EXPECT_TRUE(replied.awaitsEvents());
    std::size_t news = 0;
    for (std::size_t i = 0; i < many; ++i) {
        news += report(replied, false, "TZ" + std::to_string(i)) ? 1 : 0;
    }
    EXPECT_EQ(news, 0u);
    EXPECT_FALSE(replied.awaitsEvents());

    // Our publish's event first, then more of the same data than the others kept, then its reply.
    const auto memory = std::make_shared<TSStreamMemory>(std::chrono::hours(1));
    auto inFlight = memory->publishing(data);
    EXPECT_TRUE(report(*memory, false, "TZ-ours"));
    for (std::size_t i = 0; i < many; ++i) {
        report(*memory, false, "TZ-same-" + std::to_string(i));
    }
    EXPECT_FALSE(report(*memory, true, "TZ-ours"));
    inFlight.reset();
    EXPECT_FALSE(report(*memory, false, "TZ-same-" + std::to_string(many - 1))) << "a repeated delivery is still caught";

    // Past the wait for its event, ours is remembered with the others: no longer awaited, still caught.
    TSStreamMemory lost(std::chrono::milliseconds(0));
    EXPECT_TRUE(report(lost, true, "TZ1"));
    const auto told = TSStreamMemory::Clock::now();
    while (TSStreamMemory::Clock::now() == told) {
    }
    EXPECT_FALSE(lost.awaitsEvents());
    EXPECT_FALSE(report(lost, false, "TZ1"));
}

}  // namespace
}  // namespace lumo::sync_test
