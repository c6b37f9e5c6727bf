/*
 * Exercises the HTTP registration transport and the registration session. A scripted HTTP
 * transport records each request and answers from a queue, or holds its promise unanswered.
 * Fixtures wait for one observer report per call and check request URIs, bodies, headers, timeouts
 * and error status/code/message values. A pool-answering transport checks that replies needing the
 * single pool thread still get through. A recording registration transport lets the session tests
 * play create, update, delete and error replies by hand, then read the calls and state changes
 * that follow.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

#include <boost/asio/post.hpp>

#include "Common/ThreadedExecutor.h"
#include "HttpTransport/ITDConfigurationProvider.h"
#include "HttpTransport/TNHttpRequest.h"
#include "HttpTransport/TNHttpResponse.h"
#include "Notify/RegSession.h"
#include "Notify/RegTransport.h"
#include "NotifyFakes.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Support/LogCapture.h"

namespace lumo::notify {
namespace {

using test::RecordingRegistrationObserver;
using test::waitUntil;
using Strings = std::vector<std::string>;

/// An HTTP-style transport that answers each request from a script, in order.
class ScriptedHttpTransport : public ITNHttpTransport
{
public:
    // A script that has run dry yields this default: status 200, no headers, no body and no error.
    struct Answer
    {
        std::uint32_t status = 200;
        std::multimap<std::string, std::string> headers;
        std::string body;
        TSharedError error = TSharedError::None;
        bool silent = false;  // never answers
    };
    // A captured request. The body is copied out of the request payload, so it can be compared
    // after the request is gone.
    struct Sent
    {
        std::string uri;
        HttpMethod method;
        std::multimap<std::string, std::string> headers;
        std::string body;
        bool hasTimeout;
        long long timeoutMs;
    };

    cancellable_future<TransportResult, std::exception_ptr> sendRequestImpl(
        const std::shared_ptr<ITNHttpRequest>& request) override
    {
        // A missing timeout is recorded as hasTimeout false with 0 ms.
        Sent sent{request->uri(), request->method(), request->headers(), "", request->timeout().has_value(),
                  request->timeout() ? static_cast<long long>(request->timeout()->count()) : 0};
        auto& body = request->requestPayload();
        // An empty payload is not read, which leaves body empty.
        if (body.size() > 0) {
            sent.body.resize(static_cast<size_t>(body.size()));
            body.read(sent.body.data(), body.size());
        }
        Answer answer;
        {
            // Logging the request and taking its answer happen in one locked step, so concurrent
            // sends pair each request with its own script entry in order.
            std::lock_guard<std::mutex> lock(mutex);
            this->sent.push_back(sent);
            if (!script.empty()) {
                answer = script.front();
                script.pop_front();
            }
        }
        auto done = std::make_shared<promise<TransportResult>>();
        auto future = done->get_cancellable_future([] {});
        // A silent answer's promise is kept in unanswered, so it is neither settled nor destroyed
        // during the test. The caller sees no reply until its own timeout.
        if (answer.silent) {
            std::lock_guard<std::mutex> lock(mutex);
            unanswered.push_back(done);
            return future;
        }
        // A transport error settles with no response object, whatever status the answer holds.
        if (answer.error != TSharedError::None) {
            done->set_value(TransportResult{answer.error, "failed", nullptr});
            return future;
        }
        if (!answer.body.empty()) {
            // The body goes into the request's response payload, where the caller reads it
            // alongside the returned status and headers.
            request->responsePayload().write(answer.body.data(), static_cast<long>(answer.body.size()));
        }
        auto response = std::make_shared<ITNHttpResponse>();
        response->status = answer.status;
        response->statusText = "status text";
        response->headers = answer.headers;
        done->set_value(TransportResult{TSharedError::None, "", response});
        return future;
    }

    std::vector<Sent> requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

    std::mutex mutex;
    std::deque<Answer> script;
    std::vector<Sent> sent;
    std::vector<std::shared_ptr<promise<TransportResult>>> unanswered;
};

const std::string SERVICE_ADDRESS = "https://ers.example.test";

// Fixture for the registration transport over the scripted HTTP transport, with one recording
// observer shared by all calls in a test.
class RegistrationService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // 20 ms is the timeout every sent request is expected to carry. It is also how long a
        // silent answer takes to become a failure report.
        timings.notify.registrationRequestTimeout = std::chrono::milliseconds(20);
        // No configuration is passed. CreateWithoutServiceUrlUsesTheDefaultService shows that an
        // empty service URL then falls back to ERS_DEFAULT_URL.
        transport = RegTransportFactory::CreateRegTransport(pool, http, nullptr, timings);
    }
    void TearDown() override
    {
        // The transport is released before the pool stops.
        transport.reset();
        pool->stop();
    }

    /// Runs one call and waits for its single report.
    void run(const std::function<void()>& call)
    {
        // Counting from the current total lets several run calls share one observer, each waiting
        // for exactly one more report.
        const size_t before = observer->count();
        call();
        ASSERT_TRUE(waitUntil([&] { return observer->count() == before + 1; }));
    }
    std::string lastEvent()
    {
        std::lock_guard<std::mutex> lock(observer->mutex);
        // "<nothing>" when nothing is recorded, so the checks fail rather than read an empty
        // vector.
        return observer->events.empty() ? "<nothing>" : observer->events.back();
    }
    TErrorInfo lastError()
    {
        std::lock_guard<std::mutex> lock(observer->mutex);
        // The sentinel error makes status, code and message checks fail when no error arrived.
        return observer->errors.empty() ? TErrorInfo{0, 0, "<nothing>"} : observer->errors.back();
    }
    void answer(ScriptedHttpTransport::Answer a) { http->script.push_back(std::move(a)); }

    Timings timings;
    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(2, "RegTest");
    std::shared_ptr<ScriptedHttpTransport> http = std::make_shared<ScriptedHttpTransport>();
    std::shared_ptr<IRegTransport> transport;
    std::shared_ptr<test::RecordingRegTransportObserver> observer = std::make_shared<test::RecordingRegTransportObserver>();
};

TEST_F(RegistrationService, CreatePostsTheRegistrationAndReportsItsLocation)
{
    answer({201, {{"Location", SERVICE_ADDRESS + "/v1/registrations/RG1"}}, "", TSharedError::None, false});
    run([&] { transport->CreateRegistration("tok", "data_sync", BindingType::FCM, "device-1", {"b", "a"}, observer, SERVICE_ADDRESS); });
    EXPECT_EQ(lastEvent(), "created " + SERVICE_ADDRESS + "/v1/registrations/RG1");

    const auto sent = http->requests().at(0);
    // The product id is put in the query string of the service's registrations path.
    EXPECT_EQ(sent.uri, SERVICE_ADDRESS + "/v1/registrations?productId=data_sync");
    EXPECT_EQ(sent.method, HttpMethod::POST);
    // Message types keep their call order, b before a. Binding FCM is written as "fcm", and the
    // body also carries the version field "3".
    EXPECT_EQ(sent.body, R"({"channel_type":"fcm","data":{"registration_id":"device-1"},"endpoint_platform":"--",)"
                         R"("message_types":["b","a"],"version":"3"})");
    // Content-Length equals the byte count of the JSON body.
    EXPECT_EQ(sent.headers, (std::multimap<std::string, std::string>{{"Content-Length", std::to_string(sent.body.size())},
                                                                      {"Content-Type", "application/json"},
                                                                      {"X-Orvalo-Token", "tok"}}));
    EXPECT_TRUE(sent.hasTimeout);
    // The 20 ms request timeout from SetUp reaches each request.
    EXPECT_EQ(sent.timeoutMs, 20);
}

TEST_F(RegistrationService, CreateFailuresCarryTheirCodes)
{
    struct Case
    {
        const char* name;
        ScriptedHttpTransport::Answer answer;
        std::string serviceUrl;
        Strings messageTypes;
        std::uint32_t status;
        std::uint32_t code;
        std::string inMessage;
    };
    // Each case names the status, code and a fragment of the message expected. Status carries the
    // code from a JSON error body and stays 0 when the body is missing or not JSON. A Location
    // differing from the service URL in host, port or scheme is rejected like a missing one, with
    // code 3.
    const Case cases[] = {
        {"201 without Location", {201, {}, "", TSharedError::None, false}, SERVICE_ADDRESS, {"a"}, 0, 3, "Wrong register location"},
        {"Location at another host", {201, {{"Location", "https://evil.example/v1/registrations/RG1"}}, "",
          TSharedError::None, false}, SERVICE_ADDRESS, {"a"}, 0, 3, "Wrong register location"},
        {"Location on another port", {201, {{"Location", SERVICE_ADDRESS + ":8443/v1/registrations/RG1"}}, "",
          TSharedError::None, false}, SERVICE_ADDRESS, {"a"}, 0, 3, "Wrong register location"},
        {"Location in the clear", {201, {{"Location", "http://ers.example.test/v1/registrations/RG1"}}, "",
          TSharedError::None, false}, SERVICE_ADDRESS, {"a"}, 0, 3, "Wrong register location"},
        {"400 with a body", {400, {}, R"({"code":20001,"message":"Bad channel"})", TSharedError::None, false},
         SERVICE_ADDRESS, {"a"}, 20001, 6, "Bad channel, Public error code: 20001"},
        {"400 without a body", {400, {}, "", TSharedError::None, false}, SERVICE_ADDRESS, {"a"}, 0, 6,
         "Unknown public error code"},
        {"400 with a body that is not JSON", {400, {}, "<html>", TSharedError::None, false}, SERVICE_ADDRESS, {"a"}, 0, 6,
         "Unknown public error code"},
        {"401", {401, {}, R"({"code":20104,"message":"Expired"})", TSharedError::None, false}, SERVICE_ADDRESS, {"a"},
         20104, 5, "Expired"},
        {"500", {500, {}, "", TSharedError::None, false}, SERVICE_ADDRESS, {"a"}, 0, 7, "Couldn't create registration"},
        {"transport error", {0, {}, "", TSharedError::Failed, false}, SERVICE_ADDRESS, {"a"}, 0, 7,
         "Couldn't create registration"},
        {"no answer in time", {0, {}, "", TSharedError::None, true}, SERVICE_ADDRESS, {"a"}, 0, 7,
         "Couldn't create registration"},
        {"no message types", {}, SERVICE_ADDRESS, {}, 0, 16, "Message type list is empty"},
        {"service URL that does not parse", {}, "https://[::1", {"a"}, 0, 0, "STD exception during registration"},
    };
    for (const auto& c : cases) {
        // Clearing first drops an entry left by an earlier case that never sent, such as the empty
        // type list or the unparsable URL, so each case gets its own answer.
        http->script.clear();
        http->script.push_back(c.answer);
        run([&] { transport->CreateRegistration("tok", "p", BindingType::APN, "d", c.messageTypes, observer, c.serviceUrl); });
        const auto error = lastError();
        EXPECT_EQ(error.status, c.status) << c.name;
        EXPECT_EQ(error.code, c.code) << c.name;
        EXPECT_NE(error.message.find(c.inMessage), std::string::npos) << c.name << ": " << error.message;
    }
}

TEST_F(RegistrationService, CreateWithoutServiceUrlUsesTheDefaultService)
{
    answer({201, {{"Location", ERS_DEFAULT_URL + "/v1/registrations/RG9"}}, "", TSharedError::None, false});
    run([&] { transport->CreateRegistration("tok", "p", BindingType::APN, "d", {"a"}, observer, ""); });
    EXPECT_EQ(http->requests().at(0).uri, ERS_DEFAULT_URL + "/v1/registrations?productId=p");
    EXPECT_EQ(lastEvent(), "created " + ERS_DEFAULT_URL + "/v1/registrations/RG9");
}

TEST_F(RegistrationService, UpdatePutsAndAnEmptyListDeletes)
{
    // The location carries its own query, old=1.
    const std::string location = SERVICE_ADDRESS + "/v1/registrations/RG1?old=1";
    answer({200, {}, "", TSharedError::None, false});
    run([&] { transport->UpdateRegistration("tok", "p", location, BindingType::GCM, "d", {"a"}, observer); });
    EXPECT_EQ(lastEvent(), "updated " + location);
    // The PUT goes to the location with that query replaced by productId, while the updated report
    // echoes the location unchanged.
    EXPECT_EQ(http->requests().at(0).uri, SERVICE_ADDRESS + "/v1/registrations/RG1?productId=p");
    EXPECT_EQ(http->requests().at(0).method, HttpMethod::PUT);

    answer({204, {}, "", TSharedError::None, false});
    // An empty type list is expected to send a DELETE, followed by an error with code 16 instead
    // of an updated report.
    run([&] { transport->UpdateRegistration("tok", "p", location, BindingType::GCM, "d", {}, observer); });
    EXPECT_EQ(http->requests().at(1).method, HttpMethod::DELETE);
    EXPECT_EQ(lastError().code, 16u);
    EXPECT_EQ(lastError().message,
              "Notification exception during registration update: TNException: Message type list is empty");

    // A 500 on update is expected as code 7, the same as a failed create.
    answer({500, {}, "", TSharedError::None, false});
    run([&] { transport->UpdateRegistration("tok", "p", location, BindingType::GCM, "d", {"a"}, observer); });
    EXPECT_EQ(lastError().code, 7u);
}

TEST_F(RegistrationService, DeleteReportsEveryFailureWithCode19)
{
    const std::string location = SERVICE_ADDRESS + "/v1/registrations/RG1";
    answer({204, {}, "", TSharedError::None, false});
    run([&] { transport->DeleteRegistration("tok", "p", location, observer); });
    EXPECT_EQ(lastEvent(), "deleted");
    // The DELETE carries only the token header: no body, so no content headers.
    EXPECT_EQ(http->requests().at(0).headers, (std::multimap<std::string, std::string>{{"X-Orvalo-Token", "tok"}}));

    answer({401, {}, R"({"code":20104,"message":"Expired"})", TSharedError::None, false});
    run([&] { transport->DeleteRegistration("tok", "p", location, observer); });
    // Even with a JSON error body, a failed delete is expected as status 0 and code 19, whereas
    // create passes 20104 through as its status.
    EXPECT_EQ(lastEvent(), "error 0/19");

    // An empty token fails before any request is sent, so the request count stays at two.
    run([&] { transport->DeleteRegistration("", "p", location, observer); });
    EXPECT_EQ(lastError().message, "Empty token or registration URI");
    EXPECT_EQ(http->requests().size(), 2u);
}

TEST_F(RegistrationService, ADeadHttpTransportIsReported)
{
    // Drops the fixture's reference to the HTTP transport before the call; the expected message
    // says the HTTP transport is dead.
    http.reset();
    run([&] { transport->CreateRegistration("tok", "p", BindingType::APN, "d", {"a"}, observer, SERVICE_ADDRESS); });
    EXPECT_EQ(lastError().code, 19u);
    EXPECT_NE(lastError().message.find("HTTP Transport is dead"), std::string::npos);
}

TEST_F(RegistrationService, OperationsRunOneAtATimeInCallOrder)
{
    answer({0, {}, "", TSharedError::None, true});  // the first request is never answered
    answer({201, {{"Location", SERVICE_ADDRESS + "/v1/registrations/RG2"}}, "", TSharedError::None, false});
    // The three calls are queued back to back without waiting. The expected report order shows the
    // second create waiting for the first to time out, and the delete waiting for both.
    transport->CreateRegistration("tok", "p", BindingType::APN, "d", {"a"}, observer, SERVICE_ADDRESS);
    transport->CreateRegistration("tok", "p", BindingType::APN, "d", {"a"}, observer, SERVICE_ADDRESS);
    transport->DeleteRegistration("", "p", SERVICE_ADDRESS + "/v1/registrations/RG2", observer);
    ASSERT_TRUE(waitUntil([&] { return observer->count() == 3; }));
    std::lock_guard<std::mutex> lock(observer->mutex);
    // "error 0/7" is the silent first request timing out after 20 ms; the delete fails on its
    // empty token with code 19.
    EXPECT_EQ(observer->events, (Strings{"error 0/7", "created " + SERVICE_ADDRESS + "/v1/registrations/RG2", "error 0/19"}));
}

/// Answers every request with a 201 from a task of the pool, as a transport whose replies need
/// the pool's threads does.
class PoolAnsweringTransport : public ITNHttpTransport
{
public:
    explicit PoolAnsweringTransport(std::shared_ptr<AbstractExecutor> pool) : pool(std::move(pool)) {}

    cancellable_future<TransportResult, std::exception_ptr> sendRequestImpl(
        const std::shared_ptr<ITNHttpRequest>&) override
    {
        auto done = std::make_shared<promise<TransportResult>>();
        auto future = done->get_cancellable_future([] {});
        // The reply is produced by a task on the pool itself. With a single pool thread it can
        // only settle if waiting for the reply does not occupy that thread.
        boost::asio::post(pool->get_context(), [done] {
            auto response = std::make_shared<ITNHttpResponse>();
            response->status = 201;
            response->statusText = "Created";
            response->headers = {{"Location", SERVICE_ADDRESS + "/v1/registrations/RG1"}};
            done->set_value(TransportResult{TSharedError::None, "", response});
        });
        return future;
    }

    std::shared_ptr<AbstractExecutor> pool;
};

TEST(RegistrationServiceOnOneThread, RepliesThatNeedThePoolStillArrive)
{
    Timings timings;
    timings.notify.registrationRequestTimeout = std::chrono::seconds(30);
    // With one thread, any blocking wait on the pool would hold back the reply task, and the 30 s
    // timeout would turn it into errors instead of created reports.
    auto pool = std::make_shared<ThreadedExecutor>(1, "RegOneThread");
    auto http = std::make_shared<PoolAnsweringTransport>(pool);
    auto transport = RegTransportFactory::CreateRegTransport(pool, http, nullptr, timings);
    auto observer = std::make_shared<test::RecordingRegTransportObserver>();
    // All three creates are issued before any reply is awaited.
    for (int i = 0; i < 3; ++i) {
        transport->CreateRegistration("tok", "p", BindingType::APN, "d", {"a"}, observer, SERVICE_ADDRESS);
    }
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(observer->waitNext(i), "created " + SERVICE_ADDRESS + "/v1/registrations/RG1");
    }
    transport.reset();
    pool->stop();
}

// --- The HTTP registration session over a recording transport ---

class RecordingRegTransport : public IRegTransport
{
public:
    // Records each call as one line: token, binding as int, address, type count and service URL.
    // The observer argument is dropped, so tests drive the session by calling its onCreated,
    // onUpdated, onDeleted and onError themselves.
    void CreateRegistration(const std::string& token, const std::string&, const BindingType& binding,
                            const std::string& address, const Strings& types,
                            const std::weak_ptr<IRegTransportObserver>&, const std::string& serviceUrl) override
    {
        add("create " + token + " " + std::to_string(static_cast<int>(binding)) + " " + address + " " +
            std::to_string(types.size()) + " " + serviceUrl);
    }
    void UpdateRegistration(const std::string& token, const std::string&, const std::string& uri, const BindingType&,
                            const std::string& address, const Strings& types,
                            const std::weak_ptr<IRegTransportObserver>&) override
    {
        add("update " + token + " " + uri + " " + address + " " + std::to_string(types.size()));
    }
    void DeleteRegistration(const std::string& token, const std::string&, const std::string& uri,
                            const std::weak_ptr<IRegTransportObserver>&) override
    {
        add("delete " + token + " " + uri);
    }
    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    Strings list()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    std::mutex mutex;
    Strings calls;
};

// Fixture for a registration session over the recording transport, where each transport reply is
// played by hand on the test thread.
class HttpSession : public ::testing::Test
{
protected:
    // The retry timer never fires by itself here unless a test shortens it.
    void SetUp() override { session = makeSession(std::chrono::hours(1), std::chrono::hours(32)); }
    // Builds a started session with the given retry delays, the service address set in its
    // configuration, and no HTTP transport.
    std::shared_ptr<RegSession> makeSession(std::chrono::milliseconds minDelay, std::chrono::milliseconds maxDelay)
    {
        Timings timings;
        timings.notify.registrationRetryMinDelay = minDelay;
        timings.notify.registrationRetryMaxDelay = maxDelay;
        auto made = std::make_shared<RegSession>(
            pool,
            std::make_shared<OrvaloSyncClientConfigurationProvider>(
                std::unordered_map<std::string, std::string>{{"LUMORegistrationServiceAddr", SERVICE_ADDRESS}}),
            "tok", "p", transport, std::weak_ptr<ITNHttpTransport>(), timings);
        // Start is needed because a session that is not started drops incoming events, as
        // StopEndsActivityAndKeepsTheState shows.
        made->Start();
        return made;
    }
    void TearDown() override
    {
        session.reset();
        pool->stop();
    }
    std::vector<RegistrationStates> states() { return observer->stateValues(); }

    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(2, "RegSession");
    std::shared_ptr<RecordingRegTransport> transport = std::make_shared<RecordingRegTransport>();
    std::shared_ptr<RegSession> session;
    std::shared_ptr<RecordingRegistrationObserver> observer = std::make_shared<RecordingRegistrationObserver>();
};

using RS = RegistrationStates;

TEST_F(HttpSession, RegistersAndReplaysWhatArrivedMeanwhile)
{
    session->StartRegistration(BindingType::APN, "addr", {"A"}, observer);
    EXPECT_EQ(transport->list(), Strings{"create tok 0 addr 1 " + SERVICE_ADDRESS});
    // The update and the token change both arrive while the create is outstanding and are held
    // until it completes.
    session->UpdateRegistration({"A", "B"});
    session->SetToken("tok2");
    session->onCreated("L");
    // The update ran first; the token change waits for it to complete.
    EXPECT_EQ(test::lastOf(transport->list()), "update tok L addr 2");
    EXPECT_EQ(session->stateName(), "Registering");
    // onUpdated with an empty location; the delete below still uses L.
    session->onUpdated("");
    // Old registration deleted with the old token, then registered again with the new one.
    EXPECT_EQ(test::lastOf(transport->list()), "delete tok L");
    session->onDeleted();
    EXPECT_EQ(test::lastOf(transport->list()), "create tok2 0 addr 2 " + SERVICE_ADDRESS);
    session->onCreated("L2");
    EXPECT_EQ(session->stateName(), "Registered");
    // Unregistered comes between the delete and the new create, and each completed step reports
    // Registered.
    EXPECT_EQ(states(), (std::vector<RS>{RS::Registering, RS::Registered, RS::Registering, RS::Registered,
                                         RS::Unregistered, RS::Registering, RS::Registered}));
}

TEST_F(HttpSession, AnotherAddressIsDeletedThenCreated)
{
    session->StartRegistration(BindingType::APN, "addr", {"A"}, observer);
    session->onCreated("L");
    session->StartRegistration(BindingType::APN, "addr", {"A", "B"}, observer);
    EXPECT_EQ(test::lastOf(transport->list()), "update tok L addr 2");
    session->onUpdated("L");
    session->StartRegistration(BindingType::APN, "other", {"A"}, observer);
    EXPECT_EQ(test::lastOf(transport->list()), "delete tok L");
    session->onError(TErrorInfo{0, 19, "delete failed"});  // ends as if deleted
    EXPECT_EQ(test::lastOf(transport->list()), "create tok 0 other 1 " + SERVICE_ADDRESS);
    // Only the delete failure reached the observer's errors.
    EXPECT_EQ(observer->errors.size(), 1u);
}

TEST_F(HttpSession, RetryableFailuresAreRetriedAndFatalOnesForgetTheRegistration)
{
    // Replaces the fixture's session with one whose retry delays are 1 to 4 ms, so the retry timer
    // fires during the test.
    session = makeSession(std::chrono::milliseconds(1), std::chrono::milliseconds(4));
    session->StartRegistration(BindingType::GCM, "addr", {"A"}, observer);
    // Code 7 is expected to be retried by the timer, while status 20001 with code 6 below is
    // expected to end the registration.
    session->onError(TErrorInfo{0, 7, "Couldn't create registration"});
    ASSERT_TRUE(waitUntil([&] { return transport->list().size() == 2; }));  // the retry timer fired
    EXPECT_EQ(test::lastOf(transport->list()), "create tok 1 addr 1 " + SERVICE_ADDRESS);
    session->onError(TErrorInfo{20001, 6, "Bad channel"});
    EXPECT_EQ(session->stateName(), "Unregistered");
    // After the fatal error the session has also dropped its binding type.
    EXPECT_EQ(session->GetType(), BindingType::UNKNOWN);
    // The timer's thread may still be delivering the retry's reports; whoever delivers runs the
    // fatal error's reports after them, so they may reach the observer after onError returned.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(observer->mutex);
        return !observer->fatalErrors.empty();
    }));
    std::lock_guard<std::mutex> lock(observer->mutex);
    EXPECT_EQ(observer->errors.size(), 1u);
    ASSERT_EQ(observer->fatalErrors.size(), 1u);
    EXPECT_EQ(observer->fatalErrors[0].code, 6u);
    ASSERT_FALSE(observer->states.empty());
    EXPECT_EQ(test::lastOf(observer->states).address, "addr");
    EXPECT_EQ(test::lastOf(observer->states).state, RS::Unregistered);
}

TEST_F(HttpSession, RetryDelaysDoubleFromTheMinimumToTheMaximum)
{
    // The defaults are 2 s and 120 s; the session below uses the same numbers read as hours.
    EXPECT_EQ(Timings{}.notify.registrationRetryMinDelay, std::chrono::milliseconds(2000));
    EXPECT_EQ(Timings{}.notify.registrationRetryMaxDelay, std::chrono::milliseconds(120000));

    // Each failure waits twice as long as the one before, up to the maximum; the waits here are
    // the defaults scaled to hours, so that no timer fires during the test.
    lumo::test::LogCapture log;
    session = makeSession(std::chrono::hours(2), std::chrono::hours(120));
    session->StartRegistration(BindingType::GCM, "addr", {"A"}, observer);
    // Each round records one failure and its retry delay. Retrying at once through
    // UpdateRegistration lets the next failure be counted without waiting for the timer.
    for (int i = 0; i < 8; ++i) {
        session->onError(TErrorInfo{0, 7, "failed"});
        session->UpdateRegistration({"A"});  // retries at once
    }
    // Registered at last: the next failure starts from the minimum again.
    session->onCreated("L");
    session->UpdateRegistration({"A", "B"});
    session->onError(TErrorInfo{0, 7, "failed"});

    Strings delays;
    for (const auto& message : log.messages("RegSession")) {
        if (message.rfind("Retrying registration in ", 0) == 0) {
            // 25 is the length of "Retrying registration in ", leaving for example "7200000 ms".
            delays.push_back(message.substr(25));
        }
    }
    const auto hours = [](long long h) { return std::to_string(h * 3600000) + " ms"; };
    // Eight failures give 2, 4, 8, 16, 32, 64, then 128 capped to 120 twice; the failure after
    // registering starts again at 2.
    EXPECT_EQ(delays, (Strings{hours(2), hours(4), hours(8), hours(16), hours(32), hours(64), hours(120), hours(120),
                               hours(2)}));
}

TEST_F(HttpSession, StopEndsActivityAndKeepsTheState)
{
    lumo::test::LogCapture log;
    session->StartRegistration(BindingType::GCM, "addr", {"A"}, observer);
    session->onError(TErrorInfo{0, 7, "failed"});
    // Stopped while waiting to retry: the onCreated that follows is logged as not started and
    // dropped, and Start leaves the state as it was.
    session->Stop();
    session->onCreated("L");
    session->Start();
    EXPECT_EQ(session->stateName(), "Retry register");
    EXPECT_TRUE(log.contains("Session is not in started state"));
    // Nothing beyond the first create was sent while stopped.
    EXPECT_EQ(transport->list().size(), 1u);
    session->UpdateRegistration({"B"});  // Retrying creates with the new list
    EXPECT_EQ(test::lastOf(transport->list()), "create tok 1 addr 1 " + SERVICE_ADDRESS);
}

TEST_F(HttpSession, UnexpectedEventsAreLoggedAndIgnored)
{
    lumo::test::LogCapture log;
    // With no registration started, both onCreated and UpdateRegistration are rejected by the
    // session, and nothing reaches the transport.
    session->onCreated("L");
    session->UpdateRegistration({"A"});
    EXPECT_TRUE(log.contains("Unexpected event: RegCreated"));
    EXPECT_TRUE(log.contains("Ignored update in 'Unregistered' state"));
    EXPECT_TRUE(transport->list().empty());
}

}  // namespace
}  // namespace lumo::notify
