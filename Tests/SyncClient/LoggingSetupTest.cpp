/*
 * Checks the logging setup. It registers one asynchronous logger named "lumo" with a single
 * system-log sink, and a second setup keeps that logger but takes the new level. Dropping the
 * loggers unregisters it and leaves the default logger, and the sink writes only its tag and the
 * message.
 */
#include "LoggingSetup.h"
#include "ios_sink.h"

#include <spdlog/async.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

namespace {

TEST(LoggingSetup, MakesOneAsyncLoggerWithTheSystemLogSinkAndKeepsAnExistingOne)
{
    // Dropping first makes this setup create the logger, not find one left by another test.
    lumo::platform::dropLoggers();
    lumo::platform::setUpLogging("first", spdlog::level::debug);
    auto logger = spdlog::get("lumo");
    ASSERT_NE(logger, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<spdlog::async_logger>(logger), nullptr);
    ASSERT_EQ(logger->sinks().size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::ios_sink>(logger->sinks()[0]), nullptr);
    EXPECT_EQ(logger->level(), spdlog::level::debug);

    lumo::platform::setUpLogging("second", spdlog::level::warn);
    EXPECT_EQ(spdlog::get("lumo"), logger);
    EXPECT_EQ(logger->level(), spdlog::level::warn);

    lumo::platform::dropLoggers();
    EXPECT_EQ(spdlog::get("lumo"), nullptr);
    EXPECT_NE(spdlog::default_logger(), nullptr) << "plain spdlog calls of the application still work";
}

TEST(LoggingSetup, TheSinkWritesTagAndMessageOnly)
{
    // Standard error is captured here because that is where this sink's output lands.
    spdlog::sinks::ios_sink sink("tag");
    ::testing::internal::CaptureStderr();
    sink.log(spdlog::details::log_msg("lumo", spdlog::level::err, "the whole line"));
    sink.flush();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "<<<tag>>> - the whole line\n");
}

}  // namespace
