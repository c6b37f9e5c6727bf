/*
 * Gives the notification tests thread-safe recorders. One is a Pellwire client that logs each
 * notification-context add, update and delete, and hands out the observers registered with it so a
 * test can invoke their callbacks. The others are observers that turn registration, subscription,
 * transport-state and registration-service reports into plain lists. Every recorder guards its
 * lists with its own mutex, because the code under test reports from pool threads while the test
 * thread reads. Tests read through copying accessors or lock the public mutex themselves, and
 * waitUntil or waitNext block until a report from another thread has landed.
 */
#pragma once

// Test doubles for the notification layer: a Pellwire client that records the notification
// context calls and lets the test play the client's callbacks, recording observers, and a
// wait helper for results delivered on other threads.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/ErrorInfo.h"
#include "Common/TFuture.h"
#include "HttpTransport/ITNPayload.h"
#include "Notify/INotificationClient.h"
#include "Notify/IRegTransport.h"
#include "Pellwire/IClient.h"
#include "Support/Completes.h"

namespace lumo::notify {

/// The binding most tests register with.
const BindingType PW = BindingType::PELLWIRE;

}  // namespace lumo::notify

namespace lumo::notify::test {

/// Polls `condition` until it holds; the limit is only a safety net for a broken test, generous
/// enough for a machine with far more work than cores.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::minutes(1))
{
    // The deadline is taken once from the steady clock, so changes to the wall clock cannot
    // shorten or stretch the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is checked again after each sleep, before the clock is read. A condition that
    // turns true just past the deadline therefore still yields true, and one that already holds
    // returns at once even with a zero limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // Sleeping a millisecond between polls keeps the loop from spinning on a core that the
        // threads under test need.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// The first or last of `values`, or a default-made value when there is none: the check that
/// uses it then fails instead of taking the test program down.
template <typename V>
typename V::value_type firstOf(const V& values)
{
    // Value-initialising yields, for example, an empty string or zero, which then fails the
    // caller's equality check instead of reading past the end.
    return values.empty() ? typename V::value_type{} : values.front();
}
template <typename V>
typename V::value_type lastOf(const V& values)
{
    return values.empty() ? typename V::value_type{} : values.back();
}

using ::lumo::test::completes;

// Renders a payload's bytes as a string for recorded notifications. A null payload becomes
// "<null>", so the record still shows that a notification arrived.
inline std::string text(const std::shared_ptr<ITNPayload>& payload)
{
    return payload ? std::string(payload->begin(), payload->size()) : std::string("<null>");
}

// Records the notification-context calls made on a Pellwire client and keeps the registered
// observers so tests can drive their callbacks. HTTP sending and token updates reject at once with
// logic_error, and the connection controls do nothing.
class FakePellwireClient : public pellwire::IClient
{
public:
    // Implements every observer callback as a no-op. observer() returns one when the requested
    // observer is missing, so the test goes on after recording its failure.
    class IgnoringObserver : public pellwire::IObserver
    {
    public:
        void onConnected() override {}
        void onClientAskedDisconnect() override {}
        void onDisconnecting(const std::string&) override {}
        void onDisconnected(const std::string&) override {}
        void onError(const std::string&, pellwire::Error) override {}
        void onFatalError(const std::string&, pellwire::Error) override {}
        void onMessageReceived(const std::string&) override {}
        void onTargetedMessageReceived(const std::string&, const std::shared_ptr<ITNPayload>&) override {}
        void onTokenExpired() override {}
        void onTokenAboutToExpire() override {}
    };

    // One recorded context call. Fields that the call kind does not carry stay empty or zero: a
    // delete has no message types, product id, ttl or protocol version, and an update has no
    // product id.
    struct CtxCall
    {
        std::string kind;  // "add", "update", "delete"
        std::string id;
        std::vector<std::string> messageTypes;
        std::string productId;
        std::chrono::seconds ttl{0};
        std::string protocolVersion;
        std::weak_ptr<pellwire::INotificationCtxObserver> observer;
    };

    // Requests sent through this client are not expected here, so the future is rejected
    // immediately.
    cancellable_future<TransportResult, std::exception_ptr> sendRequestImpl(
        const std::shared_ptr<ITNHttpRequest>&) override
    {
        return rejectedFuture<TransportResult>(std::logic_error("not used"));
    }
    void addObserver(const std::weak_ptr<pellwire::IObserver>& observer) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Observers are held weakly and in registration order. observer(index) finds them by that
        // order, and the list never keeps a destroyed observer alive.
        observers.push_back(observer);
    }
    void removeObserver(const std::weak_ptr<pellwire::IObserver>&) override
    {
        // Removal is only counted; the entry stays in the list, so indexes given to observer()
        // remain stable.
        std::lock_guard<std::mutex> lock(mutex);
        ++removedObservers;
    }
    std::string addNotificationCtx(const std::vector<std::string>& messageTypes, const std::string& productId,
                                   std::chrono::seconds ttl, const std::string& protocolVersion,
                                   const std::weak_ptr<pellwire::INotificationCtxObserver>& observer) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Ids are numbered per client starting at 1: the first add returns "ctx1", the second
        // "ctx2". Updates and deletes never take a number.
        const std::string id = "ctx" + std::to_string(++nextId);
        calls.push_back({"add", id, messageTypes, productId, ttl, protocolVersion, observer});
        return id;
    }
    void updateNotificationCtx(const std::string& id, const std::vector<std::string>& messageTypes,
                               std::chrono::seconds ttl, const std::string& protocolVersion,
                               const std::weak_ptr<pellwire::INotificationCtxObserver>& observer) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({"update", id, messageTypes, "", ttl, protocolVersion, observer});
    }
    void deleteNotificationCtx(const std::string& id,
                               const std::weak_ptr<pellwire::INotificationCtxObserver>& observer) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({"delete", id, {}, "", std::chrono::seconds(0), "", observer});
    }
    void connect() override {}
    void disconnect() override {}
    future<TOperationResult<void, TSharedError>, std::exception_ptr> updateToken(const std::string&) override
    {
        return rejectedFuture<TOperationResult<void, TSharedError>>(std::logic_error("not used"));
    }
    void stop() override {}
    void reconnect() override {}

    // Returns a copy made under the lock, so the test can inspect it while calls keep arriving.
    std::vector<CtxCall> ctxCalls() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    CtxCall lastCall() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        // With no calls yet, a default CtxCall with an empty kind comes back, so a check on it
        // fails rather than touching an empty vector.
        return calls.empty() ? CtxCall{} : calls.back();
    }
    /// The observer added `index`-th; a stand-in that ignores everything (and a failed check) when
    /// there is none alive.
    std::shared_ptr<pellwire::IObserver> observer(size_t index = 0) const
    {
        // The weak pointer is locked while the mutex is held, but the observer is returned after
        // the lock is released. The test can therefore call into it without holding the client's
        // mutex.
        std::shared_ptr<pellwire::IObserver> alive;
        {
            std::lock_guard<std::mutex> lock(mutex);
            alive = index < observers.size() ? observers[index].lock() : nullptr;
        }
        if (!alive) {
            ADD_FAILURE() << "no Pellwire observer " << index;
            return std::make_shared<IgnoringObserver>();
        }
        return alive;
    }
    // Counts every observer ever added, including ones since destroyed or passed to
    // removeObserver.
    size_t observerCount() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return observers.size();
    }

    mutable std::mutex mutex;
    std::vector<CtxCall> calls;
    std::vector<std::weak_ptr<pellwire::IObserver>> observers;
    int removedObservers = 0;
    int nextId = 0;
};

// Records registration state changes, errors, fatal errors and message-type answers, each list in
// arrival order.
class RecordingRegistrationObserver : public IRegistrationObserver
{
public:
    struct StateChange
    {
        BindingType binding;
        std::string address;
        RegistrationStates state;
    };

    void onRegStateChanged(const BindingType& binding, const std::string& address, RegistrationStates state) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back({binding, address, state});
    }
    void onError(const TErrorInfo& info) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(info);
    }
    void onFatalError(const TErrorInfo& info) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        fatalErrors.push_back(info);
    }
    /// Each answer as "taken [A,B]" or "refused [A,B]".
    void onMessageTypesAnswered(const BindingType&, const std::vector<std::string>& messageTypes, bool taken) override
    {
        // The line is built before locking, so only the push happens under the mutex; an empty
        // type list gives "taken []" or "refused []".
        std::string line = taken ? "taken [" : "refused [";
        for (size_t i = 0; i < messageTypes.size(); ++i) {
            line += (i == 0 ? "" : ",") + messageTypes[i];
        }
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(line + "]");
    }

    // Keeps only the sequence of states and drops binding and address, for example {Registering,
    // Registered}.
    std::vector<RegistrationStates> stateValues() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<RegistrationStates> values;
        for (const auto& change : states) {
            values.push_back(change.state);
        }
        return values;
    }

    mutable std::mutex mutex;
    std::vector<StateChange> states;
    std::vector<TErrorInfo> errors;
    std::vector<TErrorInfo> fatalErrors;
    std::vector<std::string> answers;
};

// Records subscriptions, received notifications and errors. While keepHandles is true it also
// holds each subscription's shared pointer, keeping it alive as long as this recorder.
class RecordingSubscriber : public INotificationObserver
{
public:
    void onSubscribed(const std::string& messageType, const std::shared_ptr<ISubscription>& subscription) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        subscribedTypes.push_back(messageType);
        if (keepHandles) {
            handles.push_back(subscription);
        }
    }
    void onReceivedNotification(const BindingType& binding, const std::string& messageType,
                                const std::shared_ptr<ITNPayload>& payload) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Each notification is stored as type, binding cast to int, and payload text joined by
        // "|", so one string check covers all three.
        received.push_back(messageType + "|" + std::to_string(static_cast<int>(binding)) + "|" + text(payload));
    }
    void onError(const TErrorInfo& info) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(info);
    }

    std::vector<std::string> receivedNotifications() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    size_t receivedCount() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }
    std::vector<TErrorInfo> errorList() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }
    size_t subscribedCount() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return subscribedTypes.size();
    }

    // Set to false before subscriptions arrive to leave the subscription handles owned only by the
    // code under test.
    bool keepHandles = true;
    mutable std::mutex mutex;
    std::vector<std::string> subscribedTypes;
    std::vector<std::shared_ptr<ISubscription>> handles;
    std::vector<std::string> received;
    std::vector<TErrorInfo> errors;
};

// Stores states as ints so that last() can signal "none yet" with -1. Bindings go to a parallel
// list at the same indexes.
class RecordingTransportObserver : public ITransportStateObserver
{
public:
    void onTransportStateChanged(TransportStates state, BindingType binding) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(static_cast<int>(state));
        bindings.push_back(binding);
    }
    std::vector<int> values() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }
    size_t count() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states.size();
    }
    int last() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states.empty() ? -1 : states.back();
    }

    mutable std::mutex mutex;
    std::vector<int> states;
    std::vector<BindingType> bindings;
};

/// Records what the registration service's client reports, as "created <location>",
/// "updated <location>", "deleted" or "error <status>/<code>".
class RecordingRegTransportObserver : public IRegTransportObserver
{
public:
    void onCreated(const std::string& location) override { add("created " + location); }
    void onUpdated(const std::string& location) override { add("updated " + location); }
    void onDeleted() override { add("deleted"); }
    void onError(const TErrorInfo& error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(error);
        // The error is kept whole in errors and summarised in events: status 20001 with code 6
        // becomes "error 20001/6".
        events.push_back("error " + std::to_string(error.status) + "/" + std::to_string(error.code));
    }
    size_t count() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
    /// The report at `index`, once it has arrived.
    std::string waitNext(size_t index) const
    {
        // Waits without holding the lock, since count() takes it. If the limit passes, "<nothing>"
        // is returned so the caller's comparison fails.
        waitUntil([&] { return count() > index; });
        std::lock_guard<std::mutex> lock(mutex);
        return events.size() > index ? events[index] : "<nothing>";
    }

    mutable std::mutex mutex;
    std::vector<std::string> events;
    std::vector<TErrorInfo> errors;

private:
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
};

}  // namespace lumo::notify::test
