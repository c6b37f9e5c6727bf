// lumo-demo: runs the library's Pellwire client against the local gateway and prints what
// happens, step by step, for a person to follow.
//
//   lumo-demo --url wss://localhost:PORT --ca CA.pem
//
// The gateway is the local one (Tools/Gateway) with its /demo/... paths, which let the demo ask
// it for a notification and for a dropped connection. Tokens are never printed.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "CertificateCollection.h"
#include "DemoOutput.h"
#include "Common/ThreadedExecutor.h"
#include "Common/Timings.h"
#include "HttpTransport/TNHttpRequest.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Pellwire/AuthData.h"
#include "Pellwire/ClientFactory.h"
#include "Pellwire/IClient.h"
#include "Pellwire/INotificationCtxObserver.h"
#include "Pellwire/IObserver.h"
#include "Pellwire/Protocol/Messages/ClientMetadata.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lumo::demo::print;
using lumo::demo::step;

// Bounds every wait in Events::waitFor and every future read in carry and the token update. When
// it runs out, the step throws DemoFailure and main exits with 1.
constexpr std::chrono::milliseconds WAIT{15000};  // a step that takes longer has failed
constexpr const char* MESSAGE_TYPE = "demo_update";
constexpr const char* SERVICE = "https://gateway.local";  // upstream requests are routed by path alone

// Thrown by run and its helpers whenever a step fails or times out. main catches it as a
// std::exception, prints its text and returns 1.
struct DemoFailure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

/// Counts what the client reports, prints it, and lets the demo wait for it.
class Events
{
public:
    void note(std::initializer_list<std::string> kinds, const std::string& line)
    {
        // Printing happens before the lock is taken, so a slow console does not hold up waiters;
        // print has its own mutex.
        print("   " + line);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // One line can count under several kinds, as onDisconnected counts both "down" and
            // "disconnected".
            for (const auto& kind : kinds)
                ++counts_[kind];
        }
        // Notified after the lock is released, so woken waiters can take it at once.
        changed_.notify_all();
    }
    void note(const std::string& kind, const std::string& line) { note({kind}, line); }

    int count(const std::string& kind) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = counts_.find(kind);
        // A kind never noted reads 0. run uses count to take a baseline before a step that must
        // add one more.
        return it == counts_.end() ? 0 : it->second;
    }

    /// Waits until `kind` has been seen `times` times in all.
    void waitFor(const std::string& kind, int times, const std::string& what) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counts are totals since start and never reset, so `times` is a running total: a wait for
        // a second occurrence passes a baseline plus one or a literal 2. The predicate is checked
        // before sleeping, so an event noted before the call already satisfies it.
        if (!changed_.wait_for(lock, WAIT, [&] {
                auto it = counts_.find(kind);
                return it != counts_.end() && it->second >= times;
            }))
            throw DemoFailure("gave up waiting for " + what);
    }

private:
    // mutable so that count and waitFor can be const; counts_ is read and written only under this
    // mutex.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, int> counts_;
};

// Turns each client callback into a kind in Events and a printed line; those kinds are what run
// waits on. Both onDisconnecting and onDisconnected count as "down", so either stage of a drop
// satisfies a wait on "down", while only the final stage counts as "disconnected".
class ConnectionObserver : public lumo::pellwire::IObserver
{
public:
    explicit ConnectionObserver(Events& events) : events_(events) {}

    void onConnected() override { events_.note("connected", "observer: connected, the session is up"); }
    void onClientAskedDisconnect() override { events_.note("asked", "observer: disconnect asked for"); }
    void onDisconnecting(const std::string& reason) override
    {
        events_.note("down", "observer: disconnecting (" + reason + ")");
    }
    void onDisconnected(const std::string& reason) override
    {
        events_.note({"down", "disconnected"}, "observer: disconnected (" + reason + ")");
    }
    void onError(const std::string& text, lumo::pellwire::Error code) override
    {
        events_.note("error", "observer: error " + std::to_string(static_cast<int>(code)) + ": " + text);
    }
    void onFatalError(const std::string& text, lumo::pellwire::Error code) override
    {
        events_.note("fatal", "observer: fatal error " + std::to_string(static_cast<int>(code)) + ": " + text);
    }
    void onMessageReceived(const std::string& payload) override
    {
        events_.note("notification", "observer: notification " + payload);
    }
    void onTargetedMessageReceived(const std::string& messageType,
                                   const std::shared_ptr<lumo::ITNPayload>& payload) override
    {
        // A null payload prints as empty text. The text is built from begin() and size(), so the
        // payload need not end in a NUL.
        const std::string text = payload ? std::string(payload->begin(), payload->size()) : "";
        events_.note("notification", "observer: notification of type \"" + messageType + "\": " + text);
    }
    void onTokenExpired() override { events_.note("expired", "observer: the token has expired"); }
    void onTokenAboutToExpire() override { events_.note("expiring", "observer: the token is about to expire"); }

private:
    Events& events_;
};

class ContextObserver : public lumo::pellwire::INotificationCtxObserver
{
public:
    explicit ContextObserver(Events& events) : events_(events) {}

    void onStateChanged(const std::string&, RegistrationStates state) override
    {
        // Indexed by the state's integer value, so this order must follow RegistrationStates. It
        // yields kinds such as "context registered", the name run waits on.
        static const char* const names[] = {"unregistered", "registering", "registered"};
        const auto index = static_cast<int>(state);
        events_.note(std::string("context ") + names[index], std::string("context: ") + names[index]);
    }
    void onDeleted(const std::string&) override { events_.note("context deleted", "context: deleted"); }
    void onFatalError(const std::string& text, lumo::pellwire::Error code) override
    {
        events_.note("context error", "context: error " + std::to_string(static_cast<int>(code)) + ": " + text);
    }

private:
    Events& events_;
};

/// Carries one HTTP-style request over the client's connection and prints the answer.
std::string carry(lumo::pellwire::IClient& client, lumo::HttpMethod method, const std::string& pathAndQuery,
                  const std::string& body)
{
    lumo::ITNHttpRequest::Headers headers;
    std::shared_ptr<lumo::ITNPayload> payload;
    // A GET with an empty body carries neither a Content-Type nor a payload.
    if (!body.empty())
    {
        headers.emplace("Content-Type", "application/json");
        payload = std::make_shared<lumo::TNPayloadHelper<std::string>>(body);
    }
    auto request = std::make_shared<lumo::TNHttpRequest>(SERVICE + pathAndQuery, method, headers,
                                                         lumo::optional<std::chrono::milliseconds>(), payload);
    print("   request: " + std::string(method == lumo::HttpMethod::GET ? "GET " : "POST ") + pathAndQuery +
          (body.empty() ? "" : " " + body));
    // An empty result (no answer within WAIT), an error other than None, and a missing value each
    // throw. The answer text is returned so step 5 can parse /demo/session as JSON.
    auto result = client.sendRequest(request).get(WAIT);
    if (!result)
        throw DemoFailure("no answer to the request");
    if (result->error != lumo::TSharedError::None || !result->value)
        throw DemoFailure("the request failed: " + result->message);
    const auto& response = *result->value;
    const std::string text = response.payload ? std::string(response.payload->begin(), response.payload->size()) : "";
    print("   answer: HTTP " + std::to_string(response.status) + " " + response.statusText + " " + text);
    return text;
}

std::string readFile(const std::string& path)
{
    // Reads the whole file through rdbuf. A file that cannot be opened throws before any client is
    // made.
    std::ifstream in(path);
    if (!in)
        throw DemoFailure("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int run(const std::string& url, const std::string& caFile)
{
    std::cout << "lumo demo: the library's Pellwire client against the local gateway at " << url << "\n";

    // These same timings go to ClientFactory, so the reconnect delay measured in step 5 follows
    // their back-off.
    const lumo::Timings timings;  // the library's own waits: 2 s first back-off, 60 s reply time-out, ...
    // Four threads shared with the client; the pool is stopped only after client->stop in step 7.
    auto pool = std::make_shared<lumo::ThreadedExecutor>(4, "demo");
    const CertificateCollection certificates(readFile(caFile));
    auto configuration = std::make_shared<OrvaloSyncClientConfigurationProvider>(
        std::unordered_map<std::string, std::string>{{"LUMOPellwireServiceAddr", url}});
    lumo::ClientMetadata metadata;
    metadata.applicationName = std::string("lumo-demo");
    metadata.sdkName = std::string("lumo");

    // The observers keep a reference to events, which is a local of run.
    Events events;
    auto observer = std::make_shared<ConnectionObserver>(events);
    auto contextObserver = std::make_shared<ContextObserver>(events);
    auto client = lumo::pellwire::ClientFactory::create(
        pool, lumo::AuthData("demo-access-token", "data_sync", certificates), configuration, metadata, timings);
    if (!client)
        throw DemoFailure("the client could not be made");
    print("the client is made; an observer added to it hears the current state at once:");
    client->addObserver(observer);
    // The client has not connected yet, so the state heard at once arrives as onDisconnecting or
    // onDisconnected, both counted as "down". This confirms the observer is attached before
    // connecting.
    events.waitFor("down", 1, "the observer to hear the state");

    step(1, "connect: TLS websocket to the gateway (certificate checked against the local CA), then the session "
            "start (init)");
    client->connect();
    events.waitFor("connected", 1, "the session to start");

    step(2, "register for notifications: a notification context for \"" + std::string(MESSAGE_TYPE) + "\"");
    // ctxId is kept so step 7 can delete the same context, passing the same contextObserver again.
    const std::string ctxId =
        client->addNotificationCtx({MESSAGE_TYPE}, "data_sync", std::chrono::seconds(172800), "3", contextObserver);
    events.waitFor("context registered", 1, "the context to be registered");

    step(3, "carry a request: an HTTP-style request travels over the websocket and comes back");
    carry(*client, lumo::HttpMethod::GET, "/demo/echo?greeting=hello", "");

    step(4, "receive a notification: ask the gateway to push one");
    const nlohmann::json notify{{"message_type", MESSAGE_TYPE}, {"payload", {{"text", "hello from the gateway"}}}};
    carry(*client, lumo::HttpMethod::POST, "/demo/notify", notify.dump());
    events.waitFor("notification", 1, "the notification");

    step(5, "survive a dropped connection: ask the gateway to drop the TCP connection without a close");
    // "down" has already been counted once or more since startup, so the wait is for one more than
    // the current count rather than a fixed number.
    const int downBefore = events.count("down");
    carry(*client, lumo::HttpMethod::POST, "/demo/drop", "{}");
    events.waitFor("down", downBefore + 1, "the connection to drop");
    // Elapsed time is measured from when the drop was heard, so it includes the client's back-off.
    const auto dropped = Clock::now();
    print("   the client backs off before it connects again");
    // A literal 2: step 1 counted the first "connected", and this one is the reconnect.
    events.waitFor("connected", 2, "the client to reconnect");
    print("   reconnected after " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dropped).count()) +
          " ms");
    // The context is registered again after the reconnect, which gives the second "context
    // registered".
    events.waitFor("context registered", 2, "the context to be registered again");
    const auto session = nlohmann::json::parse(carry(*client, lumo::HttpMethod::GET, "/demo/session", ""));
    // A missing "resumed" key counts as a new session. A body that is not JSON makes parse throw,
    // which main reports.
    print(session.value("resumed", false)
              ? "   the gateway resumed the session: the client presented the continuation token it was given"
              : "   the gateway started a new session: no continuation token was presented");

    step(6, "update the token: hand the gateway a new access token without reconnecting");
    auto updated = client->updateToken("demo-access-token-2").get(WAIT);
    // An empty result means no answer within WAIT. The gateway's message is appended only when
    // there was a result.
    if (!updated || updated->error != lumo::TSharedError::None)
        throw DemoFailure("the token update failed" + (updated ? ": " + updated->message : std::string()));
    print("   the gateway accepted the new token");

    step(7, "stop: delete the context, close the session, stop the client and its thread pool");
    client->deleteNotificationCtx(ctxId, contextObserver);
    events.waitFor("context deleted", 1, "the context to be deleted");
    // The "disconnected" baseline is taken after the context deletion and just before disconnect,
    // since the drop in step 5 may already have counted one.
    const int disconnectedBefore = events.count("disconnected");
    client->disconnect();
    events.waitFor("disconnected", disconnectedBefore + 1, "the session to close");
    // The client is stopped before its pool; see where the pool is created.
    client->stop();
    pool->stop();
    print("   stopped");

    std::cout << "\nThe demo ran every step.\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    lumo::demo::Arguments arguments;
    // Exit codes: 2 for bad arguments, 1 when a step fails, and run's 0 when every step passed.
    if (!lumo::demo::readArguments(argc, argv, "lumo-demo", arguments))
        return 2;
    try
    {
        return run(arguments.url, arguments.caFile);
    }
    catch (const std::exception& e)
    {
        std::cerr << "\nThe demo stopped: " << e.what() << "\n";
        return 1;
    }
}
