// One connection, one sync client: the service keeps subscriptions per connection, so a second
// sync client over a connection that serves one (through the same notification client, or a
// notification client of its own over the same Pellwire client) is refused at creation, and the
// first goes on hearing every change once. Once the first has shut down, a new sync client over
// the connection takes its place. Clients made by the factory against the local gateway.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <stdexcept>

#include "CollectionLog.h"
#include "DocumentFakes.h"
#include "Support/SyncClientFixture.h"
#include "Sync/ITSCollection.h"
#include "Sync/ITSDocument.h"
#include "Sync/ITSStream.h"
#include "Sync/TSClient.h"
#include "SyncFakes.h"

namespace lumo::sync_test {
namespace shared_connection {  // named: the unity build joins this file with others of the same folder

using namespace std::chrono_literals;

/// The safety limit of every wait: it only turns a hang into a failure.
constexpr auto GENEROUS = 30s;

enum class Kind
{
    Document,
    List,
    Map,
    Stream,
};

enum class Sharing
{
    OneNotificationClient,   ///< the second sync client over the first's notification client
    NotificationClientEach,  ///< over a notification client of its own on the same Pellwire client
};

const char* const KIND_NAMES[] = {"Document", "List", "Map", "Stream"};
const char* const SHARING_NAMES[] = {"OneNotificationClient", "NotificationClientEach"};
void PrintTo(Kind kind, std::ostream* out)
{
    *out << KIND_NAMES[static_cast<int>(kind)];
}
void PrintTo(Sharing setup, std::ostream* out)
{
    *out << SHARING_NAMES[static_cast<int>(setup)];
}

std::shared_ptr<ITSJsonObject> value(int n)
{
    return ITSFactory::createParser()->parse(R"({"v":)" + std::to_string(n) + "}");
}

/// One client's instance of the object, with the observer that logs what it hears.
struct Held
{
    std::shared_ptr<CallLog> log;
    std::shared_ptr<void> handle;
    std::string sid;
    std::function<bool(int)> change;  ///< writes (publishes) the value `n`
};

Held open(ITSClient& client, Kind kind, const std::string& name, std::int32_t mode)
{
    TestOpenOptions options(name, mode);
    options.timeToLive = 60;
    const auto fail = [&](const TErrorInfo& error) {
        ADD_FAILURE() << "open of " << name << ": " << error.status << " " << error.code << " " << error.message;
        return Held{};
    };
    switch (kind) {
    case Kind::Document: {
        options.documentData = value(0);
        auto log = std::make_shared<RecordingObserver>();
        const auto opened = await(client.openDocument(log, options));
        if (!opened.success)
            return fail(opened.error);
        const auto document = opened.value;
        return {log, document, document->getSid(),
                [document](int n) { return await(document->setData(value(n), nullptr)).success; }};
    }
    case Kind::List: {
        auto log = std::make_shared<ListLog>();
        const auto opened = await(client.openList(log, options));
        if (!opened.success)
            return fail(opened.error);
        const auto list = opened.value;
        return {log, list, list->getSid(), [list](int n) { return await(list->addItem(value(n), nullptr)).success; }};
    }
    case Kind::Map: {
        auto log = std::make_shared<MapLog>();
        const auto opened = await(client.openMap(log, options));
        if (!opened.success)
            return fail(opened.error);
        const auto map = opened.value;
        return {log, map, map->getSid(), [map](int n) {
                    return await(map->setItem("k" + std::to_string(n), value(n), nullptr)).success;
                }};
    }
    case Kind::Stream: {
        auto log = std::make_shared<StreamLog>();
        const auto opened = await(client.openStream(log, options));
        if (!opened.success)
            return fail(opened.error);
        const auto stream = opened.value;
        return {log, stream, stream->getSid(),
                [stream](int n) { return await(stream->publishMessage(value(n))).success; }};
    }
    }
    return {};
}

/// How the object's observer tells another client's change to the value `n`.
bool tellsRemoteChange(Kind kind, const std::string& line, int n)
{
    const char* prefix = kind == Kind::Document ? "updated remote "
                         : kind == Kind::Stream ? "message remote "
                                                : "added remote ";
    const auto data = value(n)->serialize();
    // A document's line goes on with the data it held before ("prev ..."), which is older.
    return line.rfind(prefix, 0) == 0 && line.find(" " + data) != std::string::npos &&
           (kind != Kind::Document || line.find(" " + data + " prev ") != std::string::npos);
}

std::function<bool(const std::string&)> remoteChange(Kind kind, int n)
{
    return [kind, n](const std::string& line) { return tellsRemoteChange(kind, line, n); };
}

bool tellsEstablished(const std::string& line)
{
    return line == "established" || line.rfind("state 3 ", 0) == 0;
}

/// Waits until `log` has told `done`; false (with what came) when the safety limit passed.
bool waitUntilTold(CallLog& log, const std::function<bool(const std::string&)>& done, const std::string& what)
{
    std::unique_lock<std::mutex> lock(log.mutex);
    const bool told = log.changed.wait_for(lock, GENEROUS, [&] {
        return std::any_of(log.calls.begin(), log.calls.end(), done);
    });
    if (!told) {
        std::string came;
        for (const auto& line : log.calls)
            came += "\n  " + line;
        ADD_FAILURE() << "never told " << what << "; told:" << came;
    }
    return told;
}

std::size_t timesTold(CallLog& log, const std::function<bool(const std::string&)>& line)
{
    const auto lines = log.seen();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), line));
}

class SharedConnectionOverTheWire : public ::testing::TestWithParam<std::tuple<Kind, Sharing>>
{
protected:
    SharedConnectionOverTheWire()
    {
        wire.data.publishTo(wire.subscriptions);
        wire.data.collections().keep();
        wire.data.collections().publishTo(wire.subscriptions);
    }

    static Timings timings()
    {
        Timings chosen = test::syncWireTimings();
        chosen.sync.requestTimeout = GENEROUS;
        return chosen;
    }

    /// A notification client over `peer`'s Pellwire client, as the platform layer starts one.
    std::shared_ptr<notify::INotificationClient> notificationClientOver(const test::SyncPeer& peer)
    {
        auto made = notify::NotificationClientFactory::CreateNotificationClient(wire.pool, nullptr, "token",
                                                                                peer.pellwire, wire.configuration,
                                                                                wire.timings);
        made->Init("data_sync");
        return made;
    }

    std::shared_ptr<ITSClient> syncClientOver(const test::SyncPeer& peer,
                                              const std::shared_ptr<notify::INotificationClient>& notifications)
    {
        return ITSFactory::createClient(wire.pool, ITSFactory::createParser(), notifications, notifications,
                                        std::weak_ptr<ITNHttpTransport>(peer.pellwire), wire.configuration, {},
                                        wire.timings);
    }

    test::SyncClientFixture wire{timings()};
};

TEST_P(SharedConnectionOverTheWire, ASecondSyncClientIsRefusedAndTheFirstHearsEveryChangeOnce)
{
    const Kind kind = std::get<0>(GetParam());
    const Sharing setup = std::get<1>(GetParam());
    auto& writer = wire.add();
    auto& holder = wire.add();
    ASSERT_TRUE(writer.client && holder.client);
    auto written = open(*writer.client, kind, "shared/object", ITSOpenOptions::CreateNew);
    ASSERT_TRUE(written.handle);
    auto mine = open(*holder.client, kind, written.sid, ITSOpenOptions::OpenExisting);
    ASSERT_TRUE(mine.handle);
    ASSERT_TRUE(waitUntilTold(*mine.log, tellsEstablished, "the holder's subscription established"));

    // The second sync client over the holder's connection; the fixture shuts down what it holds.
    auto& other = wire.peers.emplace_back(test::SyncPeer{
        holder.pellwire,
        setup == Sharing::OneNotificationClient ? holder.notifications : notificationClientOver(holder), nullptr});
    std::string refusal;
    try {
        other.client = syncClientOver(holder, other.notifications);
    } catch (const std::invalid_argument& e) {
        refusal = e.what();
    }
    EXPECT_EQ(refusal, TSConnectionClaim::IN_USE_MESSAGE);
    if (other.client) {
        // Built all the same: it holds the object too and lets it go, as an application would.
        auto theirs = open(*other.client, kind, written.sid, ITSOpenOptions::OpenExisting);
        ASSERT_TRUE(theirs.handle);
        ASSERT_TRUE(waitUntilTold(*theirs.log, tellsEstablished, "the second client's subscription established"));
        theirs = Held{};
        ASSERT_TRUE(waitUntil([&] { return wire.subscriptions.cancelSent(written.sid); }, GENEROUS))
            << "the second client's cancel";
    }

    // The holder hears every change once: the refused client left nothing behind on the connection.
    ASSERT_TRUE(written.change(1));
    ASSERT_TRUE(written.change(2));
    ASSERT_TRUE(waitUntilTold(*mine.log, remoteChange(kind, 2),
                              "the writer's second change"));
    EXPECT_EQ(timesTold(*mine.log, remoteChange(kind, 1)), 1u);
    EXPECT_EQ(timesTold(*mine.log, remoteChange(kind, 2)), 1u);

    // Once the holder's sync client has shut down, a new one over the connection takes its place
    // (over the same notification client, or over the one made above, the first shut down).
    holder.client->shutdown(0);
    if (setup == Sharing::NotificationClientEach)
        holder.notifications->Shutdown();
    if (other.client)
        other.client->shutdown(0);
    other.client = syncClientOver(holder, other.notifications);
    ASSERT_TRUE(other.client);
    auto again = open(*other.client, kind, written.sid, ITSOpenOptions::OpenExisting);
    ASSERT_TRUE(again.handle);
    ASSERT_TRUE(waitUntilTold(*again.log, tellsEstablished, "the new client's subscription established"));
    ASSERT_TRUE(written.change(3));
    ASSERT_TRUE(written.change(4));
    ASSERT_TRUE(waitUntilTold(*again.log, remoteChange(kind, 4),
                              "the writer's change after the takeover"));
    EXPECT_EQ(timesTold(*again.log, remoteChange(kind, 3)), 1u);
    EXPECT_EQ(timesTold(*again.log, remoteChange(kind, 4)), 1u);
    EXPECT_TRUE(wire.data.violations().empty());
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Kind, Sharing>>& info)
{
    return std::string(KIND_NAMES[static_cast<int>(std::get<0>(info.param))]) +
           SHARING_NAMES[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(KindsAndSetups, SharedConnectionOverTheWire,
                         ::testing::Combine(::testing::Values(Kind::Document, Kind::List, Kind::Map, Kind::Stream),
                                            ::testing::Values(Sharing::OneNotificationClient,
                                                              Sharing::NotificationClientEach)),
                         caseName);

}  // namespace shared_connection
}  // namespace lumo::sync_test
