/*
 * Checks how ITNHttpTransport::sendRequest wraps a subclass's sendRequestImpl. FakeTransport
 * records the request and its body when sendRequestImpl runs. It returns a cancellable future tied
 * to its own promise, so each test decides when and how the request completes. The tests then
 * check the future that sendRequest returned: a reply written on another thread arrives as a
 * response with its status, headers and body; a failure result arrives as a value; an exception
 * set on the promise is rethrown by get; and cancelling the returned future runs the cancel
 * callback once.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "HttpTransport/ITNHttpTransport.h"

namespace lumo {
namespace {

// Reads the request as a carrier does and leaves completing it to the test.
class FakeTransport : public ITNHttpTransport
{
public:
    cancellable_future<TransportResult, std::exception_ptr> sendRequestImpl(
        const std::shared_ptr<ITNHttpRequest>& request) override
    {
        sent = request;
        auto& body = request->requestPayload();
        // An absent or empty payload leaves sentBody empty; otherwise a buffer of exactly
        // body.size() bytes is filled by one read of that size.
        if (body)
        {
            std::string bytes(static_cast<std::size_t>(body.size()), '\0');
            body.read(bytes.data(), body.size());
            sentBody = bytes;
        }
        // Every request shares the one promise, so a test may send only one request per
        // FakeTransport.
        return promise.get_cancellable_future([this] { ++cancelCalls; });
    }

    // The body goes into the request's response payload before the promise completes, so the
    // response built from it already carries the bytes; sent must be set, meaning sendRequest was
    // called first.
    void reply(const std::string& body)
    {
        sent->responsePayload().write(body.data(), static_cast<long>(body.size()));
        auto response = std::make_shared<ITNHttpResponse>();
        response->status = 200;
        response->statusText = "OK";
        response->headers.emplace(HTTP_CONTENT_TYPE, "application/json");
        promise.set_value(TransportResult{TSharedError::None, "", response});
    }

    lumo::promise<TransportResult, std::exception_ptr> promise;
    std::shared_ptr<ITNHttpRequest> sent;
    std::string sentBody;
    int cancelCalls = 0;
};

std::shared_ptr<TNHttpRequest> makeRequest()
{
    return std::make_shared<TNHttpRequest>(
        "https://cds.example.com/v3/Documents", HttpMethod::POST,
        ITNHttpRequest::Headers{{HTTP_CONTENT_TYPE, "application/json"}}, optional<std::chrono::milliseconds>(),
        std::make_shared<TNPayloadHelper<std::string>>("{\"data\":{}}"));
}

TEST(SendRequestTest, ReplyComesBackAsAdaptedResponseWithItsBody)
{
    FakeTransport transport;
    auto future = transport.sendRequest(makeRequest());
    EXPECT_EQ(transport.sentBody, "{\"data\":{}}");
    EXPECT_FALSE(future.get(std::chrono::milliseconds(0))) << "pending until the transport completes";

    // The request may be gone on the caller's side: the continuation keeps it alive.
    std::thread carrier([&] { transport.reply("{\"sid\":\"ET1\"}"); });
    carrier.join();

    // The reply has already run by the time of join, so this only waits for the continuation; the
    // minute bounds the test if it never runs.
    const auto result = future.get(std::chrono::minutes(1));
    ASSERT_TRUE(result);
    EXPECT_EQ(result.value().error, TSharedError::None);
    ASSERT_TRUE(result.value().value);
    const auto& response = *result.value().value;
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.headers.find(HTTP_CONTENT_TYPE)->second, "application/json");
    // The bytes compared are the ones reply wrote into the request's response payload, now exposed
    // through the response.
    EXPECT_EQ(std::string(response.payload->begin(), response.payload->size()), "{\"sid\":\"ET1\"}");
}

TEST(SendRequestTest, FailureOutcomeArrivesAsValue)
{
    FakeTransport transport;
    auto future = transport.sendRequest(makeRequest());
    // The failure outcome is an ordinary value, so get returns it with no exception even though
    // the transport gave no response.
    transport.promise.set_value(ITNHttpTransport::TransportResult{TSharedError::Cancelled, "Cancelled by user", nullptr});
    const auto result = future.get(std::chrono::milliseconds(0));
    ASSERT_TRUE(result);
    EXPECT_EQ(result.value().error, TSharedError::Cancelled);
    EXPECT_EQ(result.value().message, "Cancelled by user");
    EXPECT_FALSE(result.value().value);
}

TEST(SendRequestTest, MachineryFaultPassesUnchanged)
{
    FakeTransport transport;
    auto future = transport.sendRequest(makeRequest());
    transport.promise.set_exception(std::logic_error("Transport stopped"));
    try
    {
        // A zero wait is enough because the exception was already set; get must rethrow the same
        // logic_error type and text.
        future.get(std::chrono::milliseconds(0));
        ADD_FAILURE() << "no exception";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ(e.what(), "Transport stopped");
    }
}

TEST(SendRequestTest, CancellingTheAdaptedFutureReachesTheTransport)
{
    FakeTransport transport;
    auto future = transport.sendRequest(makeRequest());
    future.cancel();
    // Exactly one call shows that cancel on the returned future reaches the callback passed to
    // get_cancellable_future, and only once.
    EXPECT_EQ(transport.cancelCalls, 1);
}

}  // namespace
}  // namespace lumo
