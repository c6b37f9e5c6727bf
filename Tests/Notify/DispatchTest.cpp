/*
 * Exercises NotificationMgr's queue and routing. Notifications arrive through
 * ReceivedNotification, a JSON envelope whose orv_message_type picks the type, or through
 * ReceivedTargetedNotification, with type and payload given apart. Subscribers registered per type
 * and binding record each delivery as a string that the expectations compare. Start must come
 * before Subscribe, notifications received before Start wait for ProcessDeferredQueue, and Stop
 * delivers what was queued before returning. A failure in parsing or routing is logged under the
 * worker's prefix and drops only that notification; the last test covers NotificationQueue's
 * waiting consumers on their own.
 */
#include <gtest/gtest.h>

#include "HttpTransport/ITNPayload.h"
#include "Notify/Errors.h"
#include "Notify/NotificationMgr.h"
#include "NotifyFakes.h"
#include "Support/LogCapture.h"

namespace lumo::notify {
namespace {

using test::RecordingSubscriber;
using test::waitUntil;


std::shared_ptr<ITNPayload> payload(const std::string& text)
{
    return std::make_shared<TNPayloadHelper<std::string>>(text);
}

// For example, envelope("A", 1) gives {"orv_message_type":"A","n":1}; the subscriber gets the
// payload without the type key, hence {"n":1} in the expectations.
std::string envelope(const std::string& type, int n)
{
    return R"({"orv_message_type":")" + type + R"(","n":)" + std::to_string(n) + "}";
}

class Dispatch : public ::testing::Test
{
protected:
    NotificationMgr mgr{1};
    std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();
};

TEST_F(Dispatch, RoutesRawAndTargetedNotificationsInArrivalOrderToTheirTypeOnly)
{
    mgr.Start();
    mgr.Subscribe("A", {PW}, subscriber);
    mgr.ReceivedNotification(PW, envelope("A", 1));
    // A targeted notification is delivered as given, so its payload shows up as the raw text two
    // rather than parsed JSON.
    mgr.ReceivedTargetedNotification(PW, "A", payload("two"));
    // Type B has no subscriber, so this one is dropped without shifting the order of the A
    // deliveries around it.
    mgr.ReceivedNotification(PW, envelope("B", 3));
    mgr.ReceivedNotification(PW, envelope("A", 4));
    mgr.Stop();  // delivers everything queued before it returns
    EXPECT_EQ(subscriber->receivedNotifications(),
              (std::vector<std::string>{"A|3|{\"n\":1}", "A|3|two", "A|3|{\"n\":4}"}));
}

TEST_F(Dispatch, NotificationsBeforeStartWaitForTheDeferredQueueAndKeepTheirOrder)
{
    mgr.ReceivedNotification(PW, envelope("A", 1));
    mgr.ReceivedNotification(PW, envelope("A", 2));
    // Before Start the deferred queue can't be processed; the throw leaves both notifications
    // queued for later.
    EXPECT_THROW(mgr.ProcessDeferredQueue(), TNException);
    mgr.Start();
    mgr.Subscribe("A", {PW}, subscriber);
    // Start and Subscribe alone don't flush the deferred notifications; they arrive only through
    // the explicit ProcessDeferredQueue below.
    EXPECT_EQ(subscriber->receivedCount(), 0u);
    mgr.ProcessDeferredQueue();
    mgr.Stop();
    EXPECT_EQ(subscriber->receivedNotifications(), (std::vector<std::string>{"A|3|{\"n\":1}", "A|3|{\"n\":2}"}));
}

TEST_F(Dispatch, AFailingNotificationIsLoggedAndDroppedAndTheNextOneIsDelivered)
{
    lumo::test::LogCapture log;
    auto other = std::make_shared<RecordingSubscriber>();
    mgr.Start();
    mgr.Subscribe("A", {PW}, subscriber);
    mgr.Subscribe("Gone", {PW}, other);
    mgr.Subscribe("Unsubscribed", {PW}, subscriber);
    // Subscribed and then removed, so a notification of this type finds no target and gives a
    // routing error.
    mgr.Unsubscribe("Unsubscribed", {PW}, subscriber);
    // Releasing the only strong reference leaves Gone with a dead subscriber as its sole target.
    other.reset();

    // Each notification before the last one is dropped. This text can't be parsed, so it is logged
    // first as a parse error and then as the TNException Can not parse message.
    mgr.ReceivedNotification(PW, "{broken");
    // A numeric type is valid JSON of the wrong shape; the parser's type error escapes and the
    // worker logs it as a standard exception, the STD line checked below.
    mgr.ReceivedNotification(PW, R"({"orv_message_type":1})");
    mgr.ReceivedNotification(PW, envelope("Unsubscribed", 0));
    // The subscription is for PW only, so the same type on APN has no target and is refused.
    mgr.ReceivedNotification(BindingType::APN, envelope("A", 0));
    mgr.ReceivedNotification(PW, envelope("Gone", 0));
    mgr.ReceivedNotification(PW, envelope("A", 9));
    mgr.Stop();

    EXPECT_EQ(subscriber->receivedNotifications(), std::vector<std::string>{"A|3|{\"n\":9}"});
    // Only lines written under the worker's prefix are searched, and has needs each one to match
    // exactly.
    const auto critical = log.messages("Notification queue worker");
    auto has = [&](const std::string& line) {
        return std::find(critical.begin(), critical.end(), line) != critical.end();
    };
    EXPECT_TRUE(has("Error parsing message: '{broken'"));
    EXPECT_TRUE(has("Notification exception while parsing and routing message: TNException: Can not parse message"));
    EXPECT_TRUE(has("Notification exception while parsing and routing message: TNException: Can not route message "
                    "type: Unsubscribed, channel: pellwire"));
    EXPECT_TRUE(has("Notification exception while parsing and routing message: TNException: Can not route message "
                    "type: A, channel: apn"));
    EXPECT_TRUE(log.contains("STD exception while parsing and routing message: "));
    // A dead subscriber still counts as a target: no routing error for it.
    EXPECT_TRUE(log.contains("Message with type 'Gone, from channel: pellwire' is being routed to 1 targets"));
    EXPECT_FALSE(has("Notification exception while parsing and routing message: TNException: Can not route message "
                     "type: Gone, channel: pellwire"));
}

TEST_F(Dispatch, ASubscriberSubscribedTwiceIsCalledOnce)
{
    mgr.Start();
    mgr.Subscribe("A", {PW}, subscriber);
    mgr.Subscribe("A", {PW}, subscriber);
    mgr.ReceivedNotification(PW, envelope("A", 1));
    mgr.Stop();
    EXPECT_EQ(subscriber->receivedCount(), 1u);
}

TEST_F(Dispatch, LifeCycleMisuseThrowsTheLayersErrors)
{
    // A call that doesn't throw yields 0, so a missing exception shows up as a failed comparison
    // rather than an escaped throw.
    auto codeOf = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const TNException& e) {
            return static_cast<int>(e.error());
        }
        return 0;
    };
    // Subscribe and Unsubscribe before Start each throw TNException, each with its own error code.
    EXPECT_EQ(codeOf([&] { mgr.Subscribe("A", {PW}, subscriber); }), 13);
    EXPECT_EQ(codeOf([&] { mgr.Unsubscribe("A", {PW}, subscriber); }), 14);
    mgr.Start();
    EXPECT_EQ(codeOf([&] { mgr.Start(); }), 1);
    mgr.Subscribe("A", {PW}, subscriber);
    mgr.Stop();
    // A second Stop on a stopped manager throws nothing.
    mgr.Stop();
    // Started again: a new router without the old subscriptions.
    EXPECT_EQ(codeOf([&] { mgr.Subscribe("A", {PW}, subscriber); }), 13);
    mgr.Start();
    mgr.ReceivedNotification(PW, envelope("A", 1));
    mgr.Stop();
    // The subscription made before Stop didn't carry over to the new Start, so the notification
    // reaches nobody.
    EXPECT_EQ(subscriber->receivedCount(), 0u);
}

TEST_F(Dispatch, StopOnAStoppedManagerWritesNothing)
{
    lumo::test::LogCapture log;
    mgr.Stop();
    EXPECT_TRUE(log.lines().empty());
}

TEST(NotificationQueue, WaitingConsumersAreServedInTheOrderTheyStartedWaiting)
{
    NotificationQueue<int> queue;
    std::vector<int> got(2, 0);
    std::thread first([&] { got[0] = *queue.waitDequeue(); });
    // EXPECT, not ASSERT: the consumers must always be released and joined.
    EXPECT_TRUE(waitUntil([&] { return queue.waiting() == 1; }));
    std::thread second([&] { got[1] = *queue.waitDequeue(); });
    EXPECT_TRUE(waitUntil([&] { return queue.waiting() == 2; }));
    // Values enqueued in turn go to the waiters in the order they began waiting: 1 to first, 2 to
    // second.
    queue.enqueue(std::make_unique<int>(1));
    queue.enqueue(std::make_unique<int>(2));
    first.join();
    second.join();
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    // Both items were taken straight by waiters, so nothing is left queued.
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace lumo::notify
