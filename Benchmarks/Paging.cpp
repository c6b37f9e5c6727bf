// Paging a list from the local gateway with pages of 50: items per second with the item cache cold
// (every server page crosses the wire) and warm (every item from the cache), against the list's
// server pages fetched each once, one after the other, with raw item-query requests through the
// Pellwire client; and the heap the item cache takes per item at 1k and 100k items. Each side
// counts its item queries per pass ("queries").

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Memory.h"
#include "RatioReporter.h"
#include "SyncBench.h"
#include "Support/SyncClientFixture.h"
#include "Sync/DocumentFakes.h"
#include "Sync/ITSCollection.h"
#include "Sync/QueryOptionsFake.h"

namespace {

using namespace lumo;

constexpr std::uint64_t PAGE_SIZE = 50;

/// A writer that makes lists filled at the gateway and a reader that pages through them.
struct PagingBench
{
    explicit PagingBench(const std::string& serverPageSize)
    {
        wire.data.collections().keep();
        writer = &wire.add();
        reader = serverPageSize.empty() ? &wire.add() : &wire.addWith({{"LUMOSyncItemPageSize", serverPageSize}});
    }

    /// The reader's handle of a new list of `count` items; null when it could not be made.
    std::shared_ptr<ITSList> newList(int count)
    {
        const auto name = "bench " + std::to_string(++lists);
        const auto made = writer->client->openList({}, sync_test::TestOpenOptions(name, ITSOpenOptions::CreateNew))
                              .get(std::chrono::seconds(30));
        if (!made || !made->success)
            return nullptr;
        std::vector<nlohmann::json> data;
        data.reserve(static_cast<std::size_t>(count));
        for (int n = 0; n < count; ++n)
            data.push_back({{"n", n}, {"text", "item " + std::to_string(n)}});
        if (!wire.data.collections().addListItems(name, data))
            return nullptr;
        const auto opened = reader->client->openList({}, sync_test::TestOpenOptions(name, ITSOpenOptions::OpenExisting))
                                .get(std::chrono::seconds(30));
        return opened && opened->success ? opened->value : nullptr;
    }

    test::SyncClientFixture wire;
    test::SyncPeer* writer = nullptr;
    test::SyncPeer* reader = nullptr;
    int lists = 0;
};

/// Pages through `list` from its first item to its last; the items seen, or -1 when a page failed.
long long pageThrough(const std::shared_ptr<ITSList>& list, std::uint64_t pageSize)
{
    const auto options = sync_test::FakeListQueryOptions::fromEnd(pageSize);
    auto page = list->queryItems(options).get(std::chrono::seconds(60));
    long long seen = 0;
    while (page && page->success && page->value) {
        seen += static_cast<long long>(page->value->getItems().size());
        if (!page->value->hasNextPage())
            return seen;
        page = page->value->requestNextPage().get(std::chrono::seconds(60));
    }
    return -1;
}

/// Whether `request` is an item query of a page of `list`.
bool isItemQuery(const gateway::DataRequest& request, const ITSList& list)
{
    return request.method == "GET" && request.path == "/v3/Lists/" + list.getSid() + "/Items" &&
           request.query.count("Order") > 0;
}

/// The item queries of `list` among the gateway's requests from number `from` on.
long long itemQueriesSince(const PagingBench& bench, std::size_t from, const ITSList& list)
{
    const auto requests = bench.wire.data.requests();
    return std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(from), requests.end(),
                         [&](const gateway::DataRequest& request) { return isItemQuery(request, list); });
}

/// Pages through a new list of range(0) items each iteration: every item crosses the wire once.
void BM_PagingColdCache(benchmark::State& state)
{
    PagingBench bench("");
    long long items = 0;
    long long queries = 0;
    // Made and released (the one before with its cache) while the clock is stopped.
    std::shared_ptr<ITSList> list;
    for (auto _ : state) {
        state.PauseTiming();
        list.reset();
        list = bench.newList(static_cast<int>(state.range(0)));
        const auto before = bench.wire.data.requests().size();
        state.ResumeTiming();
        const auto seen = list ? pageThrough(list, PAGE_SIZE) : -1;
        state.PauseTiming();
        if (seen != state.range(0)) {
            state.SkipWithError("paging did not see every item");
            return;
        }
        items += seen;
        queries += itemQueriesSince(bench, before, *list);
        state.ResumeTiming();
    }
    state.counters["items_per_s"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
    state.counters["queries"] = benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kAvgIterations);
}

/// Pages through one list of range(0) items again and again: every item from the item cache.
void BM_PagingWarmCache(benchmark::State& state)
{
    PagingBench bench("");
    const auto list = bench.newList(static_cast<int>(state.range(0)));
    if (!list || pageThrough(list, PAGE_SIZE) != state.range(0)) {
        state.SkipWithError("the list could not be paged");
        return;
    }
    const auto before = bench.wire.data.requests().size();
    long long items = 0;
    for (auto _ : state) {
        const auto seen = pageThrough(list, PAGE_SIZE);
        if (seen != state.range(0)) {
            state.SkipWithError("paging did not see every item");
            return;
        }
        items += seen;
    }
    state.counters["items_per_s"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
    state.counters["queries"] = benchmark::Counter(static_cast<double>(itemQueriesSince(bench, before, *list)),
                                                   benchmark::Counter::kAvgIterations);
}

/// Fetches, each iteration, the pages of a list of range(0) items with raw item queries through the
/// reader's Pellwire client, as an application would without the sync layer: the first page in
/// ascending order, then each page after the last item of the one before, until the service names
/// no next page; each page once, one after the other, each page's items read. The requests carry
/// the headers of the sync layer's own first item query, and the service's page size is the one
/// the paginator gets (no "PageSize"), so the gateway does the same work per page on both sides.
void BM_RawItemQueries(benchmark::State& state)
{
    PagingBench bench("");
    const auto before = bench.wire.data.requests().size();
    const auto list = bench.newList(static_cast<int>(state.range(0)));
    if (!list || pageThrough(list, PAGE_SIZE) != state.range(0)) {
        state.SkipWithError("the list could not be paged");
        return;
    }
    const auto requests = bench.wire.data.requests();
    const auto first = std::find_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                                    [&](const gateway::DataRequest& request) { return isItemQuery(request, *list); });
    if (first == requests.end()) {
        state.SkipWithError("the paginator sent no item query");
        return;
    }
    const auto firstPage = *first;
    long long items = 0;
    long long queries = 0;
    for (auto _ : state) {
        auto query = firstPage;
        long long seen = 0;
        for (;;) {
            // A request is sent once: its response body collects in it.
            const auto body = bench::SyncWorld::send(*bench.reader, bench::SyncWorld::replay(query));
            ++queries;
            const auto page = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
            if (!page.is_object() || !page["items"].is_array()) {
                state.SkipWithError("an item query failed");
                return;
            }
            const auto& pageItems = page["items"];
            seen += static_cast<long long>(pageItems.size());
            if (pageItems.empty() || !page["meta"].contains("next_token"))
                break;
            query.query.erase("Bounds");
            query.query.erase("From");
            query.query.emplace("Bounds", "exclusive");
            query.query.emplace("From", std::to_string(pageItems.back()["index"].get<long long>()));
        }
        if (seen != state.range(0)) {
            state.SkipWithError("the raw pages did not hold every item");
            return;
        }
        items += seen;
    }
    state.counters["items_per_s"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
    state.counters["queries"] = benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kAvgIterations);
}

/// The heap that a list's item cache holds per item once range(0) items were paged into it,
/// server pages of 1000 keeping the requests that the gateway records few.
void BM_CacheMemoryPerItem(benchmark::State& state)
{
    PagingBench bench("1000");
    const auto count = state.range(0);
    double perItem = 0;
    for (auto _ : state) {
        const auto list = bench.newList(static_cast<int>(count));
        if (!list) {
            state.SkipWithError("the list could not be made");
            return;
        }
        const auto before = bench::heapInUse();
        if (pageThrough(list, 1000) != count) {
            state.SkipWithError("paging did not see every item");
            return;
        }
        perItem = static_cast<double>(bench::heapInUse() - before) / static_cast<double>(count);
    }
    state.counters["bytes_per_item"] = perItem;
}

BENCHMARK(BM_PagingColdCache)->Arg(10000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PagingWarmCache)->Arg(10000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawItemQueries)->Arg(10000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheMemoryPerItem)->Arg(1000)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return lumo::bench::runWithRatios(argc, argv, [](lumo::bench::RatioReporter& reporter) {
        reporter.addRatio("items per second paged, cold cache", {"BM_PagingColdCache/10000/iterations:3/real_time", "items_per_s"});
        reporter.addRatio("items per second paged, warm cache", {"BM_PagingWarmCache/10000/iterations:5/real_time", "items_per_s"});
        reporter.addRatio("paging/raw item queries, warm", {"BM_PagingWarmCache/10000/iterations:5/real_time", "items_per_s"},
                          {"BM_RawItemQueries/10000/iterations:5/real_time", "items_per_s"});
        reporter.addRatio("paging/raw item queries, cold", {"BM_PagingColdCache/10000/iterations:3/real_time", "items_per_s"},
                          {"BM_RawItemQueries/10000/iterations:5/real_time", "items_per_s"});
        reporter.addRatio("bytes per cached item, 1k items",
                          {"BM_CacheMemoryPerItem/1000/iterations:1/real_time", "bytes_per_item"});
        reporter.addRatio("bytes per cached item, 100k items",
                          {"BM_CacheMemoryPerItem/100000/iterations:1/real_time", "bytes_per_item"});
    });
}
