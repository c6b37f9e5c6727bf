#include "LoggingSetup.h"

#include "ios_sink.h"

#include "Common/Log.h"

#include <spdlog/async.h>
#include <spdlog/spdlog.h>

namespace lumo::platform {

namespace {
const std::string kLoggerName = "lumo";
constexpr size_t kQueueSize = 8192;
constexpr size_t kWorkerThreads = 1;
}  // namespace

void setUpLogging(const std::string& tag, spdlog::level::level_enum level)
{
    try
    {
        if (!spdlog::get(kLoggerName))
        {
            auto pool = spdlog::thread_pool();
            if (!pool)
            {
                spdlog::init_thread_pool(kQueueSize, kWorkerThreads);
                pool = spdlog::thread_pool();
            }
            auto logger = std::make_shared<spdlog::async_logger>(
                kLoggerName, std::make_shared<spdlog::sinks::ios_sink>(tag), pool, spdlog::async_overflow_policy::block);
            spdlog::register_logger(logger);
        }
    }
    catch (const spdlog::spdlog_ex&)
    {
        // Another thread registered it first, or the pool could not be made: go on without.
    }
    spdlog::set_pattern("[%n] [%l] %v", spdlog::pattern_time_type::local);
    spdlog::set_level(level);
    lumo::TLPlainLogLineHelper(lumo::TLLogLevel::debug)("Sync-iOS", 0) << "Logging initialized";
}

void dropLoggers()
{
    // drop_all also clears the logging library's default logger, and every plain spdlog::info()
    // of the process would then dereference nothing: the default logger is not ours to drop.
    auto defaultLogger = spdlog::default_logger();
    spdlog::drop_all();
    if (defaultLogger)
        spdlog::set_default_logger(defaultLogger);
}

}  // namespace lumo::platform
