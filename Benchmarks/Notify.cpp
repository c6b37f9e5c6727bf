// Notifications from the local gateway to a subscriber through the whole path: websocket,
// Pellwire client, notification queue, worker thread, envelope parser and router. Prints
// notifications per second and the median and 99th percentile delivery latency. In the same run
// and the same two shapes, the bare websocket's receive of a 1 KB frame pushed by a websocket
// server, so the share of everything above the socket shows; the ratios are printed at the end,
// one per line.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "CertificateCollection.h"
#include "Common/ThreadedExecutor.h"
#include "HttpTransport/ITNPayload.h"
#include "Notify/INotificationClient.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Pellwire/Websocket/TNWebsocket.h"
#include "RatioReporter.h"
#include "Support/GatewayFixture.h"
#include "Support/WebsocketTestServer.h"

namespace {

using namespace lumo;
using Clock = std::chrono::steady_clock;

/// 1 KB of JSON that carries its send time, read back on arrival.
std::string timedBody()
{
    static const std::string padding(1024 - 80, 'x');
    return R"({"orv_message_type":"bench","pad":")" + padding +
           R"(","t":)" + std::to_string(Clock::now().time_since_epoch().count()) + "}";
}

/// Every arrival's latency from the send time written into it.
class Arrivals
{
public:
    void add(const char* data, size_t size)
    {
        const auto now = Clock::now().time_since_epoch().count();
        const std::string text(data, size);
        const auto at = text.find("\"t\":");
        const long long sent = at == std::string::npos ? now : std::stoll(text.substr(at + 4));
        std::lock_guard<std::mutex> lock(mutex);
        latenciesNs.push_back(now - sent);
        changed.notify_all();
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
        std::sort(latenciesNs.begin(), latenciesNs.end());
        if (!latenciesNs.empty()) {
            state.counters["median_us"] = static_cast<double>(latenciesNs[latenciesNs.size() / 2]) / 1000.0;
            const double p99 = static_cast<double>(latenciesNs[latenciesNs.size() * 99 / 100]) / 1000.0;
            state.counters["p99_us"] = p99;
            // Against the 2 ms that one notification at a time may take at most.
            state.counters["p99_of_2ms"] = p99 / 2000.0;
        }
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<long long> latenciesNs;
};

/// Sends `batch` notifications per iteration through `send` and waits until all have arrived.
void drive(benchmark::State& state, Arrivals& arrivals, const std::function<void(std::string)>& send)
{
    const size_t batch = static_cast<size_t>(state.range(0));
    size_t expected = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < batch; ++i) {
            send(timedBody());
        }
        expected += batch;
        arrivals.waitFor(expected);
    }
    state.SetItemsProcessed(static_cast<int64_t>(expected));
    arrivals.report(state, expected);
}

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

void BM_NotificationDelivery(benchmark::State& state)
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

    drive(state, subscriber->arrivals, [&](std::string body) { gateway->notify("bench", body, false); });

    client->Shutdown();
    client.reset();
}

class ReceiveObserver : public pellwire::ITransportObserver
{
public:
    void onTransportConnected() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        connected = true;
        changed.notify_all();
    }
    void onTransportDisconnected(const std::string&, pellwire::TransportError) override {}
    void onTransportError(const std::string&, pellwire::TransportError) override {}
    void onMessageReceived(const std::shared_ptr<std::vector<char>>& frame) override
    {
        arrivals.add(frame->data(), frame->size());
    }
    void waitConnected()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return connected; });
    }

    Arrivals arrivals;

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
};

// The same 1 KB pushed by a plain websocket server straight to the transport's observer.
void BM_BareWebsocketReceive(benchmark::State& state)
{
    test::WebsocketTestServer server(test::WebsocketTestServer::Options{});
    auto pool = std::make_shared<ThreadedExecutor>(4, "bench");
    CertificateCollection certificates("");
    auto transport = std::make_shared<pellwire::TNWebsocket>(pool, certificates);
    auto observer = std::make_shared<ReceiveObserver>();
    transport->connect(std::make_shared<OrvaloSyncClientConfigurationProvider>(std::unordered_map<std::string, std::string>{
                           {pellwire::ConfigKeys::pellwireServiceAddr, "ws://127.0.0.1:" + std::to_string(server.port())}}),
                       observer);
    observer->waitConnected();
    server.waitForUpgrades(1, std::chrono::seconds(30));

    drive(state, observer->arrivals, [&](std::string body) { server.send(std::vector<char>(body.begin(), body.end())); });

    transport->stop();
    pool->stop();
}

BENCHMARK(BM_NotificationDelivery)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWebsocketReceive)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    return bench::runWithRatios(argc, argv, [](bench::RatioReporter& reporter) {
        const std::string client = "BM_NotificationDelivery/1/real_time", bare = "BM_BareWebsocketReceive/1/real_time";
        reporter.addRatio("notifications/bare-websocket receive rate, one at a time", {client, "notifications_per_s"},
                          {bare, "notifications_per_s"});
        reporter.addRatio("notification p99/2 ms, one at a time", {client, "p99_of_2ms"});
    });
}
