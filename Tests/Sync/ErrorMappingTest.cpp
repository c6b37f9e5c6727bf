/*
 * Checks how TSCoreDataService::httpResponseToClientError turns an HTTP response into a client
 * error. The error always keeps the response status. It takes code and message from the JSON body
 * only when the body carries a numeric code; otherwise it uses a fixed text for the status. A
 * helper builds responses with or without a payload, a table drives the first test, and a log
 * capture checks that only a present but unparsable body logs a warning.
 */
#include <gtest/gtest.h>

#include "HttpTransport/TNHttpResponse.h"
#include "Support/LogCapture.h"
#include "Sync/TSCoreDataService.h"

namespace lumo {
namespace {

// The head carries only the status. A null body leaves the payload null, while an empty string
// still makes a payload that the parser must read.
std::shared_ptr<TNHttpResponse> response(std::uint32_t status, const char* body)
{
    auto head = std::make_shared<ITNHttpResponse>();
    head->status = status;
    std::shared_ptr<ITNPayload> payload;
    if (body)
        payload = std::make_shared<TNPayloadHelper<std::string>>(std::string(body));
    return std::make_shared<TNHttpResponse>(head, payload);
}

// Rows with a JSON body but no numeric code fall back to the status text with code 0: the 409 body
// has no code and the 400 body's code is the string "54101". The statuses 500, 418 and 200 all
// share the generic text.
TEST(ErrorMapping, ServiceCodeAndMessageOrTheStatusText)
{
    struct Case
    {
        std::uint32_t status;
        const char* body;  // nullptr: no payload
        std::uint32_t code;
        const char* message;
    } cases[] = {
        {404, R"({"code":54100,"message":"Document not found","status":404})", 54100, "Document not found"},
        {404, "", 0, "Requested resource was not found"},
        {404, nullptr, 0, "Requested resource was not found"},
        {409, R"({"message":"taken"})", 0, "Resource with given name or index exists already"},
        {400, R"({"code":"54101","message":"m"})", 0, "Malformed request, data or parameters are invalid"},
        {401, "not json", 0, "Provided grant token is not authentic or has expired"},
        {403, nullptr, 0, "Access to resource with provided grant token is forbidden"},
        {412, nullptr, 0, "Precondition failed, optimistic concurrency error"},
        {413, nullptr, 0, "Supplied payload size is too large to fit the storage"},
        {429, nullptr, 0, "Request was rate limited due to too many requests. User must back off and retry later"},
        {502, nullptr, 0, "Sync service is temporarily unavailable due to bad gateway"},
        {503, nullptr, 0, "Sync service is temporarily unavailable"},
        {504, nullptr, 0, "Sync service is temporarily unavailable due to gateway timeout"},
        {500, nullptr, 0, "Unknown service error"},
        {418, nullptr, 0, "Unknown service error"},
        {200, nullptr, 0, "Unknown service error"},
    };
    const auto parser = ITSFactory::createParser();
    for (const auto& c : cases) {
        const auto error = TSCoreDataService::httpResponseToClientError(parser, response(c.status, c.body));
        // Status and body go into each failure message, so a failing row can be told apart within
        // the loop.
        EXPECT_EQ(error.status, c.status) << c.status << " " << (c.body ? c.body : "(none)");
        EXPECT_EQ(error.code, c.code) << c.status << " " << (c.body ? c.body : "(none)");
        EXPECT_EQ(error.message, c.message) << c.status << " " << (c.body ? c.body : "(none)");
    }
}

// A null payload is skipped without parsing and logs nothing. An empty payload reaches the parser,
// fails as JSON and logs the warning.
TEST(ErrorMapping, WarnsOnlyAboutAnUnreadableBody)
{
    test::LogCapture log;
    const auto parser = ITSFactory::createParser();
    TSCoreDataService::httpResponseToClientError(parser, response(404, nullptr));
    EXPECT_FALSE(log.contains("Failed to parse server answer"));
    TSCoreDataService::httpResponseToClientError(parser, response(404, ""));
    EXPECT_TRUE(log.contains("Failed to parse server answer: Failed to parse json"));
}

}  // namespace
}  // namespace lumo
