/*
 * Runs the registration-service client over a real Pellwire client against a local gateway. The
 * gateway's /v1/registrations route returns queued responses in order and logs each request's
 * method and path. Tests queue one answer before each call, then wait on a recording observer for
 * the matching report. They check that responses map to created reports or status/code errors,
 * that many freshly made transports in a row each get their reply, that a session goes through
 * create, update and delete, and that a stopped Pellwire client is reported.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "NotifyFakes.h"
#include "Support/GatewayFixture.h"
#include "Notify/IRegTransport.h"
#include "Notify/RegSession.h"

namespace lumo::notify {
namespace {

using namespace std::chrono_literals;
using test::RecordingRegistrationObserver;
using test::waitUntil;

const std::string SERVICE = "https://ers.local.test";

/// The registration service's client over a real Pellwire client, answered by a registration
/// handler in the local gateway.
class RegistrationOverGateway : public ::testing::Test
{
protected:
    static Timings registrationTimings()
    {
        Timings timings = lumo::test::wireTimings();
        timings.notify.registrationRequestTimeout = 60000ms;  // replies must arrive: never cut them short
        // Short retry delays keep any retry a session makes within the test's time instead of
        // stalling it.
        timings.notify.registrationRetryMinDelay = 5ms;
        timings.notify.registrationRetryMaxDelay = 20ms;
        return timings;
    }

    void SetUp() override
    {
        wire.pellwire->connect();
        // The handler shares answers and seen with the test thread, hence the fixture's mutex.
        // With nothing queued it returns a default UpstreamResponse.
        wire.gateway->route("/v1/registrations", [this](const gateway::UpstreamRequest& request, gateway::Connection&) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(request.method + " " + request.path);
            if (answers.empty()) {
                return gateway::UpstreamResponse{};
            }
            // Answers are used first in, first out, so each call that reaches the gateway needs
            // exactly one answer() before it.
            auto answer = answers.front();
            answers.erase(answers.begin());
            return answer;
        });
        transport = RegTransportFactory::CreateRegTransport(wire.pool, wire.pellwire, wire.configuration, wire.timings);
    }
    void TearDown() override { transport.reset(); }
    void answer(gateway::UpstreamResponse response)
    {
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(std::move(response));
    }
    static gateway::UpstreamResponse created(const std::string& location)
    {
        gateway::UpstreamResponse response;
        response.code = 201;
        response.statusText = "Created";
        // An empty location leaves the header out, which gives the 201-without-Location case
        // below.
        if (!location.empty()) {
            response.headers.emplace("Location", location);
        }
        return response;
    }

    // The configuration sets the registration service address to SERVICE. Location headers under
    // SERVICE are accepted, while the foreign one in the cases below is not.
    lumo::test::GatewayFixture wire{{{"LUMORegistrationServiceAddr", SERVICE}}, registrationTimings()};
    std::shared_ptr<IRegTransport> transport;
    std::shared_ptr<test::RecordingRegTransportObserver> reports = std::make_shared<test::RecordingRegTransportObserver>();
    std::mutex mutex;
    std::vector<gateway::UpstreamResponse> answers;
    std::vector<std::string> seen;
};

TEST_F(RegistrationOverGateway, AnswersMapToTheObserversCallbacks)
{
    struct Case
    {
        const char* name;
        gateway::UpstreamResponse response;
        std::string expected;
    } cases[] = {
        {"201 with Location", created(SERVICE + "/v1/registrations/RG1"), "created " + SERVICE + "/v1/registrations/RG1"},
        {"201 without Location", created(""), "error 0/3"},
        {"201 with a foreign Location", created("https://elsewhere.test/v1/registrations/RG1"), "error 0/3"},
        {"400 with an error body", gateway::UpstreamResponse::error(400, "Bad Request", 20001, "Bad channel"),
         "error 20001/6"},
        {"400 without a body", {400, "Bad Request", {}, "", "application/json"}, "error 0/6"},
        {"401", gateway::UpstreamResponse::error(401, "Unauthorized", 20104, "Expired"), "error 20104/5"},
    };
    // reports accumulates across cases, so case n's report is waited for at index n.
    size_t index = 0;
    for (const auto& c : cases) {
        answer(c.response);
        transport->CreateRegistration("token", "data_sync", BindingType::APN, "device", {"A"}, reports, SERVICE);
        EXPECT_EQ(reports->waitNext(index++), c.expected) << c.name;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Only the first request is checked, since every case sends the same create.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "POST /v1/registrations");
}

TEST_F(RegistrationOverGateway, RegistrationsInARowNeverStall)
{
    // Each transport is a new active object beside the Pellwire client's and the websocket's: none
    // of them may end up waiting behind another's work.
    constexpr size_t ROUNDS = 300;
    // Each round waits for its own report before the next transport is made, so report i belongs
    // to round i; a stall in any round fails at waitNext.
    for (size_t i = 0; i < ROUNDS; ++i) {
        auto fresh = RegTransportFactory::CreateRegTransport(wire.pool, wire.pellwire, wire.configuration, wire.timings);
        answer(created(SERVICE + "/v1/registrations/RG" + std::to_string(i)));
        fresh->CreateRegistration("token", "data_sync", BindingType::APN, "device", {"A"}, reports, SERVICE);
        ASSERT_EQ(reports->waitNext(i), "created " + SERVICE + "/v1/registrations/RG" + std::to_string(i)) << "round " << i;
    }
}

TEST_F(RegistrationOverGateway, ASessionRegistersUpdatesAndUnregisters)
{
    auto observer = std::make_shared<RecordingRegistrationObserver>();
    auto session = std::make_shared<RegSession>(wire.pool, wire.configuration, "token", "data_sync", transport,
                                                std::weak_ptr<ITNHttpTransport>(), wire.timings);
    session->Start();
    answer(created(SERVICE + "/v1/registrations/RG7"));
    session->StartRegistration(BindingType::FCM, "device", {"A"}, observer);
    // Waits on the session's state because the create's reply arrives on another thread.
    ASSERT_TRUE(waitUntil([&] { return session->stateName() == "Registered"; }));
    answer({200, "OK", {}, "", "application/json"});
    session->UpdateRegistration({"A", "B"});
    // The create reports Registering and Registered, and the update reports them again, making
    // four.
    ASSERT_TRUE(waitUntil([&] { return observer->stateValues().size() == 4; }));
    answer({204, "No Content", {}, "", "application/json"});
    session->StopRegistration(BindingType::FCM, "device", observer);
    ASSERT_TRUE(waitUntil([&] { return session->stateName() == "Unregistered"; }));
    std::lock_guard<std::mutex> lock(mutex);
    // The update and delete are both addressed at the RG7 location that the create returned.
    EXPECT_EQ(seen, (std::vector<std::string>{"POST /v1/registrations", "PUT /v1/registrations/RG7",
                                              "DELETE /v1/registrations/RG7"}));
}

TEST_F(RegistrationOverGateway, ADeadTransportIsReported)
{
    // The weak pointer confirms the client is really destroyed before the transport is used, so
    // the reported error comes from the missing client.
    std::weak_ptr<pellwire::IClient> gone = wire.pellwire;
    wire.pellwire->stop();
    wire.pellwire.reset();
    ASSERT_TRUE(waitUntil([&] { return gone.expired(); }));
    transport->CreateRegistration("token", "data_sync", BindingType::APN, "device", {"A"}, reports, SERVICE);
    EXPECT_EQ(reports->waitNext(0), "error 0/19");
}

}  // namespace
}  // namespace lumo::notify
