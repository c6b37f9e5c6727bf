#pragma once

// Notifications from the local gateway to a subscriber through the whole path: websocket,
// Pellwire client, notification queue, worker thread, envelope parser and router: the bare rate
// that the sync benchmarks are set beside.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "HttpTransport/ITNPayload.h"
#include "Support/GatewayFixture.h"
#include "Notify/INotificationClient.h"

namespace lumo::bench {

using Clock = std::chrono::steady_clock;

/// Sets the counters "median_us" and "p99_us" from latencies in nanoseconds.
inline void reportLatencies(benchmark::State& state, std::vector<long long> latenciesNs)
{
    std::sort(latenciesNs.begin(), latenciesNs.end());
    if (!latenciesNs.empty()) {
        state.counters["median_us"] = static_cast<double>(latenciesNs[latenciesNs.size() / 2]) / 1000.0;
        const double p99 = static_cast<double>(latenciesNs[latenciesNs.size() * 99 / 100]) / 1000.0;
        state.counters["p99_us"] = p99;
        // Against the 2 ms that one notification at a time may take at most.
        state.counters["p99_of_2ms"] = p99 / 2000.0;
    }
}

inline void waitFor(const std::function<bool()>& condition)
{
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!condition() && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

/// 1 KB of JSON that carries its send time, read back on arrival.
inline std::string timedBody()
{
    static const std::string padding(1024 - 80, 'x');
    return R"({"orv_message_type":"bench","pad":")" + padding +
           R"(","t":)" + std::to_string(Clock::now().time_since_epoch().count()) + "}";
}

/// Every arrival's latency from the send time written into it.
class Arrivals
{
public:
    /// An arrival of the text `data`, which carries its send time as "t".
    void add(const char* data, size_t size)
    {
        const auto now = Clock::now().time_since_epoch().count();
        const std::string text(data, size);
        const auto at = text.find("\"t\":");
        record(at == std::string::npos ? now : std::stoll(text.substr(at + 4)), now);
    }
    /// An arrival now of what was sent at `sentNs`.
    void record(long long sentNs, long long nowNs = Clock::now().time_since_epoch().count())
    {
        std::lock_guard<std::mutex> lock(mutex);
        latenciesNs.push_back(nowNs - sentNs);
        changed.notify_all();
    }
    /// Forgets every arrival, for a new run.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        latenciesNs.clear();
    }
    /// Waits for `count` arrivals in all; a generous limit keeps a lost one from hanging the run.
    void waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return latenciesNs.size() >= count; });
    }
    void report(benchmark::State& state, size_t expected)
    {
        state.counters["notifications_per_s"] =
            benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
        std::lock_guard<std::mutex> lock(mutex);
        reportLatencies(state, latenciesNs);
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<long long> latenciesNs;
};

/// Sends `state.range(0)` notifications per iteration, each through `sendOne`, and waits until all
/// have arrived.
inline void drive(benchmark::State& state, Arrivals& arrivals, const std::function<void()>& sendOne)
{
    const size_t batch = static_cast<size_t>(state.range(0));
    size_t expected = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < batch; ++i) {
            sendOne();
        }
        expected += batch;
        arrivals.waitFor(expected);
    }
    state.SetItemsProcessed(static_cast<int64_t>(expected));
    arrivals.report(state, expected);
}

/// Records the delivery latency of every notification from the send time written into it.
class LatencySubscriber : public notify::INotificationObserver
{
public:
    void onSubscribed(const std::string&, const std::shared_ptr<notify::ISubscription>& subscription) override
    {
        subscription->setPersistent(true);
    }
    void onReceivedNotification(const notify::BindingType&, const std::string&,
                                const std::shared_ptr<ITNPayload>& payload) override
    {
        arrivals.add(payload->begin(), payload->size());
    }
    void onError(const TErrorInfo&) override {}

    Arrivals arrivals;
};

/// Batches of `state.range(0)` notifications of 1 KB; counters "median_us" and "p99_us".
inline void BM_NotificationDelivery(benchmark::State& state)
{
    test::GatewayFixture wire({}, Timings{});
    auto& gateway = wire.gateway;
    auto client = notify::NotificationClientFactory::CreateNotificationClient(wire.pool, nullptr, "token", wire.pellwire,
                                                                              wire.configuration, wire.timings);
    auto subscriber = std::make_shared<LatencySubscriber>();
    client->Init("data_sync");
    client->Subscribe("bench", {notify::BindingType::PELLWIRE}, subscriber);
    wire.pellwire->connect();
    auto connection = gateway->waitForConnection(1, std::chrono::seconds(10));
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (connection && connection->contextsFor("bench").empty() && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    drive(state, subscriber->arrivals, [&] { gateway->notify("bench", timedBody(), false); });

    client->Shutdown();
    client.reset();
}

}  // namespace lumo::bench
