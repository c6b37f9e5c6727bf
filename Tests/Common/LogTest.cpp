/*
 * Checks the logging helpers against a capture of the lines that reach the logger registered as
 * "lumo". It covers the line layout (thread column, optional object id, prefix, message), the
 * message length cap, level filtering, lazy evaluation, and the behaviour once that logger is
 * dropped. Object-bound lines come from TLLogLineHelper with a TLLoggable. Plain lines come from
 * TLPlainLogLineHelper, whose call operator takes a prefix and a length limit. A LogCapture
 * created after the logger was dropped receives lines again, as the last logging test shows, and
 * object ids come from a generator shared by the whole process.
 */
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "Common/Log.h"
#include "Common/TOptional.h"
#include "Support/LogCapture.h"

namespace lumo {
namespace {

using test::LogCapture;

// A loggable whose lines carry the prefix "Some.Prefix" and an id drawn from the shared generator
// at construction.
class Named : public TLLoggable
{
public:
    Named() : TLLoggable("Some.Prefix") {}
};

// Rebuilds the expected thread column: the pthread handle printed as a pointer and right-aligned
// in 18 characters.
std::string threadColumn()
{
    std::ostringstream column;
    column << std::setw(18) << reinterpret_cast<const void*>(pthread_self());
    return column.str();
}

TEST(Log, ObjectLineHasThreadIdPrefixAndMessageColumns)
{
    LogCapture log;
    Named object;
    // The empty optional streams as "[nullopt]", so the expected message is "value 42 [nullopt]".
    TLLogLineHelper(&object, TLLogLevel::warning) << "value " << 42 << ' ' << optional<int>();

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    std::ostringstream id;
    // The id column is right-aligned to six characters; for example, id "7" becomes five spaces
    // followed by "7".
    id << std::setw(6) << object.logObjectId();
    EXPECT_EQ(lines[0].text, threadColumn() + " | " + id.str() + " | Some.Prefix | value 42 [nullopt]");
    EXPECT_EQ(threadColumn().size(), 18u);
    // The only padding is on the left, and the pointer starts with "0x" right after it.
    EXPECT_EQ(threadColumn().find_first_not_of(' '), threadColumn().find("0x"));
}

TEST(Log, PlainLineHasNoIdColumnAndTakesPrefixAndLimit)
{
    LogCapture log;
    TLPlainLogLineHelper(TLLogLevel::info) << "bare";
    // A limit of 0 leaves the message uncut, and an empty prefix gives the same line as no call at
    // all.
    TLPlainLogLineHelper(TLLogLevel::info)("", 0) << "unchanged";
    // A limit of 4 keeps the first four bytes and appends "...": "abcdefgh" becomes "abcd...".
    TLPlainLogLineHelper(TLLogLevel::error)("Websocket", 4) << "abcdefgh";

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    // Without an object the id column is empty, which leaves two spaces between the separators.
    EXPECT_EQ(lines[0].text, threadColumn() + " |  | bare");
    EXPECT_EQ(lines[1].text, threadColumn() + " |  | unchanged");
    EXPECT_EQ(lines[2].text, threadColumn() + " | Websocket | abcd...");
    EXPECT_EQ(lines[2].level, spdlog::level::err);
}

TEST(Log, MessagesAreCutAt2048BytesWithAnEllipsis)
{
    LogCapture log;
    struct Case
    {
        size_t length;
        std::string expectedMessage;
    };
    // With limit 0 the cap is 2048 bytes: up to 2048 bytes pass unchanged, and 2049 or more are
    // cut to 2048 followed by "...".
    const Case cases[] = {
        {2047, std::string(2047, 'a')},
        {2048, std::string(2048, 'a')},
        {2049, std::string(2048, 'a') + "..."},
        {10000, std::string(2048, 'a') + "..."},
    };
    for (const auto& c : cases) {
        log.clear();
        TLPlainLogLineHelper(TLLogLevel::debug)("P", 0) << std::string(c.length, 'a');
        ASSERT_EQ(log.messages("P").size(), 1u);
        EXPECT_EQ(log.messages("P")[0], c.expectedMessage) << c.length;
    }
}

TEST(Log, LongObjectIdWidensItsColumn)
{
    LogCapture log;
    // Built directly, an id longer than six characters is printed in full rather than cut to the
    // column width.
    TLLog("Pfx", "12345678", TLLogLevel::info, true, 2048) << "m";
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, threadColumn() + " | 12345678 | Pfx | m");
}

TEST(Log, LinesBelowTheLoggersLevelAreDroppedByTheLogger)
{
    LogCapture log;
    spdlog::get("lumo")->set_level(spdlog::level::info);
    TLPlainLogLineHelper(TLLogLevel::debug) << "hidden";
    TLPlainLogLineHelper(TLLogLevel::critical) << "shown";
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, spdlog::level::critical);
}

TEST(Log, OnlyKeptLinesEvaluateWhatTheyStream)
{
    LogCapture log;
    auto logger = spdlog::get("lumo");
    logger->set_level(spdlog::level::info);
    struct Case
    {
        TLLogLevel level;
        bool backtrace;
        bool kept;
    };
    const Case cases[] = {
        {TLLogLevel::debug, false, false},
        {TLLogLevel::info, false, true},
        {TLLogLevel::error, false, true},
        // A backtrace collects lines below the level, to be written later.
        {TLLogLevel::trace, true, true},
    };
    for (const auto& c : cases) {
        log.clear();
        if (c.backtrace) {
            logger->enable_backtrace(4);
        }
        int evaluated = 0;
        auto costly = [&evaluated] { return ++evaluated; };
        // enabled follows the logger's level, except that with a backtrace active, lines below
        // that level count as kept.
        EXPECT_EQ(TLLog::enabled(c.level), c.kept);
        // The streamed expression is evaluated only when the level is enabled, so costly() runs
        // once for kept cases and never for the others.
        TL_LOG_IF_ENABLED(c.level, TLPlainLogLineHelper(c.level)("P", 0)) << "value " << costly();
        EXPECT_EQ(evaluated, c.kept ? 1 : 0) << static_cast<int>(c.level);
        logger->disable_backtrace();
        // A backtraced line is held back rather than written, so even when kept it does not appear
        // in the capture.
        if (c.kept && !c.backtrace) {
            ASSERT_EQ(log.messages("P").size(), 1u);
            EXPECT_EQ(log.messages("P")[0], "value 1");
        } else {
            EXPECT_TRUE(log.messages("P").empty());
        }
    }
    // Once the logger is dropped, enabled is false even for critical.
    spdlog::drop("lumo");
    EXPECT_FALSE(TLLog::enabled(TLLogLevel::critical));
}

TEST(Log, WithoutTheLoggerLinesAreDroppedSilently)
{
    // With no logger registered, both helpers must discard their lines without throwing.
    spdlog::drop("lumo");
    Named object;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(TLLogLineHelper(&object, TLLogLevel::error) << "nowhere");
    EXPECT_NO_THROW(TLPlainLogLineHelper(TLLogLevel::critical) << "nowhere");
    // Nothing falls back to another logger or to the console, and nothing is kept for later.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // A fresh capture receives only the later line, which shows the "nowhere" lines were not
    // buffered.
    LogCapture log;
    TLPlainLogLineHelper(TLLogLevel::critical) << "later";
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].text.find("later"), std::string::npos);
}

TEST(Log, ObjectIdsStartAtOne)
{
    // The shared generator has already handed out ids, so a separate one is needed to see the
    // count start at one.
    TLObjectIdGenerator fresh;  // the process-wide one is in use already
    EXPECT_EQ(fresh.next(), "1");
    EXPECT_EQ(fresh.next(), "2");
}

TEST(Log, ObjectIdsAreDistinctAndIncreasingAcrossThreads)
{
    Named before;
    std::vector<std::vector<std::string>> ids(4);
    std::vector<std::thread> threads;
    for (auto& list : ids) {
        threads.emplace_back([&list] {
            for (int i = 0; i < 100; ++i) {
                // Each temporary Named draws a fresh id from the shared generator, concurrently
                // from four threads.
                list.push_back(Named().logObjectId());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    Named after;
    std::set<unsigned long long> all;
    for (const auto& list : ids) {
        for (const auto& id : list) {
            all.insert(std::stoull(id));
        }
    }
    EXPECT_EQ(all.size(), 400u);
    EXPECT_GT(*all.begin(), std::stoull(before.logObjectId()));
    // Exactly 400 ids are drawn between before and after, so after is before plus 401; for
    // example, 10 gives 411.
    EXPECT_EQ(std::stoull(after.logObjectId()), std::stoull(before.logObjectId()) + 401);
}

}  // namespace
}  // namespace lumo
