// lumo-example: a C++ program built against the installed library. It makes a sync client over
// one realtime connection to the gateway at --url, trusting the certificate authorities in the PEM
// file --ca, opens the document "lumo-example" (creating it when it does not exist), writes to it
// and prints what the service answered.
//
//   lumo-example --url wss://HOST:PORT --ca ROOTS.pem [--token TOKEN]
//
// Exits 0 when the document was opened and written, 1 when a step failed, 2 on bad arguments.

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/Json.h"
#include "Common/ThreadedExecutor.h"
#include "HttpTransport/ITDConfigurationProvider.h"
#include "Notify/INotificationClient.h"
#include "Pellwire/AuthData.h"
#include "Pellwire/ClientFactory.h"
#include "Pellwire/Protocol/Messages/ClientMetadata.h"
#include "Pellwire/Websocket/ITNTlsCertificatesCollection.h"
#include "Sync/ITSClient.h"
#include "Sync/ITSDocument.h"

namespace {

constexpr std::chrono::seconds WAIT{60};  // a step that takes longer has failed
constexpr const char* PRODUCT_ID = "data_sync";

/// The roots the TLS session trusts: every certificate of the file.
class FileCertificates : public lumo::ITNTlsCertificatesCollection
{
public:
    explicit FileCertificates(std::string pem) : pem_(std::move(pem)) {}
    std::vector<std::string> certificates() const override { return {pem_}; }

private:
    std::string pem_;
};

/// The service addresses by key; the library applies its own default for any other key.
class Settings : public lumo::ITDConfigurationProvider
{
public:
    explicit Settings(std::unordered_map<std::string, std::string> values) : values_(std::move(values)) {}
    lumo::optional<std::string> getString(const std::string& key) override
    {
        const auto it = values_.find(key);
        if (it == values_.end())
            return {};
        return it->second;
    }

private:
    std::unordered_map<std::string, std::string> values_;
};

/// Open the object by its unique name, creating it when it does not exist.
class OpenOrCreate : public lumo::ITSOpenOptions
{
public:
    explicit OpenOrCreate(std::string uniqueName) : uniqueName_(std::move(uniqueName)) {}
    const std::string& sidOrUniqueName() const override { return uniqueName_; }
    std::int32_t openMode() const override { return OpenMode::OpenOrCreate; }
    const std::string& purpose() const override { return purpose_; }
    std::shared_ptr<lumo::ITSJsonObject> context() const override { return nullptr; }
    std::shared_ptr<lumo::ITSJsonObject> data() const override { return nullptr; }
    Strategy strategy() const override { return Strategy::OnDemand; }
    std::int32_t ttl() const override { return -1; }

private:
    std::string uniqueName_;
    std::string purpose_;
};

std::string describe(const lumo::TErrorInfo& error)
{
    return "status " + std::to_string(error.status) + ", code " + std::to_string(error.code) + ": " + error.message;
}

/// Everything the sync client runs on, stopped in the order the components depend on each other.
struct Components
{
    std::shared_ptr<lumo::ThreadedExecutor> pool = std::make_shared<lumo::ThreadedExecutor>(4, "example");
    std::shared_ptr<lumo::pellwire::IClient> pellwire;
    std::shared_ptr<lumo::notify::INotificationClient> notifications;
    std::shared_ptr<lumo::ITSClient> client;

    ~Components()
    {
        if (client)
            client->shutdown(0);
        if (notifications)
            notifications->Shutdown();
        if (pellwire)
            pellwire->stop();
        pool->stop();
    }
};

int run(const std::string& url, const std::string& caFile, const std::string& token)
{
    std::ifstream in(caFile);
    std::ostringstream pem;
    pem << in.rdbuf();
    if (!in || pem.str().empty())
    {
        std::cerr << "cannot read the certificate authorities' file " << caFile << "\n";
        return 1;
    }
    // Declared before the components, which use it until they stop.
    const FileCertificates certificates(pem.str());

    // The data service's requests travel inside the realtime connection.
    const auto settings = std::make_shared<Settings>(std::unordered_map<std::string, std::string>{
        {"LUMOPellwireServiceAddr", url},
        {"LUMODataServiceAddr", "https://cds.example"},
        {"LUMOSubscriptionServiceAddr", "https://cds.example"},
    });
    Components parts;
    parts.pellwire = lumo::pellwire::ClientFactory::create(
        parts.pool, lumo::AuthData(token, PRODUCT_ID, certificates), settings, lumo::ClientMetadata{});
    parts.notifications = lumo::notify::NotificationClientFactory::CreateNotificationClient(
        parts.pool, nullptr, token, parts.pellwire, settings);
    parts.notifications->Init(PRODUCT_ID);
    const auto parser = lumo::ITSFactory::createParser();
    parts.client = lumo::ITSFactory::createClient(parts.pool, parser, parts.notifications, parts.notifications,
                                                  std::weak_ptr<lumo::ITNHttpTransport>(parts.pellwire), settings,
                                                  lumo::TSClientInfo{});
    parts.pellwire->connect();

    const auto opened = parts.client->openDocument({}, OpenOrCreate("lumo-example")).get(WAIT);
    if (!opened || !opened->success)
    {
        std::cerr << "open failed: " << (opened ? describe(opened->error) : "no answer in time") << "\n";
        return 1;
    }
    const auto document = opened->value;
    std::cout << "opened document " << document->getSid() << "\n";

    const auto written = document->setData(parser->parse(R"({"greeting": "hello"})"), nullptr).get(WAIT);
    if (!written || !written->success)
    {
        std::cerr << "write failed: " << (written ? describe(written->error) : "no answer in time") << "\n";
        return 1;
    }
    std::cout << "the document holds " << written->value->serialize() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string url, caFile, token = "example-token";
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--url")
            url = argv[i + 1];
        else if (option == "--ca")
            caFile = argv[i + 1];
        else if (option == "--token")
            token = argv[i + 1];
    }
    if (url.empty() || caFile.empty() || argc % 2 == 0)
    {
        std::cerr << "usage: lumo-example --url wss://HOST:PORT --ca ROOTS.pem [--token TOKEN]\n";
        return 2;
    }
    return run(url, caFile, token);
}
