/*
 * Tests the notification registration manager and the Pellwire socket registration session, each
 * through its own fixture. The manager gets its sessions from SessionProxy, which makes a new
 * RecordingSession each time it is asked; the tests then read the calls each session saw, in
 * order. RecordingSession can also run one callback from inside a call that may report, so a test
 * can stop the manager mid-call. The socket fixture starts a RegPellwireSession over a fake
 * Pellwire client. It drives the session with the client's callbacks, then checks the context
 * requests the client received and the answers the observer recorded.
 */
#include <gtest/gtest.h>

#include "Notify/Errors.h"
#include "Notify/RegPellwireSession.h"
#include "Notify/RegistrationMgr.h"
#include "NotifyFakes.h"
#include "Support/LogCapture.h"

namespace lumo::notify {
namespace {

using test::FakePellwireClient;
using test::RecordingRegistrationObserver;
using Strings = std::vector<std::string>;
using CtxStates = pellwire::INotificationCtxObserver::RegistrationStates;


// Turns a thrown TNException into its error number and returns 0 when the call returns normally;
// any other exception propagates. The manager's calls before Start, for example, come back as 1.
int errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const TNException& e) {
        return static_cast<int>(e.error());
    }
    return 0;
}

// --- Registration manager, with a recording session supplied through the module proxy ---

class RecordingSession : public IRegSession
{
public:
    // Every override appends one line to calls. SetToken, UpdateToken, StartRegistration and
    // UpdateRegistration also call report(), while Start, Stop and StopRegistration never do.
    explicit RecordingSession(BindingType binding) : binding(binding) {}
    void Start() override { calls.push_back("Start"); }
    void Stop() override { calls.push_back("Stop"); }
    void SetToken(const std::string& token) override
    {
        calls.push_back("SetToken " + token);
        report();
    }
    void UpdateToken(const std::string& token) override
    {
        calls.push_back("UpdateToken " + token);
        report();
    }
    BindingType GetType() override { return binding; }
    void StartRegistration(const BindingType&, const std::string& address, const Strings& types,
                           const std::weak_ptr<IRegistrationObserver>&) override
    {
        calls.push_back("StartRegistration " + address + " " + join(types));
        report();
    }
    void UpdateRegistration(const Strings& types) override
    {
        calls.push_back("UpdateRegistration " + join(types));
        report();
    }
    void StopRegistration(const BindingType&, const std::string& address,
                          const std::weak_ptr<IRegistrationObserver>&) override
    {
        calls.push_back("StopRegistration " + address);
    }
    // Puts a comma before every type except the first by checking whether anything follows the
    // opening bracket: {} gives "[]" and {"A","B"} gives "[A,B]".
    static std::string join(const Strings& types)
    {
        std::string all = "[";
        for (const auto& type : types) {
            all += (all.size() > 1 ? "," : "") + type;
        }
        return all + "]";
    }

    /// Runs `onReport` once, from the next call that may report to the observer.
    void report()
    {
        if (onReport && !reported) {
            reported = true;
            onReport();
        }
    }

    // The binding this session was created for, returned by GetType.
    BindingType binding;
    Strings calls;
    // Left empty unless a test sets it. It runs at most once, because reported latches, so a Stop
    // it triggers is not entered again by later calls.
    std::function<void()> onReport;
    bool reported = false;
};

class SessionProxy : public IRegistrationModuleProxy
{
public:
    // The proxy supplies only sessions; the transport, register transport and manager it returns
    // are all empty.
    std::shared_ptr<ITNHttpTransport> GetHttpTransport(const std::shared_ptr<ITDConfigurationProvider>&) override
    {
        return {};
    }
    lumo::optional<std::shared_ptr<IRegTransport>> GetRegisterTransport() override { return {}; }
    // Each request makes and keeps a fresh session, so sessions.size() counts how many the manager
    // asked for, and indexes follow creation order.
    lumo::optional<std::shared_ptr<IRegSession>> GetRegisterSession(const BindingType& binding) override
    {
        sessions.push_back(std::make_shared<RecordingSession>(binding));
        return std::shared_ptr<IRegSession>(sessions.back());
    }
    lumo::optional<std::shared_ptr<IRegistrationMgr>> GetRegistrationMgr() override { return {}; }

    std::vector<std::shared_ptr<RecordingSession>> sessions;
};

class RegistrationManager : public ::testing::Test
{
protected:
    std::shared_ptr<SessionProxy> proxy = std::make_shared<SessionProxy>();
    // Each test gets its own manager, built over this fixture's proxy.
    std::shared_ptr<IRegistrationMgr> mgr = RegistrationMgrFactory::CreateRegistrationMgr(
        {}, proxy, "token", "data_sync", {}, nullptr, Timings{});
    std::shared_ptr<RecordingRegistrationObserver> observer = std::make_shared<RecordingRegistrationObserver>();

    // Returns a copy of that session's call list; at() throws if the manager never created that
    // session.
    Strings calls(size_t session = 0) { return proxy->sessions.at(session)->calls; }
};

// Every call before Start fails with error 1 except SetToken. A second Start fails with 1 as well.
TEST_F(RegistrationManager, RefusesEverythingButTokensUntilStarted)
{
    EXPECT_EQ(errorOf([&] { mgr->Register(PW, "a", observer); }), 1);
    EXPECT_EQ(errorOf([&] { mgr->Unregister(PW, "a", observer); }), 1);
    EXPECT_EQ(errorOf([&] { mgr->AddMessageType("A", {PW}); }), 1);
    EXPECT_EQ(errorOf([&] { mgr->RemoveMessageType("A", {PW}); }), 1);
    EXPECT_EQ(errorOf([&] { mgr->Stop(); }), 1);
    mgr->SetToken("t2");
    mgr->Start();
    EXPECT_EQ(errorOf([&] { mgr->Start(); }), 1);
}

// A is added three times in all, since the first call names PW twice. Only its first addition
// changes the sorted list to [A,B], and only the third removal drops it back to [B]. B was counted
// before Register, so the first StartRegistration already carries [B].
TEST_F(RegistrationManager, SessionsHearOnlyChangesOfTheSortedTypeList)
{
    mgr->Start();
    mgr->AddMessageType("B", {PW});  // counted before any session exists
    mgr->Register(PW, "addr", observer);
    mgr->AddMessageType("A", {PW, PW});
    mgr->AddMessageType("A", {PW});
    mgr->RemoveMessageType("A", {PW});
    mgr->RemoveMessageType("A", {PW});
    mgr->RemoveMessageType("A", {PW});
    mgr->Register(PW, "other", observer);  // same session whatever the address
    ASSERT_EQ(proxy->sessions.size(), 1u);
    EXPECT_EQ(calls(), (Strings{"Start", "StartRegistration addr [B]", "UpdateRegistration [A,B]",
                                "UpdateRegistration [B]", "StartRegistration other [B]"}));
}

// The PW session is updated to [] before the APN binding, which holds no count for A, makes the
// call throw 15.
TEST_F(RegistrationManager, RemovingATypeABindingLacksUpdatesTheEarlierBindingsThenThrows)
{
    mgr->Start();
    mgr->Register(PW, "addr", observer);
    mgr->AddMessageType("A", {PW});
    EXPECT_EQ(errorOf([&] { mgr->RemoveMessageType("A", {PW, BindingType::APN}); }), 15);
    EXPECT_EQ(test::lastOf(calls()), "UpdateRegistration []");
}

// Each round starts the manager and registers before setting onReport, so that Register's own
// report does not fire. Only the case under test then reaches report() and stops the manager from
// inside its call. The next Start creates a new session, so session i belongs to case i.
TEST_F(RegistrationManager, AReportFromInsideACallMayStopTheManager)
{
    // As an observer that shuts the client down from a session's report would.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"Register", [&] { mgr->Register(PW, "addr", observer); }},
        {"AddMessageType", [&] { mgr->AddMessageType("A", {PW}); }},
        {"SetToken", [&] { mgr->SetToken("t2"); }},
        {"UpdateToken", [&] { mgr->UpdateToken("t3"); }},
    };
    for (size_t i = 0; i < 4; ++i) {
        mgr->Start();
        mgr->Register(PW, "addr", observer);
        ASSERT_EQ(proxy->sessions.size(), i + 1);
        auto session = proxy->sessions[i];
        session->onReport = [&] { mgr->Stop(); };
        // FAIL returns from the test at once, because a call that never returned may still be
        // running against the fixture.
        if (!test::completes(cases[i].second)) {
            FAIL() << cases[i].first << " never returned";  // the stuck call still uses the fixture
        }
        EXPECT_EQ(test::lastOf(session->calls), "Stop") << cases[i].first;
    }
}

// After Stop and Start, the second session starts with an empty type list, although A was added
// before the first Stop.
TEST_F(RegistrationManager, StopForgetsSessionsAndTypes)
{
    mgr->Start();
    mgr->AddMessageType("A", {PW});
    mgr->Register(PW, "addr", observer);
    mgr->SetToken("t2");
    mgr->Stop();
    mgr->Start();
    mgr->Register(PW, "addr", observer);
    ASSERT_EQ(proxy->sessions.size(), 2u);
    EXPECT_EQ(calls(0), (Strings{"Start", "StartRegistration addr [A]", "SetToken t2", "Stop"}));
    EXPECT_EQ(calls(1), (Strings{"Start", "StartRegistration addr []"}));
}

TEST_F(RegistrationManager, TokenLinesNeverShowTheToken)
{
    // Captures log output made while it lives, so both the presence of the token line and the
    // absence of the token values can be checked.
    lumo::test::LogCapture log;
    mgr->SetToken("secret-token-1");
    mgr->UpdateToken("secret-token-2");
    EXPECT_TRUE(log.contains("setting token... "));
    EXPECT_FALSE(log.contains("secret-token"));
}

// --- Socket registration session over a fake Pellwire client ---

class SocketSession : public ::testing::Test
{
protected:
    std::shared_ptr<FakePellwireClient> client = std::make_shared<FakePellwireClient>();
    std::shared_ptr<RegPellwireSession> session = std::make_shared<RegPellwireSession>(
        "token", "data_sync", client, nullptr, std::chrono::seconds(172800));
    std::shared_ptr<RecordingRegistrationObserver> observer = std::make_shared<RecordingRegistrationObserver>();

    // Every socket test runs against a session that has already been started.
    void SetUp() override { session->Start(); }

    // Flattens each context request the fake client received into "kind id [types]", for example
    // "update ctx1 [A,B]".
    Strings kinds()
    {
        Strings all;
        for (const auto& call : client->ctxCalls()) {
            all.push_back(call.kind + " " + call.id + " " + RecordingSession::join(call.messageTypes));
        }
        return all;
    }
};

TEST_F(SocketSession, KeepsOneContextThatFollowsTheTypeList)
{
    // Reports ctx1 as registered, which answers the request that is out, so the next change is
    // sent at once instead of waiting.
    const auto answered = [&] { session->onStateChanged("ctx1", CtxStates::Registered); };
    session->StartRegistration(PW, "addr", {}, observer);
    answered();
    session->UpdateRegistration({"A"});
    answered();
    // A second StartRegistration for the same address updates the existing context instead of
    // adding another.
    session->StartRegistration(PW, "addr", {"A", "B"}, observer);
    answered();
    session->UpdateRegistration({});
    EXPECT_EQ(kinds(), (Strings{"add ctx1 []", "update ctx1 [A]", "update ctx1 [A,B]", "update ctx1 []"}));
    const auto first = test::firstOf(client->ctxCalls());
    EXPECT_EQ(first.productId, "data_sync");
    EXPECT_EQ(first.ttl, std::chrono::seconds(172800));
    EXPECT_EQ(first.protocolVersion, "3");
}

TEST_F(SocketSession, OneRequestIsOutAtATimeAndEachAnswerTellsTheTypesItCarried)
{
    // Changes made while a request is out go together once it is answered; an answer tells the
    // types of its own request, whatever changed since.
    session->StartRegistration(PW, "addr", {}, observer);
    // Both changes wait behind the unanswered add, and only the later list, [A,B], is sent once
    // the add is answered.
    session->UpdateRegistration({"A"});
    session->UpdateRegistration({"A", "B"});
    EXPECT_EQ(kinds(), (Strings{"add ctx1 []"}));
    session->onStateChanged("ctx1", CtxStates::Registering);
    session->onStateChanged("ctx1", CtxStates::Registered);
    EXPECT_EQ(kinds(), (Strings{"add ctx1 []", "update ctx1 [A,B]"}));

    // A refused request followed by another is answered by that one; one without is answered refused.
    session->UpdateRegistration({"A", "B", "C"});
    // The failed [A,B] request has a change waiting, so the session sends [A,B,C] and leaves [A,B]
    // to be answered by it. The second error at 254 has nothing waiting, so it answers refused.
    session->onFatalError("put failed", pellwire::Error::PUT_NOTIFICATION_CTX_TIMEOUT);
    EXPECT_EQ(test::lastOf(kinds()), "update ctx1 [A,B,C]");
    session->onFatalError("put failed", pellwire::Error::PUT_NOTIFICATION_CTX_TIMEOUT);
    // Nothing out: a change goes at once, and a put the client makes again by itself (a new
    // connection) tells the types it holds.
    session->UpdateRegistration({"D"});
    session->onStateChanged("ctx1", CtxStates::Registered);
    // The client's own re-put after Unregistered produces a second "taken [D]" answer, although
    // the session sent nothing new.
    session->onStateChanged("ctx1", CtxStates::Unregistered);
    session->onStateChanged("ctx1", CtxStates::Registered);
    // Stopped while a request is out, with a change waiting: neither will be answered.
    session->UpdateRegistration({"E"});
    session->UpdateRegistration({"F"});
    session->StopRegistration(PW, "addr", observer);
    EXPECT_EQ(observer->answers,
              (Strings{"taken []", "refused [A,B,C]", "taken [D]", "taken [D]", "refused [E,F]"}));
    session->UpdateRegistration({"H"});  // no context: nothing will carry it
    EXPECT_EQ(test::lastOf(observer->answers), "refused [H]");

    // Without the Pellwire client nothing can answer: refused at once.
    session->StartRegistration(PW, "addr", {"G"}, observer);
    // Drops the fixture's reference to the client, so the re-put after ctx2's deletion reaches no
    // client and the waiting [G] is refused.
    client.reset();
    session->onDeleted("ctx2");  // its lifetime ran out: put again, but to nobody
    EXPECT_EQ(test::lastOf(observer->answers), "refused [G]");
}

TEST_F(SocketSession, ReportsMisuseAsFatalErrors)
{
    struct Case
    {
        std::function<void()> call;
        std::uint32_t code;
        std::string message;
    } cases[] = {
        {[&] { session->StopRegistration(PW, "", observer); }, 18,
         "Can not delete registration. Notification context id is empty"},
        {[&] { session->StartRegistration(BindingType::APN, "addr", {}, observer); }, 4,
         "Wrong channel type 'apn'. This type of session supports only 'pellwire' binding type."},
        {[&] {
             session->StartRegistration(PW, "addr", {}, observer);
             session->StopRegistration(PW, "other", observer);
         },
         17, "Mismatch of notification IDs 'addr' and 'other'"},
        {[&] {
             session->StopRegistration(PW, "addr", observer);
             session->UpdateRegistration({"A"});
         },
         18, "Can not update registration. Notification context id is empty"},
    };
    // Every case must produce exactly one fatal error, with status 0 and the expected code and
    // message. The third and fourth cases each start or stop a registration first, so the state
    // they leave carries into the final check.
    for (const auto& c : cases) {
        observer->fatalErrors.clear();
        c.call();
        ASSERT_EQ(observer->fatalErrors.size(), 1u) << c.message;
        EXPECT_EQ(observer->fatalErrors[0].status, 0u);
        EXPECT_EQ(observer->fatalErrors[0].code, c.code);
        EXPECT_EQ(observer->fatalErrors[0].message, c.message);
    }
    // The mismatched stop kept the context; the matching one deleted it.
    EXPECT_EQ(kinds(), (Strings{"add ctx1 []", "delete ctx1 []"}));
}

TEST_F(SocketSession, PassesOnlyChangesOfTheCurrentContextsState)
{
    session->StartRegistration(PW, "addr", {"A"}, observer);
    // Unregistered is not passed on because it equals the session's starting state. The repeated
    // Registering, and the report for a context that is not the current one, are dropped as well.
    session->onStateChanged("ctx1", CtxStates::Unregistered);  // equals the initial state
    session->onStateChanged("ctx1", CtxStates::Registering);
    session->onStateChanged("ctx1", CtxStates::Registering);
    session->onStateChanged("other", CtxStates::Registered);  // not ours
    session->onStateChanged("ctx1", CtxStates::Registered);
    EXPECT_EQ(observer->stateValues(), (std::vector<RegistrationStates>{RegistrationStates::Registering,
                                                                         RegistrationStates::Registered}));
    EXPECT_EQ(test::lastOf(observer->states).address, "addr");
}

TEST_F(SocketSession, ANewTokenReplacesTheContextAndIgnoresTheOldOnesDeletion)
{
    session->StartRegistration(PW, "addr", {"A"}, observer);
    // SetToken deletes ctx1 and adds ctx2 with the same types. The later deletion report for ctx1
    // then triggers no further add.
    session->SetToken("t2");
    session->onDeleted("ctx1");
    session->onStateChanged("ctx2", CtxStates::Registering);
    EXPECT_EQ(kinds(), (Strings{"add ctx1 [A]", "delete ctx1 []", "add ctx2 [A]"}));
    EXPECT_EQ(observer->stateValues(), std::vector<RegistrationStates>{RegistrationStates::Registering});
}

TEST_F(SocketSession, AFatalContextErrorKeepsTheContext)
{
    session->StartRegistration(PW, "addr", {"A"}, observer);
    // The timeout is passed to the observer as code 9 with the client's message, and the session
    // keeps ctx1, so the next update still targets it.
    session->onFatalError("put failed", pellwire::Error::PUT_NOTIFICATION_CTX_TIMEOUT);
    ASSERT_EQ(observer->fatalErrors.size(), 1u);
    EXPECT_EQ(observer->fatalErrors[0].code, 9u);
    EXPECT_EQ(observer->fatalErrors[0].message, "put failed");
    session->UpdateRegistration({"B"});
    EXPECT_EQ(test::lastOf(kinds()), "update ctx1 [B]");
}

TEST_F(SocketSession, AContextThatRunsOutWhileRegisteredIsPutAgain)
{
    session->StartRegistration(PW, "addr", {"A", "B"}, observer);
    // The session did not request this deletion, so it adds ctx2 with the same [A,B] types.
    session->onDeleted("ctx1");  // the client's lifetime timer deleted it
    EXPECT_EQ(kinds(), (Strings{"add ctx1 [A,B]", "add ctx2 [A,B]"}));
    session->onStateChanged("ctx2", CtxStates::Registering);
    EXPECT_EQ(test::lastOf(observer->stateValues()), RegistrationStates::Registering);

    // A deletion the session asked for, or one after Stop, is not followed by a new context.
    session->StopRegistration(PW, "addr", observer);
    session->onDeleted("ctx2");
    EXPECT_EQ(test::lastOf(kinds()), "delete ctx2 []");
    session->StartRegistration(PW, "addr", {"A"}, observer);
    session->Stop();
    session->onDeleted("ctx3");
    // The four requests are: add ctx1, add ctx2, delete ctx2 and add ctx3. Neither the requested
    // deletion nor the one after Stop adds a context.
    EXPECT_EQ(client->ctxCalls().size(), 4u);
}

}  // namespace
}  // namespace lumo::notify
