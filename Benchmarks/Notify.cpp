// Notifications from the local gateway to a subscriber through the whole path: websocket,
// Pellwire client, notification queue, worker thread, envelope parser and router. Prints
// notifications per second and the median and 99th percentile delivery latency. In the same run
// and the same two shapes, the bare websocket's receive of a 1 KB frame pushed by a websocket
// server, so the share of everything above the socket shows; the ratios are printed at the end,
// one per line.

#include <string>
#include <unordered_map>
#include <vector>

#include "CertificateCollection.h"
#include "Common/ThreadedExecutor.h"
#include "NotificationDelivery.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Pellwire/Websocket/TNWebsocket.h"
#include "RatioReporter.h"
#include "Support/WebsocketTestServer.h"

namespace {

using namespace lumo;
using bench::Arrivals;
using bench::BM_NotificationDelivery;
using bench::drive;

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
