// Costs of the core runtime's basic moves, in ns per operation (no pass/fail):
// posting a task to the pool and seeing it run, a then-chain on the inline executor, and a
// round trip through an active object's strand.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "Common/ActiveObject.h"
#include "Common/Executor.h"
#include "Common/TFuture.h"
#include "Common/ThreadedExecutor.h"

namespace {

using namespace std::chrono_literals;

void waitUntil(const std::atomic<long>& counter, long value)
{
    while (counter.load(std::memory_order_acquire) < value) {
        std::this_thread::yield();
    }
}

// One task at a time: post, then spin until it has run.
void PoolPostAndRun(benchmark::State& state)
{
    auto pool = std::make_shared<lumo::ThreadedExecutor>(static_cast<size_t>(state.range(0)));
    lumo::executors::Asio onPool(pool);
    std::atomic<long> ran{0};
    long posted = 0;
    for (auto _ : state) {
        onPool.schedule([&ran] { ran.fetch_add(1, std::memory_order_release); });
        waitUntil(ran, ++posted);
    }
    state.SetItemsProcessed(posted);
    pool->stop();
}
BENCHMARK(PoolPostAndRun)->Arg(1)->Arg(4)->UseRealTime();

// Many tasks in flight: post a batch of 1000, then wait for all of them.
void PoolPostBatch(benchmark::State& state)
{
    auto pool = std::make_shared<lumo::ThreadedExecutor>(4);
    lumo::executors::Asio onPool(pool);
    std::atomic<long> ran{0};
    long posted = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            onPool.schedule([&ran] { ran.fetch_add(1, std::memory_order_release); });
        }
        posted += 1000;
        waitUntil(ran, posted);
    }
    state.SetItemsProcessed(posted);
    pool->stop();
}
BENCHMARK(PoolPostBatch)->UseRealTime();

// A promise with a chain of three handlers on the inline executor, completed and read.
void ThenChainInline(benchmark::State& state)
{
    for (auto _ : state) {
        lumo::promise<int> p;
        auto f = p.get_future().then([](int v) { return v + 1; }).then([](int v) { return v * 2; }).then([](int v) {
            return v - 1;
        });
        p.set_value(1);
        benchmark::DoNotOptimize(f.get(0ms));
    }
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(ThenChainInline);

class Echo : public lumo::ActiveObject<Echo>, public std::enable_shared_from_this<Echo>
{
public:
    explicit Echo(const std::shared_ptr<lumo::AbstractExecutor>& pool) : lumo::ActiveObject<Echo>(pool) {}
    lumo::future<void> call(int value) { return _call(value); }
    long total = 0;

private:
    void callImpl(int value) { total += value; }
    ActiveMethod<void (Echo::*)(int)> _call{this, &Echo::callImpl};
};

// A call through an active object's strand, waited for by the caller.
void ActiveObjectRoundTrip(benchmark::State& state)
{
    auto pool = std::make_shared<lumo::ThreadedExecutor>(4);
    {
        auto echo = std::make_shared<Echo>(pool);
        for (auto _ : state) {
            echo->call(1).get(10s);
        }
        state.SetItemsProcessed(state.iterations());
    }
    pool->stop();
}
BENCHMARK(ActiveObjectRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
