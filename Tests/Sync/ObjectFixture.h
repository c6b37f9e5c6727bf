#pragma once

// What the object tests share: an object's data service over the fake transport, a recording
// subscription manager, and helpers to script and read the transport.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "Sync/ITSStream.h"
#include "Sync/ITSSubscriptions.h"
#include "Sync/TSCoreDataService.h"
#include "Sync/TSListenable.h"
#include "Sync/TSOperationResult.h"
#include "Sync/TSRegistry.h"
#include "SubscriptionFakes.h"
#include "SyncFakes.h"

namespace lumo::sync_test {

/// Observer calls as lines of text, in arrival order.
class CallLog
{
public:
    static const char* where(const TSEventContext& context) { return context.isLocal ? "local" : "remote"; }
    void add(std::string line)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(std::move(line));
        }
        changed.notify_all();
    }
    /// The lines so far, removed from the log.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(calls, {});
    }
    /// The lines so far, left in the log.
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    /// The lines so far that start with `prefix`, e.g. "updated remote".
    std::vector<std::string> seen(const std::string& prefix)
    {
        std::vector<std::string> matching;
        for (auto& line : seen())
            if (line.compare(0, prefix.size(), prefix) == 0)
                matching.push_back(std::move(line));
        return matching;
    }
    /// Waits until `line` is in the log; then the lines so far, left in the log.
    std::vector<std::string> waitFor(const std::string& line)
    {
        return waitUntil([&](const std::vector<std::string>& lines) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        }, "never saw: " + line);
    }
    /// Waits until `done` holds for the lines so far; then the lines, left in the log.
    std::vector<std::string> waitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                                       const std::string& what)
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, EVENTUALLY, [&] { return done(calls); })) << what;
        return calls;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
};

/// Every call as one line ("message remote <data>", "removed local", ...).
class StreamLog : public ITSStreamObserver, public CallLog
{
public:
    void onOpened(std::shared_ptr<ITSStream>) override {}
    void onRemoved(const TSEventContext& context) override { add(std::string("removed ") + where(context)); }
    void onMessagePublished(const TSEventContext& context, std::shared_ptr<const ITSStreamMessage> message) override
    {
        add(std::string("message ") + where(context) + " " + message->getData()->serialize());
    }
    void onErrorOccurred(const TErrorInfo& error) override { add("error " + std::to_string(error.code)); }
    void onSubscriptionChanged(TSSubscriptionState state) override
    {
        if (state == TSSubscriptionState::Established)
            add("established");
    }

    /// The lines of one kind ("message remote", ...) in arrival order, without the kind.
    std::vector<std::string> only(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto& line : calls)
            if (line.compare(0, prefix.size(), prefix) == 0)
                out.push_back(line.substr(prefix.size() + 1));
        return out;
    }
    /// The data of every message heard, local or remote, in arrival order.
    std::vector<std::string> messages()
    {
        std::vector<std::string> out;
        for (const auto& line : only("message"))
            out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }
    /// Waits until the message `data` is heard, local or remote.
    void waitForMessage(const std::string& data)
    {
        waitUntil([&](const std::vector<std::string>& lines) {
            return std::find(lines.begin(), lines.end(), "message local " + data) != lines.end() ||
                   std::find(lines.begin(), lines.end(), "message remote " + data) != lines.end();
        }, "never heard message " + data);
    }
};

class RecordingSubscriptions : public ITSSubscriptions
{
public:
    void subscribe(std::shared_ptr<TSSubscribable> subscribable) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        subscribed.push_back(subscribable->sid());
    }
    void unsubscribe(const std::string& sid, const TSSubscribable*) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        unsubscribed.push_back(sid);
    }
    void poke(PokeReason) override {}
    std::mutex mutex;
    std::vector<std::string> subscribed, unsubscribed;
};

template <typename T>
T await(const future<T>& result)
{
    auto value = result.get(ANSWER_LIMIT);
    EXPECT_TRUE(value.has_value()) << "no answer within " << ANSWER_LIMIT.count() << " ms";
    return value.has_value() ? *value : T{};
}

template <typename T>
void expectError(const future<TSOperationResult<T>>& result, std::uint32_t status, std::uint32_t code,
                 const std::string& message)
{
    const auto outcome = await(result);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.error.status, status);
    EXPECT_EQ(outcome.error.code, code);
    EXPECT_EQ(outcome.error.message, message);
}

class ObjectTest : public ::testing::Test
{
protected:
    explicit ObjectTest(Configuration extra = {}) : fixture(withAddress(std::move(extra)), timings()) {}

    static Timings timings()
    {
        Timings chosen = shortTimings();
        chosen.sync.retryAfterFallback = 5ms;
        return chosen;
    }

    static Configuration withAddress(Configuration extra)
    {
        extra.emplace("LUMODataServiceAddr", "https://cds.test");
        return extra;
    }

    std::shared_ptr<ITSJsonObject> object(const std::string& text) { return parser->parse(text); }
    /// How many requests the fake transport holds without an answer.
    std::size_t pendingCount()
    {
        std::lock_guard<std::mutex> lock(fixture.transport->mutex);
        return fixture.transport->pendings.size();
    }

    void answer(std::size_t pending, std::uint32_t status, const std::string& body)
    {
        std::shared_ptr<FakeTransport::Promise> promise;
        std::shared_ptr<ITNHttpRequest> request;
        {
            std::lock_guard<std::mutex> lock(fixture.transport->mutex);
            ASSERT_GT(fixture.transport->pendings.size(), pending);
            promise = fixture.transport->pendings[pending];
            request = fixture.transport->pendingRequests[pending];
        }
        auto response = std::make_shared<ITNHttpResponse>();
        response->status = status;
        request->responsePayload().write(body.data(), static_cast<long>(body.size()));
        promise->set_value(FakeTransport::TransportResult{TSharedError::None, "", response});
    }
    /// A data service over the fake transport whose client has shut down: its pool is gone.
    std::shared_ptr<TSCoreDataService> endedService()
    {
        auto pool = std::make_shared<ThreadedExecutor>(1, "Gone");
        auto services = std::make_shared<TSServiceProvider>(pool, fixture.configuration, parser, nullptr,
                                                            fixture.transport, SyncFixture::CLIENT_INFO, timings());
        auto ended = std::make_shared<TSCoreDataService>(
            services, registry, std::make_shared<TSActivityScheduler>(services, SyncFixture::CLIENT_INFO));
        pool->stop();
        return ended;
    }
    /// Waits until every pool thread has finished what it had begun: all of them meet at once in
    /// tasks of the test's, so that nothing posted before (the end of a call that was answered, a
    /// request sent from the pool and the continuation it then hangs on the answer) still runs.
    /// The tasks leave together; a test that holds a thread where it keeps an object's lock may
    /// then stop the pool without a thread of it waiting for that lock.
    void drainPool()
    {
        struct Meeting
        {
            std::mutex mutex;
            std::condition_variable changed;
            std::size_t arrived = 0;
            bool all() const { return arrived == SyncFixture::POOL_THREADS; }
        };
        auto meeting = std::make_shared<Meeting>();
        for (std::size_t i = 0; i < SyncFixture::POOL_THREADS; ++i) {
            boost::asio::post(fixture.pool->get_context(), [meeting] {
                std::unique_lock<std::mutex> lock(meeting->mutex);
                ++meeting->arrived;
                meeting->changed.notify_all();
                meeting->changed.wait_for(lock, ANSWER_LIMIT, [&] { return meeting->all(); });
            });
        }
        std::unique_lock<std::mutex> lock(meeting->mutex);
        EXPECT_TRUE(meeting->changed.wait_for(lock, ANSWER_LIMIT, [&] { return meeting->all(); }))
            << "a pool thread never finished what it was running";
    }
    /// Keeps every pool thread busy until `stopBusyPool`: what is posted meanwhile waits.
    void occupyPool()
    {
        const auto released = _poolReleased.get_future().share();
        auto busy = std::make_shared<std::atomic<std::size_t>>(0);
        for (std::size_t i = 0; i < SyncFixture::POOL_THREADS; ++i) {
            boost::asio::post(fixture.pool->get_context(), [busy, released] {
                ++*busy;
                released.wait();
            });
        }
        EXPECT_TRUE(waitUntil([&] { return busy->load() == SyncFixture::POOL_THREADS; }));
    }
    /// Stops the pool that `occupyPool` keeps busy, so that it never runs what waits, and lets
    /// its threads go.
    void stopBusyPool()
    {
        std::thread stopping([pool = fixture.pool] { pool->stop(); });
        EXPECT_TRUE(waitUntil([&] { return fixture.pool->get_context().stopped(); }));
        _poolReleased.set_value();
        stopping.join();
    }
    std::vector<std::shared_ptr<ITNHttpRequest>> sent() { return fixture.transport->sent(); }
    /// The body of the i-th request sent, as the transport read it when it was sent.
    std::string bodyOf(std::size_t i)
    {
        std::lock_guard<std::mutex> lock(fixture.transport->mutex);
        return i < fixture.transport->bodies.size() ? fixture.transport->bodies[i] : std::string("<no request>");
    }
    /// The answers of the next requests, in order (the last one repeats), replacing any left.
    void script(std::initializer_list<FakeAnswer> answers)
    {
        std::lock_guard<std::mutex> lock(fixture.transport->mutex);
        fixture.transport->answers.assign(answers.begin(), answers.end());
    }

    SyncFixture fixture;
    std::shared_ptr<ITSJsonParser> parser = ITSFactory::createParser();
    std::shared_ptr<TSRegistry> registry = std::make_shared<TSRegistry>();
    std::shared_ptr<TSCoreDataService> service =
        std::make_shared<TSCoreDataService>(fixture.services, registry, fixture.scheduler);
    std::shared_ptr<RecordingSubscriptions> subscriptions = std::make_shared<RecordingSubscriptions>();

private:
    /// Goes before the pool is stopped: a test that ends early leaves no pool thread waiting.
    std::promise<void> _poolReleased;
};

}  // namespace lumo::sync_test
