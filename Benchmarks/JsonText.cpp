// Reading and writing outside JSON text (Common/JsonText.h), beside the JSON library's own parse and
// dump of the same documents: a 1 KB sync event as the gateway pushes it (one long string), about
// 1 KB of small records (many short strings, numbers, literals), and a frame header carrying such an
// event as its payload text (a string full of quotes to escape). Each ratio is the time per
// document against the library's ("ratio json text parse/library parse, 1 KB event").

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "Common/Json.h"
#include "Common/JsonText.h"
#include "RatioReporter.h"

namespace {

using nlohmann::json;

// The pad is 1024 - 40 characters, leaving room for the other members so the dumped event comes to
// about 1 KB. "t" is a long long literal, so the library keeps it as an integer.
json event1k()
{
    const json data = {{"pad", std::string(1024 - 40, 'x')}, {"t", 1765000000123456789LL}};
    const json event = {{"stream_sid", "TO0123456789abcdef"}, {"message_sid", "TZ1001"}, {"message_data", data},
                        {"event_id", 1001}};
    return {{"event_type", "stream_message_published"}, {"event", event}};
}

// Twelve records, each holding every kind of JSON value. The tags hold an escaped quote and a
// two-byte UTF-8 character, so escaping and non-ASCII text are both parsed and dumped. For
// example, record 3 has score -3702 and ok false.
json records1k()
{
    json records = json::array();
    for (int i = 0; i < 12; ++i) {
        records.push_back({{"id", i},
                           {"name", "record " + std::to_string(i)},
                           {"score", -1234 * i},
                           {"ok", i % 2 == 0},
                           {"note", nullptr},
                           {"tags", {"a\"b", "caf\xc3\xa9"}}});
    }
    return {{"records", records}};
}

// The payload is the whole event dumped to one string, so each of its quotes must be escaped on
// dump and unescaped on parse. event1k is built and dumped again on every call.
json header1k()
{
    return {{"method", "message"}, {"id", "RQ0123456789"}, {"type", "com.orvalo.lumo.sync.event"},
            {"payload", event1k().dump()}};
}

// A counter of 1 per iteration, taken as a rate and then inverted, gives seconds per iteration,
// that is, per document. main reads the counter under the name "s_per_doc", so both places must
// use the same name.
void perDocument(benchmark::State& state)
{
    state.counters["s_per_doc"] = benchmark::Counter(
        1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void ParseJsonText(benchmark::State& state, json (*document)())
{
    // The text is dumped once, before the timing loop, so only parsing is timed, and both parsers
    // get the same compact text.
    const std::string text = document().dump();
    for (auto _ : state)
        benchmark::DoNotOptimize(lumo::parseJsonText(text));
    perDocument(state);
}

void LibraryParse(benchmark::State& state, json (*document)())
{
    const std::string text = document().dump();
    for (auto _ : state)
        benchmark::DoNotOptimize(json::parse(text));
    perDocument(state);
}

void DumpJsonText(benchmark::State& state, json (*document)())
{
    const json value = document();
    for (auto _ : state)
        benchmark::DoNotOptimize(lumo::dumpJsonText(value));
    perDocument(state);
}

void SerializeObject(benchmark::State& state, json (*document)())
{
    // The conversion to the object happens once, outside the loop; only serialize() is timed
    // against the library's dump of the same document.
    const auto object = lumo::ITSFactory::createParser()->from_json(document());
    for (auto _ : state)
        benchmark::DoNotOptimize(object->serialize());
    perDocument(state);
}

void LibraryDump(benchmark::State& state, json (*document)())
{
    const json value = document();
    for (auto _ : state)
        benchmark::DoNotOptimize(value.dump());
    perDocument(state);
}

// Each capture is named "<function>/<capture>", for example "ParseJsonText/event_1k". main
// rebuilds these names, so renaming a function or a capture silently drops its ratio.
BENCHMARK_CAPTURE(ParseJsonText, event_1k, event1k);
BENCHMARK_CAPTURE(LibraryParse, event_1k, event1k);
BENCHMARK_CAPTURE(ParseJsonText, records_1k, records1k);
BENCHMARK_CAPTURE(LibraryParse, records_1k, records1k);
BENCHMARK_CAPTURE(ParseJsonText, header_1k, header1k);
BENCHMARK_CAPTURE(LibraryParse, header_1k, header1k);
BENCHMARK_CAPTURE(DumpJsonText, event_1k, event1k);
BENCHMARK_CAPTURE(SerializeObject, event_1k, event1k);
BENCHMARK_CAPTURE(LibraryDump, event_1k, event1k);
BENCHMARK_CAPTURE(DumpJsonText, records_1k, records1k);
BENCHMARK_CAPTURE(SerializeObject, records_1k, records1k);
BENCHMARK_CAPTURE(LibraryDump, records_1k, records1k);
BENCHMARK_CAPTURE(DumpJsonText, header_1k, header1k);
BENCHMARK_CAPTURE(SerializeObject, header_1k, header1k);
BENCHMARK_CAPTURE(LibraryDump, header_1k, header1k);

}  // namespace

int main(int argc, char** argv)
{
    return lumo::bench::runWithRatios(argc, argv, [](lumo::bench::RatioReporter& reporter) {
        // The document names leave out the "_1k" suffix, which figure adds back to match the
        // capture names.
        for (const std::string document : {"event", "records", "header"}) {
            const auto figure = [&](const std::string& benchmark) {
                return lumo::bench::RatioReporter::Figure{benchmark + "/" + document + "_1k", "s_per_doc"};
            };
            // Each ratio sets the seconds per document of one benchmark against those of the other
            // on the same document.
            reporter.addRatio("json text parse/library parse, 1 KB " + document, figure("ParseJsonText"),
                              figure("LibraryParse"));
            reporter.addRatio("json text dump/library dump, 1 KB " + document, figure("DumpJsonText"),
                              figure("LibraryDump"));
            reporter.addRatio("json object serialize/library dump, 1 KB " + document, figure("SerializeObject"),
                              figure("LibraryDump"));
        }
    });
}
