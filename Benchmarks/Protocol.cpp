// Encoding and parsing of typical Pellwire frames, beside nlohmann::json::parse of the same header text
// alone, so the protocol's own cost shows as the ratio "x_json_parse" (time per frame / time per header
// parse), printed again at the end one line per frame ("ratio parse notification 16K/json-header-parse: 1.87").
//
// The upstream request (about 300 bytes of header and a 1 KB body) is only ever sent, never parsed: its
// parse figure is for the reply of the same shape and size that comes back.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "HttpTransport/TNHttpRequest.h"
#include "Pellwire/Protocol/Messages/Notification.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Pellwire/Protocol/Messages/UpstreamRequest.h"
#include "Pellwire/Protocol/Parser.h"
#include "RatioReporter.h"

namespace {

using namespace lumo;
using namespace lumo::pellwire;
using Multimap = std::multimap<std::string, std::string>;
using Clock = std::chrono::steady_clock;

// A JSON object of about 1 KB: the filler length is 1024 minus the prefix length minus 4, so the
// object's size stays near 1 KB whatever the prefix.
const std::string BODY_1K = [] {
    std::string body = R"({"data":{"text":")";
    body += std::string(1024 - body.size() - 4, 'x');
    return body + R"("}})";
}();
// Built the same way as BODY_1K but sized near 16 KB, with a longer prefix that the filler length
// subtracts.
const std::string PAYLOAD_16K = [] {
    std::string body = R"({"event_type":"list_item_added","item_data":{"blob":")";
    body += std::string(16 * 1024 - body.size() - 4, 'y');
    return body + R"("}})";
}();

// Shared by the HTTP request and the message built from it, so both carry the same header pairs.
const Multimap REQUEST_HEADERS = {
    {"Content-Type", "application/json"},
    {"X-Orvalo-Token", "eyJhbGciOiJIUzI1NiJ9.e30.c2ln"},
};

// Each call builds a new HTTP request with its own 1 KB body, so every encode starts from a body
// that has not yet been read.
std::shared_ptr<messages::UpstreamRequest> upstreamRequest()
{
    const std::string host = "cds.us1.example.test";
    const std::string path = "/v3/Lists/ES0123/Items";
    auto request = std::make_shared<TNHttpRequest>("https://" + host + path, HttpMethod::POST, REQUEST_HEADERS,
                                                   optional<std::chrono::milliseconds>(),
                                                   std::make_shared<TNPayloadHelper<std::string>>(BODY_1K));
    return std::make_shared<messages::UpstreamRequest>(request, "data_sync", host, path, HttpMethod::POST,
                                                       Multimap{{"PageSize", "50"}}, REQUEST_HEADERS,
                                                       std::string("application/json"),
                                                       "RQ0123456789abcdef0123456789abcdef");
}

// Wraps the text as a JSON-typed payload; the string helper is created on each call.
TypedPayloadPtr payload(const std::string& text)
{
    return std::make_shared<TypedPayload>(
        TypedPayload{"application/json", std::make_shared<TNPayloadHelper<std::string>>(text)});
}

// The reply is encoded once per call and not kept, so callers hold only the frame bytes.
TNRawBytesPtr replyFrame()
{
    return messages::Reply(Status(200, "OK", 0), std::make_shared<Status>(201, "Created", 0),
                           Multimap{{"Content-Type", "application/json"},
                                    {"I-Orvalo-Request-Id", "RQ0123456789abcdef0123456789abcdef"},
                                    {"Date", "Sat, 12 Dec 2026 18:00:00 GMT"},
                                    {"ETag", "\"0123456789abcdef\""}},
                           "", nullptr, payload(BODY_1K), "RQ0123456789abcdef0123456789abcdef")
        .encode();
}

TNRawBytesPtr notificationFrame()
{
    return messages::Notification("object_update", "0123456789abcdef0123456789abcdef", payload(PAYLOAD_16K),
                                  "RQ0123456789abcdef0123456789abcdef")
        .encode();
}

// Returns the text between the first CRLF and the next one. For example, the frame
// "L\r\nHDR\r\nBODY" gives start = 1 + 2 = 3 and returns "HDR".
std::string headerText(const TNRawBytesPtr& frame)
{
    const std::string text(frame->begin(), frame->end());
    const auto start = text.find("\r\n") + 2;
    return text.substr(start, text.find("\r\n", start) - start);
}

// Times 2000 parses on its own steady clock, apart from the benchmark's timer. DoNotOptimize keeps
// each result so the parse cannot be dropped.
double secondsPerJsonParse(const std::string& header)
{
    constexpr int rounds = 2000;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        benchmark::DoNotOptimize(nlohmann::json::parse(header));
    return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

// x_json_parse is the time per frame over the time per header parse. For example, 10 s over
// 1,000,000 frames is 10 µs per frame; with a 5 µs header parse the counter is 2.0.
void report(benchmark::State& state, std::size_t frameBytes, double seconds, const std::string& header)
{
    const auto frames = static_cast<double>(state.iterations());
    // kIsRate makes the reported value the iteration count divided by the run's measured time.
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frameBytes));
    state.counters["header_B"] = static_cast<double>(header.size());
    // Runs after the timed loop has ended, so the 2000 baseline parses are not counted in the
    // frame timing.
    state.counters["x_json_parse"] = seconds / frames / secondsPerJsonParse(header);
}

// The sample frame is encoded before timing starts and is used only for its header text. bytes
// holds the size of the last frame encoded.
void runEncode(benchmark::State& state, const std::function<TNRawBytesPtr()>& encode)
{
    const auto sample = encode();
    std::size_t bytes = 0;
    const auto start = Clock::now();
    for (auto _ : state)
        bytes = encode()->size();
    report(state, bytes, std::chrono::duration<double>(Clock::now() - start).count(), headerText(sample));
}

// The same frame is parsed on every iteration, so the input is built only once.
void runParse(benchmark::State& state, const TNRawBytesPtr& frame)
{
    const auto start = Clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(Parser::parse(frame));
    report(state, frame->size(), std::chrono::duration<double>(Clock::now() - start).count(), headerText(frame));
}

// Includes building the HTTP-style request: its body stream can be read only once.
void EncodeUpstreamRequest(benchmark::State& state)
{
    // Builds the request inside the timed loop, so that cost is part of this figure.
    runEncode(state, [] { return upstreamRequest()->encode(); });
}

void ParseReplyOfUpstreamRequestSize(benchmark::State& state)
{
    runParse(state, replyFrame());
}

void EncodeNotification16K(benchmark::State& state)
{
    // Built once outside the loop and captured by reference, so only encode() is timed.
    const messages::Notification notification("object_update", "0123456789abcdef0123456789abcdef",
                                              payload(PAYLOAD_16K), "RQ0123456789abcdef0123456789abcdef");
    runEncode(state, [&] { return notification.encode(); });
}

void ParseNotification16K(benchmark::State& state)
{
    runParse(state, notificationFrame());
}

// The header-only baseline; the header is taken out of the frame before the loop, so only the JSON
// parse is timed.
void JsonParseHeaderOnly(benchmark::State& state, TNRawBytesPtr frame)
{
    const std::string header = headerText(frame);
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(header));
    state.counters["headers/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * header.size()));
}

BENCHMARK(EncodeUpstreamRequest);
// The capture argument is built when the benchmark is registered, before main runs.
BENCHMARK_CAPTURE(JsonParseHeaderOnly, upstreamRequest, upstreamRequest()->encode());
BENCHMARK(ParseReplyOfUpstreamRequestSize);
BENCHMARK_CAPTURE(JsonParseHeaderOnly, reply, replyFrame());
BENCHMARK(EncodeNotification16K);
BENCHMARK(ParseNotification16K);
BENCHMARK_CAPTURE(JsonParseHeaderOnly, notification, notificationFrame());

}  // namespace

int main(int argc, char** argv)
{
    // Each ratio uses the one-figure form: x_json_parse is already a quotient inside its run, so
    // no denominator is given.
    return lumo::bench::runWithRatios(argc, argv, [](lumo::bench::RatioReporter& reporter) {
        reporter.addRatio("encode upstream request/json-header-parse", {"EncodeUpstreamRequest", "x_json_parse"});
        reporter.addRatio("parse reply/json-header-parse", {"ParseReplyOfUpstreamRequestSize", "x_json_parse"});
        reporter.addRatio("encode notification 16K/json-header-parse", {"EncodeNotification16K", "x_json_parse"});
        reporter.addRatio("parse notification 16K/json-header-parse", {"ParseNotification16K", "x_json_parse"});
    });
}
