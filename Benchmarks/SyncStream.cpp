// Stream messages of 1 KB from a publish on one sync client to the observer of another, each
// client over its own connection to the local gateway: messages per second with the median and
// 99th percentile latency, beside the bare notification rate of the same run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "NotificationDelivery.h"
#include "RatioReporter.h"
#include "Support/SyncClientFixture.h"
#include "Sync/ITSStream.h"

namespace {

using namespace lumo;
using bench::Clock;

/// Records the latency of every remote message from the send time written into it.
class LatencyObserver : public ITSStreamObserver
{
public:
    void onOpened(std::shared_ptr<ITSStream>) override {}
    void onRemoved(const TSEventContext&) override {}
    void onMessagePublished(const TSEventContext& context, std::shared_ptr<const ITSStreamMessage> message) override
    {
        if (context.isLocal)
            return;
        const auto now = Clock::now().time_since_epoch().count();
        long long sent = 0;
        message->getData()->get("t")->get(sent);
        std::lock_guard<std::mutex> lock(mutex);
        latenciesNs.push_back(now - sent);
        ++received;
    }
    void onErrorOccurred(const TErrorInfo&) override {}
    void onSubscriptionChanged(TSSubscriptionState state) override
    {
        if (state == TSSubscriptionState::Established)
            established = true;
    }

    std::mutex mutex;
    std::vector<long long> latenciesNs;
    std::atomic<size_t> received{0};
    std::atomic<bool> established{false};
};

struct Options : ITSOpenOptions
{
    Options(std::string name, std::int32_t mode) : name(std::move(name)), mode(mode) {}
    const std::string& sidOrUniqueName() const override { return name; }
    std::int32_t openMode() const override { return mode; }
    const std::string& purpose() const override { return none; }
    std::shared_ptr<ITSJsonObject> context() const override { return nullptr; }
    std::shared_ptr<ITSJsonObject> data() const override { return nullptr; }
    Strategy strategy() const override { return Strategy::OnDemand; }
    std::int32_t ttl() const override { return -1; }
    std::string name;
    std::int32_t mode;
    std::string none;
};

void BM_SyncStreamMessage(benchmark::State& state)
{
    const size_t batch = static_cast<size_t>(state.range(0));
    test::SyncClientFixture wire;
    auto& publisher = wire.add();
    auto& listener = wire.add();
    auto publisherObserver = std::make_shared<LatencyObserver>();
    auto observer = std::make_shared<LatencyObserver>();
    const auto mine = publisher.client->openStream(publisherObserver, Options("bench", ITSOpenOptions::CreateNew))
                          .get(std::chrono::seconds(30));
    const auto theirs = listener.client->openStream(observer, Options("bench", ITSOpenOptions::OpenExisting))
                            .get(std::chrono::seconds(30));
    if (!mine || !mine->success || !theirs || !theirs->success) {
        state.SkipWithError("the stream could not be opened");
        return;
    }
    bench::waitFor([&] { return observer->established.load(); });

    const auto parser = ITSFactory::createParser();
    const std::string padding(1024 - 40, 'x');
    size_t expected = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < batch; ++i) {
            auto data = parser->createObject();
            data->set("pad", parser->create(padding));
            data->set("t", parser->create(static_cast<long long>(Clock::now().time_since_epoch().count())));
            mine->value->publishMessage(data);
        }
        expected += batch;
        bench::waitFor([&] { return observer->received >= expected; });
    }
    state.SetItemsProcessed(static_cast<int64_t>(expected));
    {
        std::lock_guard<std::mutex> lock(observer->mutex);
        bench::reportLatencies(state, observer->latenciesNs);
    }
    state.counters["messages_per_s"] = benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
}

void BM_BareNotification(benchmark::State& state)
{
    bench::BM_NotificationDelivery(state);
    state.counters["messages_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SyncStreamMessage)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareNotification)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    return lumo::bench::runWithRatios(argc, argv, [](lumo::bench::RatioReporter& reporter) {
        const std::string sync = "BM_SyncStreamMessage/", bare = "BM_BareNotification/";
        reporter.addRatio("sync stream/bare notification median, 1 at a time", {sync + "1/real_time", "median_us"},
                          {bare + "1/real_time", "median_us"});
        reporter.addRatio("sync stream/bare notification p99, 1 at a time", {sync + "1/real_time", "p99_us"},
                          {bare + "1/real_time", "p99_us"});
        reporter.addRatio("sync stream/bare notification rate, 100 at a time",
                          {sync + "100/real_time", "messages_per_s"}, {bare + "100/real_time", "messages_per_s"});
    });
}
