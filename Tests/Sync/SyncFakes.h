#pragma once

// In-memory stand-ins for the sync core's tests: configuration, an HTTP transport whose
// answers the test scripts, and an activity whose request and verdict the test chooses.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "Common/Json.h"
#include "Common/ThreadedExecutor.h"
#include "Common/Timings.h"
#include "HttpTransport/ITDConfigurationProvider.h"
#include "HttpTransport/ITNHttpTransport.h"
#include "Sync/TSActivityScheduler.h"
#include "Sync/TSCoreDataActivity.h"
#include "Sync/TSServiceProvider.h"

namespace lumo::sync_test {

using namespace std::chrono_literals;

/// Generous wait for what must happen; nothing passes or fails by it running out early. A bound
/// against a hang only, long enough for a machine with far more work than cores.
inline constexpr std::chrono::milliseconds EVENTUALLY = 60s;
/// How long a test waits for a call's answer: a bound against a hang only, well past the request
/// timeouts and retries a test sets, so that a slow machine's answer is still waited for.
inline constexpr std::chrono::milliseconds ANSWER_LIMIT = 2 * EVENTUALLY;

using Configuration = std::unordered_map<std::string, std::string>;

class FakeConfiguration : public ITDConfigurationProvider
{
public:
    explicit FakeConfiguration(std::unordered_map<std::string, std::string> values = {}) : values(std::move(values)) {}
    optional<std::string> getString(const std::string& key) override
    {
        const auto found = values.find(key);
        return found == values.end() ? optional<std::string>() : optional<std::string>(found->second);
    }
    std::unordered_map<std::string, std::string> values;
};

/// How the fake transport answers one request.
struct FakeAnswer
{
    enum class Kind
    {
        Respond,           ///< a response with status, body and headers
        TransportFailure,  ///< a transport failure (outcome 1)
        Pending,           ///< no answer until `complete` or `cancel`
        Unsent,            ///< as Pending, but waiting for the connection: it can be withdrawn
        Reject,            ///< a future that has failed already
        Throw,             ///< `sendRequestImpl` throws
    } kind = Kind::Respond;
    std::uint32_t status = 200;
    std::string body;
    std::multimap<std::string, std::string> headers;

    static FakeAnswer respond(std::uint32_t status, std::string body = "", std::multimap<std::string, std::string> headers = {})
    {
        return FakeAnswer{Kind::Respond, status, std::move(body), std::move(headers)};
    }
    static FakeAnswer of(Kind kind) { return FakeAnswer{kind, 0, "", {}}; }
};

/// Answers requests in order from a queue (the last answer repeats when the queue runs dry;
/// Pending when nothing was queued) and records each request.
class FakeTransport : public ITNHttpTransport
{
public:
    using Promise = promise<TransportResult, std::exception_ptr>;

    void queue(FakeAnswer answer)
    {
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(std::move(answer));
    }

    cancellable_future<TransportResult, std::exception_ptr> sendRequestImpl(
        const std::shared_ptr<ITNHttpRequest>& request) override
    {
        FakeAnswer answer = FakeAnswer::of(FakeAnswer::Kind::Pending);
        auto pending = std::make_shared<Promise>();
        std::string body(static_cast<std::size_t>(request ? request->requestPayload().size() : 0), '\0');
        if (!body.empty())
            body.resize(static_cast<std::size_t>(request->requestPayload().read(&body[0], static_cast<long>(body.size()))));
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(request);
            bodies.push_back(body);
            if (!answers.empty()) {
                answer = answers.front();
                if (answers.size() > 1)
                    answers.pop_front();
            }
            if (answer.kind == FakeAnswer::Kind::Pending || answer.kind == FakeAnswer::Kind::Unsent) {
                pendings.push_back(pending);
                pendingRequests.push_back(request);
            }
            if (answer.kind == FakeAnswer::Kind::Unsent)
                unsent.push_back(request);
        }
        changed.notify_all();
        switch (answer.kind) {
        case FakeAnswer::Kind::Throw: throw std::runtime_error("transport refuses");
        case FakeAnswer::Kind::Reject: return rejectedFuture<TransportResult>(std::logic_error("Transport stopped"));
        case FakeAnswer::Kind::TransportFailure:
            pending->set_value(TransportResult{TSharedError::Failed, "no connection", nullptr});
            break;
        case FakeAnswer::Kind::Respond: {
            auto response = std::make_shared<ITNHttpResponse>();
            response->status = answer.status;
            response->headers = answer.headers;
            request->responsePayload().write(answer.body.data(), static_cast<long>(answer.body.size()));
            pending->set_value(TransportResult{TSharedError::None, "", response});
            break;
        }
        case FakeAnswer::Kind::Pending:
        case FakeAnswer::Kind::Unsent: break;
        }
        std::weak_ptr<Promise> weak = pending;
        return pending->get_cancellable_future([this, weak] {
            ++cancels;
            if (auto promise = weak.lock())
                promise->set_value(TransportResult{TSharedError::Cancelled, "Cancelled by user", nullptr});
        });
    }

    /// Takes back a request answered `Unsent` that no one took back yet.
    bool withdrawRequest(const std::shared_ptr<ITNHttpRequest>& request) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = std::find(unsent.begin(), unsent.end(), request);
        if (found == unsent.end())
            return false;
        unsent.erase(found);
        ++withdrawn;
        return true;
    }

    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = EVENTUALLY)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return requests.size() >= count; });
    }
    std::vector<std::shared_ptr<ITNHttpRequest>> sent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<FakeAnswer> answers;
    std::vector<std::shared_ptr<ITNHttpRequest>> requests;
    std::vector<std::string> bodies;  ///< each request's body, read when it was sent
    std::vector<std::shared_ptr<Promise>> pendings;
    std::vector<std::shared_ptr<ITNHttpRequest>> pendingRequests;  ///< the request of each pending answer
    std::vector<std::shared_ptr<ITNHttpRequest>> unsent;  ///< requests answered `Unsent`, not withdrawn
    std::atomic<int> cancels{0};
    std::atomic<int> withdrawn{0};
};

/// Short activity delays: tests never wait a shipped default.
inline Timings shortTimings()
{
    Timings timings;
    timings.sync.activityFirstRetryDelay = 5ms;
    timings.sync.activityMaxRetryDelay = 20ms;
    return timings;
}

/// A pool, a fake transport and configuration, and a scheduler over them.
struct SyncFixture
{
    explicit SyncFixture(std::unordered_map<std::string, std::string> configurationValues = {},
                         Timings timings = shortTimings())
        : configuration(std::make_shared<FakeConfiguration>(std::move(configurationValues)))
    {
        services = std::make_shared<TSServiceProvider>(pool, configuration, ITSFactory::createParser(), nullptr,
                                                       transport, CLIENT_INFO, timings);
        scheduler = std::make_shared<TSActivityScheduler>(services, CLIENT_INFO);
    }
    ~SyncFixture()
    {
        scheduler.reset();
        pool->stop();
    }

    static constexpr const char* CLIENT_INFO = R"({"os":"linux","osVer":"6","pl":"linux","plVer":"1","sdk":"lumo","sdkVer":"0.1"})";

    static constexpr std::size_t POOL_THREADS = 3;
    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(POOL_THREADS, "SyncTest");
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeConfiguration> configuration;
    std::shared_ptr<TSServiceProvider> services;
    std::shared_ptr<TSActivityScheduler> scheduler;
};

/// What a test activity saw, shared so that tests read it after the activity is gone.
struct ActivityRecord
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<TErrorInfo> errors;
    std::vector<std::string> bodies;
    std::vector<std::chrono::milliseconds> plannedDelays;

    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = EVENTUALLY)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, done);
    }
};

/// An activity that sends `request` (built fresh per attempt against the configured data
/// service) and judges answers with `verdict` (by default: 2xx done, 429 and 5xx retry, else
/// failed). Every planned delay is recorded; the real wait is cut to `realDelayCap`.
class TestActivity : public TSCoreDataActivity
{
public:
    using Verdict = std::function<int(const std::shared_ptr<TNHttpResponse>&)>;

    TestActivity(const std::shared_ptr<ITSCoreDataActivityContext>& context, int requestId,
                 std::shared_ptr<ActivityRecord> record)
        : TSCoreDataActivity(context, {}, requestId, "TestActivity"), record(std::move(record))
    {
        jitterFactor = 0;  // deterministic delays; the jitter is the retrier's own test
    }

    static int defaultVerdict(const std::shared_ptr<TNHttpResponse>& response)
    {
        if (response->status < 300)
            return ResponseAction::Done;
        if (response->status == 429 || response->status >= 500)
            return ResponseAction::Retry;
        return ResponseAction::Failed;
    }

    std::function<std::shared_ptr<TNHttpRequest>(TestActivity&)> request = [](TestActivity& self) {
        return self.buildHttpRequest(HttpMethod::GET, self.dataServiceUri().addSubpath("/v3/Documents").addPathSegment("ET1"),
                                     "", {});
    };
    Verdict verdict = defaultVerdict;
    std::chrono::milliseconds realDelayCap{5};
    std::shared_ptr<ActivityRecord> record;

    using TSCoreDataActivity::completeActivity;

protected:
    std::shared_ptr<TNHttpRequest> makeRequest() override { return request(*this); }
    int onResponse(const std::shared_ptr<TNHttpResponse>& response, const std::string& body) override
    {
        {
            std::lock_guard<std::mutex> lock(record->mutex);
            record->bodies.push_back(body);
        }
        record->changed.notify_all();
        return verdict(response);
    }
    void onError(const TErrorInfo& error) override
    {
        {
            std::lock_guard<std::mutex> lock(record->mutex);
            record->errors.push_back(error);
        }
        record->changed.notify_all();
    }
    void retryOperation(std::chrono::milliseconds delay) override
    {
        {
            std::lock_guard<std::mutex> lock(record->mutex);
            record->plannedDelays.push_back(delay);
        }
        record->changed.notify_all();
        TSCoreDataActivity::retryOperation(std::min(delay, realDelayCap));
    }
};

}  // namespace lumo::sync_test

namespace lumo::sync_test {

/// A context that counts the completions reported to it, over the fixture's services.
class CountingContext : public ITSCoreDataActivityContext
{
public:
    explicit CountingContext(std::shared_ptr<ITSServiceProvider> services) : services(std::move(services)) {}

    const std::string& getClientInfo() const override { return services->getClientInfo(); }
    std::shared_ptr<ITDConfigurationProvider> getConfiguration() override { return services->getConfigProvider(); }
    std::weak_ptr<ITNHttpTransport> getClientSession() override { return services->getHttpTransport(); }
    std::shared_ptr<ITSJsonParser> getJsonParser() override { return services->getJsonParser(); }
    std::weak_ptr<AbstractExecutor> getExecutor() override { return services->getExecutor(); }
    const Timings& getTimings() const override { return services->getTimings(); }
    bool hasShutDown() const override { return false; }
    void completeActivity(const std::shared_ptr<TSCoreDataActivity>&) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++completions;
        }
        changed.notify_all();
    }

    bool waitForCompletions(int count, std::chrono::milliseconds timeout = EVENTUALLY)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return completions >= count; });
    }
    int completionCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return completions;
    }

    std::shared_ptr<ITSServiceProvider> services;
    std::mutex mutex;
    std::condition_variable changed;
    int completions = 0;
};

}  // namespace lumo::sync_test
