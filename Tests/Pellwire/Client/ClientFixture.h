#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CertificateCollection.h"
#include "Common/ThreadedExecutor.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Common/Timings.h"
#include "HttpTransport/ITDConfigurationProvider.h"
#include "HttpTransport/TNHttpRequest.h"
#include "HttpTransport/ITNPayload.h"
#include "Pellwire/IModuleProxy.h"
#include "Pellwire/IObserver.h"
#include "Pellwire/PellwireClient.h"
#include "Pellwire/Protocol/Messages/Message.h"
#include "Pellwire/Protocol/Parser.h"
#include "Pellwire/TNInMemoryTokenStorage.h"
#include "Pellwire/Websocket/ITNTlsCertificatesCollection.h"
#include "Support/LogCapture.h"

namespace lumo::pellwire::client_test {

using namespace std::chrono_literals;

/// Polls `condition` until it holds; the limit is only a safety net against a hang, generous
/// enough for a machine with far more work than cores.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

/// Waits of the client for tests. The waits that real work must beat (a handshake, a reply, a
/// deferred request's replay) stay long, so that a busy machine cannot make them run out; the
/// retry and close waits are short, and a test that wants a time-out sets that wait itself.
inline lumo::Timings shortTimings()
{
    lumo::Timings timings;
    timings.pellwire.transportConnectingTimeout = 60s;
    timings.pellwire.replyTimeout = 60s;
    timings.pellwire.deferredRequestTimeout = 45s;
    timings.pellwire.forcedCloseTimeout = 60s;
    timings.pellwire.reconnectMinDelay = 20ms;
    timings.pellwire.reconnectMaxDelay = 160ms;
    timings.pellwire.backoffDefaultMin = 30ms;
    timings.pellwire.backoffDefaultModulus = 40ms;
    return timings;
}

/// A transport that only records what the client asks of it; the test plays the network by
/// calling the client's transport callbacks.
class FakeTransport : public ITransport
{
public:
    void connect(const std::shared_ptr<lumo::ITDConfigurationProvider>&, const std::weak_ptr<ITransportObserver>&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++connects;
    }
    void sendMessage(const std::shared_ptr<std::vector<char>>& message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        raw.push_back(message);
        // The parser reads what a gateway sends; upstream requests only travel the other way.
        if (header(*message).value("method", "") != "message") {
            sent.push_back(Parser::parse(message));
        }
    }

    /// The JSON header of a frame.
    static nlohmann::json header(const std::vector<char>& frame)
    {
        std::string text(frame.begin(), frame.end());
        auto start = text.find("\r\n") + 2;
        return nlohmann::json::parse(text.substr(start, text.find("\r\n", start) - start));
    }
    /// The payload section of a frame, or empty.
    static std::string payload(const std::vector<char>& frame)
    {
        std::string text(frame.begin(), frame.end());
        auto start = text.find("\r\n") + 2;
        auto end = text.find("\r\n", start) + 2;
        return end >= text.size() ? std::string() : text.substr(end, text.size() - end - 2);
    }
    /// Headers of the upstream requests sent so far.
    std::vector<nlohmann::json> upstreamHeaders() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<nlohmann::json> headers;
        for (auto& frame : raw) {
            auto json = header(*frame);
            if (json.value("method", "") == "message") {
                headers.push_back(json);
            }
        }
        return headers;
    }
    std::vector<std::shared_ptr<std::vector<char>>> rawFrames() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return raw;
    }
    void disconnect(const std::string& reason) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        disconnects.push_back(reason);
    }
    void stop() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++stops;
    }

    int connectCount() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return connects;
    }
    std::vector<std::shared_ptr<messages::Message>> sentMessages() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
    std::vector<std::string> disconnectReasons() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnects;
    }
    /// The last sent message of the given method, or empty.
    template <typename M>
    std::shared_ptr<M> last(messages::MessageMethod method) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            if ((*it)->getMethod() == method) {
                return std::static_pointer_cast<M>(*it);
            }
        }
        return nullptr;
    }
    size_t count(messages::MessageMethod method) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (auto& message : sent) {
            n += message->getMethod() == method ? 1 : 0;
        }
        return n;
    }

private:
    mutable std::mutex mutex;
    int connects = 0;
    int stops = 0;
    std::vector<std::shared_ptr<messages::Message>> sent;
    std::vector<std::shared_ptr<std::vector<char>>> raw;
    std::vector<std::string> disconnects;
};

class FakeProxy : public IModuleProxy
{
public:
    explicit FakeProxy(std::shared_ptr<ITransport> transport) : transport(std::move(transport)) {}
    std::weak_ptr<ITransport> GetTransport() override { return transport; }

private:
    std::shared_ptr<ITransport> transport;
};

/// Records every connection event as one line of text, in order.
class RecordingObserver : public IObserver
{
public:
    void onConnected() override { add("connected"); }
    void onClientAskedDisconnect() override { add("clientAskedDisconnect"); }
    void onDisconnecting(const std::string& reason) override { add("disconnecting: " + reason); }
    void onDisconnected(const std::string& reason) override { add("disconnected: " + reason); }
    void onError(const std::string& text, Error code) override { add("error " + std::to_string(static_cast<int>(code)) + ": " + text); }
    void onFatalError(const std::string& text, Error code) override
    {
        add("fatal " + std::to_string(static_cast<int>(code)) + ": " + text);
    }
    void onMessageReceived(const std::string& payload) override { add("message: " + payload); }
    void onTargetedMessageReceived(const std::string& type, const std::shared_ptr<lumo::ITNPayload>& payload) override
    {
        add("targeted " + type + ": " + std::string(payload->begin(), payload->size()));
    }
    void onTokenExpired() override { add("tokenExpired"); }
    void onTokenAboutToExpire() override { add("tokenAboutToExpire"); }

    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }
    bool has(const std::string& event) const
    {
        auto all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }
    bool waitFor(const std::string& event) const
    {
        return eventually([&] { return has(event); });
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.clear();
    }

private:
    void add(std::string event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(std::move(event));
    }

    mutable std::mutex mutex;
    std::vector<std::string> recorded;
};

/// The delays the retry timer was armed with, in order ("startRetryTimer <ms>").
inline std::vector<long> retryDelays(const lumo::test::LogCapture& logs)
{
    std::vector<long> delays;
    for (auto& message : logs.messages("Pellwire.ClientImpl")) {
        const std::string prefix = "startRetryTimer ";
        if (message.rfind(prefix, 0) == 0) {
            delays.push_back(std::stol(message.substr(prefix.size())));
        }
    }
    return delays;
}

/// The outcome of a future that must complete; a default value (and a failure) when it does not
/// within the generous limit (a bound against a hang only).
template <typename Future>
auto awaitResult(const Future& future)
{
    auto result = future.get(std::chrono::minutes(1));
    EXPECT_TRUE(result.has_value()) << "the future did not complete";
    using Value = std::decay_t<decltype(*result)>;
    return result.has_value() ? *result : Value{};
}

/// An HTTP-style request to send through the client.
std::shared_ptr<lumo::TNHttpRequest> httpRequest(const std::string& uri,
                                                  lumo::HttpMethod method = lumo::HttpMethod::GET,
                                                  std::multimap<std::string, std::string> headers = {},
                                                  const std::string& body = {},
                                                  lumo::optional<std::chrono::milliseconds> timeout = {});

/// Frames as the gateway would send them.
lumo::TNRawBytesPtr replyFrame(const std::string& id,
                               uint32_t code,
                               const std::string& status,
                               const std::string& continuationToken = {},
                               uint32_t errorCode = 0,
                               const std::string& payload = {});
/// The reply to an upstream request, with the service's HTTP status, headers and body.
lumo::TNRawBytesPtr messageReplyFrame(const std::string& id,
                                      uint32_t code,
                                      const std::string& status,
                                      std::shared_ptr<Status> httpStatus,
                                      const std::multimap<std::string, std::string>& headers,
                                      const std::string& body);
lumo::TNRawBytesPtr pingFrame(const std::string& id);
lumo::TNRawBytesPtr closeFrame(const std::string& id, uint32_t code, const std::string& status);
lumo::TNRawBytesPtr notificationFrame(const std::string& id, const std::string& messageType, const std::string& payload);
lumo::TNRawBytesPtr clientUpdateFrame(const std::string& id, const std::string& type);
lumo::TNRawBytesPtr textFrame(const std::string& text);

/// A client over a fake transport, with a recording observer, on a small pool.
class ClientTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    /// Builds the client (call again after changing `timings` or `storage`).
    void makeClient();
    /// Connect, transport up, init answered with 200: the client is Connected.
    void connectClient();
    /// Brings a fresh client into `wanted` over the fake transport, leaving the operation that
    /// holds it there unanswered: an update in Updating, a put in UpdateRegistration, a close in
    /// Disconnecting. Reconnecting holds only for as long as the reconnect delay.
    void bringTo(PellwireStates wanted);
    /// Answers the last init with the given status.
    void answerInit(uint32_t code, const std::string& status, const std::string& continuationToken = {}, uint32_t errorCode = 0,
                    const std::string& payload = {});
    bool waitForState(PellwireStates state);
    PellwireStates state() const { return client->currentStateId(); }
    /// Waits until the client's strand has run everything posted so far.
    void drain();
    /// Ends the wait for the reply to the last sent message of `method` as its reply timer would,
    /// without a real wait.
    void expireLast(messages::MessageMethod method);

    lumo::test::LogCapture logs;
    std::shared_ptr<lumo::ThreadedExecutor> pool;
    lumo::Timings timings = shortTimings();
    /// The client's configuration settings and test settings (read by `makeClient`).
    std::unordered_map<std::string, std::string> configuration;
    nlohmann::json tweaks;
    CertificateCollection certificates{""};
    std::shared_ptr<lumo::TNInMemoryTokenStorage> storage = std::make_shared<lumo::TNInMemoryTokenStorage>();
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    std::shared_ptr<Client> client;
};

}  // namespace lumo::pellwire::client_test
