#pragma once

#include "CertificateCollection.h"
#include "Common/ThreadedExecutor.h"
#include "Common/Timings.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Pellwire/Websocket/TNWebsocket.h"
#include "Support/LogCapture.h"
#include "Support/WebsocketTestServer.h"
#include "TestPki.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace lumo::pellwire::test {

using namespace std::chrono_literals;
using lumo::test::WebsocketTestServer;
using Server = WebsocketTestServer;
using ::testing::ElementsAre;
using ::testing::StartsWith;

/// Everything the transport tells its observer, in order, as text: "connected",
/// "disconnected <error> <reason>", "error <error> <reason>", "message <bytes>".
class RecordingObserver : public ITransportObserver
{
public:
    void onTransportConnected() override { record("connected"); }
    void onTransportDisconnected(const std::string& reason, TransportError error) override
    {
        record("disconnected " + std::to_string(static_cast<int>(error)) + " " + reason);
    }
    void onTransportError(const std::string& reason, TransportError error) override
    {
        record("error " + std::to_string(static_cast<int>(error)) + " " + reason);
    }
    void onMessageReceived(const std::shared_ptr<std::vector<char>>& message) override
    {
        record("message " + std::string(message->begin(), message->end()));
    }

    /// Waits for at least `count` events (a safety bound only) and answers all of them.
    std::vector<std::string> waitFor(size_t count, std::chrono::milliseconds limit = 60s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
        return events_;
    }

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void record(std::string event)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

/// The shared test PKI: making keys costs a few milliseconds, so one per test program.
inline const lumo::testpki::TestPki& testPki()
{
    static lumo::testpki::TestPki pki;
    return pki;
}

inline std::vector<char> textBytes(const std::string& text)
{
    return std::vector<char>(text.begin(), text.end());
}

/// A pool, a transport trusting the test CA, and a recording observer.
class TransportFixture : public ::testing::Test
{
protected:
    /// Long enough never to be reached by a test that does not wait for a time-out, however busy the
    /// machine: a test waits for the event that ends its work (an oversized message read to its
    /// end takes seconds there), and its own waits are what bound a hang.
    static Timings::Websocket generousTimings()
    {
        Timings::Websocket timings;
        timings.resolveTimeout = std::chrono::minutes(10);
        timings.connectTimeout = std::chrono::minutes(10);
        timings.readSilenceTimeout = std::chrono::minutes(10);
        return timings;
    }

    void SetUp() override { makeTransport(generousTimings()); }

    void TearDown() override
    {
        transport.reset();
        pool->stop();
    }

    void makeTransport(Timings::Websocket timings)
    {
        transport = std::make_shared<TNWebsocket>(pool, certificates, timings);
    }

    static std::shared_ptr<ITDConfigurationProvider> configuration(
        const std::string& address, std::unordered_map<std::string, std::string> more = {})
    {
        more[ConfigKeys::pellwireServiceAddr] = address;
        return std::make_shared<OrvaloSyncClientConfigurationProvider>(std::move(more));
    }

    static std::string plainAddress(const WebsocketTestServer& server)
    {
        return "ws://127.0.0.1:" + std::to_string(server.port());
    }

    static std::string tlsAddress(const WebsocketTestServer& server)
    {
        return "wss://localhost:" + std::to_string(server.port());
    }

    void connect(const std::string& address, std::unordered_map<std::string, std::string> more = {})
    {
        transport->connect(configuration(address, std::move(more)), observer);
    }

    // First made and last gone, so no pool thread is still writing a line when it goes.
    lumo::test::LogCapture log;
    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(4, "ws-test");
    CertificateCollection certificates{testPki().ca.certificate};
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    std::shared_ptr<TNWebsocket> transport;
};

}  // namespace lumo::pellwire::test
