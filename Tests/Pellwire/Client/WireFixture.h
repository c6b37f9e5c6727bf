/*
 * Provides a gtest fixture that runs a real client over TLS against an in-process local gateway.
 * SetUp builds a four-thread executor and a certificate collection from the gateway's CA
 * certificate, then calls makeClient, which needs both because the auth data and the factory read
 * them. makeClient waits for the client's first disconnected report and clears the observer, so
 * each test's waits see only what the test itself causes. connectAndWait pairs the gateway-side
 * connection with the client reaching Connected. TearDown dumps captured log lines only when the
 * test failed, then stops the client before the pool it runs on.
 */
#pragma once

#include <chrono>
#include <iostream>
#include <memory>
#include <unordered_map>

#include "CertificateCollection.h"
#include "Common/ThreadedExecutor.h"
#include "Common/Timings.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Pellwire/Client/ClientFixture.h"
#include "Pellwire/ClientFactory.h"
#include "Support/LocalGateway.h"

namespace lumo::pellwire::client_test {

/// How long a test waits for what the client or the gateway owes it: a bound against a hang only,
/// generous enough for a machine with far more work than cores.
constexpr auto WAIT = std::chrono::minutes(1);

/// A real client over TLS to the local gateway.
class OverTheWire : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pool = std::make_shared<lumo::ThreadedExecutor>(4, "wire-test");
        certificates = std::make_unique<CertificateCollection>(gateway.pki().ca.certificate);
        makeClient();
    }

    void TearDown() override
    {
        if (HasFailure()) {
            for (auto& line : logs.lines()) {
                std::cout << line.text << "\n";
            }
        }
        // The client is stopped before its executor so no client work is still queued when the
        // pool stops; the reset comes last, after both have stopped.
        client->stop();
        pool->stop();
        client.reset();
    }

    void makeClient()
    {
        lumo::AuthData auth("wire-token", "data_sync", *certificates, storage);
        auto configuration = std::make_shared<OrvaloSyncClientConfigurationProvider>(
            std::unordered_map<std::string, std::string>{{ConfigKeys::pellwireServiceAddr, gateway.url()}});
        client = std::dynamic_pointer_cast<Client>(
            ClientFactory::create(pool, std::move(auth), configuration, lumo::ClientMetadata{}, timings));
        ASSERT_TRUE(client);
        client->addObserver(observer);
        // A new client reports this disconnected state before any connection; clearing afterwards
        // keeps it out of what later waits and checks look at.
        ASSERT_TRUE(observer->waitFor("disconnected: Unknown reason"));
        observer->clear();
    }

    std::shared_ptr<gateway::Connection> connectAndWait(int number = 1)
    {
        // Both the gateway connection and the client's Connected state are awaited, so a test
        // returns only once each side sees the link; expectations are not fatal, so a null
        // connection can still be returned.
        auto connection = gateway->waitForConnection(number, WAIT);
        EXPECT_TRUE(connection);
        EXPECT_TRUE(eventually([&] { return client->currentStateId() == PellwireStates::Connected; }));
        return connection;
    }

    // Declared first so it is destroyed last and still captures lines logged while the client,
    // pool and gateway are torn down.
    lumo::test::LogCapture logs;
    lumo::test::LocalGateway gateway;
    std::shared_ptr<lumo::ThreadedExecutor> pool;
    lumo::Timings timings = shortTimings();
    std::unique_ptr<CertificateCollection> certificates;
    std::shared_ptr<lumo::TNInMemoryTokenStorage> storage = std::make_shared<lumo::TNInMemoryTokenStorage>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    std::shared_ptr<Client> client;
};

}  // namespace lumo::pellwire::client_test
