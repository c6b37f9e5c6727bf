// What the observer of a list, map or document hears while its application unsubscribes and
// subscribes it again and another client writes it: every change the service stored after the
// open, once and in order. Clients made by the factory against the local gateway, which delivers
// the observing client's notifications and subscription confirmations late, or holds them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "CollectionLog.h"
#include "DocumentFakes.h"
#include "Support/SyncClientFixture.h"
#include "Sync/ITSCollection.h"
#include "SubscriptionFakes.h"
#include "SyncFakes.h"

namespace lumo::sync_test {
namespace switched {  // named: the unity build joins this file with others of the same folder

using nlohmann::json;

enum class Kind
{
    map,
    list,
    document,
};

std::string kindText(Kind kind)
{
    return kind == Kind::map ? "Map" : kind == Kind::list ? "List" : "Document";
}

std::shared_ptr<ITSJsonObject> data(const json& value)
{
    return ITSFactory::createParser()->parse(value.dump());
}

/// One client's instance of the object under test: the calls a test makes on it, whatever kind.
struct Watched
{
    std::string sid;
    std::function<void()> subscribe;
    std::function<void()> unsubscribe;
    /// The other client's `n`th change; false when it failed.
    std::function<bool(int n)> write;
    /// What the observer heard of the object's changes, one line each ("updated remote k {"v":3}").
    std::function<std::vector<std::string>()> heard;
    /// Waits until the observer heard the subscription established (again).
    std::function<void()> waitEstablished;
    std::shared_ptr<void> handle;
    std::shared_ptr<void> log;
};

/// The change lines of a collection log, without what the item was before.
std::vector<std::string> changeLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& line : lines)
        for (const char* kind : {"added ", "updated ", "removed ", "context ", "gone "})
            if (line.rfind(kind, 0) == 0) {
                auto cut = line;
                for (const char* before : {" was ", " prev "}) {
                    const auto at = cut.find(before);
                    if (at != std::string::npos)
                        cut.erase(at);
                }
                out.push_back(cut);
            }
    return out;
}

/// The line an observer hears for a stored event, as the gateway notified it.
std::string lineFor(const json& notified)
{
    const std::string type = notified["event_type"];
    const json& event = notified["event"];
    const auto kind = [&](const std::string& change) {
        return type.size() >= change.size() && type.compare(type.size() - change.size(), change.size(), change) == 0;
    };
    const auto key = [&] {
        return event.contains("item_key") ? event["item_key"].get<std::string>()
                                          : std::to_string(event.value("item_index", -1LL));
    };
    if (type == "document_updated")
        return "updated remote " + event["document_data"].dump();
    if (kind("_item_added"))
        return "added remote " + key() + " " + event["item_data"].dump();
    if (kind("_item_updated"))
        return "updated remote " + key() + " " + event["item_data"].dump();
    if (kind("_item_removed"))
        return "removed remote " + key() + " " + event["item_data"].dump();
    if (kind("_context_updated"))
        return "context remote " + event["context_data"].dump();
    return "gone remote";
}

/// What the observer heard against what the store holds: the lines missing and those heard twice.
std::string missingAndTwice(const std::vector<std::string>& heard, const std::vector<std::string>& stored)
{
    std::string out;
    for (const auto& line : stored)
        if (std::find(heard.begin(), heard.end(), line) == heard.end())
            out += "\n  missing: " + line;
    for (const auto& line : heard)
        if (std::count(heard.begin(), heard.end(), line) > 1)
            out += "\n  heard more than once: " + line;
    return out;
}

class SwitchedSubscription
{
protected:
    static Timings timings()
    {
        Timings chosen = test::syncWireTimings();
        chosen.sync.requestTimeout = EVENTUALLY;  // replies that come must never time out
        return chosen;
    }

    explicit SwitchedSubscription(const Timings& chosen = timings()) : wire(chosen)
    {
        wire.data.collections().keep();
        wire.data.collections().publishTo(wire.subscriptions);
        wire.data.publishTo(wire.subscriptions);
    }

    /// R first, so that its connection is the first the gateway accepts; then W.
    void connect()
    {
        r = &wire.add();
        ASSERT_TRUE(r->client);
        rConnection = wire.gateway->waitForConnection(1, EVENTUALLY);
        ASSERT_TRUE(rConnection);
        w = &wire.add();
        ASSERT_TRUE(w->client);
    }

    /// W creates the object (a list with three items), R opens it; each gets its own instance.
    /// Every write W makes is one change of one item (the document's data).
    void open(Kind kind, const std::string& name, Watched& mine, Watched& theirs)
    {
        for (auto* side : {&theirs, &mine}) {
            auto& peer = side == &mine ? *r : *w;
            TestOpenOptions options(name, side == &mine ? ITSOpenOptions::OpenExisting : ITSOpenOptions::CreateNew);
            if (kind == Kind::document) {
                options.documentData = data({{"v", 0}});
                auto log = std::make_shared<RecordingObserver>();
                const auto opened = await(peer.client->openDocument(log, options));
                ASSERT_TRUE(opened.success) << opened.error.message;
                const auto document = opened.value;
                bind(*side, document, log,
                     [document](int n) { return await(document->setData(data({{"v", n}}), nullptr)).success; });
            } else if (kind == Kind::map) {
                auto log = std::make_shared<MapLog>();
                const auto opened = await(peer.client->openMap(log, options));
                ASSERT_TRUE(opened.success) << opened.error.message;
                const auto map = opened.value;
                bind(*side, map, log, [map](int n) {
                    return await(map->setItem("k" + std::to_string(n % 4), data({{"v", n}}), nullptr)).success;
                });
            } else {
                auto log = std::make_shared<ListLog>();
                const auto opened = await(peer.client->openList(log, options));
                ASSERT_TRUE(opened.success) << opened.error.message;
                const auto list = opened.value;
                for (int i = 0; side == &theirs && i < 3; ++i) {
                    ASSERT_TRUE(await(list->addItem(data({{"v", 0}}), nullptr)).success);
                }
                bind(*side, list, log,
                     [list](int n) { return await(list->setItem(n % 3, data({{"v", n}}), nullptr)).success; });
            }
        }
    }

    template <typename Handle, typename Log>
    static void bind(Watched& side, const std::shared_ptr<Handle>& handle, const std::shared_ptr<Log>& log,
                     std::function<bool(int)> write)
    {
        side.sid = handle->getSid();
        side.subscribe = [handle] { handle->subscribe(); };
        side.unsubscribe = [handle] { handle->unsubscribe(); };
        side.write = std::move(write);
        side.heard = [log] { return changeLines(log->seen()); };
        side.waitEstablished = [log] {
            // A collection log writes "established", a document log the state's number.
            const auto number = "state " + std::to_string(static_cast<int>(TSSubscriptionState::Established)) + " ";
            log->waitUntil(
                [&](const std::vector<std::string>& lines) {
                    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                        return line == "established" || line.rfind(number, 0) == 0;
                    });
                },
                "never established");
        };
        side.handle = handle;
        side.log = log;
    }

    /// The lines an observer should have heard: the store's events of `sid` from the `from`th on.
    std::vector<std::string> storedSince(const std::string& sid, std::size_t from)
    {
        const auto events = wire.subscriptions.published(sid);
        std::vector<std::string> out;
        for (std::size_t i = from; i < events.size(); ++i)
            out.push_back(lineFor(events[i]));
        return out;
    }

    /// W's `n`th change has been heard by R: everything stored before it has come too.
    void waitHeard(Watched& mine, const std::string& line)
    {
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto heard = mine.heard();
                return std::find(heard.begin(), heard.end(), line) != heard.end();
            },
            std::chrono::seconds(30)))
            << "never heard " << line << "; heard:\n  " << ::testing::PrintToString(mine.heard());
    }

    test::SyncClientFixture wire;
    test::SyncPeer* r = nullptr;
    test::SyncPeer* w = nullptr;
    std::shared_ptr<gateway::Connection> rConnection;
};

// ---- changes that came while unsubscribed ----

class SwitchedSubscriptionHeld : public ::testing::TestWithParam<Kind>, public SwitchedSubscription
{
};

TEST_P(SwitchedSubscriptionHeld, ChangesThatCameWhileUnsubscribedAreToldBeforeAnyNewerOne)
{
    // R unsubscribes while W's changes 1 and 2 are on their way to it: they come while nobody
    // subscribed the object. R subscribes again while the service, which refuses every
    // subscription request for now, still sends it W's change 3 through the subscription R had;
    // then R switches once more. Once the service takes requests again, R's observer hears 1, 2, 3
    // and W's last change, each once and in order: the replay R asks for starts before 1.
    connect();
    Watched mine, theirs;
    ASSERT_NO_FATAL_FAILURE(open(GetParam(), "held", mine, theirs));
    mine.waitEstablished();
    // A map on the same connection, whose changes show how far R's notifications have come.
    auto fenceLog = std::make_shared<MapLog>();
    const auto fence = await(r->client->openMap(fenceLog, TestOpenOptions("fence", ITSOpenOptions::CreateNew)));
    ASSERT_TRUE(fence.success);
    fenceLog->waitFor("established");
    const auto fenceW = await(w->client->openMap(std::make_shared<MapLog>(), TestOpenOptions("fence", ITSOpenOptions::OpenExisting)));
    ASSERT_TRUE(fenceW.success);
    const auto mark = [&](int n) {
        EXPECT_TRUE(await(fenceW.value->setItem("f" + std::to_string(n), data({{"f", n}}), nullptr)).success);
        return "added remote f" + std::to_string(n) + R"( {"f":)" + std::to_string(n) + "}";
    };
    const auto since = wire.subscriptions.published(mine.sid).size();

    wire.subscriptions.failRequests(-1);
    rConnection->holdNotifications();
    ASSERT_TRUE(theirs.write(1));
    ASSERT_TRUE(theirs.write(2));
    const auto first = mark(1);
    mine.unsubscribe();
    rConnection->releaseNotifications();
    fenceLog->waitFor(first);

    rConnection->holdNotifications();
    ASSERT_TRUE(theirs.write(3));
    const auto second = mark(2);
    mine.subscribe();
    rConnection->releaseNotifications();
    fenceLog->waitFor(second);
    mine.unsubscribe();
    mine.subscribe();
    wire.subscriptions.clearFaults();

    ASSERT_TRUE(theirs.write(4));
    const auto stored = storedSince(mine.sid, since);
    ASSERT_EQ(stored.size(), 4u);
    waitHeard(mine, stored.back());
    const auto heard = mine.heard();
    EXPECT_EQ(heard, stored) << missingAndTwice(heard, stored);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SwitchedSubscriptionHeld, ::testing::Values(Kind::map, Kind::list, Kind::document),
                         [](const ::testing::TestParamInfo<Kind>& info) { return kindText(info.param); });

// ---- switching while the other client writes ----

struct SwitchCase
{
    Kind kind;
    int lateMs;                ///< how late R's notifications come
    int lateConfirmationsMs;   ///< how much later still R's subscription confirmations come; 0: not
    bool dropConnection;       ///< R's connection is dropped halfway
};

void PrintTo(const SwitchCase& c, std::ostream* out)
{
    *out << kindText(c.kind) << " late " << c.lateMs << " ms, confirmations " << c.lateConfirmationsMs
         << " ms later" << (c.dropConnection ? ", connection dropped" : "");
}

class SwitchedSubscriptionLate : public ::testing::TestWithParam<SwitchCase>, public SwitchedSubscription
{
protected:
    SwitchedSubscriptionLate() : SwitchedSubscription(slowBatches()) {}

    /// Subscription requests go out late, as on a slow machine: an unsubscribe and subscribe
    /// within that time send nothing, and the subscription the service holds goes on sending.
    static Timings slowBatches()
    {
        Timings chosen = timings();
        chosen.sync.subscriptionInitialDelay = std::chrono::milliseconds(200);
        return chosen;
    }

    /// R's connection `number` delivers late from here on.
    void delay(const SwitchCase& c, int number)
    {
        auto connection = wire.gateway->waitForConnection(number, EVENTUALLY);
        ASSERT_TRUE(connection);
        connection->delayNotifications(std::chrono::milliseconds(c.lateMs));
        if (c.lateConfirmationsMs > 0)
            wire.subscriptions.delayConfirmations(std::chrono::milliseconds(c.lateConfirmationsMs), -1, number);
    }
};

TEST_P(SwitchedSubscriptionLate, EveryChangeIsHeardOnceAndInOrder)
{
    // W changes the object one call after another while R unsubscribes and subscribes it again:
    // at once, after a pause, or twice in a row, in turn, with pauses between. R's notifications
    // come late (so a change may come while R has no subscription, or behind a replay it asked
    // for), confirmations later still; R's connection may drop halfway. Once W's last change is
    // heard, R's observer heard each change the service stored after R's open, once, in order.
    const auto& c = GetParam();
    connect();
    Watched mine, theirs;
    ASSERT_NO_FATAL_FAILURE(open(c.kind, "late", mine, theirs));
    mine.waitEstablished();
    const auto since = wire.subscriptions.published(mine.sid).size();
    ASSERT_NO_FATAL_FAILURE(delay(c, 1));

    constexpr int changes = 60;
    std::atomic<int> written{0};
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        for (int n = 1; n <= changes; ++n) {
            if (!theirs.write(n))
                failed = true;
            written = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    const std::chrono::milliseconds late(c.lateMs);
    std::mt19937 random(static_cast<unsigned>(c.lateMs + c.lateConfirmationsMs + static_cast<int>(c.kind)));
    bool dropped = false;
    for (int round = 0; written < changes; ++round) {
        // A round starts shortly before R's next notifications are due (they come together, each
        // `late` after the first of them), so that they may come while R has no subscription,
        // or while the subscription it had still sends and the establish it asked for has not
        // replayed yet. How well that is met only decides how often the old fault shows.
        const auto heardBefore = mine.heard().size();
        waitUntil([&] { return mine.heard().size() > heardBefore || written >= changes; }, 3 * late);
        std::this_thread::sleep_for(late - std::chrono::milliseconds(100));
        switch (round % 4) {
        case 1:
            mine.unsubscribe();
            mine.subscribe();
            break;
        case 3:
            mine.unsubscribe();
            mine.subscribe();
            mine.unsubscribe();
            mine.subscribe();
            break;
        default:
            mine.unsubscribe();
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
            mine.subscribe();
        }
        if (c.dropConnection && !dropped && written >= changes / 2) {
            dropped = true;
            rConnection->dropTcp();
            ASSERT_NO_FATAL_FAILURE(delay(c, 3));
        }
    }
    writer.join();
    ASSERT_FALSE(failed);

    ASSERT_TRUE(theirs.write(changes + 1));
    const auto stored = storedSince(mine.sid, since);
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(changes + 1));
    waitHeard(mine, stored.back());
    const auto heard = mine.heard();
    EXPECT_EQ(heard, stored) << missingAndTwice(heard, stored);
}

INSTANTIATE_TEST_SUITE_P(
    Switching, SwitchedSubscriptionLate,
    ::testing::Values(SwitchCase{Kind::map, 300, 400, false}, SwitchCase{Kind::map, 700, 0, true},
                      SwitchCase{Kind::list, 300, 400, true}, SwitchCase{Kind::list, 700, 0, false},
                      SwitchCase{Kind::document, 300, 400, false}, SwitchCase{Kind::document, 700, 0, true}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) {
        const auto& c = info.param;
        return kindText(c.kind) + "Late" + std::to_string(c.lateMs) + "ms" +
               (c.lateConfirmationsMs > 0 ? "ConfirmedLater" : "") + (c.dropConnection ? "Dropped" : "");
    });

}  // namespace switched
}  // namespace lumo::sync_test
