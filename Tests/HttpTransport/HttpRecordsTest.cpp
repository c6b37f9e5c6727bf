/*
 * Checks the HTTP transport's request and response records. TNHttpRequest keeps its URI, method,
 * repeated headers and optional timeout, and reads its body through once. It turns a transport
 * result into a response that shares the request's response sink, or into a failure with no
 * response. TNHttpResponse logs its payload when it is constructed. The helpers build a POST
 * request to one fixed URI with a 60-second timeout, and a 201 transport response with one
 * repeated header; each test builds its own records.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "HttpTransport/TNHttpRequest.h"
#include "HttpTransport/TNHttpResponse.h"
#include "Support/LogCapture.h"

namespace lumo {
namespace {

// The body may be null, which the request treats as empty.
std::shared_ptr<TNHttpRequest> makeRequest(std::shared_ptr<ITNPayload> body, ITNHttpRequest::Headers headers = {})
{
    return std::make_shared<TNHttpRequest>("https://cds.example.com/v3/Documents", HttpMethod::POST, headers,
                                           optional<std::chrono::milliseconds>(std::chrono::milliseconds(60000)),
                                           std::move(body));
}

// The repeated X-Two header lets tests check that repeated headers survive.
std::shared_ptr<ITNHttpResponse> makeTransportResponse()
{
    auto response = std::make_shared<ITNHttpResponse>();
    response->status = 201;
    response->statusText = "Created";
    response->headers = {{"X-One", "1"}, {"X-Two", "a"}, {"X-Two", "b"}};
    return response;
}

// Copies size() bytes starting at begin().
std::string text(const ITNPayload& payload)
{
    return std::string(payload.begin(), payload.size());
}

// Headers with the same name keep their insertion order, even with another header inserted between
// them.
TEST(HttpRecordsTest, RequestKeepsItsFieldsAndRepeatedHeadersInOrder)
{
    ITNHttpRequest::Headers headers;
    headers.emplace("X-Twice", "first");
    headers.emplace(HTTP_CONTENT_TYPE, "application/json");
    headers.emplace("X-Twice", "second");
    auto request = makeRequest(nullptr, headers);

    EXPECT_EQ(request->uri(), "https://cds.example.com/v3/Documents");
    EXPECT_EQ(request->method(), HttpMethod::POST);
    EXPECT_EQ(request->timeout().value(), std::chrono::milliseconds(60000));
    const auto twice = request->headers().equal_range("X-Twice");
    ASSERT_EQ(std::distance(twice.first, twice.second), 2);
    EXPECT_EQ(twice.first->second, "first");
    EXPECT_EQ(std::next(twice.first)->second, "second");

    // An empty optional timeout gives a request whose timeout() is false.
    auto noTimeout = std::make_shared<TNHttpRequest>("/p", HttpMethod::GET, ITNHttpRequest::Headers{},
                                                     optional<std::chrono::milliseconds>(), nullptr);
    EXPECT_FALSE(noTimeout->timeout());
}

// A null body reads as empty. A body of 10 bytes reads 4, then the remaining 6, then 0. It tests
// true while bytes remain, and its size stays 10 throughout.
TEST(HttpRecordsTest, BodyIsReadThroughOnce)
{
    auto empty = makeRequest(nullptr);
    EXPECT_EQ(empty->requestPayload().size(), 0);
    EXPECT_FALSE(empty->requestPayload());
    char buffer[128] = {};
    EXPECT_EQ(empty->requestPayload().read(buffer, 10), 0);

    auto request = makeRequest(std::make_shared<TNPayloadHelper<std::string>>("0123456789"));
    auto& body = request->requestPayload();
    EXPECT_EQ(body.size(), 10);
    EXPECT_EQ(body.read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_TRUE(body);
    EXPECT_EQ(body.read(buffer, 100), 6);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    EXPECT_FALSE(body);
    EXPECT_EQ(body.read(buffer, 100), 0);
    EXPECT_EQ(body.size(), 10) << "size does not shrink as the body is read";
}

// On success the adapted response takes status, text and headers from the transport response. Its
// payload is the request's response sink holding what was written, and the transport's message is
// dropped.
TEST(HttpRecordsTest, SuccessSharesTheWrittenBodyAndDropsTheMessage)
{
    auto request = makeRequest(nullptr);
    // The response sink is writable before any response exists.
    EXPECT_TRUE(request->responsePayload());
    EXPECT_EQ(request->responsePayload().write("ab", 2), 2);
    EXPECT_EQ(request->responsePayload().write("cd", 2), 2);

    TNHttpRequest::TransportResult outcome{TSharedError::None, "ignored", makeTransportResponse()};
    const auto adapted = request->adaptResponse(outcome);
    EXPECT_EQ(adapted.error, TSharedError::None);
    EXPECT_EQ(adapted.message, "");
    ASSERT_TRUE(adapted.value);
    EXPECT_EQ(adapted.value->status, 201u);
    EXPECT_EQ(adapted.value->statusText, "Created");
    EXPECT_EQ(adapted.value->headers, makeTransportResponse()->headers);
    ASSERT_TRUE(adapted.value->payload);
    EXPECT_EQ(text(*adapted.value->payload), "abcd");

    // The response shares the sink: it stays valid without the request and copies nothing.
    request->responsePayload().write("e", 1);
    const auto payload = adapted.value->payload;
    request.reset();
    EXPECT_EQ(text(*payload), "abcde");
}

// One request adapts all three results. Every failure keeps its error and message and carries no
// response, even when the transport supplied one. A success with no response becomes Failed with
// "Empty response".
TEST(HttpRecordsTest, FailuresKeepErrorAndMessageAndDropTheResponse)
{
    auto request = makeRequest(nullptr);
    struct Case
    {
        TSharedError error;
        std::string message;
        std::shared_ptr<ITNHttpResponse> response;
        TSharedError expectedError;
        std::string expectedMessage;
    };
    const Case cases[] = {
        {TSharedError::Failed, "Disconnected", makeTransportResponse(), TSharedError::Failed, "Disconnected"},
        {TSharedError::Cancelled, "Cancelled by user", nullptr, TSharedError::Cancelled, "Cancelled by user"},
        // A success without a response would hand callers a null response.
        {TSharedError::None, "", nullptr, TSharedError::Failed, "Empty response"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expectedMessage);
        TNHttpRequest::TransportResult outcome{c.error, c.message, c.response};
        const auto adapted = request->adaptResponse(outcome);
        EXPECT_EQ(adapted.error, c.expectedError);
        EXPECT_EQ(adapted.message, c.expectedMessage);
        EXPECT_FALSE(adapted.value);
    }
}

// Each construction logs one debug line under HttpResponse.ctor. A null payload shows as 'NULL'
// and an empty one as '<empty payload>'. Text is shown in quotes. A long payload is cut so the
// 9-character prefix "payload '" plus 2039 x's make 2048 characters, then "..." follows with no
// closing quote.
TEST(HttpRecordsTest, ResponseLogsItsPayload)
{
    test::LogCapture log;
    const auto transportResponse = makeTransportResponse();
    TNHttpResponse withNull(transportResponse, nullptr);
    TNHttpResponse withEmpty(transportResponse, std::make_shared<TNPayloadHelper<std::string>>(""));
    TNHttpResponse withText(transportResponse, std::make_shared<TNPayloadHelper<std::string>>("{\"a\":1}"));
    TNHttpResponse withLong(transportResponse, std::make_shared<TNPayloadHelper<std::string>>(std::string(3000, 'x')));

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].level, spdlog::level::debug);
    EXPECT_EQ(log.messages("HttpResponse.ctor"),
              (std::vector<std::string>{"payload 'NULL'", "payload '<empty payload>'", "payload '{\"a\":1}'",
                                        "payload '" + std::string(2048 - 9, 'x') + "..."}));
}

}  // namespace
}  // namespace lumo
