// Request/echo round trips of a 1 KB frame over loopback: through the transport and through a
// bare Beast websocket client against the same echo server, plain and TLS, in the same run.
// Prints round trips per second and, at the end, the transport's rate as a share of the bare one,
// one line per kind ("ratio transport/bare-beast plain: 0.44").

#include "CertificateCollection.h"
#include "Common/ThreadedExecutor.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Pellwire/Websocket/TNWebsocket.h"
#include "RatioReporter.h"
#include "Support/WebsocketTestServer.h"
#include "TestPki.h"

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <mutex>
#include <random>

namespace {

using lumo::test::WebsocketTestServer;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// One test PKI, built on first use and then shared: the TLS server takes its localhost certificate
// and key, and both kinds of client take its CA certificate, so every client trusts exactly the
// chain the server presents.
const lumo::testpki::TestPki& pki()
{
    static lumo::testpki::TestPki instance;
    return instance;
}

// Both echo servers are function-local statics, so the first call of either kind starts both of
// them. They then live for the whole run, which lets the transport and bare benchmarks of one kind
// hit the same server on the same port.
WebsocketTestServer& server(bool tls)
{
    auto make = [](bool withTls) {
        WebsocketTestServer::Options options;
        options.echo = true;
        if (withTls)
            options.tls = WebsocketTestServer::Tls{pki().localhost.certificate, pki().localhost.privateKey};
        return std::make_unique<WebsocketTestServer>(options);
    };
    static auto plain = make(false);
    static auto secure = make(true);
    return tls ? *secure : *plain;
}

// The fixed seed 42 makes every call yield the same 1024 bytes, so every benchmark and every run
// sends an identical frame.
std::vector<char> payload()
{
    std::vector<char> bytes(1024);
    std::mt19937 random(42);
    for (auto& b : bytes)
        b = static_cast<char>(random() & 0xff);
    return bytes;
}

// Each iteration is one round trip. kIsRate divides the iteration count by the elapsed time,
// giving the round_trips_per_s that main compares. The byte count covers 1024 bytes out and 1024
// back, so 1000 iterations report 2,048,000 bytes.
void record(benchmark::State& state)
{
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024 * 2);
}

// Callbacks raise counts under one mutex, and the waits block until a count reaches a target. A
// connect or echo that lands before its wait begins is therefore still seen.
class EchoObserver : public lumo::pellwire::ITransportObserver
{
public:
    void onTransportConnected() override { bump(connected_); }
    void onTransportDisconnected(const std::string&, lumo::pellwire::TransportError) override {}
    void onTransportError(const std::string&, lumo::pellwire::TransportError) override {}
    void onMessageReceived(const std::shared_ptr<std::vector<char>>&) override { bump(received_); }

    void waitConnected() { wait(connected_, 1); }
    // `count` is cumulative over the connection, not per message, so the caller passes the running
    // total of frames sent.
    void waitReceived(uint64_t count) { wait(received_, count); }

private:
    // Wakes the waiter after letting go of the lock, as an application would: the waiter then
    // need not block again on the lock the moment it wakes.
    void bump(uint64_t& counter)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counter;
        }
        changed_.notify_all();
    }
    // Waits without a time limit until `counter` reaches `count`; the predicate also absorbs
    // spurious wakeups.
    void wait(uint64_t& counter, uint64_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return counter >= count; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t connected_ = 0;
    uint64_t received_ = 0;
};

// Each benchmark run gets a fresh pool, transport and observer. The configuration supplies only
// the service address, and the benchmark loop starts only after the connect callback has fired.
void transportRoundTrips(benchmark::State& state, bool tls)
{
    auto pool = std::make_shared<lumo::ThreadedExecutor>(4, "bench");
    CertificateCollection certificates(pki().ca.certificate);
    auto transport = std::make_shared<lumo::pellwire::TNWebsocket>(pool, certificates);
    auto observer = std::make_shared<EchoObserver>();
    // The TLS address uses the name localhost, which the server's certificate is issued for; the
    // plain address uses the IP directly.
    const std::string address =
        std::string(tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(server(tls).port());
    transport->connect(std::make_shared<OrvaloSyncClientConfigurationProvider>(
                           std::unordered_map<std::string, std::string>{
                               {lumo::pellwire::ConfigKeys::pellwireServiceAddr, address}}),
                       observer);
    observer->waitConnected();

    const auto frame = payload();
    uint64_t sent = 0;
    for (auto _ : state)
    {
        transport->sendMessage(std::make_shared<std::vector<char>>(frame));
        // Waiting for the sent-th echo ends the iteration only once this frame is back, so exactly
        // one frame is in flight at a time.
        observer->waitReceived(++sent);
    }
    record(state);

    // The transport is stopped and released before the pool it runs on is stopped.
    transport->stop();
    transport.reset();
    pool->stop();
}

// Sets the deflate and binary-frame options before the websocket handshake on "/v3/wsconnect".
// Each iteration is then one blocking write followed by one blocking read.
template <class Stream>
void bareRoundTrips(benchmark::State& state, Stream& ws, const std::string& host)
{
    websocket::permessage_deflate deflate;
    deflate.client_enable = true;
    deflate.server_enable = true;
    ws.set_option(deflate);
    ws.binary(true);
    ws.handshake(host, "/v3/wsconnect");
    const auto frame = payload();
    beast::flat_buffer buffer;
    for (auto _ : state)
    {
        ws.write(asio::buffer(frame));
        ws.read(buffer);
        // Emptying the buffer keeps each read from appending to the previous frame; without it the
        // buffer would grow by 1 KB per iteration.
        buffer.consume(buffer.size());
    }
    record(state);
}

void bareClient(benchmark::State& state, bool tls)
{
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    auto endpoints = resolver.resolve("127.0.0.1", std::to_string(server(tls).port()));
    if (!tls)
    {
        websocket::stream<asio::ip::tcp::socket> ws(io);
        asio::connect(ws.next_layer(), endpoints);
        bareRoundTrips(state, ws, "127.0.0.1");
        ws.next_layer().close();
        return;
    }
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.add_certificate_authority(asio::buffer(pki().ca.certificate));
    context.set_verify_mode(asio::ssl::verify_peer);
    websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(io, context);
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
    // The layers come up bottom to top, TCP then TLS, and the websocket handshake inside
    // bareRoundTrips runs last, over the TLS stream.
    asio::connect(beast::get_lowest_layer(ws), endpoints);
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    bareRoundTrips(state, ws, "localhost");
    beast::get_lowest_layer(ws).close();
}

void BM_Transport_Plain(benchmark::State& state) { transportRoundTrips(state, false); }
void BM_BareBeast_Plain(benchmark::State& state) { bareClient(state, false); }
void BM_Transport_Tls(benchmark::State& state) { transportRoundTrips(state, true); }
void BM_BareBeast_Tls(benchmark::State& state) { bareClient(state, true); }

// Wall time is measured because the transport's work runs on its pool threads, and CPU time of the
// benchmark thread alone would miss it.
BENCHMARK(BM_Transport_Plain)->UseRealTime();
BENCHMARK(BM_BareBeast_Plain)->UseRealTime();
BENCHMARK(BM_Transport_Tls)->UseRealTime();
BENCHMARK(BM_BareBeast_Tls)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    return lumo::bench::runWithRatios(argc, argv, [](lumo::bench::RatioReporter& reporter) {
        // UseRealTime appends "/real_time" to each run name. Each ratio divides the transport's
        // rate by the bare client's rate, so 0.44 means the transport completed 44 percent as many
        // round trips per second.
        for (const auto& [run, kind] : {std::pair<std::string, std::string>{"Plain", "plain"}, {"Tls", "tls"}})
            reporter.addRatio("transport/bare-beast " + kind, {"BM_Transport_" + run + "/real_time", "round_trips_per_s"},
                              {"BM_BareBeast_" + run + "/real_time", "round_trips_per_s"});
    });
}
