#pragma once

// Two sync clients on the local gateway, each over its own connection, for the stream tests that
// cross the wire: `mine` (whose connection's notifications a test may hold or delay) and `other`.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DocumentFakes.h"
#include "ObjectFixture.h"
#include "Support/SyncClientFixture.h"
#include "Sync/ITSStream.h"

namespace lumo::sync_test {

class StreamWireTest : public ::testing::Test
{
protected:
    explicit StreamWireTest(const Timings& chosen = timings()) : wire(chosen) {}

    void SetUp() override
    {
        mine = &wire.add();
        ASSERT_TRUE(mine->client);
        // The first accepted upgrade is this client's connection.
        connection = wire.gateway->waitForConnection(1, EVENTUALLY);
        ASSERT_TRUE(connection);
        other = &wire.add();
        ASSERT_TRUE(other->client);
    }

    std::shared_ptr<ITSStream> open(test::SyncPeer& peer, const std::shared_ptr<StreamLog>& log,
                                    const std::string& name, std::int32_t mode)
    {
        const auto result = await(peer.client->openStream(log, TestOpenOptions(name, mode)));
        EXPECT_TRUE(result.success) << result.error.message;
        return result.value;
    }

    static std::shared_ptr<ITSJsonObject> message(const std::string& name)
    {
        return ITSFactory::createParser()->parse(R"({"m":")" + name + R"("})");
    }

    static long heard(StreamLog& log, const std::string& kind, const std::shared_ptr<ITSJsonObject>& data)
    {
        const auto lines = log.seen();
        return static_cast<long>(std::count(lines.begin(), lines.end(), "message " + kind + " " + data->serialize()));
    }

    static void waitForEstablished(StreamLog& log, long times)
    {
        log.waitUntil([&](const std::vector<std::string>& lines) {
            return std::count(lines.begin(), lines.end(), "established") >= times;
        }, "the subscription was never established");
    }

    /// Lets `stream` go and waits until no task of the pool holds it any more.
    static void letGo(std::shared_ptr<ITSStream>& stream)
    {
        const std::weak_ptr<ITSStream> left = stream;
        stream.reset();
        ASSERT_TRUE(waitUntil([&] { return left.expired(); }, EVENTUALLY));
    }

    static Timings timings()
    {
        Timings chosen = test::syncWireTimings();
        chosen.sync.retryAfterFallback = std::chrono::milliseconds(5);
        return chosen;
    }

    test::SyncClientFixture wire;
    test::SyncPeer* mine = nullptr;
    test::SyncPeer* other = nullptr;
    std::shared_ptr<gateway::Connection> connection;
};

}  // namespace lumo::sync_test
