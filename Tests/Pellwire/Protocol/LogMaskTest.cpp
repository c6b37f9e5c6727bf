// Secrets in logged frames and headers are masked; everything else is left as it was.

#include <gtest/gtest.h>

#include "Pellwire/Protocol/LogMask.h"
#include "Pellwire/Protocol/Messages/Init.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Pellwire/Protocol/ProtocolTestSupport.h"

namespace lumo::pellwire {
namespace {

TEST(LogMask, MasksEverySecretOfAnEncodedFrame)
{
    const messages::Init init(AuthStruct("access-123", "cont-456", "data_sync", {{"a", 1}}), ClientMetadata(), "RQ1");
    const std::string masked = maskSecrets(*init.encode());
    EXPECT_EQ(masked, "PELLWIRE V3.0 175\r\n"
                      R"({"capabilities":["client_update"],"continuation_token":"***","id":"RQ1","metadata":null,)"
                      R"("method":"init","token":"***","tweaks":{"a":1,"tweak_key":"***"}})"
                      "\r\n");

    const messages::Reply reply(Status(200, "ok", 0), nullptr, {}, "cont-789",
                                std::make_shared<TokenReissueResult>(TokenReissueResult{true, EXPIRED, "x"}), nullptr,
                                "r");
    const std::string maskedReply = maskSecrets(*reply.encode());
    EXPECT_EQ(maskedReply.find("cont-789"), std::string::npos);
    EXPECT_NE(maskedReply.find(R"("continuation_token":"***","continuation_token_status":{"reissue_message":"x")"),
              std::string::npos);
}

TEST(LogMask, Cases)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The upstream request's token header, alone or repeated, in any letter case.
        {R"({"headers":{"X-Orvalo-Token":"abc","X-Other":"keep"}})", R"({"headers":{"X-Orvalo-Token":"***","X-Other":"keep"}})"},
        {R"({"headers":{"x-orvalo-token":["a","b"]}})", R"({"headers":{"x-orvalo-token":["***","***"]}})"},
        // JSON that parses is masked on its value and written compactly, whatever its blanks and escapes.
        {"{ \"token\" :\n \"a\\\"b\" , \"x\":1}", R"({"token":"***","x":1})"},
        {R"({"tok\u0065n":"abc","h":{"X-Orvalo-T\u006fken":"def"}})", R"({"h":{"X-Orvalo-Token":"***"},"token":"***"})"},
        {R"({"token":[["a","b"],["c",["d"]],{"e":1},null]})", R"({"token":[["***","***"],["***",["***"]],"***",null]})"},
        {R"([{"continuation_token":"c"},{"x":{"tweak_key":7}}])", R"([{"continuation_token":"***"},{"x":{"tweak_key":"***"}}])"},
        // Around parsed pieces, text is kept: a frame's first line and the ends of its sections.
        {"PELLWIRE V3.0 15\r\n{\"token\": \"a\"}\r\n[1, 2]\r\n", "PELLWIRE V3.0 15\r\n{\"token\":\"***\"}\r\n[1,2]\r\n"},
        // A key's text inside a value is not a key; the value of a non-secret key stays.
        {R"({"note":"token","token_hint":"abc"})", R"({"note":"token","token_hint":"abc"})"},
        // Non-string secrets.
        {R"({"token":12345,"continuation_token":null,"tweak_key":{"k":["v"]}})",
         R"({"continuation_token":null,"token":"***","tweak_key":"***"})"},
        // What does not parse is scanned as text, with escaped keys and nested arrays masked there too.
        {R"({"token":12345,"tweak_key":{"k":["v"]},"cut)", R"({"token":***,"tweak_key":***,"cut)"},
        {R"({"tok\u0065n":"abc","x":)", R"({"tok\u0065n":"***","x":)"},
        {R"({"token":[["a","b"],["c"]],"x":)", R"({"token":[***,***],"x":)"},
        // A secret member in plain text keeps its bracketed value masked.
        {R"(sent "token": ["a", "b"] and "x": [1])", R"(sent "token": ["***", "***"] and "x": [1])"},
        // A line cut inside a secret keeps nothing of it.
        {R"({"id":"a","token":"abcdef)", R"({"id":"a","token":"***")"},
        // Broken JSON ends the masked value where it ends.
        {R"({"tweak_key":["a","b",c":}, "x":1})", R"({"tweak_key":["***","***",***}, "x":1})"},
        // Text that is not JSON passes unchanged.
        {"PELLWIRE V3.0 2\r\nplain text, no JSON", "PELLWIRE V3.0 2\r\nplain text, no JSON"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(maskSecrets(input), expected) << input;
}

}  // namespace
}  // namespace lumo::pellwire
