// The memory a sync client keeps for its streams, with the local gateway in a process of its own so
// that only the client's memory is measured: the heap in use and the resident set while one stream
// carries 80,000 of our messages (flat once the memory of heard messages is full), and per stream
// SID while 10,000 streams are each opened and let go.
//
//   bench_StreamMemory [--gateway PATH] [benchmark flags]
//
// PATH defaults to Tools/Gateway/lumo-gateway beside this program's directory.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Memory.h"
#include "RatioReporter.h"
#include "Support/SyncClientFixture.h"
#include "Sync/DocumentFakes.h"
#include "Sync/ITSStream.h"

extern char** environ;

namespace {

using namespace lumo;

constexpr double MB = 1024.0 * 1024.0;
constexpr auto LONG_ENOUGH = std::chrono::seconds(60);

/// The local gateway as a child process serving plain websocket on 127.0.0.1; stopped with SIGTERM.
class GatewayProcess
{
public:
    explicit GatewayProcess(const std::string& program)
    {
        char directory[] = "/tmp/lumo-stream-memory-XXXXXX";
        if (mkdtemp(directory) == nullptr)
            return;
        directory_ = directory;
        std::vector<std::string> args{program, "--address", "127.0.0.1", "--port", "0", "--port-file", portFile()};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const int failed = posix_spawn(&pid_, program.c_str(), &quiet, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (failed != 0) {
            pid_ = 0;
            return;
        }
        // The gateway writes its port once it listens; a busy machine may take a while.
        const auto deadline = std::chrono::steady_clock::now() + LONG_ENOUGH;
        while (port_.empty() && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(portFile());
            if (in >> port_)
                break;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~GatewayProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!directory_.empty()) {
            std::remove(portFile().c_str());
            rmdir(directory_.c_str());
        }
    }
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    /// Empty when the gateway did not start.
    std::string url() const { return port_.empty() ? std::string() : "ws://127.0.0.1:" + port_; }

private:
    std::string portFile() const { return directory_ + "/port"; }

    std::string directory_;
    pid_t pid_ = 0;
    std::string port_;
};

/// Counts the messages a stream's observer hears and whether its subscription is established.
class CountingObserver : public ITSStreamObserver
{
public:
    void onOpened(std::shared_ptr<ITSStream>) override {}
    void onRemoved(const TSEventContext&) override {}
    void onErrorOccurred(const TErrorInfo&) override {}
    void onMessagePublished(const TSEventContext&, std::shared_ptr<const ITSStreamMessage>) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++heard_;
    }
    void onSubscriptionChanged(TSSubscriptionState state) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        established_ = established_ || state == TSSubscriptionState::Established;
        changed_.notify_all();
    }

    bool waitEstablished()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, LONG_ENOUGH, [&] { return established_; });
    }
    long long heard()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool established_ = false;
    long long heard_ = 0;
};

/// One sync client over its own connection to the gateway process.
struct Client
{
    explicit Client(const std::string& url)
        : peer(test::connectPeer(pool, certificates,
                                 std::make_shared<OrvaloSyncClientConfigurationProvider>(std::unordered_map<std::string, std::string>{
                                     {"LUMOPellwireServiceAddr", url}, {"LUMODataServiceAddr", "https://cds.test"}}),
                                 {}, test::syncWireTimings()))
    {
    }
    ~Client()
    {
        test::shutdownPeer(peer);
        pool->stop();
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::shared_ptr<ITSStream> openNew(const std::string& name, const std::shared_ptr<ITSStreamObserver>& observer)
    {
        const auto opened = peer.client->openStream(observer, sync_test::TestOpenOptions(name, ITSOpenOptions::CreateNew))
                                .get(LONG_ENOUGH);
        return opened && opened->success ? opened->value : nullptr;
    }

    CertificateCollection certificates{""};
    std::shared_ptr<ThreadedExecutor> pool = std::make_shared<ThreadedExecutor>(4, "StreamMemory");
    test::SyncPeer peer;
};

std::string gatewayUrl;
int streams = 0;

/// The figures of a run: heap and resident set at the start of the measured part and at its end.
void report(benchmark::State& state, long long heapBefore, long long residentBefore, double count, const char* per)
{
    const auto heap = bench::heapInUse();
    const auto resident = bench::residentBytes();
    state.counters["heap_MB"] = static_cast<double>(heap) / MB;
    state.counters["rss_MB"] = static_cast<double>(resident) / MB;
    state.counters[std::string("heap_bytes_per_") + per] = static_cast<double>(heap - heapBefore) / count;
    state.counters[std::string("rss_bytes_per_") + per] = static_cast<double>(resident - residentBefore) / count;
}

/// One stream and range(0) of our messages, up to 256 waiting for their replies at once. Measured
/// from the first 10,000 on, once the memory of heard messages is full: flat means a few bytes per
/// message at most. "heard_twice" counts reports beyond one per message.
void BM_OneStreamOfOurMessages(benchmark::State& state)
{
    const auto messages = state.range(0);
    constexpr long long WARM = 10000;
    constexpr long long WINDOW = 256;
    const auto parser = ITSFactory::createParser();
    for (auto _ : state) {
        Client client(gatewayUrl);
        auto observer = std::make_shared<CountingObserver>();
        const auto stream = client.openNew("one stream " + std::to_string(++streams), observer);
        if (!stream || !observer->waitEstablished()) {
            state.SkipWithError("the stream could not be opened and subscribed");
            return;
        }
        long long heapBefore = 0;
        long long residentBefore = 0;
        long long warm = 0;
        for (long long sent = 0; sent < messages;) {
            std::vector<future<TSOperationResult<std::string>>> publishes;
            for (long long i = 0; i < WINDOW && sent < messages; ++i, ++sent)
                publishes.push_back(stream->publishMessage(parser->parse(R"({"n":)" + std::to_string(sent) + "}")));
            for (const auto& publish : publishes) {
                const auto result = publish.get(LONG_ENOUGH);
                if (!result || !result->success) {
                    state.SkipWithError("a publish failed");
                    return;
                }
            }
            if (warm == 0 && sent >= WARM) {
                warm = sent;
                heapBefore = bench::heapInUse();
                residentBefore = bench::residentBytes();
            }
        }
        report(state, heapBefore, residentBefore, static_cast<double>(messages - warm), "message");
        state.counters["heard_twice"] = static_cast<double>(observer->heard() - messages);
    }
}

/// range(0) streams, each opened (created) and let go, one after another: a screen moving through
/// rooms. Measured from the first 1,000 on.
void BM_StreamSidsOpenedAndLetGo(benchmark::State& state)
{
    const auto count = state.range(0);
    constexpr long long WARM = 1000;
    for (auto _ : state) {
        Client client(gatewayUrl);
        const auto observer = std::make_shared<CountingObserver>();
        long long heapBefore = 0;
        long long residentBefore = 0;
        for (long long i = 0; i < count; ++i) {
            if (!client.openNew("room " + std::to_string(++streams), observer)) {
                state.SkipWithError("a stream could not be opened");
                return;
            }
            if (i + 1 == WARM) {
                heapBefore = bench::heapInUse();
                residentBefore = bench::residentBytes();
            }
        }
        report(state, heapBefore, residentBefore, static_cast<double>(count - WARM), "sid");
    }
}

BENCHMARK(BM_OneStreamOfOurMessages)->Arg(80000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamSidsOpenedAndLetGo)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

/// The gateway program: `--gateway PATH` (taken out of the arguments), or the one built beside this
/// program.
std::string gatewayProgram(int& argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--gateway") {
            std::string program = argv[i + 1];
            for (int j = i; j + 2 <= argc; ++j)
                argv[j] = argv[j + 2 <= argc ? j + 2 : argc];
            argc -= 2;
            return program;
        }
    }
    std::vector<char> self(4096);
    const auto length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    std::string directory = length > 0 ? std::string(self.data(), static_cast<std::size_t>(length)) : std::string(argv[0]);
    directory = directory.substr(0, directory.rfind('/') + 1);
    return directory + "Tools/Gateway/lumo-gateway";
}

}  // namespace

int main(int argc, char** argv)
{
    GatewayProcess gateway(gatewayProgram(argc, argv));
    gatewayUrl = gateway.url();
    if (gatewayUrl.empty()) {
        std::fprintf(stderr, "the gateway process did not start\n");
        return 1;
    }
    return lumo::bench::runWithRatios(argc, argv, [](lumo::bench::RatioReporter& reporter) {
        reporter.addRatio("heap bytes per message of ours, one stream, 10k to 80k",
                          {"BM_OneStreamOfOurMessages/80000/iterations:1/real_time", "heap_bytes_per_message"});
        reporter.addRatio("our messages heard twice, one stream, 80k",
                          {"BM_OneStreamOfOurMessages/80000/iterations:1/real_time", "heard_twice"});
        reporter.addRatio("heap bytes per stream SID opened and let go, 1k to 10k",
                          {"BM_StreamSidsOpenedAndLetGo/10000/iterations:1/real_time", "heap_bytes_per_sid"});
    });
}
