// Writes of 1 KB through the sync client, one at a time, against the same request sent through the
// Pellwire client beneath it to the same local gateway, which does the same data-service work for
// both: a document's setData until its future settles, and a list's addItem. The Pellwire side
// sends the very request the sync side sent last (a fresh request id aside). Median and 99th
// percentile latency of each.

#include <map>
#include <string>
#include <vector>

#include "SyncBench.h"

namespace {

using namespace lumo;
using bench::Clock;
using bench::SyncWorld;

enum class Write
{
    DocumentSetData,
    ListAddItem,
};

SyncWorld* world = nullptr;
int objects = 0;
/// The last request each kind of write sent, for the Pellwire side to send again.
std::map<Write, gateway::DataRequest> recorded;

/// The newest request of `method` at `path` the data service received.
optional<gateway::DataRequest> lastRequest(const std::string& method, const std::string& path)
{
    const auto requests = world->wire.data.requests();
    for (auto request = requests.rbegin(); request != requests.rend(); ++request)
        if (request->method == method && request->path == path)
            return *request;
    return {};
}

void BM_SyncWrite(benchmark::State& state, Write kind)
{
    auto& client = *world->publisher->client;
    const auto parser = ITSFactory::createParser();
    const auto name = "write " + std::to_string(++objects);
    std::string path;
    if (kind == Write::DocumentSetData) {
        const auto document = bench::openNew([&](const auto& options) { return client.openDocument({}, options); }, name);
        if (!document) {
            state.SkipWithError("the document could not be opened");
            return;
        }
        path = "/v3/Documents/" + document->getSid();
        bench::timeEach(state, [&] {
            const auto result = document->setData(bench::timedObject(*parser), nullptr).get(std::chrono::seconds(30));
            return result && result->success;
        });
    } else {
        const auto list = bench::openNew([&](const auto& options) { return client.openList({}, options); }, name);
        if (!list) {
            state.SkipWithError("the list could not be opened");
            return;
        }
        path = "/v3/Lists/" + list->getSid() + "/Items";
        bench::timeEach(state, [&] {
            const auto result = list->addItem(bench::timedObject(*parser), nullptr).get(std::chrono::seconds(30));
            return result && result->success;
        });
    }
    if (auto request = lastRequest("POST", path))
        recorded[kind] = *request;
}

void BM_PellwireRequest(benchmark::State& state, Write kind)
{
    if (!recorded.count(kind)) {
        state.SkipWithError("the sync side sent no request to repeat");
        return;
    }
    const auto& request = recorded[kind];
    bench::timeEach(state, [&] { return SyncWorld::send(*world->publisher, SyncWorld::replay(request)).has_value(); });
}

BENCHMARK_CAPTURE(BM_SyncWrite, document_set_data, Write::DocumentSetData)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PellwireRequest, document_set_data, Write::DocumentSetData)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SyncWrite, list_add_item, Write::ListAddItem)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PellwireRequest, list_add_item, Write::ListAddItem)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    return bench::runInWorld(argc, argv, world, [](bench::RatioReporter& reporter) {
        const std::string document = "document_set_data/real_time", list = "list_add_item/real_time";
        reporter.addRatio("sync write/pellwire request median", {"BM_SyncWrite/" + document, "median_us"},
                          {"BM_PellwireRequest/" + document, "median_us"});
        reporter.addRatio("sync write/pellwire request p99", {"BM_SyncWrite/" + document, "p99_us"},
                          {"BM_PellwireRequest/" + document, "p99_us"});
        reporter.addRatio("sync list add/pellwire request median", {"BM_SyncWrite/" + list, "median_us"},
                          {"BM_PellwireRequest/" + list, "median_us"});
    });
}
