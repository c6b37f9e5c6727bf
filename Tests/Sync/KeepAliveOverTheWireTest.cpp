// A client with nothing to say, against a gateway that pings quiet connections well inside the
// client's silence timeout: it keeps its one connection, and a stream it listens to hears what is
// published after a long quiet. Clients made by the factory against the local gateway.

#include <gtest/gtest.h>

#include "DocumentFakes.h"
#include "ObjectFixture.h"
#include "Support/SyncClientFixture.h"
#include "Sync/ITSStream.h"

namespace lumo::sync_test {
namespace {

TEST(KeepAliveOverTheWire, AQuietListenerKeepsItsConnectionAcrossSilencePeriodsAndHearsWhatComesAfter)
{
    // The client must hear a ping within its silence timeout, a tenth of which passes between two
    // of them: a busy machine that takes seconds to send, read or answer one still keeps inside it.
    Timings timings = test::syncWireTimings();
    timings.websocket.readSilenceTimeout = std::chrono::seconds(5);
    const auto pingInterval = timings.websocket.readSilenceTimeout / 10;
    test::SyncClientFixture wire{timings, pingInterval};
    auto& listener = wire.add();
    ASSERT_TRUE(listener.client);
    const auto connection = wire.gateway->waitForConnection(1, EVENTUALLY);  // the listener's
    ASSERT_TRUE(connection);
    auto& publisher = wire.add();
    ASSERT_TRUE(publisher.client);

    auto listenerLog = std::make_shared<StreamLog>();
    const auto heard =
        await(listener.client->openStream(listenerLog, TestOpenOptions("lobby", ITSOpenOptions::CreateNew)));
    ASSERT_TRUE(heard.success) << heard.error.message;
    const auto said = await(publisher.client->openStream(std::make_shared<StreamLog>(),
                                                         TestOpenOptions("lobby", ITSOpenOptions::OpenExisting)));
    ASSERT_TRUE(said.success) << said.error.message;
    listenerLog->waitFor("established");

    // Three silence periods pass with nothing to say, each ping answered. The gateway pings only
    // after an interval in which it wrote nothing, so these pings span at least that long.
    const int pings = 3 * static_cast<int>(timings.websocket.readSilenceTimeout / pingInterval);
    const auto last = connection->waitForPing(pings, EVENTUALLY);
    ASSERT_TRUE(last) << "the gateway stopped pinging the quiet connection";
    ASSERT_TRUE(connection->waitForReplyTo(*last, EVENTUALLY));

    const auto message = ITSFactory::createParser()->parse(R"({"after":"the quiet"})");
    ASSERT_TRUE(await(said.value->publishMessage(message)).success);
    listenerLog->waitFor("message remote " + message->serialize());
    EXPECT_TRUE(connection->isOpen());
    EXPECT_EQ(wire.gateway->upgradeRequests(), 2) << "a client reconnected";
}

}  // namespace
}  // namespace lumo::sync_test
