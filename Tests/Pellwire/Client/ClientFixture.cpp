/*
 * Builds gateway-style frames for tests and drives a client over a fake transport into a wanted
 * state. The frame helpers encode protocol messages; `replyFrame` also rewrites the encoded JSON
 * header to add an error code. `SetUp` creates a four-thread pool and a client. `makeClient`
 * registers the recording observer, waits for the strand with a sentinel observer, then clears the
 * record, so each test starts with no events. `bringTo` and `connectClient` step the state machine
 * by calling the client's transport callbacks and answering the init it sent, waiting after each
 * step for the state to change.
 */
#include "Pellwire/Client/ClientFixture.h"

#include <iostream>

#include "HttpTransport/ITNPayload.h"
#include "HttpTransport/TNHttpRequest.h"
#include "Pellwire/Protocol/Messages/ClientUpdate.h"
#include "Pellwire/Protocol/Messages/Close.h"
#include "Pellwire/Protocol/Messages/Init.h"
#include "Pellwire/Protocol/Messages/Notification.h"
#include "Pellwire/Protocol/Messages/Ping.h"
#include "Pellwire/Protocol/Messages/Reply.h"
#include "Pellwire/Protocol/Messages/TokenReissueResult.h"

namespace lumo::pellwire::client_test {

namespace {

// Wraps text with its content type; empty text gives null, so the message carries no payload at
// all.
TypedPayloadPtr typed(const std::string& type, const std::string& text)
{
    if (text.empty()) {
        return nullptr;
    }
    auto payload = std::make_shared<TypedPayload>();
    payload->type = type;
    payload->payload = std::make_shared<lumo::TNPayloadHelper<std::string>>(text);
    return payload;
}

/// Reports back once the client's strand has served it: the call of `addObserver`.
class Sentinel : public IObserver
{
public:
    void onConnected() override { mark(); }
    void onClientAskedDisconnect() override {}
    void onDisconnecting(const std::string&) override { mark(); }
    void onDisconnected(const std::string&) override { mark(); }
    void onError(const std::string&, Error) override {}
    void onFatalError(const std::string&, Error) override {}
    void onMessageReceived(const std::string&) override {}
    void onTargetedMessageReceived(const std::string&, const std::shared_ptr<lumo::ITNPayload>&) override {}
    void onTokenExpired() override {}
    void onTokenAboutToExpire() override {}

    // Atomic because the strand thread sets it while the test thread polls it in `drain`.
    std::atomic<bool> served{false};

private:
    // Only the connected, disconnecting and disconnected callbacks set the flag; the others do
    // nothing.
    void mark() { served = true; }
};

}  // namespace

std::shared_ptr<lumo::TNHttpRequest> httpRequest(const std::string& uri,
                                                  lumo::HttpMethod method,
                                                  std::multimap<std::string, std::string> headers,
                                                  const std::string& body,
                                                  lumo::optional<std::chrono::milliseconds> timeout)
{
    // Stays null for an empty body, so the request carries no payload rather than an empty one.
    std::shared_ptr<lumo::ITNPayload> payload;
    if (!body.empty()) {
        payload = std::make_shared<lumo::TNPayloadHelper<std::string>>(body);
    }
    return std::make_shared<lumo::TNHttpRequest>(uri, method, std::move(headers), timeout, payload);
}

lumo::TNRawBytesPtr replyFrame(const std::string& id,
                               uint32_t code,
                               const std::string& status,
                               const std::string& continuationToken,
                               uint32_t errorCode,
                               const std::string& payload)
{
    std::shared_ptr<lumo::TokenReissueResult> reissue;
    // A continuation token also brings a reissue result; with an empty token the reply has
    // neither.
    if (!continuationToken.empty()) {
        reissue = std::make_shared<lumo::TokenReissueResult>(lumo::TokenReissueResult{false, lumo::UNKNOWN, "fine"});
    }
    // No HTTP status and no headers: this is a protocol-level reply, matched to its request by
    // `id`.
    messages::Reply reply(Status(code, status, errorCode), nullptr, {}, continuationToken, reissue, typed("application/json", payload), id);
    auto frame = reply.encode();
    // With error code 0 the encoded frame is returned unchanged.
    if (errorCode == 0) {
        return frame;
    }
    // The encoder never writes an error code; the gateway does, inside the status object.
    std::string text(frame->begin(), frame->end());
    // Relies on `code` being the first key of the status object. For example, code 401 and
    // errorCode 7 turn `"status":{"code":401,` into `"status":{"code":401,"errorCode":7,`.
    const std::string from = "\"status\":{\"code\":" + std::to_string(code) + ",";
    const std::string to = "\"status\":{\"code\":" + std::to_string(code) + ",\"errorCode\":" + std::to_string(errorCode) + ",";
    // The frame is a preamble line, then the JSON header line, then the rest; only the header is
    // edited.
    auto header = text.find("\r\n") + 2;
    auto end = text.find("\r\n", header);
    std::string json = text.substr(header, end - header);
    auto at = json.find(from);
    json.replace(at, from.size(), to);
    // The preamble is rebuilt with the new header length, since the insertion lengthens the JSON;
    // the text after the header is copied as it was.
    return textFrame("PELLWIRE V3.0 " + std::to_string(json.size()) + "\r\n" + json + "\r\n" + text.substr(end + 2));
}

lumo::TNRawBytesPtr messageReplyFrame(const std::string& id,
                                      uint32_t code,
                                      const std::string& status,
                                      std::shared_ptr<Status> httpStatus,
                                      const std::multimap<std::string, std::string>& headers,
                                      const std::string& body)
{
    // The service's HTTP status, headers and body ride inside a protocol status of `code`, with
    // error code 0 and no continuation token.
    return messages::Reply(Status(code, status, 0), std::move(httpStatus), headers, {}, nullptr, typed("application/json", body), id)
        .encode();
}

lumo::TNRawBytesPtr pingFrame(const std::string& id)
{
    return messages::Ping(id).encode();
}

lumo::TNRawBytesPtr closeFrame(const std::string& id, uint32_t code, const std::string& status)
{
    return messages::Close(Status(code, status, 0), nullptr, id).encode();
}

lumo::TNRawBytesPtr notificationFrame(const std::string& id, const std::string& messageType, const std::string& payload)
{
    return messages::Notification(messageType, "", typed("application/json", payload), id).encode();
}

lumo::TNRawBytesPtr clientUpdateFrame(const std::string& id, const std::string& type)
{
    return messages::ClientUpdate(type, id).encode();
}

lumo::TNRawBytesPtr textFrame(const std::string& text)
{
    // Copies the text bytes exactly, with no framing added.
    return std::make_shared<std::vector<char>>(text.begin(), text.end());
}

void ClientTest::SetUp()
{
    // Four worker threads named "client-test"; the client runs its strand on this pool.
    pool = std::make_shared<lumo::ThreadedExecutor>(4, "client-test");
    makeClient();
}

void ClientTest::TearDown()
{
    // The captured log is printed only for a failed test.
    if (HasFailure()) {
        // The client's own account of what happened, for the failure report.
        for (auto& line : logs.lines()) {
            std::cout << line.text << "\n";
        }
    }
    // Stops the client before the pool that runs its work, and drops the client last.
    if (client) {
        client->stop();
    }
    if (pool) {
        pool->stop();
    }
    client.reset();
}

void ClientTest::makeClient()
{
    // Stops the old client first, so two clients never drive the shared transport and observer at
    // once.
    if (client) {
        client->stop();
    }
    lumo::AuthData auth("access-token", "data_sync", certificates, storage);
    // Set after construction, so `tweaks` changed by a test before `makeClient` take effect.
    auth.tweaks = tweaks;
    lumo::ClientMetadata metadata;
    metadata.sdkName = std::string("lumo");
    client = std::make_shared<Client>(pool, std::make_shared<FakeProxy>(transport), std::move(auth),
                                      std::make_shared<OrvaloSyncClientConfigurationProvider>(configuration), std::move(metadata), timings);
    client->addObserver(observer);
    // Drain, then clear: whatever the observer recorded on registration is dropped, so tests see
    // only the events they cause.
    drain();
    observer->clear();
}

void ClientTest::drain()
{
    // A new sentinel each call. Once its registration has been served, everything posted earlier
    // has run.
    auto sentinel = std::make_shared<Sentinel>();
    client->addObserver(sentinel);
    ASSERT_TRUE(eventually([&] { return sentinel->served.load(); }));
    // Removed so the sentinel receives no later events.
    client->removeObserver(sentinel);
}

void ClientTest::expireLast(messages::MessageMethod method)
{
    // Waits until the message has been sent; the timeout is then handed that sent message itself.
    ASSERT_TRUE(eventually([&] { return transport->last<messages::Message>(method) != nullptr; }));
    client->requestTimeoutMethod(transport->last<messages::Message>(method));
}

bool ClientTest::waitForState(PellwireStates wanted)
{
    return eventually([&] { return client->currentStateId() == wanted; });
}

void ClientTest::answerInit(uint32_t code, const std::string& status, const std::string& continuationToken, uint32_t errorCode,
                            const std::string& payload)
{
    // Waits for an init to be sent and answers the latest one with its id, so the reply matches
    // it.
    ASSERT_TRUE(eventually([&] { return transport->last<messages::Init>(messages::INIT) != nullptr; }));
    auto init = transport->last<messages::Init>(messages::INIT);
    client->onMessageReceived(replyFrame(init->getId(), code, status, continuationToken, errorCode, payload));
}

void ClientTest::bringTo(PellwireStates wanted)
{
    switch (wanted) {
    case PellwireStates::Disconnected:
        return;
    case PellwireStates::TransportConnecting:
    case PellwireStates::Initialising:
    case PellwireStates::Reconnecting:
    case PellwireStates::Final:
        // Every state in this group starts from connect and waits for TransportConnecting; the
        // transport callback that follows chooses the state.
        client->connect();
        ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
        if (wanted == PellwireStates::Initialising) {
            // Transport up with the init left unanswered keeps the client in Initialising.
            client->onTransportConnected();
        } else if (wanted == PellwireStates::Reconnecting) {
            // ServiceUnavailable is the path the test expects to lead to Reconnecting, and
            // InvalidSslCertificate the one it expects to lead to Final.
            client->onTransportDisconnected("network down", TransportError::ServiceUnavailable);
        } else if (wanted == PellwireStates::Final) {
            client->onTransportDisconnected("certificate verify failed", TransportError::InvalidSslCertificate);
        }
        break;
    case PellwireStates::Connected:
    case PellwireStates::Updating:
    case PellwireStates::UpdateRegistration:
    case PellwireStates::Disconnecting:
    case PellwireStates::TransportDisconnecting:
    case PellwireStates::WaitOffloadSocketClosed:
        // These states are all reached from Connected.
        connectClient();
        if (wanted == PellwireStates::Updating) {
            client->updateToken("token-in-flight");
        } else if (wanted == PellwireStates::UpdateRegistration) {
            client->addNotificationCtx({"a"}, "p", 172800s, "3", std::weak_ptr<INotificationCtxObserver>());
        } else if (wanted == PellwireStates::Disconnecting || wanted == PellwireStates::TransportDisconnecting) {
            client->disconnect();
        } else if (wanted == PellwireStates::WaitOffloadSocketClosed) {
            // A server Close with 308 from Connected, the same case as "Offloaded" in the closing
            // tests.
            client->onMessageReceived(closeFrame("S1", 308, "offloaded"));
        }
        // TransportDisconnecting needs the Close answered: wait for Disconnecting and exactly one
        // Close, then reply 200 to it.
        if (wanted == PellwireStates::TransportDisconnecting) {
            ASSERT_TRUE(waitForState(PellwireStates::Disconnecting));
            ASSERT_TRUE(eventually([&] { return transport->count(messages::CLOSE) == 1; }));
            client->onMessageReceived(replyFrame(transport->last<messages::Message>(messages::CLOSE)->getId(), 200, "ok"));
        }
        break;
    }
    // Checked for every case except Disconnected, which returns early; a failure names the state
    // the client is still in.
    ASSERT_TRUE(waitForState(wanted)) << "still in " << client->currentState()->name();
}

void ClientTest::connectClient()
{
    client->connect();
    ASSERT_TRUE(waitForState(PellwireStates::TransportConnecting));
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    answerInit(200, "ok", "continuation-1");
    ASSERT_TRUE(waitForState(PellwireStates::Connected));
    // The observer is not cleared here, so "connected" stays in its record.
    ASSERT_TRUE(observer->waitFor("connected"));
}

}  // namespace lumo::pellwire::client_test
