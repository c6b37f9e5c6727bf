/*
 * Tests how the client carries HTTP requests over its session. Each request goes out as an
 * upstream frame whose JSON header describes the request, and a reply frame with the same id
 * completes the caller's future. The fake transport records every frame, so upstreamId reads the
 * id the client chose, and the tests feed that id back through onMessageReceived. Other tests
 * cover the ways a future ends without a normal reply: the reply timeout, cancellation, a
 * transport drop, stop(), a failed send, and requests made before the session is up. Two tests
 * hold a sending thread at a logged point to force a race with a state change.
 */
#include "Pellwire/Client/ClientFixture.h"

#include "HttpTransport/TNHttpRequest.h"
#include "HttpTransport/TNHttpResponse.h"

namespace lumo::pellwire::client_test {

namespace {

using Result = lumo::TOperationResult<std::shared_ptr<lumo::TNHttpResponse>, lumo::TSharedError>;
using Future = lumo::cancellable_future<Result, std::exception_ptr>;

// Lets the tests wait on this file's Future type through the fixture's awaitResult, returning
// whatever result the future ends with.
Result await(const Future& future)
{
    return awaitResult(future);
}

}  // namespace

class RequestsTest : public ClientTest
{
protected:
    /// The id of the n-th upstream request sent (waits for it).
    std::string upstreamId(size_t n)
    {
        // A failed wait here is only an expectation, so the test goes on; the next lines then
        // return an empty id instead of indexing past the end of the recorded headers.
        EXPECT_TRUE(eventually([&] { return transport->upstreamHeaders().size() > n; }));
        auto headers = transport->upstreamHeaders();
        return headers.size() > n ? headers[n]["id"].get<std::string>() : std::string();
    }
};

TEST_F(RequestsTest, ARequestTravelsAsUpstreamMessageAndComesBackAsResponse)
{
    connectClient();
    // The query repeats a and the headers repeat X-Tag. The header checks below expect each
    // repeated name to become an array in arrival order, while a single name such as b stays a
    // plain string.
    auto future = client->sendRequest(httpRequest("https://data.example.com/v3/Lists/ES1?b=2&a=1&a=3", lumo::HttpMethod::POST,
                                              {{"content-type", "text/plain"}, {"X-Tag", "1"}, {"X-Tag", "2"}}, "abc"));
    const auto id = upstreamId(0);
    const auto headers = transport->upstreamHeaders();
    ASSERT_FALSE(headers.empty());
    const auto& header = headers.front();
    EXPECT_EQ(header["active_grant"], "data_sync");
    EXPECT_EQ(header["payload_type"], "text/plain");
    EXPECT_EQ(header["http_request"]["host"], "data.example.com");
    EXPECT_EQ(header["http_request"]["path"], "/v3/Lists/ES1");
    EXPECT_EQ(header["http_request"]["method"], "POST");
    EXPECT_EQ(header["http_request"]["params"], nlohmann::json::parse(R"({"a":["1","3"],"b":"2"})"));
    EXPECT_EQ(header["http_request"]["headers"]["X-Tag"], nlohmann::json::parse(R"(["1","2"])"));
    // The body travels outside the JSON header, so it is read from the last raw frame rather than
    // from the header.
    EXPECT_EQ(FakeTransport::payload(*transport->rawFrames().back()), "abc");

    // The frame's own status is 200 "ok", but the Status object carries 201 Created. The checks
    // below show that the response takes its status and text from that inner Status.
    client->onMessageReceived(messageReplyFrame(id, 200, "ok", std::make_shared<Status>(201, "Created", 0), {{"ETag", "7"}}, R"({"x":1})"));
    auto result = await(future);
    ASSERT_EQ(result.error, lumo::TSharedError::None);
    EXPECT_EQ(result.value->status, 201u);
    EXPECT_EQ(result.value->statusText, "Created");
    EXPECT_EQ(result.value->headers.find("ETag")->second, "7");
    EXPECT_EQ(std::string(result.value->payload->begin(), result.value->payload->size()), R"({"x":1})");
}

TEST_F(RequestsTest, ReplyStatusesOtherThanSuccessFailTheRequest)
{
    connectClient();
    // The first reply carries no inner HTTP status, so the response falls back to the frame's 200
    // "ok". The second reply has frame status 404, which fails its future with the status text as
    // message while the session stays Connected.
    auto withoutHttpStatus = client->sendRequest(httpRequest("https://h/p"));
    auto refused = client->sendRequest(httpRequest("https://h/p"));
    client->onMessageReceived(messageReplyFrame(upstreamId(0), 200, "ok", nullptr, {}, ""));
    client->onMessageReceived(messageReplyFrame(upstreamId(1), 404, "Not found", nullptr, {}, ""));
    auto ok = await(withoutHttpStatus);
    EXPECT_EQ(ok.error, lumo::TSharedError::None);
    EXPECT_EQ(ok.value->status, 200u);
    EXPECT_EQ(ok.value->statusText, "ok");
    auto failed = await(refused);
    EXPECT_EQ(failed.error, lumo::TSharedError::Failed);
    EXPECT_EQ(failed.message, "Not found");
    EXPECT_EQ(state(), PellwireStates::Connected);
}

TEST_F(RequestsTest, ARequestWithoutReplyTimesOutAndALateReplyIsDropped)
{
    connectClient();
    // The trailing 50ms is this request's reply timeout. No reply is sent, so the future fails
    // when that timer fires.
    auto future = client->sendRequest(httpRequest("https://h/p", lumo::HttpMethod::GET, {}, {}, 50ms));
    const auto id = upstreamId(0);
    auto result = await(future);
    EXPECT_EQ(result.error, lumo::TSharedError::Failed);
    EXPECT_EQ(result.message, "Timeout while sending message request");
    // The timeout has already removed the id from the pending table, so the late reply finds no
    // entry and is only logged.
    client->onMessageReceived(messageReplyFrame(id, 200, "ok", nullptr, {}, ""));
    ASSERT_TRUE(logs.waitFor("There is no pending request for such reply: " + id));
}

TEST_F(RequestsTest, CancellingCompletesOnceAndASecondCancelOnlyLogs)
{
    connectClient();
    auto future = client->sendRequest(httpRequest("https://h/p"));
    const auto id = upstreamId(0);
    // The first cancel removes the pending entry and completes the future as Cancelled. The second
    // cancel finds no entry and only logs, so the future is never completed twice.
    future.cancel();
    auto result = await(future);
    EXPECT_EQ(result.error, lumo::TSharedError::Cancelled);
    EXPECT_EQ(result.message, "Cancelled by user");
    future.cancel();
    ASSERT_TRUE(logs.waitFor("There is no pending request for such id: " + id));
}

TEST_F(RequestsTest, RequestsMadeBeforeTheSessionWaitAndGoOutOnceConnected)
{
    // Both requests are made before connect, so both are deferred. The second gives up after its
    // 30ms and ends as Cancelled, not as a timeout failure.
    auto waiting = client->sendRequest(httpRequest("https://h/waits"));
    auto tooLong = client->sendRequest(httpRequest("https://h/gives-up", lumo::HttpMethod::GET, {}, {}, 30ms));
    auto cancelled = await(tooLong);
    EXPECT_EQ(cancelled.error, lumo::TSharedError::Cancelled);
    EXPECT_EQ(cancelled.message, "Cancelled by user");

    connectClient();
    const auto id = upstreamId(0);
    client->onMessageReceived(messageReplyFrame(id, 200, "ok", nullptr, {}, ""));
    EXPECT_EQ(await(waiting).error, lumo::TSharedError::None);
    // Only one upstream header is recorded, because the request that gave up is not sent once the
    // session comes up.
    EXPECT_EQ(transport->upstreamHeaders().size(), 1u);
}

TEST_F(RequestsTest, ADropFailsEveryPendingRequestOnce)
{
    connectClient();
    std::vector<Future> futures;
    for (int i = 0; i < 3; ++i) {
        futures.push_back(client->sendRequest(httpRequest("https://h/p" + std::to_string(i))));
    }
    // Waiting for the third header makes sure all three requests are pending before the drop
    // arrives.
    upstreamId(2);
    // A ServiceUnavailable drop fails every pending future with the stopped message. It sends the
    // client to Reconnecting rather than ending it.
    client->onTransportDisconnected("network down", TransportError::ServiceUnavailable);
    for (auto& future : futures) {
        auto result = await(future);
        EXPECT_EQ(result.error, lumo::TSharedError::Failed);
        EXPECT_EQ(result.message, "Pellwire has been stopped");
    }
    ASSERT_TRUE(waitForState(PellwireStates::Reconnecting));
}

TEST_F(RequestsTest, StopFailsPendingRequestsAndRefusesNewOnes)
{
    connectClient();
    auto pending = client->sendRequest(httpRequest("https://h/p"));
    upstreamId(0);
    client->stop();
    auto result = await(pending);
    EXPECT_EQ(result.error, lumo::TSharedError::Failed);
    EXPECT_EQ(result.message, "Pellwire has been stopped");

    // After stop, sendRequestImpl hands back a future that throws logic_error from get. A null
    // request fails the same way, with the message "Empty request".
    auto refused = client->sendRequestImpl(httpRequest("https://h/p"));
    EXPECT_THROW(refused.get(std::chrono::minutes(1)), std::logic_error);
    auto empty = client->sendRequestImpl(nullptr);
    try {
        empty.get(std::chrono::minutes(1));
        FAIL() << "an empty request must fail";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Empty request");
    }
}

TEST_F(RequestsTest, ARequestThatFailsToSendIsReportedOnceAndNotTimedOutLater)
{
    connectClient();
    // A header that is not UTF-8 cannot be written into the frame's JSON header.
    // The reply time is long beside the failed send on a busy machine, and the wait after it
    // outlasts it.
    auto future = client->sendRequest(httpRequest("https://h/p", lumo::HttpMethod::GET, {{"X-Bad", "\xff"}}, {}, 1500ms));
    auto result = await(future);
    EXPECT_EQ(result.error, lumo::TSharedError::Failed);
    // An rfind at position 0 checks that the message starts with the prefix, so the exception text
    // after the prefix is not pinned down.
    EXPECT_EQ(result.message.rfind("Exception while sending upstream message: ", 0), 0u) << result.message;
    // Sleeping past the 1500ms reply time and then draining shows that the failed send left no
    // timer behind to complete the request a second time.
    std::this_thread::sleep_for(2000ms);
    drain();
    EXPECT_FALSE(logs.contains("Timeout for request"));
}

TEST_F(RequestsTest, StopFailsPendingRequestsEvenWhenThePoolIsAlreadyGone)
{
    connectClient();
    auto pending = client->sendRequest(httpRequest("https://h/p"));
    upstreamId(0);
    // The pool is stopped and released before stop(), so stop must fail the pending request
    // without any help from that pool.
    pool->stop();
    pool.reset();
    client->stop();
    auto result = await(pending);
    EXPECT_EQ(result.error, lumo::TSharedError::Failed);
    EXPECT_EQ(result.message, "Pellwire has been stopped");
}

using test::OpenAndJoin;

TEST_F(RequestsTest, ARequestThatMeetsTheSessionComingUpIsSentNotLeftDeferred)
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    ASSERT_TRUE(eventually([&] { return transport->count(messages::INIT) == 1; }));

    // The caller has read the state (Initialising) and is about to defer the request when the
    // strand enters Connected and replays the deferred requests.
    auto held = logs.holdAt("sendMessageImpl in state Initialising");
    Future future;
    std::thread sender([&] { future = client->sendRequest(httpRequest("https://h/p")); });
    OpenAndJoin atLast{*held, sender};
    ASSERT_TRUE(held->waitUntilHeld());
    answerInit(200, "ok", "continuation-1");
    ASSERT_TRUE(waitForState(PellwireStates::Connected));
    // The sender is released only after Connected has been entered and its deferred replay
    // drained, so it acts on the stale Initialising it read. The check below expects the request
    // to go out anyway.
    drain();
    held->open();

    ASSERT_TRUE(eventually([&] { return transport->upstreamHeaders().size() == 1; }))
        << "the request waits for a state change that has already happened";
}

TEST_F(RequestsTest, ARequestThatStopOvertakesOnItsWayIntoThePendingTableIsFailed)
{
    connectClient();
    // The caller has passed the stopped check and is about to enter the request in the pending
    // table when `stop()` fails everything pending.
    auto held = logs.holdAt("sendMessageImpl in state Connected");
    Future future;
    std::thread sender([&] { future = client->sendRequest(httpRequest("https://h/p")); });
    OpenAndJoin atLast{*held, sender};
    ASSERT_TRUE(held->waitUntilHeld());
    // stop() runs while the sender is held just after its stopped check. The request therefore
    // reaches the pending table only after stop has failed everything there, yet its future must
    // still end as stopped.
    client->stop();
    atLast.finish();

    auto result = await(future);
    EXPECT_EQ(result.error, lumo::TSharedError::Failed);
    EXPECT_EQ(result.message, "Pellwire has been stopped");
}

TEST_F(RequestsTest, ADeferredRequestWhosePoolStoppedFirstFailsWhenTheClientStops)
{
    // The client never connects, so the request is deferred. The pool stops before the client, and
    // stop() must still fail the deferred request.
    auto waiting = client->sendRequest(httpRequest("https://h/p"));
    drain();
    pool->stop();
    client->stop();
    auto result = await(waiting);
    EXPECT_EQ(result.error, lumo::TSharedError::Failed);
    EXPECT_EQ(result.message, "Pellwire has been stopped");
}

TEST_F(RequestsTest, ARequestReplayedOnceConnectedWaitsTheDeferredWaitForItsReply)
{
    // The two timeouts differ so the log can show which one the replayed request waits on.
    timings.pellwire.deferredRequestTimeout = 45000ms;
    timings.pellwire.replyTimeout = 60000ms;
    makeClient();
    auto waiting = client->sendRequest(httpRequest("https://h/p"));
    connectClient();
    const auto id = upstreamId(0);
    // This log line shows the request went out through the deferred replay on entering Connected,
    // not as a direct send.
    EXPECT_TRUE(logs.contains("In state: Connected, post deferred event: UpstreamRequest"));
    // The deferred wait carries over as the reply wait.
    ASSERT_TRUE(logs.waitFor("Waiting 45000 ms for the reply to " + id));
    EXPECT_FALSE(logs.contains("Waiting 60000 ms for the reply to " + id));
    client->onMessageReceived(messageReplyFrame(id, 200, "ok", nullptr, {}, ""));
    EXPECT_EQ(await(waiting).error, lumo::TSharedError::None);
}

}  // namespace lumo::pellwire::client_test
