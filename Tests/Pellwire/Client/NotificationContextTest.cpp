/*
 * Exercises notification contexts end to end: adding, updating, deleting, expiring and re-putting
 * them across connects, disconnects, busy states and stops. Each context reports through a
 * ContextObserver as text events ("state <id> <n>", "deleted <id>", "fatal <code> <text>"). The
 * fixture reads the put messages off the fake transport and answers them by request id. Put
 * retries are checked both on one connection (PutNotTaken) and with delays too long to elapse
 * (PutRetries). PutRetries also peeks at the client's putAttempts map.
 */
#include "Pellwire/Client/ClientFixture.h"

#include <ostream>
#include <thread>

#include "Pellwire/NotificationCtxTimerTask.h"
#include "Pellwire/Protocol/Messages/NotificationContext.h"

namespace lumo::pellwire::client_test {

namespace {

// Records every context callback as a text line under a mutex, since callbacks come from client
// threads while the test reads. State lines carry the numeric RegistrationStates value, so tests
// compare states such as 0, 1 and 2 as numbers.
class ContextObserver : public INotificationCtxObserver
{
public:
    void onStateChanged(const std::string& id, RegistrationStates state) override { add("state " + id + " " + std::to_string(state)); }
    void onDeleted(const std::string& id) override { add("deleted " + id); }
    void onFatalError(const std::string& text, Error code) override { add("fatal " + std::to_string(static_cast<int>(code)) + " " + text); }

    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }
    // Polls until the exact event line has been recorded, or eventually gives up.
    bool waitFor(const std::string& event) const
    {
        return eventually([&] {
            auto all = events();
            return std::find(all.begin(), all.end(), event) != all.end();
        });
    }
    bool waitForPrefix(const std::string& prefix) const
    {
        return eventually([&] {
            for (auto& event : events()) {
                // rfind with position 0 only matches at the start, making this a starts-with test;
                // it is used for fatal texts that end in exception detail.
                if (event.rfind(prefix, 0) == 0) {
                    return true;
                }
            }
            return false;
        });
    }
    // Counts matches in a snapshot without waiting; callers wrap it in eventually when a report
    // may still be on its way.
    size_t count(const std::string& event) const
    {
        auto all = events();
        return static_cast<size_t>(std::count(all.begin(), all.end(), event));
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

}  // namespace

// Fixture adding a context observer and helpers that pick the put-notification-context messages
// out of everything sent.
class NotificationContextTest : public ClientTest
{
protected:
    /// The put messages sent so far, with their payload text.
    std::vector<std::pair<std::shared_ptr<messages::PutNotificationContext>, std::string>> puts() const
    {
        std::vector<std::pair<std::shared_ptr<messages::PutNotificationContext>, std::string>> found;
        for (auto& message : transport->sentMessages()) {
            if (message->getMethod() == messages::PUT_NOTIFICATION_CTX) {
                auto put = std::static_pointer_cast<messages::PutNotificationContext>(message);
                auto typed = put->getPayload();
                // Copies the payload bytes out, so tests can compare the JSON body character for
                // character.
                found.emplace_back(put, std::string(typed->payload->begin(), typed->payload->size()));
            }
        }
        return found;
    }
    // Waits until at least one put has been sent, then answers the newest one by its request id
    // with the given code and status.
    void answerLastPut(uint32_t code = 200, const std::string& status = "ok")
    {
        ASSERT_TRUE(eventually([&] { return !puts().empty(); }));
        client->onMessageReceived(replyFrame(puts().back().first->getId(), code, status));
    }

    std::shared_ptr<ContextObserver> contexts = std::make_shared<ContextObserver>();
    // Message types shared by most tests; they appear in payloads as ["a","b"].
    const std::vector<std::string> types{"a", "b"};
};

TEST_F(NotificationContextTest, AContextAddedWhileDisconnectedIsPutOnceConnected)
{
    const auto id = client->addNotificationCtx(types, "data_sync", 172800s, "3", contexts);
    // Ids are 32 lowercase hexadecimal characters, both for contexts and, further down, for the
    // put requests.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A context added while disconnected still reports state 1 at once.
    ASSERT_TRUE(contexts->waitFor("state " + id + " 1"));
    drain();
    // Nothing is put until a session exists.
    EXPECT_TRUE(puts().empty());

    connectClient();
    ASSERT_TRUE(eventually([&] { return puts().size() == 1; }));
    auto [put, payload] = puts().front();
    EXPECT_EQ(put->getNotificationCtxId(), id);
    EXPECT_EQ(put->getId().size(), 32u);
    EXPECT_EQ(put->getPayload()->type, "application/json");
    // Keys appear in alphabetical order, the token is empty, and ttl is whole seconds: 172800s
    // gives "ttl":172800, that is 48 hours.
    EXPECT_EQ(payload,
              R"({"endpoint_platform":"--","message_types":["a","b"],"notification_protocol_version":"3","product_id":"data_sync","token":"","ttl":172800})");
    // The put goes out before the context's observer hears of it: wait for that report itself.
    EXPECT_TRUE(eventually([&] { return contexts->count("state " + id + " 1") == 2u; }));

    answerLastPut();
    // Answering the put with 200 moves the context to state 2.
    ASSERT_TRUE(contexts->waitFor("state " + id + " 2"));
}

TEST_F(NotificationContextTest, AContextAddedWhileConnectedIsPutAtOnceWithoutAnnouncingTheConnectionAgain)
{
    connectClient();
    const auto id = client->addNotificationCtx(types, "data_sync", 172800s, "3", contexts);
    // A put while connected takes the session through UpdateRegistration until its reply comes in.
    ASSERT_TRUE(waitForState(PellwireStates::UpdateRegistration));
    answerLastPut();
    ASSERT_TRUE(waitForState(PellwireStates::Connected));
    ASSERT_TRUE(contexts->waitFor("state " + id + " 2"));
    drain();
    EXPECT_EQ(puts().size(), 1u);
    auto events = observer->events();
    // Going through UpdateRegistration and back to Connected must not tell the client observer
    // "connected" a second time.
    EXPECT_EQ(std::count(events.begin(), events.end(), "connected"), 1);
}

TEST_F(NotificationContextTest, EveryReconnectionPutsTheContextsAgainInIdOrder)
{
    const auto first = client->addNotificationCtx(types, "p", 172800s, "3", contexts);
    const auto second = client->addNotificationCtx({"c"}, "p", 172800s, "3", contexts);
    connectClient();
    ASSERT_TRUE(eventually([&] { return puts().size() == 2; }));
    // Losing the transport returns every context to state 0; the client then starts a new
    // connection by itself.
    client->onTransportDisconnected("network down", TransportError::ServiceUnavailable);
    ASSERT_TRUE(contexts->waitFor("state " + first + " 0"));
    ASSERT_TRUE(contexts->waitFor("state " + second + " 0"));
    ASSERT_TRUE(eventually([&] { return transport->connectCount() == 2; }));
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    answerInit(200, "ok");
    // Puts 2 and 3 are the new session's replays of the same two contexts.
    ASSERT_TRUE(eventually([&] { return puts().size() == 4; }));
    auto all = puts();
    // The ids are compared as strings, so the expected replay order is the lexicographic order of
    // the random ids, not the order in which they were added.
    const auto& low = std::min(first, second);
    const auto& high = std::max(first, second);
    EXPECT_EQ(all[2].first->getNotificationCtxId(), low);
    EXPECT_EQ(all[3].first->getNotificationCtxId(), high);
}

TEST_F(NotificationContextTest, AnUpdateKeepsTheProductIdAndAnUnknownIdIsRefused)
{
    connectClient();
    const auto id = client->addNotificationCtx(types, "first-product", 172800s, "3", contexts);
    answerLastPut();
    ASSERT_TRUE(waitForState(PellwireStates::Connected));
    // The update gives no product id; the payload below shows the stored "first-product" carried
    // over.
    client->updateNotificationCtx(id, {"z"}, 100s, "4", contexts);
    ASSERT_TRUE(eventually([&] { return puts().size() == 2; }));
    EXPECT_EQ(puts().back().second,
              R"({"endpoint_platform":"--","message_types":["z"],"notification_protocol_version":"4","product_id":"first-product","token":"","ttl":100})");
    answerLastPut();
    ASSERT_TRUE(waitForState(PellwireStates::Connected));

    client->updateNotificationCtx("unknown", {"z"}, 100s, "4", contexts);
    client->deleteNotificationCtx("unknown", contexts);
    // An update and a delete of an unknown id each fail with code 15. Neither sends anything or
    // leaves Connected.
    ASSERT_TRUE(eventually([&] { return contexts->count("fatal 15 Notification context 'unknown' has not been added yet") == 2; }));
    EXPECT_EQ(state(), PellwireStates::Connected);
    EXPECT_EQ(puts().size(), 2u);
}

TEST_F(NotificationContextTest, ADeleteWhileConnectedSendsTheDeleteMessage)
{
    connectClient();
    const auto id = client->addNotificationCtx(types, "p", 172800s, "3", contexts);
    answerLastPut();
    ASSERT_TRUE(waitForState(PellwireStates::Connected));
    client->deleteNotificationCtx(id, contexts);
    ASSERT_TRUE(contexts->waitFor("deleted " + id));
    auto events = contexts->events();
    ASSERT_GE(events.size(), 2u);
    // State 0 is reported just before "deleted".
    EXPECT_EQ(events[events.size() - 2], "state " + id + " 0");
    ASSERT_TRUE(eventually([&] { return transport->count(messages::DELETE_NOTIFICATION_CTX) == 1; }));
    auto deletion = transport->last<messages::DeleteNotificationContext>(messages::DELETE_NOTIFICATION_CTX);
    ASSERT_TRUE(deletion);
    EXPECT_EQ(deletion->getNotificationCtxId(), id);
    // The delete's reply returns the session to Connected.
    client->onMessageReceived(replyFrame(deletion->getId(), 200, "ok"));
    ASSERT_TRUE(waitForState(PellwireStates::Connected));
}

TEST_F(NotificationContextTest, AContextWhoseLifetimeEndsIsDeleted)
{
    // A ttl of 0 makes the context's timer task fire at once, so the context is deleted without
    // ever being connected.
    const auto id = client->addNotificationCtx(types, "p", 0s, "3", contexts);
    ASSERT_TRUE(contexts->waitFor("deleted " + id));
    EXPECT_TRUE(logs.waitFor("NotificationCtxTimerTask for " + id + " triggered"));
    // The full sequence is: added (1), then back to 0, then deleted.
    EXPECT_EQ(contexts->events(), (std::vector<std::string>{"state " + id + " 1", "state " + id + " 0", "deleted " + id}));
}

TEST_F(NotificationContextTest, AContextWithoutMessageTypesIsNeverPut)
{
    connectClient();
    // An empty type list fails with code 16 and is never put, though state 1 is still reported and
    // the session stays Connected.
    const auto id = client->addNotificationCtx({}, "p", 172800s, "3", contexts);
    ASSERT_TRUE(contexts->waitFor("fatal 16 Message type list is empty"));
    ASSERT_TRUE(waitForState(PellwireStates::Connected));
    EXPECT_TRUE(puts().empty());
    EXPECT_TRUE(contexts->waitFor("state " + id + " 1"));
}

TEST_F(NotificationContextTest, AFailedPutReportsTheStatusByCode)
{
    connectClient();
    client->addNotificationCtx(types, "p", 172800s, "3", contexts);
    // A 404 is a refusal that is reported, not retried: fatal 13 carries the server's status text.
    answerLastPut(404, "No such product");
    ASSERT_TRUE(contexts->waitFor("fatal 13 No such product"));
    ASSERT_TRUE(waitForState(PellwireStates::Connected));
}

TEST_F(NotificationContextTest, StopFailsEveryContext)
{
    const auto id = client->addNotificationCtx(types, "p", 172800s, "3", contexts);
    ASSERT_TRUE(contexts->waitFor("state " + id + " 1"));
    // stop fails every registered context with code 9.
    client->stop();
    ASSERT_FALSE(contexts->events().empty());
    EXPECT_EQ(contexts->events().back(), "fatal 9 Pellwire has been stopped");
    // A stopped client still answers with an id, and registers nothing.
    EXPECT_EQ(client->addNotificationCtx(types, "p", 172800s, "3", contexts).size(), 32u);
}

TEST_F(NotificationContextTest, APutThatCannotBeSentEndsTheRegistrationAtOnce)
{
    connectClient();
    // A product id that is not UTF-8 cannot be written into the put's JSON payload.
    client->addNotificationCtx(types, "\xff", 172800s, "3", contexts);
    // Matched by prefix because the exception's own text follows the fixed words.
    ASSERT_TRUE(contexts->waitForPrefix("fatal 19 Exception while sending put notification context message: "));
    // Not left waiting in UpdateRegistration: the next context is put at once.
    const auto next = client->addNotificationCtx(types, "p", 172800s, "3", contexts);
    ASSERT_TRUE(eventually([&] { return puts().size() == 1; }));
    // The failed context left no put behind, so the first put on the transport belongs to the next
    // context.
    EXPECT_EQ(puts().back().first->getNotificationCtxId(), next);
    drain();
    // No "Timeout for request" log appears, so the failed put left no request waiting for a reply.
    EXPECT_FALSE(logs.contains("Timeout for request"));
}

TEST_F(NotificationContextTest, ADeleteThatCannotBeSentEndsTheRegistrationAtOnce)
{
    connectClient();
    // An id that is not UTF-8 cannot be written into the delete's JSON header; the public calls
    // only make hexadecimal ids, so this one is registered directly.
    const std::string badId = "\xff";
    // Built by hand through members the test can reach; product id and protocol version keep their
    // defaults.
    auto context = std::make_shared<TNNotificationCtx>();
    context->id = badId;
    context->messageTypes = types;
    context->ttl = 172800s;
    {
        // The map is guarded by its own mutex, which client threads use too.
        std::lock_guard<std::mutex> lock(client->notificationContexts.mutex);
        client->notificationContexts.value.emplace(badId, std::make_shared<NotificationCtxTimerTask>(pool, *client, context, contexts));
    }
    client->deleteNotificationCtx(badId, contexts);
    ASSERT_TRUE(contexts->waitForPrefix("fatal 19 Exception while sending delete notification ctx message: "));
    const auto next = client->addNotificationCtx(types, "p", 172800s, "3", contexts);
    ASSERT_TRUE(eventually([&] { return puts().size() == 1; }));
    EXPECT_EQ(puts().back().first->getNotificationCtxId(), next);
}

/// Where the put or delete of another context is in flight, or a token update, context
/// operations wait and are replayed in order once the session is Connected again.
TEST_F(NotificationContextTest, OperationsSavedWhileBusyAreReplayedOnceConnected)
{
    connectClient();
    // The token update puts the session into Updating, so the add that follows is saved instead of
    // put.
    auto update = client->updateToken("token-2");
    ASSERT_TRUE(waitForState(PellwireStates::Updating));
    const auto first = client->addNotificationCtx(types, "p", 172800s, "3", contexts);
    drain();
    EXPECT_TRUE(puts().empty());
    ASSERT_TRUE(eventually([&] { return transport->count(messages::UPDATE) == 1; }));
    // The update's reply, carrying a continuation, completes the update and releases the saved
    // add.
    client->onMessageReceived(replyFrame(transport->last<messages::Message>(messages::UPDATE)->getId(), 200, "ok", "continuation-2"));
    EXPECT_EQ(awaitResult(update).error, lumo::TSharedError::None);

    // The replayed add is in flight now (UpdateRegistration): the update of it waits in turn.
    ASSERT_TRUE(eventually([&] { return puts().size() == 1; }));
    ASSERT_TRUE(waitForState(PellwireStates::UpdateRegistration));
    client->updateNotificationCtx(first, {"z"}, 100s, "4", contexts);
    drain();
    // This log line shows that the update made during UpdateRegistration was saved rather than
    // sent.
    EXPECT_TRUE(logs.contains("save event for future performing: UpdateNotificationContext"));
    EXPECT_EQ(puts().size(), 1u);
    answerLastPut();
    ASSERT_TRUE(eventually([&] { return puts().size() == 2; }));
    EXPECT_EQ(puts().back().first->getNotificationCtxId(), first);
    // The replayed update keeps the product id "p" from the add.
    EXPECT_EQ(puts().back().second,
              R"({"endpoint_platform":"--","message_types":["z"],"notification_protocol_version":"4","product_id":"p","token":"","ttl":100})");
    answerLastPut();
    ASSERT_TRUE(waitForState(PellwireStates::Connected));
}

TEST_F(NotificationContextTest, OperationsSavedWhenTheClientStopsFailWithStopped)
{
    connectClient();
    client->updateToken("token-2");
    ASSERT_TRUE(waitForState(PellwireStates::Updating));
    auto adding = std::make_shared<ContextObserver>();
    auto deleting = std::make_shared<ContextObserver>();
    client->addNotificationCtx(types, "p", 172800s, "3", adding);
    // A delete of an id that is not known, made while busy, is saved rather than refused with 15:
    // its observer hears only of the stop.
    client->deleteNotificationCtx("some-id", deleting);
    drain();
    // Saved operations report nothing until they are replayed or failed.
    EXPECT_TRUE(adding->events().empty());
    client->stop();
    // stop fails each saved operation with code 9, through the observer given with it.
    EXPECT_EQ(adding->events(), (std::vector<std::string>{"fatal 9 Pellwire has been stopped"}));
    EXPECT_EQ(deleting->events(), (std::vector<std::string>{"fatal 9 Pellwire has been stopped"}));
}

TEST_F(NotificationContextTest, AnObserverAddedWhileAContextIsPutLearnsTheSessionIsUp)
{
    connectClient();
    client->addNotificationCtx(types, "p", 172800s, "3", contexts);
    ASSERT_TRUE(waitForState(PellwireStates::UpdateRegistration));
    auto late = std::make_shared<RecordingObserver>();
    // An observer added while the session is in UpdateRegistration is still told "connected",
    // exactly once, as the final check shows.
    client->addObserver(late);
    ASSERT_TRUE(eventually([&] { return !late->events().empty(); }));
    EXPECT_EQ(late->events().front(), "connected");
    answerLastPut();
    ASSERT_TRUE(waitForState(PellwireStates::Connected));
    drain();
    EXPECT_EQ(late->events(), (std::vector<std::string>{"connected"}));
}

namespace {

// Test parameter: a name used for the test's suffix and a reply status, where 0 stands for no
// reply at all.
struct PassingFailure
{
    const char* name;
    uint32_t status;  ///< 0: no answer within the reply time
};

// GoogleTest calls PrintTo to show the parameter in failure output; only the name is printed.
void PrintTo(const PassingFailure& c, std::ostream* out)
{
    *out << c.name;
}

}  // namespace

// Checks that transient put failures are retried on the same connection without any failure
// reaching the context's observer.
class PutNotTaken : public NotificationContextTest, public ::testing::WithParamInterface<PassingFailure>
{
protected:
    void fail(const PassingFailure& failure)
    {
        // Status 0 expires the pending put as if its reply time ran out; any other status answers
        // it with that code.
        if (failure.status == 0) {
            expireLast(messages::PUT_NOTIFICATION_CTX);
        } else {
            answerLastPut(failure.status, "not now");
        }
    }
    /// Longer than any retry of the short back-off could wait: what has not come by then never comes.
    void outwaitTheBackOff() { std::this_thread::sleep_for(4 * timings.pellwire.reconnectMaxDelay); drain(); }
};

TEST_P(PutNotTaken, ItIsPutAgainOnTheSameConnectionUntilTakenAndNobodyHearsOfAFailure)
{
    connectClient();
    const auto id = client->addNotificationCtx(types, "p", 172800s, "3", contexts);
    ASSERT_TRUE(eventually([&] { return puts().size() == 1; }));
    fail(GetParam());
    ASSERT_TRUE(eventually([&] { return puts().size() == 2; })) << "the context was not put again";
    fail(GetParam());
    ASSERT_TRUE(eventually([&] { return puts().size() == 3; })) << "the context was not put again a second time";
    EXPECT_EQ(puts()[2].first->getNotificationCtxId(), id);
    // A retry is a new request with a fresh request id but the same context id.
    EXPECT_NE(puts()[2].first->getId(), puts()[1].first->getId());
    answerLastPut();
    ASSERT_TRUE(contexts->waitFor("state " + id + " 2"));
    outwaitTheBackOff();
    EXPECT_EQ(puts().size(), 3u) << "put again after it was taken";
    // Retries never reconnect: there is still a single transport connection.
    EXPECT_EQ(transport->connectCount(), 1);
    for (const auto& event : contexts->events()) {
        // rfind at position 0 tests for the "fatal" prefix; no event may start with it.
        EXPECT_EQ(event.rfind("fatal", 0), std::string::npos) << event;
    }
}

// Each failure becomes its own test case, named by the parameter's name.
INSTANTIATE_TEST_SUITE_P(Failures, PutNotTaken,
                         ::testing::Values(PassingFailure{"NoAnswerInTime", 0}, PassingFailure{"ServiceUnavailable", 503},
                                           PassingFailure{"TooManyRequests", 429}, PassingFailure{"RequestTimeout", 408},
                                           PassingFailure{"ServerError", 500}),
                         [](const ::testing::TestParamInfo<PassingFailure>& info) { return std::string(info.param.name); });

class PutRetries : public NotificationContextTest
{
protected:
    void SetUp() override
    {
        NotificationContextTest::SetUp();
        // A put again waits far longer than any test runs: whether one waits is read from the
        // client at the step that decides it, and none can go out while a test looks.
        timings.pellwire.reconnectMinDelay = std::chrono::hours(1);
        // Setting min and max to one hour means an armed retry stays pending for the whole test,
        // so its state can be inspected. makeClient runs after the change.
        timings.pellwire.reconnectMaxDelay = std::chrono::hours(1);
        makeClient();
    }
    void answerPut(size_t index, uint32_t code, const std::string& status)
    {
        client->onMessageReceived(replyFrame(puts().at(index).first->getId(), code, status));
    }
    /// Whether the context waits for its back-off to be put again on this connection.
    bool waitsToBePutAgain(const std::string& id) const
    {
        // Reads the client's per-context put attempts under their own mutex; due marks a context
        // waiting for its back-off.
        std::lock_guard<std::mutex> lock(client->putAttempts.mutex);
        const auto found = client->putAttempts.value.find(id);
        return found != client->putAttempts.value.end() && found->second.due;
    }
    /// How many times a back-off to put a context again was started.
    size_t putsAgainStarted() const
    {
        size_t started = 0;
        for (const auto& line : logs.lines()) {
            // Each back-off start logs a line containing " is put again in ", so counting those
            // lines counts the back-offs started.
            if (line.text.find(" is put again in ") != std::string::npos) {
                ++started;
            }
        }
        return started;
    }
};

TEST_F(PutRetries, ARefusalThatCannotPassIsReportedOnceAndNotPutAgain)
{
    connectClient();
    const auto id = client->addNotificationCtx(types, "p", 172800s, "3", contexts);
    // 403 is a refusal that cannot pass: it is reported once as fatal 12 and arms no retry.
    answerLastPut(403, "Forbidden");
    ASSERT_TRUE(contexts->waitFor("fatal 12 Forbidden"));
    drain();
    EXPECT_FALSE(waitsToBePutAgain(id));
    EXPECT_EQ(putsAgainStarted(), 0u);
    EXPECT_EQ(puts().size(), 1u);
    EXPECT_EQ(contexts->count("fatal 12 Forbidden"), 1u);
}

// The update's put stands for the context: the retry waiting for the earlier put is dropped.
TEST_F(PutRetries, AnUpdateMeanwhileIsPutOnceAndTheLatestContextWins)
{
    const auto id = client->addNotificationCtx(types, "p", 172800s, "3", contexts);
    connectClient();
    ASSERT_TRUE(eventually([&] { return puts().size() == 1; }));
    answerPut(0, 503, "Service Unavailable");
    // After a 503, the context waits for its back-off.
    ASSERT_TRUE(eventually([&] { return waitsToBePutAgain(id); }));  // a put again waits for the back-off
    client->updateNotificationCtx(id, {"c"}, 172800s, "3", contexts);
    ASSERT_TRUE(eventually([&] { return puts().size() == 2; }));
    drain();
    // The update's put replaced the pending retry, so the context no longer waits for one.
    EXPECT_FALSE(waitsToBePutAgain(id)) << "the earlier put still waits to be made again beside the update's";
    ASSERT_EQ(puts().size(), 2u);
    EXPECT_NE(puts()[1].second.find(R"("message_types":["c"])"), std::string::npos) << puts()[1].second;

    answerPut(1, 200, "ok");
    ASSERT_TRUE(contexts->waitFor("state " + id + " 2"));
    drain();
    EXPECT_FALSE(waitsToBePutAgain(id));
    // Exactly one back-off was ever started, the one for the 503.
    EXPECT_EQ(putsAgainStarted(), 1u);
    EXPECT_EQ(puts().size(), 2u);
}

TEST_F(PutRetries, AnEarlierPutsRefusalAfterALaterPutWentOutIsIgnored)
{
    const auto id = client->addNotificationCtx(types, "p", 172800s, "3", contexts);
    connectClient();  // puts the context as the session starts; the state stays Connected
    ASSERT_TRUE(eventually([&] { return puts().size() == 1; }));
    client->updateNotificationCtx(id, {"c"}, 172800s, "3", contexts);
    ASSERT_TRUE(eventually([&] { return puts().size() == 2; }));
    // The 503 answers put 0, which was superseded by put 1; it is only logged and arms nothing.
    answerPut(0, 503, "Service Unavailable");
    ASSERT_TRUE(logs.waitFor("Refusal 503 of an earlier put of notification context " + id));
    drain();
    EXPECT_FALSE(waitsToBePutAgain(id)) << "an earlier put's refusal set the context to be put again";
    EXPECT_EQ(putsAgainStarted(), 0u);
    EXPECT_EQ(puts().size(), 2u);
    answerPut(1, 200, "ok");
    ASSERT_TRUE(contexts->waitFor("state " + id + " 2"));
}

TEST_F(PutRetries, TheEndOfTheConnectionOrTheClientEndsThePutsAgain)
{
    const auto id = client->addNotificationCtx(types, "p", 172800s, "3", contexts);
    connectClient();
    ASSERT_TRUE(eventually([&] { return puts().size() == 1; }));
    answerPut(0, 503, "Service Unavailable");
    ASSERT_TRUE(eventually([&] { return waitsToBePutAgain(id); }));
    client->onTransportDisconnected("network down", TransportError::ServiceUnavailable);
    ASSERT_TRUE(waitForState(PellwireStates::Reconnecting));
    // The connection's end forgets the put again; the old connection's would come on the new one.
    ASSERT_TRUE(eventually([&] { return !waitsToBePutAgain(id); }));
    client->reconnect();  // the reconnect's back-off is as long as the put's
    ASSERT_TRUE(eventually([&] { return transport->connectCount() == 2; }));
    client->onTransportConnected();
    ASSERT_TRUE(waitForState(PellwireStates::Initialising));
    answerInit(200, "ok");
    // The new session puts the context once of its own accord; the old retry adds nothing.
    ASSERT_TRUE(eventually([&] { return puts().size() == 2; }));  // the new session's own put
    drain();
    EXPECT_FALSE(waitsToBePutAgain(id));
    EXPECT_EQ(puts().size(), 2u);

    answerPut(1, 503, "Service Unavailable");
    ASSERT_TRUE(eventually([&] { return waitsToBePutAgain(id); }));
    client->stop();  // a put again waits, and the stop ends it
    // stop clears the pending retry at once.
    EXPECT_FALSE(waitsToBePutAgain(id));
    // Two back-offs were started in total, one for each connection's 503.
    EXPECT_EQ(putsAgainStarted(), 2u);
    EXPECT_EQ(puts().size(), 2u);
}

}  // namespace lumo::pellwire::client_test
