// lumo-gateway: the local gateway as a program, for the demo and for trying the library by hand.
//
//   lumo-gateway [--address A] [--port P] [--cert FILE --key FILE | --pki DIR] [--port-file FILE]
//                [--ping-interval MS]
//
// --pki DIR makes a throw-away certificate authority and a "localhost" certificate in DIR (the
// authority's certificate is DIR/ca.crt.pem, for the client to trust) and serves TLS with them.
// Without certificates the gateway speaks plain websocket. It runs until SIGINT or SIGTERM.
// A connection it has written nothing to for --ping-interval milliseconds (25000 by default, well
// inside a client's silence timeout; 0: never) gets a ping, so that a quiet client stays connected.
//
// It serves the data service's paths ("/v3/Documents", "/v3/Streams", "/v3/Lists", "/v3/Maps"; see
// DataService.h), keeping the objects clients write, and the subscription service
// ("/v4/Subscriptions"; see SubscriptionService.h), which sends every change of an object to the
// connections subscribed to it.
// Besides the gateway's own behaviour it serves a few paths that let a client drive it through
// upstream requests, since a separate process cannot be reached from the client's code:
//   /demo/echo            answers 200 with the request's method, path, params and body
//   /demo/notify          body {"message_type": T, "payload": {...}, "typed": true|false}: answers
//                         200, then sends that notification to every context registered for T
//   /demo/client-update   body {"type": T}: answers 200, then sends that client update
//   /demo/drop            answers 200, then drops the TCP connection without a close
//   /demo/session         answers 200 with {"connection": N, "resumed": B}: the connection's number
//                         and whether its session resumed with a continuation token

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "DataService.h"
#include "Gateway.h"
#include "SubscriptionService.h"

#ifdef LUMO_GATEWAY_WITH_TEST_PKI
#include "TestPki.h"
#endif

namespace {

using lumo::gateway::Connection;
using lumo::gateway::Gateway;
using lumo::gateway::UpstreamRequest;
using lumo::gateway::UpstreamResponse;

int usage()
{
    std::cerr << "usage: lumo-gateway [--address A] [--port P] [--cert FILE --key FILE | --pki DIR] "
                 "[--port-file FILE] [--ping-interval MS]\n";
    return 2;
}

UpstreamResponse okJson(const nlohmann::json& body)
{
    UpstreamResponse response;
    response.body = body.dump();
    return response;
}

nlohmann::json bodyOf(const UpstreamRequest& request)
{
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object())
        throw std::invalid_argument("The body must be a JSON object");
    return body;
}

void addDemoRoutes(Gateway& gateway)
{
    gateway.route("/demo/echo", [](const UpstreamRequest& request, Connection&) {
        nlohmann::json params = nlohmann::json::object();
        for (const auto& [name, value] : request.params)
            params[name] = value;
        return okJson({{"method", request.method}, {"path", request.path}, {"params", params}, {"body", request.body}});
    });
    gateway.route("/demo/notify", [&gateway](const UpstreamRequest& request, Connection&) {
        auto body = bodyOf(request);
        const std::string type = body.value("message_type", "");
        const bool typed = body.value("typed", true);
        const std::string payload = body.value("payload", nlohmann::json::object()).dump();
        auto ids = gateway.notify(type, payload, typed);
        return okJson({{"sent", ids.size()}});
    });
    gateway.route("/demo/client-update", [](const UpstreamRequest& request, Connection& connection) {
        connection.sendClientUpdate(bodyOf(request).value("type", "token_about_to_expire"));
        return okJson(nlohmann::json::object());
    });
    gateway.route("/demo/session", [](const UpstreamRequest&, Connection& connection) {
        return okJson({{"connection", connection.number()}, {"resumed", connection.resumed()}});
    });
    gateway.route("/demo/drop", [](const UpstreamRequest&, Connection& connection) {
        connection.dropTcp(true);
        return okJson(nlohmann::json::object());
    });
}

}  // namespace

int main(int argc, char** argv)
{
    lumo::gateway::GatewayOptions options;
    std::string pkiDirectory;
    std::string portFile;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--address")
            options.address = value;
        else if (arg == "--port")
            options.port = static_cast<unsigned short>(std::stoul(value));
        else if (arg == "--cert")
            options.certificateFile = value;
        else if (arg == "--key")
            options.keyFile = value;
        else if (arg == "--pki")
            pkiDirectory = value;
        else if (arg == "--port-file")
            portFile = value;
        else if (arg == "--ping-interval")
            options.pingInterval = std::chrono::milliseconds(std::stoll(value));
        else
            return usage();
    }

    // Block the stop signals in every thread, so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try
    {
#ifdef LUMO_GATEWAY_WITH_TEST_PKI
        std::unique_ptr<lumo::testpki::TestPki> pki;
        if (!pkiDirectory.empty())
        {
            pki = std::make_unique<lumo::testpki::TestPki>(pkiDirectory);
            options.certificateFile = pki->localhost.certificateFile;
            options.keyFile = pki->localhost.privateKeyFile;
        }
#else
        if (!pkiDirectory.empty())
            throw std::runtime_error("--pki needs the test PKI library");
#endif
        // Both services outlive the gateway, whose thread calls them.
        lumo::gateway::SubscriptionService subscriptions;
        lumo::gateway::DataService dataService;
        dataService.keepDocuments();
        dataService.keepStreams(subscriptions);
        dataService.collections().keep();
        dataService.publishTo(subscriptions);
        Gateway gateway(options);
        addDemoRoutes(gateway);
        dataService.install(gateway);
        subscriptions.install(gateway);
        std::cout << "lumo-gateway listening on " << gateway.url() << std::endl;
        if (!portFile.empty())
        {
            // Written whole under another name first, so a reader never sees half a number.
            std::ofstream(portFile + ".tmp") << gateway.port() << "\n";
            std::rename((portFile + ".tmp").c_str(), portFile.c_str());
        }
        int received = 0;
        sigwait(&signals, &received);
        std::cout << "lumo-gateway stopping" << std::endl;
        gateway.stop();
    }
    catch (const std::exception& e)
    {
        std::cerr << "lumo-gateway: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
