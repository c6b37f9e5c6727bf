#pragma once

// Notifications from the local gateway to a subscriber through the whole path: websocket,
// Pellwire client, notification queue, worker thread, envelope parser and router: the bare rate
// that the sync benchmarks are set beside.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
        const auto now = Clock::now().time_since_epoch().count();
        const std::string text(payload->begin(), payload->size());
        const auto at = text.find("\"t\":");
        const long long sent = std::stoll(text.substr(at + 4));
        std::lock_guard<std::mutex> lock(mutex);
        latenciesNs.push_back(now - sent);
        ++received;
    }
    void onError(const TErrorInfo&) override {}

    std::mutex mutex;
    std::vector<long long> latenciesNs;
    std::atomic<size_t> received{0};
};

inline void waitFor(const std::function<bool()>& condition)
{
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!condition() && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

/// Sets the counters "median_us" and "p99_us" from latencies in nanoseconds.
inline void reportLatencies(benchmark::State& state, std::vector<long long> latenciesNs)
{
    std::sort(latenciesNs.begin(), latenciesNs.end());
    if (!latenciesNs.empty()) {
        state.counters["median_us"] = static_cast<double>(latenciesNs[latenciesNs.size() / 2]) / 1000.0;
        state.counters["p99_us"] = static_cast<double>(latenciesNs[latenciesNs.size() * 99 / 100]) / 1000.0;
    }
}

/// Batches of `state.range(0)` notifications of 1 KB; counters "median_us" and "p99_us".
inline void BM_NotificationDelivery(benchmark::State& state)
{
    const size_t batch = static_cast<size_t>(state.range(0));
    test::GatewayFixture wire({}, Timings{});
    auto& gateway = wire.gateway;
    auto client = notify::NotificationClientFactory::CreateNotificationClient(wire.pool, nullptr, "token", wire.pellwire,
                                                                              wire.configuration, wire.timings);
    auto subscriber = std::make_shared<LatencySubscriber>();
    client->Init("data_sync");
    client->Subscribe("bench", {notify::BindingType::PELLWIRE}, subscriber);
    wire.pellwire->connect();
    auto connection = gateway->waitForConnection(1, std::chrono::seconds(10));
    waitFor([&] { return connection && !connection->contextsFor("bench").empty(); });

    const std::string padding(1024 - 80, 'x');
    size_t expected = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < batch; ++i) {
            const auto now = Clock::now().time_since_epoch().count();
            gateway->notify("bench",
                            R"({"orv_message_type":"bench","pad":")" + padding + R"(","t":)" + std::to_string(now) + "}",
                            false);
        }
        expected += batch;
        waitFor([&] { return subscriber->received >= expected; });
    }
    state.SetItemsProcessed(static_cast<int64_t>(expected));

    {
        std::lock_guard<std::mutex> lock(subscriber->mutex);
        reportLatencies(state, subscriber->latenciesNs);
    }

    client->Shutdown();
    client.reset();
}

}  // namespace lumo::bench
