// lumo-soak: several sync clients work on shared documents, lists, maps and streams against the
// local gateway while it injects faults at random; once the faults stop and the clients settle,
// it checks that every operation was answered exactly once, that every client's view equals the
// gateway's store, that no observer heard a change twice or went back, that the last state each
// observer heard is the store's, and that nothing is left running after shutdown. A list add
// stored twice (its reply lost with the connection) is counted and printed, not failed. Outages
// (every upgrade refused for a while, token updates and writes inside) check the clients'
// connection attempts against their back-off and that what waits for a connection is answered
// within its retry period; lists, maps and streams subscribed again or opened again with the same
// observer must tell no change twice and never an older one, and with resubscriptions a client that
// only listens (it switches its subscriptions and walks pages) must hear every change stored after
// its open, once and in order. Exit status 0 when every check passed.

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "CertificateCollection.h"
#include "Common/Json.h"
#include "Common/OperationResult.h"
#include "Common/ThreadedExecutor.h"
#include "Common/Timings.h"
#include "DataService.h"
#include "FaultInjector.h"
#include "Gateway.h"
#include "Notify/INotificationClient.h"
#include "OrvaloSyncClientConfigurationProvider.h"
#include "Pellwire/ClientFactory.h"
#include "Pellwire/Protocol/Messages/ClientMetadata.h"
#include "SoakObservers.h"
#include "StoreReader.h"
#include "SubscriptionService.h"
#include "Sync/ITSClient.h"
#include "Sync/ITSCollection.h"
#include "Sync/ITSDocument.h"
#include "Sync/ITSItemQuery.h"
#include "Sync/TSQueryOptions.h"
#include "Sync/ITSStream.h"
#include "Sync/SyncErrors.h"

namespace lumo::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

struct Options
{
    std::uint64_t seed = 0;
    double duration = 20;  // seconds of faults and operations
    int clients = 3;
    int objects = 1;  // of each kind
    double settle = 120;  // seconds the clients get to settle once the faults stop
    int interval = 40;   // mean pause between one client's operations, ms
    int inFlight = 6;    // most operations one client has unanswered
    int lostConfirmations = 2;  // subscription confirmations the gateway never sends, once the faults start
    int removalMix = 0;  // when set: only mutations, removals, reads, sets and pages of this many shared items
    bool shutdownInFlight = false;  // end by shutting the clients down with work in flight instead of settling
    int outages = 0;             // times every upgrade is refused and every connection ended, for a while
    double retryPeriod = 30;     // seconds an operation is retried before it fails
    double requestTimeout = 0;   // seconds a request waits for its reply or for a connection; 0: 4 s and 30 s
    double resubscribe = 0;      // share of operations that unsubscribe and subscribe a list or map again
    double reopen = 0;           // share of operations that let a list, map or stream go and open it again
    gateway::FaultRates rates;
};

void usage()
{
    std::cerr << "usage: lumo-soak [--seed N] [--duration S] [--clients N] [--objects N] [--settle S]\n"
                 "                 [--interval MS] [--in-flight N] [--drop-tcp R] [--server-close R] [--busy P]\n"
                 "                 [--slow-reply P] [--lost-reply P] [--slow-notification P] [--lost-confirmations N]\n"
                 "                 [--removal-mix KEYS] [--least-notification-delay MS] [--shutdown-in-flight 0|1]\n"
                 "                 [--outages N] [--retry-period S] [--request-timeout S] [--resubscribe P] [--reopen P]\n"
                 "                 [--lost-context-reply P] [--slow-context-reply P]\n"
                 "  --lost-context-reply and --slow-context-reply: chances that the answer to a put of a\n"
                 "  connection's notification context is lost, or held back up to twice the reply timeout.\n"
                 "  --drop-tcp and --server-close are chances per connection per second; the others per event.\n"
                 "  --outages N: N times the gateway refuses every upgrade and ends every connection while the\n"
                 "  clients update their token and go on working; the upgrade attempts must stay within the\n"
                 "  clients' back-off, and every operation made inside must be answered within the retry period\n"
                 "  and one request timeout (with 10 s to spare), while the gateway still refuses.\n"
                 "  --resubscribe and --reopen are shares of operations (0 to 1); a reopened object keeps its\n"
                 "  observer, and a client reopens only while none of its operations is in flight. With\n"
                 "  --resubscribe one more client only listens: it unsubscribes and subscribes its documents,\n"
                 "  lists and maps again (at once, after a pause, twice in a row) and walks pages, and its\n"
                 "  observers must hear every change the store made after its open, once and in order.\n"
                 "  --shutdown-in-flight 1: the clients shut down with work in flight, under the faults, as an\n"
                 "  application does; every operation must then be answered, once, within 10 s.\n";
}

bool parse(int argc, char** argv, Options& options)
{
    options.seed = std::random_device()();
    options.rates.dropTcp = 0.05;
    options.rates.serverClose = 0.03;
    options.rates.busy = 0.03;
    options.rates.slowReply = 0.05;
    options.rates.lostReply = 0.01;
    options.rates.slowNotification = 0.03;
    // Chances per put of a connection's notification context, which comes a few times per connection.
    options.rates.lostContextReply = 0.25;
    options.rates.slowContextReply = 0.25;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help") {
            usage();
            std::exit(0);
        }
        if (i + 1 >= argc) {
            usage();
            return false;
        }
        const char* value = argv[++i];
        char* end = nullptr;
        const double number = std::strtod(value, &end);
        if (end == value || *end != '\0' || number < 0) {
            std::cerr << "lumo-soak: " << name << " needs a number that is not negative\n";
            return false;
        }
        if (name == "--seed")
            options.seed = std::strtoull(value, nullptr, 10);
        else if (name == "--duration")
            options.duration = number;
        else if (name == "--clients")
            options.clients = std::max(1, static_cast<int>(number));
        else if (name == "--objects")
            options.objects = std::max(1, static_cast<int>(number));
        else if (name == "--settle")
            options.settle = number;
        else if (name == "--interval")
            options.interval = std::max(1, static_cast<int>(number));
        else if (name == "--in-flight")
            options.inFlight = std::max(1, static_cast<int>(number));
        else if (name == "--drop-tcp")
            options.rates.dropTcp = number;
        else if (name == "--server-close")
            options.rates.serverClose = number;
        else if (name == "--busy")
            options.rates.busy = number;
        else if (name == "--slow-reply")
            options.rates.slowReply = number;
        else if (name == "--lost-reply")
            options.rates.lostReply = number;
        else if (name == "--slow-notification")
            options.rates.slowNotification = number;
        else if (name == "--lost-context-reply")
            options.rates.lostContextReply = number;
        else if (name == "--slow-context-reply")
            options.rates.slowContextReply = number;
        else if (name == "--lost-confirmations")
            options.lostConfirmations = static_cast<int>(number);
        else if (name == "--removal-mix")
            options.removalMix = static_cast<int>(number);
        else if (name == "--least-notification-delay")
            options.rates.minNotificationDelay = std::chrono::milliseconds(static_cast<long long>(number));
        else if (name == "--shutdown-in-flight")
            options.shutdownInFlight = number != 0;
        else if (name == "--outages")
            options.outages = static_cast<int>(number);
        else if (name == "--retry-period")
            options.retryPeriod = number;
        else if (name == "--request-timeout")
            options.requestTimeout = std::max(0.1, number);
        else if (name == "--resubscribe")
            options.resubscribe = number;
        else if (name == "--reopen")
            options.reopen = number;
        else {
            usage();
            return false;
        }
    }
    return true;
}

std::chrono::milliseconds fromSeconds(double seconds)
{
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

/// Short back-off and retry delays so that a run sees many reconnects and retries; a lost reply
/// is given up on after a few seconds.
Timings soakTimings(const Options& options)
{
    Timings t;
    t.websocket.connectTimeout = 30s;
    t.pellwire.transportConnectingTimeout = 30s;
    const bool timeoutGiven = options.requestTimeout > 0;
    t.pellwire.replyTimeout = timeoutGiven ? fromSeconds(options.requestTimeout) : 4s;
    t.pellwire.deferredRequestTimeout = timeoutGiven ? fromSeconds(options.requestTimeout) : 30s;
    t.pellwire.forcedCloseTimeout = 1s;
    t.pellwire.reconnectMinDelay = 50ms;
    t.pellwire.reconnectMaxDelay = 500ms;
    t.pellwire.backoffDefaultMin = 50ms;
    t.pellwire.backoffDefaultModulus = 200ms;
    t.notify.registrationRetryMinDelay = 50ms;
    t.notify.registrationRetryMaxDelay = 500ms;
    t.sync.requestTimeout = t.pellwire.replyTimeout;
    t.sync.activityFirstRetryDelay = 50ms;
    t.sync.activityMaxRetryDelay = 500ms;
    t.sync.maxRetryPeriod = fromSeconds(options.retryPeriod);
    t.sync.retryAfterFallback = 1s;
    t.sync.subscriptionInitialDelay = 5ms;
    t.sync.subscriptionFirstRetryDelay = 50ms;
    t.sync.subscriptionMaxRetryDelay = 1s;
    t.sync.subscriptionMaxRetryTime = 60s;
    t.sync.estimatedDeliveryTime = 2s;
    return t;
}

/// How many entries a folder of /proc/self has: the process's threads or open descriptors.
int countEntries(const char* folder)
{
    DIR* dir = opendir(folder);
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - (std::strcmp(folder, "/proc/self/fd") == 0 ? 1 : 0);  // the folder's own descriptor
}

bool waitFor(const std::function<bool()>& done, std::chrono::duration<double> limit)
{
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    while (!done()) {
        if (Clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

template <typename T>
bool succeeded(const TSOperationResult<T>& result)
{
    return result.success;
}
bool succeeded(const TOperationResult<void, TSharedError>& result)
{
    return result.error == TSharedError::None;
}

/// Every operation the clients started, and how often each was answered.
class Ledger
{
public:
    int begin(int client, std::string name)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(Entry{client, std::move(name), 0, false});
        return static_cast<int>(entries_.size()) - 1;
    }
    void settle(int id, bool success)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++entries_[id].answers;
        entries_[id].success = success;
    }
    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }
    std::size_t unanswered() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t count = 0;
        for (const auto& entry : entries_)
            count += entry.answers == 0 ? 1 : 0;
        return count;
    }
    /// The names of the operations `from` up to `to` (as `size` counted them) named `name`, or
    /// (`except`) named otherwise, that have no answer yet.
    std::vector<std::string> unanswered(std::size_t from, std::size_t to, const std::string& name, bool except) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (std::size_t id = from; id < to && id < entries_.size(); ++id)
            if (entries_[id].answers == 0 && (entries_[id].name == name) != except)
                out.push_back("client " + std::to_string(entries_[id].client) + " " + entries_[id].name);
        return out;
    }
    /// Lines for the operations answered other than once; the count of failed ones.
    std::vector<std::string> faults(std::size_t& failed) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> lines;
        failed = 0;
        for (std::size_t id = 0; id < entries_.size(); ++id) {
            const auto& entry = entries_[id];
            failed += entry.answers == 1 && !entry.success ? 1 : 0;
            if (entry.answers != 1)
                lines.push_back("client " + std::to_string(entry.client) + " operation " + std::to_string(id) + " (" +
                                entry.name + ") answered " + std::to_string(entry.answers) + " times");
        }
        return lines;
    }

private:
    struct Entry
    {
        int client;
        std::string name;
        int answers;
        bool success;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

class OpenOptions : public ITSOpenOptions
{
public:
    OpenOptions(std::string name, std::int32_t mode) : name_(std::move(name)), mode_(mode) {}
    const std::string& sidOrUniqueName() const override { return name_; }
    std::int32_t openMode() const override { return mode_; }
    const std::string& purpose() const override { return purpose_; }
    std::shared_ptr<ITSJsonObject> context() const override { return nullptr; }
    std::shared_ptr<ITSJsonObject> data() const override { return nullptr; }
    Strategy strategy() const override { return Strategy::OnDemand; }
    std::int32_t ttl() const override { return -1; }

private:
    std::string name_;
    std::int32_t mode_;
    std::string purpose_;
};

/// Counts "n" up and signs the data with the writer's tag.
class Increment : public ITSMutator
{
public:
    explicit Increment(std::string tag) : tag_(std::move(tag)) {}
    std::shared_ptr<ITSJsonObject> onApplied(std::shared_ptr<const ITSJsonObject> data) override
    {
        auto json = data ? toJson(data) : Json::object();
        if (!json.is_object())
            json = Json::object();
        const long long n = json.contains("n") && json["n"].is_number_integer() ? json["n"].get<long long>() : 0;
        json["n"] = n + 1;
        json["w"] = tag_;
        return ITSFactory::createParser()->parse(json.dump());
    }

private:
    std::string tag_;
};

long long idOf(const ITSListItem& item)
{
    return item.getIndex();
}
std::string idOf(const ITSMapItem& item)
{
    return item.getKey();
}
std::string text(long long id)
{
    return std::to_string(id);
}
std::string text(const std::string& id)
{
    return "\"" + id + "\"";
}

/// How many paging walks and pages the clients made, and what they found wrong.
class PagingRecord
{
public:
    void walk()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++walks_;
    }
    void page()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++pages_;
    }
    void fault(std::string line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_.push_back(std::move(line));
    }
    long long walks() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return walks_;
    }
    long long pages() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return pages_;
    }
    std::vector<std::string> faults() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return faults_;
    }

private:
    mutable std::mutex mutex_;
    long long walks_ = 0;
    long long pages_ = 0;
    std::vector<std::string> faults_;
};

/// One client paging through a list or map: some pages forward, then maybe some back. While
/// others change the collection and faults break requests, what still must hold is the order:
/// each page in its sort, every forward page wholly beyond the one before in query order and
/// every backward page wholly before it, so that no id is met twice in one direction. Which
/// items a walk should have met is not known without the store's history, so it is not checked.
template <typename K>
class PagingWalk
{
public:
    PagingWalk(std::string name, const TSQueryOptions<K>& query, int forward, int backward)
        : name_(std::move(name)), query_(query), forwardLeft_(forward), backwardLeft_(backward)
    {
    }

    const std::string& name() const { return name_; }

    /// Checks one page's ids as fetched in the walk's current direction; the faults found.
    std::vector<std::string> check(const std::vector<K>& ids)
    {
        std::vector<std::string> out;
        const bool ascending = query_.pageSort() == TSItemOrder::Ascending;
        for (std::size_t i = 1; i < ids.size(); ++i)
            if (!(ascending ? ids[i - 1] < ids[i] : ids[i] < ids[i - 1]))
                out.push_back(name_ + ": page items " + text(ids[i - 1]) + " and " + text(ids[i]) + " break the " +
                              (ascending ? "ascending" : "descending") + " page sort");
        if (ids.empty())
            return out;
        const auto first = *std::min_element(ids.begin(), ids.end(), [&](const K& a, const K& b) { return before(a, b); });
        const auto last = *std::max_element(ids.begin(), ids.end(), [&](const K& a, const K& b) { return before(a, b); });
        if (!pages_ && query_.startPositionSpecified() && before(first, query_.start))
            out.push_back(name_ + ": the first page holds " + text(first) + ", before its start " + text(query_.start));
        if (pages_ && !backward_ && !before(pageLast_, first))
            out.push_back(name_ + ": a next page holds " + text(first) + ", not beyond " + text(pageLast_) +
                          " on the page before");
        if (pages_ && backward_ && !before(last, pageFirst_))
            out.push_back(name_ + ": a previous page holds " + text(last) + ", not before " + text(pageFirst_) +
                          " on the page after");
        pageFirst_ = first;
        pageLast_ = last;
        ++pages_;
        return out;
    }

    /// Whether to ask for the next page, the previous page, or stop.
    enum class Step
    {
        Next,
        Previous,
        Stop
    };
    Step step(bool hasNext, bool hasPrevious)
    {
        if (!backward_ && forwardLeft_ > 0 && hasNext) {
            --forwardLeft_;
            return Step::Next;
        }
        if (backwardLeft_ > 0 && hasPrevious) {
            backward_ = true;
            --backwardLeft_;
            return Step::Previous;
        }
        return Step::Stop;
    }

private:
    bool before(const K& a, const K& b) const { return query_.queryOrder() == TSQueryOrder::Ascending ? a < b : b < a; }

    const std::string name_;
    const TSQueryOptions<K> query_;
    int forwardLeft_;
    int backwardLeft_;
    bool backward_ = false;
    int pages_ = 0;
    K pageFirst_{};  // of the last page, in query order
    K pageLast_{};
};

template <typename Handle, typename View>
struct Object
{
    std::string name;
    std::shared_ptr<Handle> handle;
    std::shared_ptr<View> view;
};

/// One application: its own pool, connection, notification client and sync client.
struct SoakClient
{
    int number = 0;
    std::shared_ptr<ThreadedExecutor> pool;
    std::shared_ptr<pellwire::IClient> pellwire;
    std::shared_ptr<notify::INotificationClient> notifications;
    std::shared_ptr<ITSClient> client;
    std::vector<Object<ITSDocument, DocumentView>> documents;
    std::vector<Object<ITSList, CollectionView>> lists;
    std::vector<Object<ITSMap, CollectionView>> maps;
    std::vector<Object<ITSStream, StreamView>> streams;
    std::shared_ptr<std::atomic<int>> inFlight = std::make_shared<std::atomic<int>>(0);
    std::mt19937_64 random;
    long long written = 0;
    bool stopped = false;  // an object could not be opened again: the client works no more
    bool listener = false;  // writes nothing: switches its subscriptions and walks pages
    /// By SID, how many events the store had published when this client opened the object.
    std::map<std::string, std::size_t> openedAt;

    void shutdown()
    {
        if (client)
            client->shutdown(2000);
        if (notifications)
            notifications->Shutdown();
        if (pellwire)
            pellwire->stop();
        documents.clear();
        lists.clear();
        maps.clear();
        streams.clear();
        client.reset();
        notifications.reset();
        pellwire.reset();
        if (pool)
            pool->stop();
        pool.reset();
    }

    /// As an application shuts down while its calls are under way: the sync client at once, then
    /// the notification and Pellwire clients, then the pool, which it lets go. It still holds its
    /// objects, so nothing is answered by their end.
    void stopKeepingObjects()
    {
        client->shutdown(0);
        notifications->Shutdown();
        pellwire->stop();
        pool->stop();
        pool.reset();
    }
};

class Soak
{
public:
    explicit Soak(Options options) : options_(std::move(options)) {}

    int run()
    {
        printOptions();
        // A sanitizer's runtime starts a thread of its own with the first thread made: count after it.
        std::thread([] {}).join();
        const int threadsBefore = countEntries("/proc/self/task");
        const int descriptorsBefore = countEntries("/proc/self/fd");
        bool ran = false;
        {
            Services services;
            ran = start(services) && work(services) &&
                  (options_.shutdownInFlight ? shutDownInFlight() : settle(services));
            if (!options_.shutdownInFlight)
                compare(services);
            for (auto& client : clients_)
                client->shutdown();
            clients_.clear();
            services.gateway->stop();
            faults_ = injector_ ? injector_->counts() : gateway::FaultCounts{};
            lostConfirmations_ = injector_ ? options_.lostConfirmations : 0;
            reconnects_ = static_cast<long long>(services.gateway->connections().size()) - options_.clients -
                          (listening() ? 1 : 0) - (readerConnected_ ? 1 : 0);
        }
        injector_.reset();
        // Nothing of the run may remain: its threads end and its sockets close as it shuts down.
        const bool threadsGone =
            waitFor([&] { return countEntries("/proc/self/task") <= threadsBefore; }, 10s);
        check(threadsGone, "threads left after shutdown: " +
                               std::to_string(countEntries("/proc/self/task") - threadsBefore));
        const bool descriptorsGone =
            waitFor([&] { return countEntries("/proc/self/fd") <= descriptorsBefore; }, 10s);
        check(descriptorsGone, "sockets or files left open after shutdown: " +
                                   std::to_string(countEntries("/proc/self/fd") - descriptorsBefore));
        return report(ran);
    }

private:
    struct Services
    {
        gateway::SubscriptionService subscriptions;  // outlive the gateway, whose thread calls them
        gateway::DataService data;
        std::unique_ptr<gateway::Gateway> gateway = std::make_unique<gateway::Gateway>();
        std::shared_ptr<OrvaloSyncClientConfigurationProvider> configuration;
        CertificateCollection certificates{""};
    };

    void printOptions() const
    {
        const auto& r = options_.rates;
        std::printf("lumo-soak --seed %llu --duration %g --clients %d --objects %d --settle %g --interval %d "
                    "--in-flight %d --drop-tcp %g --server-close %g --busy %g --slow-reply %g --lost-reply %g "
                    "--slow-notification %g --lost-confirmations %d --shutdown-in-flight %d\n",
                    static_cast<unsigned long long>(options_.seed), options_.duration, options_.clients,
                    options_.objects, options_.settle, options_.interval, options_.inFlight, r.dropTcp,
                    r.serverClose, r.busy, r.slowReply, r.lostReply, r.slowNotification, options_.lostConfirmations,
                    options_.shutdownInFlight ? 1 : 0);
        std::printf("  --lost-context-reply %g --slow-context-reply %g\n", r.lostContextReply, r.slowContextReply);
        if (options_.removalMix > 0 || r.minNotificationDelay.count() > 0)
            std::printf("  --removal-mix %d --least-notification-delay %lld\n", options_.removalMix,
                        static_cast<long long>(r.minNotificationDelay.count()));
        if (options_.outages > 0 || options_.retryPeriod != 30 || options_.requestTimeout > 0 ||
            options_.resubscribe > 0 || options_.reopen > 0)
            std::printf("  --outages %d --retry-period %g --request-timeout %g --resubscribe %g --reopen %g\n",
                        options_.outages, options_.retryPeriod, options_.requestTimeout, options_.resubscribe,
                        options_.reopen);
        std::fflush(stdout);
    }

    void check(bool passed, const std::string& failure)
    {
        std::lock_guard<std::mutex> lock(checkMutex_);
        if (passed) {
            ++passed_;
            return;
        }
        ++failed_;
        std::printf("FAILED: %s\n", failure.c_str());
        std::fflush(stdout);
    }

    std::string tag(SoakClient& client) { return "c" + std::to_string(client.number) + "-" + std::to_string(++client.written); }
    static std::shared_ptr<ITSJsonObject> data(const Json& json) { return ITSFactory::createParser()->parse(json.dump()); }

    /// Counts the operation until its answer; `next` sees a value answer first, so work it starts
    /// is counted before this operation is settled and the count of unanswered ones never dips.
    template <typename T>
    void track(SoakClient& client, const std::string& name, const future<T>& answer,
               std::function<void(const T&)> next = nullptr)
    {
        const int id = ledger_->begin(client.number, name);
        ++*client.inFlight;
        auto ledger = ledger_;
        auto inFlight = client.inFlight;
        // The failure also comes when the pool the answer was left to never runs it (a client that
        // shut down with work in flight stopped it): it is told when that pool goes.
        answer
            .then([ledger, inFlight, id, next = std::move(next)](const T& result) {
                if (next)
                    next(result);
                ledger->settle(id, succeeded(result));
                --*inFlight;
            })
            .then([] {},
                  [ledger, inFlight, id](const std::exception_ptr&) {
                      ledger->settle(id, false);
                      --*inFlight;
                  });
    }

    // ---- start: the gateway, the clients and their objects ----

    bool start(Services& s)
    {
        s.data.install(*s.gateway);
        s.data.keepDocuments();
        s.data.publishTo(s.subscriptions);
        s.data.keepStreams(s.subscriptions);
        s.data.collections().keep();
        s.data.collections().publishTo(s.subscriptions);
        s.subscriptions.setReply(gateway::SubscriptionReply{2000, 100, 0});
        s.subscriptions.install(*s.gateway);
        s.configuration = std::make_shared<OrvaloSyncClientConfigurationProvider>(
            std::unordered_map<std::string, std::string>{{"LUMOPellwireServiceAddr", s.gateway->url()},
                                                         {"LUMODataServiceAddr", "https://cds.test"}});
        for (int i = 0; i < options_.clients + (listening() ? 1 : 0); ++i) {
            auto client = std::make_unique<SoakClient>();
            client->number = i;
            client->listener = i == options_.clients;
            client->random.seed(options_.seed + 1000003ULL * (i + 1));
            client->pool = std::make_shared<ThreadedExecutor>(4, "Soak" + std::to_string(i));
            client->pellwire = pellwire::ClientFactory::create(client->pool, AuthData("token", "data_sync", s.certificates),
                                                               s.configuration, ClientMetadata(), timings_);
            client->notifications = notify::NotificationClientFactory::CreateNotificationClient(
                client->pool, nullptr, "token", client->pellwire, s.configuration, timings_);
            client->notifications->Init("data_sync");
            client->client = ITSFactory::createClient(client->pool, ITSFactory::createParser(), client->notifications,
                                                      client->notifications,
                                                      std::weak_ptr<ITNHttpTransport>(client->pellwire),
                                                      s.configuration, TSClientInfo{}, timings_);
            client->pellwire->connect();
            clients_.push_back(std::move(client));
        }
        // The first client creates every object before the others open them.
        for (auto& client : clients_) {
            const auto mode = client->number == 0 ? ITSOpenOptions::CreateNew : ITSOpenOptions::OpenExisting;
            for (int i = 0; i < options_.objects; ++i) {
                const std::string n = std::to_string(i);
                if (!open(*client, client->documents, "soak-doc-" + n, mode, &ITSClient::openDocument) ||
                    !open(*client, client->lists, "soak-list-" + n, mode, &ITSClient::openList) ||
                    !open(*client, client->maps, "soak-map-" + n, mode, &ITSClient::openMap) ||
                    (!client->listener &&
                     !open(*client, client->streams, "soak-stream-" + n, mode, &ITSClient::openStream)))
                    return false;
            }
            // Nobody writes yet: what the store published so far is older than what the opens read.
            const auto opened = [&](const auto& objects) {
                for (const auto& object : objects)
                    client->openedAt[object.handle->getSid()] = s.subscriptions.published(object.handle->getSid()).size();
            };
            opened(client->documents);
            opened(client->lists);
            opened(client->maps);
            for (auto& document : client->documents)
                document.view->startFrom(toJson(document.handle->getData()));
        }
        // The views start empty, so every change must be heard from here on.
        const bool subscribed = waitFor([&] { return allSubscribed(); }, 60s);
        check(subscribed, "not every object was subscribed before the faults started");
        if (!subscribed)
            return false;
        // Lost confirmations leave objects pending until the client gives up waiting and asks again.
        s.subscriptions.dropConfirmations(options_.lostConfirmations);
        auto rates = options_.rates;
        // Some held answers come after the client stopped waiting for them, some before.
        rates.maxContextReplyDelay = 2 * std::chrono::duration_cast<std::chrono::milliseconds>(timings_.pellwire.replyTimeout);
        injector_ = std::make_shared<gateway::FaultInjector>(options_.seed, rates);
        s.gateway->injectFaults(injector_);
        return true;
    }

    template <typename Handle, typename View, typename Open>
    bool open(SoakClient& client, std::vector<Object<Handle, View>>& into, const std::string& name, std::int32_t mode,
              Open method)
    {
        auto view = std::make_shared<View>("client " + std::to_string(client.number) + " " + name);
        const auto result = ((*client.client).*method)(view, OpenOptions(name, mode)).get(60s);
        const bool opened = result && result->success && result->value;
        check(opened, "client " + std::to_string(client.number) + " could not open " + name +
                          (result ? ": " + result->error.message : std::string(": no answer")));
        if (opened)
            into.push_back({name, result->value, view});
        return opened;
    }

    template <typename F>
    void forEachView(const F& each) const
    {
        for (const auto& client : clients_) {
            for (const auto& o : client->documents)
                each(static_cast<const ObserverBase&>(*o.view));
            for (const auto& o : client->lists)
                each(static_cast<const ObserverBase&>(*o.view));
            for (const auto& o : client->maps)
                each(static_cast<const ObserverBase&>(*o.view));
            for (const auto& o : client->streams)
                each(static_cast<const ObserverBase&>(*o.view));
        }
    }

    bool allSubscribed() const
    {
        bool all = true;
        forEachView([&](const ObserverBase& view) { all = all && view.state() == TSSubscriptionState::Established; });
        return all;
    }

    // ---- work: random operations while the gateway injects faults ----

    bool work(Services& s)
    {
        std::vector<std::thread> workers;
        const auto begin = Clock::now();
        const auto end = begin + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(options_.duration));
        for (auto& client : clients_)
            workers.emplace_back([this, &client, end] {
                std::uniform_int_distribution<int> pause(1, 2 * options_.interval);
                while (Clock::now() < end && !client->stopped) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause(client->random)));
                    if (*client->inFlight >= options_.inFlight)
                        continue;
                    if (client->listener)
                        listen(*client);
                    else
                        act(*client);
                }
            });
        if (options_.outages > 0 && !options_.shutdownInFlight)
            workers.emplace_back([this, &s, begin] { outages(s, begin); });
        for (auto& worker : workers)
            worker.join();
        working_ = false;
        if (!options_.shutdownInFlight)
            injector_->stop();
        return true;
    }

    // ---- outages: every upgrade refused for a while ----

    /// How one outage went.
    struct OutageRecord
    {
        std::string how;  ///< how the connections were ended
        double seconds = 0;
        int upgrades = 0;        ///< upgrade requests the gateway saw meanwhile
        long long allowed = 0;   ///< the most the clients' back-off allows in that time
        std::size_t operations = 0;  ///< made inside it, token updates apart
        int updates = 0;
        std::vector<std::string> refusals;  ///< the errors token updates were answered with
    };

    /// The outages, spread over the work: the first a quarter of the way in.
    void outages(Services& s, Clock::time_point begin)
    {
        std::mt19937_64 random(options_.seed ^ 0x6f75746167650000ULL);
        for (int i = 0; i < options_.outages; ++i) {
            const auto at = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                        options_.duration * (4 * i + 1) / (4 * options_.outages)));
            std::this_thread::sleep_until(at);
            outage(s, i + 1, random);
        }
    }

    /// The upgrade attempts one client's back-off allows in `seconds` with `updates` token updates:
    /// each update may start an attempt at once, and after every attempt the client waits a delay
    /// that doubles from the least back-off up to the greatest. Counted as if each update started
    /// the delays afresh, which allows more than a client that keeps its back-off makes.
    long long allowedUpgrades(double seconds, int updates) const
    {
        const auto& p = timings_.pellwire;
        auto delay = std::max(std::min(p.reconnectMinDelay, p.backoffDefaultMin), std::chrono::milliseconds(1));
        long long run = 1;
        for (double spent = 0;; ++run) {
            spent += std::chrono::duration<double>(delay).count();
            if (spent > seconds)
                break;
            delay = std::min(delay * 2, std::max(delay, p.reconnectMaxDelay));
        }
        return (1 + updates) * run + 2;
    }

    /// One outage: every upgrade refused with 503 and every connection ended (dropped, or closed
    /// with a status that denies the client or puts it in error). Each client updates its token
    /// at once, some a second time, and the clients go on working. The outage lasts until every
    /// operation made in its first second is answered, or that answer is overdue.
    void outage(Services& s, int number, std::mt19937_64& random)
    {
        static const std::vector<std::pair<unsigned, std::string>> ends{
            {0, "dropped"}, {401, "Unauthorized"}, {410, "Gone"}, {406, "Not Acceptable"}, {417, "Expectation Failed"}};
        const auto& end = ends[random() % ends.size()];
        OutageRecord record;
        record.how = end.first == 0 ? "dropped" : "closed " + std::to_string(end.first);
        const std::string name = "outage " + std::to_string(number) + " (connections " + record.how + ")";
        s.gateway->refuseUpgrades(-1, 503);
        const int upgradesBefore = s.gateway->upgradeRequests();
        const auto began = Clock::now();
        std::vector<std::shared_ptr<gateway::Connection>> ended;
        for (const auto& connection : s.gateway->connections())
            if (connection->isOpen()) {
                if (end.first == 0)
                    connection->dropTcp();
                else
                    connection->sendClose(end.first, end.second);
                ended.push_back(connection);
            }
        // The clients give their token once they know: as an application does when told it was
        // denied or in error, or at any time while the client reconnects.
        for (const auto& connection : ended)
            connection->waitClosed(10s);
        // For the clients the outage begins once their connections have ended: on a busy machine
        // the close itself may take a while, and no request waits for a connection before then.
        const auto closed = Clock::now();
        const std::size_t first = ledger_->size();
        std::vector<int> updates(clients_.size(), 0);
        // The errors the token updates were answered with, by client and update (from 1).
        auto refusals = std::make_shared<std::map<std::pair<int, int>, std::string>>();  // under checkMutex_
        const auto update = [&](SoakClient& client) {
            using Result = TOperationResult<void, TSharedError>;
            const int nth = ++updates[static_cast<std::size_t>(client.number)];
            track<Result>(client, "token update", client.pellwire->updateToken("token"),
                          [this, refusals, number = client.number, nth](const Result& result) {
                              if (result.error == TSharedError::None)
                                  return;
                              std::lock_guard<std::mutex> lock(checkMutex_);
                              (*refusals)[{number, nth}] = result.message;
                          });
        };
        // Writes of this thread's own, beside the clients' work (which may have all it may have
        // in flight): documents, which no client opens again meanwhile.
        int written = 0;
        const auto write = [&](SoakClient& client) {
            const auto& document = client.documents[random() % client.documents.size()];
            const std::string tag = "o" + std::to_string(number) + "-c" + std::to_string(client.number) + "-" +
                                    std::to_string(++written);
            track(client, "document set", document.handle->setData(data({{"w", tag}}), nullptr));
        };
        for (auto& client : clients_) {
            update(*client);
            if (!client->listener)
                write(*client);
        }
        std::this_thread::sleep_for(500ms);
        for (auto& client : clients_) {
            if (random() % 2 == 0)
                update(*client);  // a second update while the first still waits
            if (!client->listener)
                write(*client);
        }
        std::this_thread::sleep_for(500ms);
        const std::size_t last = ledger_->size();
        // What a request may take waiting for a connection: its retry period and one request
        // timeout, with room for a busy machine, counted from the end of the connections.
        const auto& t = timings_;
        const auto due = std::chrono::duration<double>(t.sync.maxRetryPeriod) +
                         std::max({t.sync.requestTimeout, t.pellwire.replyTimeout, t.pellwire.deferredRequestTimeout}) +
                         10s;
        std::vector<std::string> waiting;
        waitFor([&] { return (waiting = ledger_->unanswered(first, last, "token update", true)).empty(); },
                due - (Clock::now() - closed));
        s.gateway->clearFaults();
        record.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        record.upgrades = s.gateway->upgradeRequests() - upgradesBefore;
        for (const int n : updates)
            record.allowed += allowedUpgrades(record.seconds, n);
        record.operations = last - first;
        for (const int n : updates)
            record.operations -= static_cast<std::size_t>(n);
        check(record.upgrades <= record.allowed,
              name + ": " + std::to_string(record.upgrades) + " upgrade requests in " + std::to_string(record.seconds) +
                  " s, where the clients' back-off allows at most " + std::to_string(record.allowed));
        check(waiting.empty(), name + ": " + std::to_string(waiting.size()) +
                                   " operations made inside it were not answered within their retry period and one "
                                   "request timeout (" + std::to_string(std::chrono::duration<double>(due).count()) +
                                   " s from the end of the connections) while every upgrade was refused:\n  " +
                                   join(waiting));
        // Once the gateway takes connections again, the token updates are answered.
        std::vector<std::string> updating;
        const bool updated =
            waitFor([&] { return (updating = ledger_->unanswered(first, last, "token update", false)).empty(); }, 30s);
        check(updated, name + ": token updates not answered 30 s after it ended:\n  " + join(updating));
        for (const int n : updates)
            record.updates += n;
        const auto open = [&] {
            const auto connections = s.gateway->connections();
            return std::count_if(connections.begin(), connections.end(), [](const auto& c) { return c->isOpen(); });
        };
        const bool connected = waitFor([&] { return open() >= static_cast<long>(clients_.size()); }, 30s);
        check(connected, name + ": " + std::to_string(open()) + " of " + std::to_string(clients_.size()) +
                             " clients connected again 30 s after it ended");
        // The gateway refused no token, only connections, and every client has connected again
        // (checked above) with the token it was given: so every token update of the outage is
        // answered with success. One given before the client noticed a dropped connection, or whose
        // answer was lost with its connection, waits for the next session; one replaced by a later
        // update is answered as that one is. A failure here is a wrong answer.
        std::vector<std::string> refused;
        {
            std::lock_guard<std::mutex> lock(checkMutex_);
            for (const auto& [which, message] : *refusals) {
                const auto line = "client " + std::to_string(which.first) + " update " + std::to_string(which.second) +
                                  ": " + message;
                record.refusals.push_back(line);
                refused.push_back(line);
            }
        }
        check(refused.empty(), name + ": token updates answered with an error though no token was refused:\n  " +
                                   join(refused));
        std::lock_guard<std::mutex> lock(checkMutex_);
        outageRecords_.push_back(record);
    }

    /// Each client adds a burst of operations, so that some wait behind others in flight, and
    /// shuts down at once under the faults (`SoakClient::stopKeepingObjects`), all at the same
    /// time: every operation must be answered within the bound, and only once.
    bool shutDownInFlight()
    {
        for (auto& client : clients_)
            for (int i = 0; i < options_.inFlight && !client->listener; ++i)
                act(*client);
        std::vector<std::thread> stopping;
        for (auto& client : clients_)
            stopping.emplace_back([&client] { client->stopKeepingObjects(); });
        for (auto& thread : stopping)
            thread.join();
        injector_->stop();
        const bool answered = waitFor([&] { return ledger_->unanswered() == 0; }, 10s);
        check(answered, std::to_string(ledger_->unanswered()) + " operations were never answered after shutdown");
        std::size_t failedOperations = 0;
        const auto answeredWrongly = ledger_->faults(failedOperations);
        check(answeredWrongly.empty(), "operations not answered exactly once:\n  " + join(answeredWrongly));
        failedOperations_ = failedOperations;
        return answered;
    }

    template <typename T>
    const T& pick(SoakClient& client, const std::vector<T>& from)
    {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(client.random)];
    }
    int draw(SoakClient& client, int below) { return std::uniform_int_distribution<int>(0, below - 1)(client.random); }

    /// An item id the view knows, or `fallback` when it knows none.
    std::string someItem(SoakClient& client, const CollectionView& view, const std::string& fallback)
    {
        const auto ids = view.itemIds();
        return ids.empty() ? fallback : ids[draw(client, static_cast<int>(ids.size()))];
    }

    bool chance(SoakClient& client, double share)
    {
        return share > 0 && std::uniform_real_distribution<double>(0, 1)(client.random) < share;
    }

    /// One random operation.
    void act(SoakClient& client)
    {
        if (chance(client, options_.resubscribe)) {
            resubscribe(client);
            return;
        }
        // A reopen waits until nothing of the client is in flight: a reply to the instance let go
        // may still be told to the observer, as may the same change's event by the new instance.
        if (chance(client, options_.reopen)) {
            if (waitFor([&] { return *client.inFlight == 0; }, 60s))
                reopen(client);
            return;
        }
        if (options_.removalMix > 0) {
            actOnSharedItems(client);
            return;
        }
        if (draw(client, 4) == 0) {
            page(client);
            return;
        }
        const int kind = draw(client, 100);
        if (kind < 20)
            actOnDocument(client);
        else if (kind < 50)
            actOnList(client);
        else if (kind < 80)
            actOnMap(client);
        else if (kind < 97)
            actOnStream(client);
        else
            track(client, "token update", client.pellwire->updateToken("token"));
    }

    /// The removal mix: every client mutates, removes, reads and sets the same few list and map
    /// items, so that one often finds an item another removed before that removal's event comes.
    void actOnSharedItems(SoakClient& client)
    {
        if (draw(client, 8) == 0) {
            page(client);
            return;
        }
        // Streams only matter here when they are opened again.
        if (options_.reopen > 0 && draw(client, 10) == 0) {
            actOnStream(client);
            return;
        }
        const int op = draw(client, 8);
        if (draw(client, 4) != 0) {
            const auto& map = pick(client, client.maps);
            actOnItem(client, "map", *map.handle, "k" + std::to_string(draw(client, options_.removalMix)), op);
            return;
        }
        const auto& list = pick(client, client.lists);
        // The list's newest few items: new ones are added as old ones go.
        auto ids = list.view->itemIds();
        std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return std::stoll(a) > std::stoll(b); });
        ids.resize(std::min<std::size_t>(ids.size(), static_cast<std::size_t>(options_.removalMix)));
        if (ids.empty() || op == 0)
            track(client, "list insert", list.handle->addItem(data({{"w", tag(client)}}), nullptr));
        else
            actOnItem(client, "list", *list.handle, std::stoll(ids[draw(client, static_cast<int>(ids.size()))]), op);
    }

    /// One operation of the removal mix on the item `id`, chosen by `op` (0 to 7).
    template <typename Collection, typename Id>
    void actOnItem(SoakClient& client, const std::string& kind, Collection& collection, const Id& id, int op)
    {
        if (op < 3)
            track(client, kind + " mutate", collection.mutateItem(id, std::make_shared<Increment>(tag(client)), nullptr));
        else if (op < 6)
            track(client, kind + " remove", collection.removeItem(id));
        else if (op < 7)
            track(client, kind + " read", collection.getItem(id));
        else
            track(client, kind + " set", collection.setItem(id, data({{"w", tag(client)}}), nullptr));
    }

    /// A list or map unsubscribed and at once subscribed again, as an application does that
    /// pauses and resumes: its observer hears each change once, and never an older one again.
    void resubscribe(SoakClient& client)
    {
        ++resubscriptions_;
        if (draw(client, 2) == 0) {
            const auto& list = pick(client, client.lists);
            list.handle->unsubscribe();
            list.handle->subscribe();
        } else {
            const auto& map = pick(client, client.maps);
            map.handle->unsubscribe();
            map.handle->subscribe();
        }
    }

    bool listening() const { return options_.resubscribe > 0 && !options_.shutdownInFlight; }

    /// The listening client's step: now and then a paging walk, otherwise one of its documents,
    /// lists or maps unsubscribed and subscribed again: at once, after a pause of up to 400 ms,
    /// or twice in a row.
    void listen(SoakClient& client)
    {
        if (draw(client, 4) == 0) {
            page(client);
            return;
        }
        ++resubscriptions_;
        const int how = draw(client, 3);
        const int pause = draw(client, 401);
        const auto again = [&](auto& handle) {
            handle.unsubscribe();
            if (how == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            handle.subscribe();
            if (how == 2) {
                handle.unsubscribe();
                handle.subscribe();
            }
        };
        switch (draw(client, 3)) {
        case 0:
            again(*pick(client, client.documents).handle);
            break;
        case 1:
            again(*pick(client, client.lists).handle);
            break;
        default:
            again(*pick(client, client.maps).handle);
        }
    }

    /// A list, map or stream let go and opened again, OnDemand, with the same observer, as an
    /// application that keeps one observer for the object does.
    void reopen(SoakClient& client)
    {
        const auto any = [&](auto& objects) -> auto& {
            return objects[static_cast<std::size_t>(draw(client, static_cast<int>(objects.size())))];
        };
        switch (draw(client, 3)) {
        case 0:
            reopen(client, any(client.lists), &ITSClient::openList);
            break;
        case 1:
            reopen(client, any(client.maps), &ITSClient::openMap);
            break;
        default:
            reopen(client, any(client.streams), &ITSClient::openStream);
        }
    }

    template <typename Handle, typename View, typename Open>
    void reopen(SoakClient& client, Object<Handle, View>& object, Open method)
    {
        object.handle.reset();
        if constexpr (std::is_same_v<View, CollectionView>)
            object.view->reopened();
        std::string error = "no answer";
        // An open may fail under the faults: the application tries again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto result =
                ((*client.client).*method)(object.view, OpenOptions(object.name, ITSOpenOptions::OpenExisting)).get(60s);
            if (result && result->success && result->value) {
                object.handle = result->value;
                ++reopens_;
                return;
            }
            if (result)
                error = result->error.message;
        }
        check(false, object.view->name() + " could not be opened again: " + error);
        client.stopped = true;
    }

    void actOnDocument(SoakClient& client)
    {
        const auto& document = pick(client, client.documents);
        switch (draw(client, 5)) {
        case 0:
        case 1:
            track(client, "document set", document.handle->setData(data({{"w", tag(client)}}), nullptr));
            break;
        case 2:
        case 3:
            track(client, "document mutate",
                  document.handle->mutateData(std::make_shared<Increment>(tag(client)), nullptr));
            break;
        default:
            track(client, "document ttl", document.handle->setTtl(3600 + draw(client, 3600)));
        }
    }

    void actOnList(SoakClient& client)
    {
        const auto& list = pick(client, client.lists);
        const long long index = std::stoll(someItem(client, *list.view, "0"));
        switch (draw(client, 9)) {
        case 0:
        case 1:
        case 2:
            track(client, "list insert", list.handle->addItem(data({{"w", tag(client)}}), nullptr));
            break;
        case 3:
            track(client, "list set", list.handle->setItem(index, data({{"w", tag(client)}}), nullptr));
            break;
        case 4:
            track(client, "list mutate", list.handle->mutateItem(index, std::make_shared<Increment>(tag(client)), nullptr));
            break;
        case 5:
            track(client, "list remove", list.handle->removeItem(index));
            break;
        case 6:
            track(client, "list context", list.handle->mutateContext(std::make_shared<Increment>(tag(client))));
            break;
        case 7:
            track(client, "list item ttl", list.handle->setItemTtl(index, 3600 + draw(client, 3600)));
            break;
        default:
            track(client, "list ttl", list.handle->setTtl(3600 + draw(client, 3600)));
        }
    }

    void actOnMap(SoakClient& client)
    {
        const auto& map = pick(client, client.maps);
        const std::string key = "k" + std::to_string(draw(client, 8));
        switch (draw(client, 8)) {
        case 0:
        case 1:
        case 2:
            track(client, "map set", map.handle->setItem(key, data({{"w", tag(client)}}), nullptr));
            break;
        case 3:
            track(client, "map mutate", map.handle->mutateItem(key, std::make_shared<Increment>(tag(client)), nullptr));
            break;
        case 4:
            track(client, "map remove", map.handle->removeItem(someItem(client, *map.view, key)));
            break;
        case 5:
            track(client, "map context", map.handle->setContext(data({{"w", tag(client)}})));
            break;
        case 6:
            track(client, "map item ttl", map.handle->setItemTtl(key, 3600 + draw(client, 3600)));
            break;
        default:
            track(client, "map ttl", map.handle->setTtl(3600 + draw(client, 3600)));
        }
    }

    void actOnStream(SoakClient& client)
    {
        const auto& stream = pick(client, client.streams);
        if (draw(client, 10) == 0)
            track(client, "stream ttl", stream.handle->setTtl(3600 + draw(client, 3600)));
        else
            track(client, "stream publish", stream.handle->publishMessage(data({{"w", tag(client)}})));
    }

    /// Starts a walk through a list or a map: a random page size, query order, page sort and
    /// start, a few pages forward and sometimes a few back. Each page is an operation of its own.
    void page(SoakClient& client)
    {
        if (draw(client, 2) == 0) {
            const auto& list = pick(client, client.lists);
            auto query = pageQuery<std::int64_t>(client);
            if (query.startSpecified)
                query.start = std::stoll(someItem(client, *list.view, "0"));
            walk(client, list.name, *list.handle, query);
        } else {
            const auto& map = pick(client, client.maps);
            auto query = pageQuery<std::string>(client);
            if (query.startSpecified)
                query.start = "k" + std::to_string(draw(client, 8));
            walk(client, map.name, *map.handle, query);
        }
    }

    template <typename K>
    TSQueryOptions<K> pageQuery(SoakClient& client)
    {
        TSQueryOptions<K> query;
        query.startSpecified = draw(client, 2) == 0;
        query.size = 1 + static_cast<std::uint64_t>(draw(client, 5));
        query.setOrder(draw(client, 2));
        query.setPageSort(draw(client, 2));
        return query;
    }

    template <typename Collection, typename K>
    void walk(SoakClient& client, const std::string& name, const Collection& collection, const TSQueryOptions<K>& query)
    {
        const int forward = draw(client, 4);
        const int backward = draw(client, 3) == 0 ? 1 + draw(client, 2) : 0;
        auto walk = std::make_shared<PagingWalk<K>>(
            "client " + std::to_string(client.number) + " paging " + name + " by " + std::to_string(query.size) +
                (query.queryOrder() == TSQueryOrder::Ascending ? " ascending" : " descending") +
                (query.pageSort() == TSItemOrder::Ascending ? " sorted up" : " sorted down") +
                (query.startPositionSpecified() ? " from " + text(query.start) : std::string()),
            query, forward, backward);
        paging_->walk();
        turnPage<typename Collection::PaginatorResult>(client, walk, collection.queryItems(query));
    }

    /// Counts one page, checks it, and asks for the next step of its walk while the work lasts.
    template <typename PageResult, typename K>
    void turnPage(SoakClient& client, const std::shared_ptr<PagingWalk<K>>& walk, const future<PageResult>& page)
    {
        auto paging = paging_;
        track<PageResult>(client, "paging", page, [this, &client, walk, paging](const PageResult& result) {
            if (!result.success) {
                // A failed request under faults ends the walk; running past the end is a fault.
                if (result.error.status == 0 && result.error.code == SyncError::AT_END)
                    paging->fault(walk->name() + ": a page failed as beyond the end: " + result.error.message);
                return;
            }
            if (!result.value) {
                paging->fault(walk->name() + ": a page answered success without a page");
                return;
            }
            paging->page();
            std::vector<K> ids;
            for (const auto& item : result.value->getItems())
                ids.push_back(idOf(*item));
            for (auto& line : walk->check(ids))
                paging->fault(std::move(line));
            if (!working_)
                return;
            switch (walk->step(result.value->hasNextPage(), result.value->hasPreviousPage())) {
            case PagingWalk<K>::Step::Next:
                turnPage(client, walk, result.value->requestNextPage());
                break;
            case PagingWalk<K>::Step::Previous:
                turnPage(client, walk, result.value->requestPreviousPage());
                break;
            case PagingWalk<K>::Step::Stop:
                break;
            }
        });
    }

    // ---- settle and compare ----

    bool settle(Services&)
    {
        const auto limit = std::chrono::duration<double>(options_.settle);
        const bool answered = waitFor([&] { return ledger_->unanswered() == 0; }, limit);
        check(answered, std::to_string(ledger_->unanswered()) + " operations were never answered");
        const bool subscribed = waitFor([&] { return allSubscribed(); }, limit);
        check(subscribed, "not every object was subscribed again once the faults stopped");
        return answered && subscribed;
    }

    /// What a client answers for one item or context: its data, null for "no such item", or the
    /// text of another failure.
    template <typename Result>
    static Json answered(const future<Result>& answer)
    {
        const auto result = answer.get(30s);
        if (!result)
            return "<no answer>";
        if (!result->success)
            return result->error.status == 404 ? Json() : Json("<error " + result->error.message + ">");
        return result->value ? toJson(result->value->getData()) : Json();
    }

    /// Each client's objects and observers against the store; the differences, empty when they agree.
    std::vector<std::string> differences(StoreReader& reader)
    {
        std::vector<std::string> out;
        for (const auto& client : clients_) {
            for (const auto& document : client->documents) {
                const auto stored = reader.document(document.handle->getSid());
                const auto held = toJson(document.handle->getData());
                if (!stored)
                    out.push_back("the store has no document " + document.name);
                else if (held != *stored)
                    out.push_back(document.view->name() + ": the store holds " + stored->dump() + ", the document " +
                                  held.dump());
                else if (!document.view->endsAt(*stored))
                    out.push_back(document.view->name() + ": the last state its observer heard is not " + stored->dump());
            }
            const auto compareCollections = [&](const auto& objects, const std::string& kind, const auto& itemOf) {
                for (const auto& collection : objects) {
                    if (!collection.handle)
                        continue;  // it could not be opened again, a failure already
                    const auto stored = reader.collection(kind, collection.handle->getSid());
                    if (!stored) {
                        out.push_back("the store has no " + kind + " " + collection.name);
                        continue;
                    }
                    auto ids = collection.view->itemIds();
                    for (const auto& entry : stored->items)
                        ids.push_back(entry.first);
                    std::sort(ids.begin(), ids.end());
                    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
                    for (const auto& id : ids) {
                        const auto found = stored->items.find(id);
                        const Json expected = found == stored->items.end() ? Json() : found->second;
                        // The observer first: while it has not caught up, the item is not read, so
                        // the check adds no reads of its own to a client still hearing changes.
                        if (!collection.view->endsAt(id, expected)) {
                            out.push_back(collection.view->name() + ": the last its observer heard of item " + id +
                                          " is not " + expected.dump());
                            continue;
                        }
                        const Json held = itemOf(*collection.handle, id);
                        if (held != expected)
                            out.push_back(collection.view->name() + ": item " + id + " is " + expected.dump() +
                                          " in the store, " + held.dump() + " in the client");
                    }
                    const Json context = answered(collection.handle->getContext());
                    if (context != stored->context)
                        out.push_back(collection.view->name() + ": the store's context is " + stored->context.dump() +
                                      ", the client's " + context.dump());
                    else if (!collection.view->contextEndsAt(stored->context))
                        out.push_back(collection.view->name() + ": the last context its observer heard is not " +
                                      stored->context.dump());
                }
            };
            compareCollections(client->lists, "Lists",
                               [](ITSList& list, const std::string& id) { return answered(list.getItem(std::stoll(id))); });
            compareCollections(client->maps, "Maps",
                               [](ITSMap& map, const std::string& id) { return answered(map.getItem(id)); });
        }
        return out;
    }

    /// The views that heard some state more than once and more often than the store wrote it: a
    /// change heard twice. (A write whose reply was lost may be carried out again, a second
    /// revision of the same data that every client subscribed at the time hears, so a state may be
    /// heard as often as it was stored. A state heard once is never a repeat, stored or not: a
    /// context not read yet is heard as empty before its first change.)
    std::vector<std::string> heardTooOften(const gateway::DataService& data) const
    {
        std::vector<std::string> out;
        const auto compareWithStore = [&](const ObserverBase& view, const std::string& sid) {
            const auto stored = data.storedStates(sid);
            for (const auto& [id, states] : view.counts())
                for (const auto& [state, times] : states) {
                    int written = 0;
                    const auto item = stored.find(id);
                    if (item != stored.end()) {
                        const auto found = item->second.find(state);
                        if (found != item->second.end())
                            written = found->second;
                    }
                    if (times > std::max(written, 1))
                        out.push_back(view.name() + " heard " + (id.empty() ? "" : id + " become ") + state + " " +
                                      std::to_string(times) + " times, the store wrote it " + std::to_string(written) +
                                      (written == 1 ? " time" : " times"));
                }
        };
        for (const auto& client : clients_) {
            for (const auto& document : client->documents)
                compareWithStore(*document.view, document.handle->getSid());
            for (const auto& list : client->lists)
                if (list.handle)
                    compareWithStore(*list.view, list.handle->getSid());
            for (const auto& map : client->maps)
                if (map.handle)
                    compareWithStore(*map.view, map.handle->getSid());
        }
        return out;
    }

    /// The line an observer's history holds for an event the store published (see
    /// `ObserverBase::history`).
    static std::string historyLine(const Json& notified)
    {
        const std::string type = notified.value("event_type", "");
        const Json& event = notified["event"];
        const auto is = [&](const std::string& change) {
            return type.size() > change.size() && type.compare(type.size() - change.size(), change.size(), change) == 0;
        };
        const std::string item = event.contains("item_key") ? event["item_key"].get<std::string>()
                                                            : std::to_string(event.value("item_index", -1LL));
        if (type == "document_updated")
            return " " + event["document_data"].dump();
        if (is("_context_updated"))
            return std::string(gateway::CollectionStore::CONTEXT_PART) + " " + event["context_data"].dump();
        if (is("_item_removed"))
            return item + " null";
        if (is("_item_added") || is("_item_updated"))
            return item + " " + event["item_data"].dump();
        return type;
    }

    /// The listening client's observers against the events the store published after its opens:
    /// for each that differs, where and how; empty when each heard every one once and in order.
    std::vector<std::string> historiesUnlikeTheStore(const gateway::SubscriptionService& subscriptions) const
    {
        std::vector<std::string> out;
        const auto compare = [&](const SoakClient& client, const ObserverBase& view, const std::string& sid) {
            const auto events = subscriptions.published(sid);
            std::vector<std::string> stored;
            for (std::size_t i = client.openedAt.at(sid); i < events.size(); ++i)
                stored.push_back(historyLine(events[i]));
            const auto heard = view.history();
            if (heard == stored)
                return;
            std::size_t same = 0;
            while (same < heard.size() && same < stored.size() && heard[same] == stored[same])
                ++same;
            std::string line = view.name() + ": heard " + std::to_string(heard.size()) + " changes, the store made " +
                               std::to_string(stored.size()) + "; from change " + std::to_string(same + 1) + " heard " +
                               (same < heard.size() ? heard[same] : "nothing") + ", stored " +
                               (same < stored.size() ? stored[same] : "nothing");
            std::set<std::string> told;
            for (const auto& change : stored)
                if (std::count(heard.begin(), heard.end(), change) < std::count(stored.begin(), stored.end(), change) &&
                    told.insert(change).second)
                    line += "; missing " + change;
            for (const auto& change : heard)
                if (std::count(heard.begin(), heard.end(), change) > std::count(stored.begin(), stored.end(), change) &&
                    told.insert(change).second)
                    line += "; heard too often " + change;
            out.push_back(line);
        };
        for (const auto& client : clients_) {
            if (!client->listener)
                continue;
            for (const auto& document : client->documents)
                compare(*client, *document.view, document.handle->getSid());
            for (const auto& list : client->lists)
                compare(*client, *list.view, list.handle->getSid());
            for (const auto& map : client->maps)
                compare(*client, *map.view, map.handle->getSid());
        }
        return out;
    }

    /// Items a list holds twice: every add writes data of its own, so a second item with the same
    /// data is an add stored twice (its reply was lost with the connection and the retry, under a
    /// new request id, was a new add to the service). Counted, not failed: the library cannot tell.
    long long duplicatedAdds(StoreReader& reader)
    {
        long long duplicates = 0;
        for (const auto& list : clients_.front()->lists) {
            if (!list.handle)
                continue;
            const auto stored = reader.collection("Lists", list.handle->getSid());
            if (!stored)
                continue;
            std::set<std::string> seen;
            for (const auto& entry : stored->items)
                if (!seen.insert(entry.second.dump()).second)
                    ++duplicates;
        }
        return duplicates;
    }

    void compare(Services& s)
    {
        std::vector<std::string> last{"the store could not be read"};
        try {
            gateway::RawClientOptions reader;
            reader.port = s.gateway->port();
            StoreReader store(reader, 30s);
            readerConnected_ = true;
            // Remote changes may still be on their way: wait until the views agree, or the limit.
            waitFor([&] { return (last = differences(store)).empty(); },
                    std::chrono::duration<double>(std::min(options_.settle, 60.0)));
            duplicatedAdds_ = duplicatedAdds(store);
        } catch (const std::exception& e) {
            last = {std::string("the store could not be read: ") + e.what()};
        }
        check(last.empty(), "views differ from the store:\n  " + join(last));
        std::size_t compared = 0;
        forEachView([&](const ObserverBase& view) {
            ++compared;
            const auto breaks = view.breaks();
            check(breaks.empty(), "changes heard out of turn (going back):\n  " + join(breaks));
        });
        const auto twice = heardTooOften(s.data);
        check(twice.empty(), "changes heard twice:\n  " + join(twice));
        // Subscriptions are established only once the connection's context carries their types, so
        // no notification of theirs is lost for want of a context and the histories are judged whole.
        if (listening()) {
            check(s.subscriptions.undelivered() == 0,
                  "subscription notifications found no context for sync events on their connection");
            std::vector<std::string> unlike;
            waitFor([&] { return (unlike = historiesUnlikeTheStore(s.subscriptions)).empty(); }, 30s);
            check(unlike.empty(), "the listening client's observers did not hear every stored change once and in "
                                  "order:\n  " + join(unlike));
            historiesChecked_ = true;
        }
        std::size_t failedOperations = 0;
        const auto answeredWrongly = ledger_->faults(failedOperations);
        check(answeredWrongly.empty(), "operations not answered exactly once:\n  " + join(answeredWrongly));
        failedOperations_ = failedOperations;
        undelivered_ = s.subscriptions.undelivered();
        const auto pagingFaults = paging_->faults();
        check(pagingFaults.empty(), "pages out of order:\n  " + join(pagingFaults));
        const auto violations = s.data.violations();
        check(violations.empty(), "requests that broke the data service's request frame:\n  " + join(violations));
        long long heard = 0;
        forEachView([&](const ObserverBase& view) { heard += view.changesHeard(); });
        heard_ = heard;
    }

    static std::string join(const std::vector<std::string>& lines)
    {
        std::string out;
        for (std::size_t i = 0; i < lines.size() && i < 20; ++i)
            out += (i ? "\n  " : "") + lines[i];
        if (lines.size() > 20)
            out += "\n  ... and " + std::to_string(lines.size() - 20) + " more";
        return out;
    }

    int report(bool ran)
    {
        check(ran, "the run did not get through its steps");
        const auto& f = faults_;
        std::printf("faults: %lld dropped connections, %lld server closes, %lld busy answers, %lld slow replies, "
                    "%lld lost replies, %lld held notifications; the first %lld subscription confirmations after "
                    "the faults started were lost\n",
                    f.dropTcp, f.serverClose, f.busy, f.slowReply, f.lostReply, f.slowNotification, lostConfirmations_);
        std::printf("faults: %lld lost and %lld held answers to notification-context puts\n", f.lostContextReply,
                    f.slowContextReply);
        std::printf("operations: %zu, %zu answered with an error; observers heard %lld changes\n", ledger_->size(),
                    failedOperations_, heard_);
        std::printf("gateway: %zu subscription notifications found no context for sync events on their connection\n",
                    undelivered_);
        std::printf("streams: messages heard twice are checked; messages published while a client was away are "
                    "never replayed, so missing ones are not\n");
        std::printf("lists: %lld items stored twice by an add whose reply was lost (counted, not failed)\n",
                    duplicatedAdds_);
        std::printf("paging: each page in its sort order, each walk's pages in query order one way (so no item "
                    "met twice); which items a walk should have met under concurrent changes is not checked\n");
        for (std::size_t i = 0; i < outageRecords_.size(); ++i) {
            const auto& o = outageRecords_[i];
            std::printf("outage %zu: connections %s, every upgrade refused for %.1f s: %d upgrade requests (the "
                        "back-off allows %lld), %zu operations made inside it, %d token updates (%zu answered "
                        "with an error)\n",
                        i + 1, o.how.c_str(), o.seconds, o.upgrades, o.allowed, o.operations, o.updates,
                        o.refusals.size());
            for (const auto& refusal : o.refusals)
                std::printf("  token update of %s\n", refusal.c_str());
        }
        if (options_.resubscribe > 0 || options_.reopen > 0)
            std::printf("objects: %lld subscribed again, %lld opened again with the same observer\n",
                        resubscriptions_.load(), reopens_.load());
        if (listening())
            std::printf("listening client %d: writes nothing; its observers' histories %s the store's events after "
                        "its open (missing, twice, out of order)\n",
                        options_.clients,
                        historiesChecked_ ? "compared with" : "not compared (notifications lost at the gateway) with");
        std::printf("soak: %zu operations, %lld paging walks of %lld pages, %lld faults injected, %lld reconnects, "
                    "%d checks passed, %d failed\n",
                    ledger_->size(), paging_->walks(), paging_->pages(), f.total(), reconnects_, passed_, failed_);
        std::fflush(stdout);
        return failed_ == 0 ? 0 : 1;
    }

    const Options options_;
    const Timings timings_ = soakTimings(options_);
    std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
    std::vector<std::unique_ptr<SoakClient>> clients_;
    std::shared_ptr<gateway::FaultInjector> injector_;
    gateway::FaultCounts faults_;
    long long reconnects_ = 0;
    long long heard_ = 0;
    long long duplicatedAdds_ = 0;
    std::size_t undelivered_ = 0;
    long long lostConfirmations_ = 0;
    std::size_t failedOperations_ = 0;
    bool readerConnected_ = false;
    bool historiesChecked_ = false;
    std::atomic<bool> working_{true};  // paging walks take further steps only while true
    std::shared_ptr<PagingRecord> paging_ = std::make_shared<PagingRecord>();
    std::vector<OutageRecord> outageRecords_;
    std::atomic<long long> resubscriptions_{0};
    std::atomic<long long> reopens_{0};
    std::mutex checkMutex_;  // checks are made by the work's threads too
    int passed_ = 0;
    int failed_ = 0;
};

}  // namespace
}  // namespace lumo::soak

int main(int argc, char** argv)
{
    lumo::soak::Options options;
    if (!lumo::soak::parse(argc, argv, options))
        return 2;
    return lumo::soak::Soak(options).run();
}
