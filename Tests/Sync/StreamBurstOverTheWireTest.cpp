// A client publishing faster than its stream's events come back: however many of its messages
// wait for their events at once, its observer hears each of them once.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DataService.h"
#include "FaultInjector.h"
#include "StreamWireFixture.h"

namespace lumo::sync_test {
namespace {

struct BurstCase
{
    const char* name;
    int messages;
    /// 0: the connection's notifications are held until the burst has been answered; otherwise
    /// every notification comes this late, in order, while the burst goes on.
    std::chrono::milliseconds late;
};

void PrintTo(const BurstCase& c, std::ostream* out)
{
    *out << c.name;
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define LUMO_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define LUMO_SANITIZED_BUILD 1
#endif
#endif

/// The sanitizer builds publish several times slower than the others, too slow to get thousands
/// of messages ahead of events a second and a half late: there the late burst is smaller and only
/// shows that nothing is heard twice while events and replies interleave.
#ifdef LUMO_SANITIZED_BUILD
constexpr int LATE_BURST = 1500;
#else
constexpr int LATE_BURST = 6000;
#endif

/// How long the burst may go without a single answer, or the log without hearing what it waits
/// for, however long the whole burst takes on a slow machine: only a safety net for a hang.
constexpr auto PROGRESS_LIMIT = std::chrono::minutes(1);

/// How many times each message was heard, local or remote, by data.
class TallyLog : public StreamLog
{
public:
    void onMessagePublished(const TSEventContext&, std::shared_ptr<const ITSStreamMessage> message) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++times[message->getData()->serialize()];
        }
        changed.notify_all();
    }
    /// Waits until `data` has been heard.
    bool waitFor(const std::shared_ptr<ITSJsonObject>& data)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, PROGRESS_LIMIT, [&] { return times.count(data->serialize()) > 0; });
    }

    std::map<std::string, int> times;  ///< under `mutex`
};

using Publish = future<TSOperationResult<std::string>>;

/// Waits for every publish's answer for as long as answers keep coming: fails once none has come
/// for `PROGRESS_LIMIT`, saying which publish waits and how many were answered, so that a publish
/// never answered is told apart from a slow burst. Each answer must be a success.
void waitForEveryAnswer(const std::vector<Publish>& publishes)
{
    using Clock = std::chrono::steady_clock;
    std::vector<bool> answered(publishes.size(), false);
    std::size_t count = 0;
    std::size_t failed = 0;
    std::string firstFailure;
    auto lastAnswer = Clock::now();
    const auto take = [&](std::size_t i, const auto& result) {
        answered[i] = true;
        ++count;
        lastAnswer = Clock::now();
        if (!result->success && failed++ == 0) {
            firstFailure = "publish " + std::to_string(i) + ": " + std::to_string(result->error.code) + " " +
                           result->error.message;
        }
    };
    for (std::size_t i = 0; i < publishes.size(); ++i) {
        while (!answered[i]) {
            if (const auto result = publishes[i].get(std::chrono::seconds(1))) {
                take(i, result);
                break;
            }
            // Meanwhile later ones may have been answered: that is progress too.
            for (std::size_t later = i + 1; later < publishes.size(); ++later) {
                if (!answered[later]) {
                    if (const auto result = publishes[later].get(std::chrono::milliseconds(0))) {
                        take(later, result);
                    }
                }
            }
            if (Clock::now() - lastAnswer >= PROGRESS_LIMIT) {
                FAIL() << "publish " << i << " of " << publishes.size() << " never answered: no answer for "
                       << std::chrono::duration_cast<std::chrono::seconds>(PROGRESS_LIMIT).count() << " s, "
                       << count << " of " << publishes.size() << " answered, " << failed << " with an error";
            }
        }
    }
    EXPECT_EQ(failed, 0u) << "publishes answered with an error, the first " << firstFailure;
}

/// How many times the service was sent each message, by data.
std::map<std::string, int> publishesSent(const gateway::DataService& data)
{
    std::map<std::string, int> sent;
    for (const auto& request : data.requests()) {
        if (request.method == "POST" && !request.segments.empty() && request.segments.back() == "Messages") {
            // A body that does not read as a message counts under its own text.
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            ++sent[body.is_object() && body.contains("data") ? body["data"].dump() : request.body];
        }
    }
    return sent;
}

class StreamBurstOverTheWire : public StreamWireTest, public ::testing::WithParamInterface<BurstCase>
{
protected:
    StreamBurstOverTheWire() : StreamWireTest(burstTimings()) {}

    /// On a busy machine the last publishes of a burst go out minutes after they were made, and
    /// their replies come later still. Every wait that counts from a publish is therefore one the
    /// whole burst fits in, as it is not what these cases are about (`PROGRESS_LIMIT` catches a
    /// hang):
    /// - the retry period, which counts from the call: a publish still queued behind the others
    ///   when it ends is answered unsent;
    /// - the reply time: a publish whose reply comes later is sent again, and may be stored twice
    ///   (as the README says);
    /// - the stream memory's wait for our message's event: one whose event comes later is taken as
    ///   lost and joins the remembered messages, of which the oldest are forgotten, so that held
    ///   events of more messages than are remembered would be heard twice.
    static Timings burstTimings()
    {
        Timings chosen = timings();
        chosen.sync.maxRetryPeriod = std::chrono::minutes(30);
        chosen.sync.requestTimeout = std::chrono::minutes(30);
        chosen.sync.streamMemoryLifetime = std::chrono::minutes(30);
        return chosen;
    }
};

TEST_P(StreamBurstOverTheWire, EachOfOurMessagesIsHeardOnceHoweverManyWaitForTheirEvents)
{
    const auto& c = GetParam();
    auto log = std::make_shared<TallyLog>();
    auto stream = open(*mine, log, "busy room", ITSOpenOptions::CreateNew);
    ASSERT_TRUE(stream);
    auto theirs = open(*other, std::make_shared<StreamLog>(), stream->getSid(), ITSOpenOptions::OpenExisting);
    ASSERT_TRUE(theirs);
    waitForEstablished(*log, 1);

    if (c.late.count() == 0) {
        connection->holdNotifications();
    } else {
        gateway::FaultRates rates;
        rates.slowNotification = 1;
        rates.minNotificationDelay = rates.maxNotificationDelay = c.late;
        wire.gateway->injectFaults(std::make_shared<gateway::FaultInjector>(1, rates));
    }
    std::vector<Publish> publishes;
    publishes.reserve(static_cast<std::size_t>(c.messages));
    for (int i = 0; i < c.messages; ++i) {
        publishes.push_back(stream->publishMessage(message(std::to_string(i))));
    }
    waitForEveryAnswer(publishes);
    ASSERT_FALSE(HasFailure()) << "every publish answered with success";
    connection->releaseNotifications();

    // The other client's message follows every event of ours on the connection.
    const auto after = message("theirs after");
    ASSERT_TRUE(await(theirs->publishMessage(after)).success);
    ASSERT_TRUE(log->waitFor(after)) << "never heard the other client's message, which follows every one of ours";
    const auto sent = publishesSent(wire.data);
    std::lock_guard<std::mutex> lock(log->mutex);
    int twice = 0;
    int sentTwice = 0;
    for (const auto& heard : log->times) {
        twice += heard.second > 1 ? 1 : 0;
        const auto times = sent.find(heard.first);
        sentTwice += heard.second > 1 && times != sent.end() && times->second > 1 ? 1 : 0;
    }
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(c.messages) + 1) << "every message sent";
    EXPECT_EQ(log->times.size(), static_cast<std::size_t>(c.messages) + 1) << "every message heard";
    EXPECT_EQ(twice, 0) << "of " << c.messages << " messages heard more than once, of which " << sentTwice
                        << " were sent more than once (their first reply came after the reply time)";
    EXPECT_TRUE(wire.data.violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, StreamBurstOverTheWire,
    // Held, one more of ours waits than the others kept; late, thousands more while their events
    // come in batches.
    ::testing::Values(BurstCase{"OneMoreThanTheOthersKeptHeld", 4097, std::chrono::milliseconds(0)},
                      BurstCase{"ManyLate", LATE_BURST, std::chrono::milliseconds(1500)}),
    [](const ::testing::TestParamInfo<BurstCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumo::sync_test
