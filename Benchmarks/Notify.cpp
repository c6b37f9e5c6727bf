// Notifications from the local gateway to a subscriber through the whole path: websocket,
// Pellwire client, notification queue, worker thread, envelope parser and router. Prints
// notifications per second and the median and 99th percentile delivery latency. In the same run
// and the same two shapes, a bare client on the transport alone that receives the same
// notification frames from the same kind of gateway and does only what it must with them (parse,
// acknowledge, read the payload), so the share of the client's own work shows; the ratios are
// printed at the end, one per line.

#include <string>
#include <unordered_map>
#include <vector>

#include "CertificateCollection.h"
#include "Common/ThreadedExecutor.h"
#include "Common/UidGenerator.h"
#include "HttpTransport/ITNPayload.h"
#include "NotificationDelivery.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Pellwire/Protocol/Messages/Init.h"
#include "Pellwire/Protocol/Messages/NotificationContext.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Pellwire/Protocol/Parser.h"
#include "Pellwire/Websocket/TNWebsocket.h"
#include "RatioReporter.h"
#include "Support/LocalGateway.h"

namespace {

using namespace lumo;
using bench::Arrivals;
using bench::BM_NotificationDelivery;
using bench::drive;

/// What a bare client must do with every frame: parse it, acknowledge a notification as the
/// protocol asks, and read the payload (here its send time). Other frames (the gateway's replies to
/// the session start and to the context registration) are only counted.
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
        const auto message = pellwire::Parser::parse(frame);
        if (message->getMethod() != pellwire::messages::NOTIFICATION) {
            std::lock_guard<std::mutex> lock(mutex);
            ++replies;
            changed.notify_all();
            return;
        }
        if (auto alive = transport.lock()) {
            alive->sendMessage(pellwire::messages::Reply(pellwire::Status(200, "ok", 0), nullptr, {}, std::string(),
                                                         nullptr, nullptr, message->getId())
                                   .encode());
        }
        const auto& payload = message->getPayload()->payload;
        arrivals.add(payload->begin(), payload->size());
    }
    void waitConnected()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return connected; });
    }
    void waitReplies(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return replies >= count; });
    }

    std::weak_ptr<pellwire::ITransport> transport;
    Arrivals arrivals;

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    int replies = 0;
};

/// The same notifications from the same kind of gateway over the same kind of websocket, received
/// by the transport alone: it starts the session and registers the context with frames made by the
/// library's encoders, then handles each notification as a bare client must (see ReceiveObserver).
void BM_BareWebsocketReceive(benchmark::State& state)
{
    test::LocalGateway gateway(false);
    auto pool = std::make_shared<ThreadedExecutor>(4, "bench");
    CertificateCollection certificates("");
    auto transport = std::make_shared<pellwire::TNWebsocket>(pool, certificates);
    auto observer = std::make_shared<ReceiveObserver>();
    observer->transport = transport;
    transport->connect(std::make_shared<OrvaloSyncClientConfigurationProvider>(std::unordered_map<std::string, std::string>{
                           {pellwire::ConfigKeys::pellwireServiceAddr, gateway.url()}}),
                       observer);
    observer->waitConnected();
    transport->sendMessage(
        pellwire::messages::Init(pellwire::AuthStruct("token", "", "data_sync", nullptr), {}, UidGenerator::getRequestId())
            .encode());
    auto context = std::make_shared<pellwire::TypedPayload>();
    context->type = "application/json";
    context->payload = std::make_shared<TNPayloadHelper<std::string>>(R"({"message_types":["bench"]})");
    transport->sendMessage(
        pellwire::messages::PutNotificationContext("bench-context", context, UidGenerator::getRequestId()).encode());
    observer->waitReplies(2);

    drive(state, observer->arrivals, [&] { gateway->notify("bench", bench::timedBody(), false); });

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
