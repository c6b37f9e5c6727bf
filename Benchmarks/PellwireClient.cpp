// HTTP-style requests of 1 KB through the Pellwire client over loopback TLS to the local gateway,
// with 1 and with 100 requests in flight: requests per second and the median and 99th percentile
// round-trip latency. In the same run and in the same two shapes, the bare websocket round trip:
// the transport alone sends the same request frames, encoded beforehand, to the same gateway and
// counts its replies. As from any sender, every request in flight carries its own request id: a
// reply names the request it answers by that id alone. The gateway does the same work for both
// (parse, route, encode the reply), so the ratios printed at the end, one per line, show the
// client's own share. One more line keeps the figure against an earlier baseline, one frame sent
// again and again while its copies are still in flight, which only a gateway answering strictly
// in order can follow.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "CertificateCollection.h"
#include "Common/ThreadedExecutor.h"
#include "Common/UidGenerator.h"
#include "HttpTransport/TNHttpRequest.h"
#include "HttpTransport/TNHttpResponse.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Pellwire/ClientFactory.h"
#include "Pellwire/Protocol/Messages/ClientMetadata.h"
#include "Pellwire/Protocol/Messages/Init.h"
#include "Pellwire/Protocol/Messages/UpstreamRequest.h"
#include "Pellwire/Websocket/TNWebsocket.h"
#include "RatioReporter.h"
#include "Support/LocalGateway.h"

namespace {

using Clock = std::chrono::steady_clock;
using Result = lumo::TOperationResult<std::shared_ptr<lumo::TNHttpResponse>, lumo::TSharedError>;

lumo::test::LocalGateway& gateway()
{
    static auto instance = [] {
        auto made = std::make_unique<lumo::test::LocalGateway>();
        (*made)->route("/bench", [](const lumo::gateway::UpstreamRequest& request, lumo::gateway::Connection&) {
            lumo::gateway::UpstreamResponse response;
            response.body = request.body;
            return response;
        });
        return made;
    }();
    return *instance;
}

const std::string& body()
{
    static const std::string text = "{\"data\":\"" + std::string(1024 - 11, 'x') + "\"}";
    return text;
}

/// Counts completions and keeps each request's latency.
class Completions
{
public:
    void add(Clock::duration latency)
    {
        std::lock_guard<std::mutex> lock(mutex);
        latencies.push_back(std::chrono::duration<double, std::micro>(latency).count());
        ++done;
        changed.notify_all();
    }
    void waitFor(uint64_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return done >= count; });
    }
    void report(benchmark::State& state)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (latencies.empty()) {
            return;
        }
        std::sort(latencies.begin(), latencies.end());
        state.counters["median_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t done = 0;
    std::vector<double> latencies;
};

void ClientRequests(benchmark::State& state)
{
    const auto inFlight = static_cast<uint64_t>(state.range(0));
    auto pool = std::make_shared<lumo::ThreadedExecutor>(4, "bench");
    CertificateCollection certificates(gateway().pki().ca.certificate);
    auto configuration = std::make_shared<OrvaloSyncClientConfigurationProvider>(
        std::unordered_map<std::string, std::string>{{lumo::pellwire::ConfigKeys::pellwireServiceAddr, gateway().url()}});
    auto client = lumo::pellwire::ClientFactory::create(pool, lumo::AuthData("bench-token", "data_sync", certificates),
                                                        configuration, lumo::ClientMetadata{});
    client->connect();
    // Requests made before the session is up wait for it: the first one also waits for the connection.
    {
        auto warmUp = std::make_shared<lumo::TNHttpRequest>("https://data.example.com/bench", lumo::HttpMethod::POST,
                                                            std::multimap<std::string, std::string>{},
                                                            lumo::optional<std::chrono::milliseconds>(), nullptr);
        client->sendRequest(warmUp).get(std::chrono::seconds(30));
    }

    Completions completions;
    uint64_t sent = 0;
    for (auto _ : state) {
        for (uint64_t i = 0; i < inFlight; ++i) {
            auto request = std::make_shared<lumo::TNHttpRequest>(
                "https://data.example.com/bench", lumo::HttpMethod::POST,
                std::multimap<std::string, std::string>{{"Content-Type", "application/json"}}, lumo::optional<std::chrono::milliseconds>(),
                std::make_shared<lumo::TNPayloadHelper<std::string>>(body()));
            const auto start = Clock::now();
            client->sendRequest(request).then([&completions, start](Result result) {
                completions.add(Clock::now() - start);
                return result.error;
            });
        }
        sent += inFlight;
        completions.waitFor(sent);
    }
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    completions.report(state);

    client->stop();
    pool->stop();
}

/// Counts the connection and times every reply: the gateway answers in order, so each reply
/// belongs to the oldest frame still out. The first frame in is the session start's reply.
class ReplyObserver : public lumo::pellwire::ITransportObserver
{
public:
    void onTransportConnected() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        connected = true;
        changed.notify_all();
    }
    void onTransportDisconnected(const std::string&, lumo::pellwire::TransportError) override {}
    void onTransportError(const std::string&, lumo::pellwire::TransportError) override {}
    void onMessageReceived(const std::shared_ptr<std::vector<char>>&) override
    {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        if (!started) {
            started = true;
            changed.notify_all();
            return;
        }
        if (!starts.empty()) {
            completions.add(now - starts.front());
            starts.pop_front();
        }
    }
    void waitConnected()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return connected; });
    }
    void waitStarted()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return started; });
    }
    void sent(Clock::time_point start)
    {
        std::lock_guard<std::mutex> lock(mutex);
        starts.push_back(start);
    }

    Completions completions;

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    bool started = false;
    std::deque<Clock::time_point> starts;
};

/// A frame like the one the client sends for the benchmark's request, with a request id of its own,
/// made with the library's encoder.
std::shared_ptr<std::vector<char>> requestFrame()
{
    const std::multimap<std::string, std::string> headers{{"Content-Type", "application/json"}};
    auto request = std::make_shared<lumo::TNHttpRequest>("https://data.example.com/bench", lumo::HttpMethod::POST, headers,
                                                         lumo::optional<std::chrono::milliseconds>(),
                                                         std::make_shared<lumo::TNPayloadHelper<std::string>>(body()));
    return lumo::pellwire::messages::UpstreamRequest(request, "data_sync", "data.example.com", "/bench", lumo::HttpMethod::POST,
                                                     {}, headers, std::string("application/json"),
                                                     lumo::UidGenerator::getRequestId())
        .encode();
}

/// Sends `inFlight` frames at a time and waits for their replies. With `distinctIds`, each of them
/// carries its own request id; without, one frame is sent `inFlight` times.
void bareRoundTrips(benchmark::State& state, bool distinctIds)
{
    const auto inFlight = static_cast<uint64_t>(state.range(0));
    auto pool = std::make_shared<lumo::ThreadedExecutor>(4, "bench");
    CertificateCollection certificates(gateway().pki().ca.certificate);
    auto transport = std::make_shared<lumo::pellwire::TNWebsocket>(pool, certificates);
    auto observer = std::make_shared<ReplyObserver>();
    transport->connect(std::make_shared<OrvaloSyncClientConfigurationProvider>(std::unordered_map<std::string, std::string>{
                           {lumo::pellwire::ConfigKeys::pellwireServiceAddr, gateway().url()}}),
                       observer);
    observer->waitConnected();
    transport->sendMessage(
        lumo::pellwire::messages::Init(lumo::pellwire::AuthStruct("bench-token", "", "data_sync", nullptr), {},
                                       lumo::UidGenerator::getRequestId())
            .encode());
    observer->waitStarted();

    // The ids come back into use only once their replies are all in.
    std::vector<std::shared_ptr<std::vector<char>>> frames(distinctIds ? inFlight : 1);
    for (auto& frame : frames)
        frame = requestFrame();
    uint64_t sent = 0;
    for (auto _ : state) {
        for (uint64_t i = 0; i < inFlight; ++i) {
            observer->sent(Clock::now());
            transport->sendMessage(frames[i % frames.size()]);
        }
        sent += inFlight;
        observer->completions.waitFor(sent);
    }
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    observer->completions.report(state);
    transport->stop();
    pool->stop();
}

void BareWebsocketRoundTrip(benchmark::State& state)
{
    bareRoundTrips(state, true);
}

void BareWebsocketOneFrameRepeated(benchmark::State& state)
{
    bareRoundTrips(state, false);
}

}  // namespace

BENCHMARK(ClientRequests)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BareWebsocketRoundTrip)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BareWebsocketOneFrameRepeated)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    return lumo::bench::runWithRatios(argc, argv, [](lumo::bench::RatioReporter& reporter) {
        const std::string client = "ClientRequests/", bare = "BareWebsocketRoundTrip/";
        reporter.addRatio("client/bare-websocket median, 1 in flight", {client + "1/real_time", "median_us"},
                          {bare + "1/real_time", "median_us"});
        reporter.addRatio("client/bare-websocket p99, 1 in flight", {client + "1/real_time", "p99_us"},
                          {bare + "1/real_time", "p99_us"});
        reporter.addRatio("client/bare-websocket throughput, 100 in flight", {client + "100/real_time", "requests_per_s"},
                          {bare + "100/real_time", "requests_per_s"});
        reporter.addRatio("client/bare-websocket throughput, 100 in flight, against one frame repeated",
                          {client + "100/real_time", "requests_per_s"},
                          {"BareWebsocketOneFrameRepeated/100/real_time", "requests_per_s"});
    });
}
