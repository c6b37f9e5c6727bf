/*
 * Checks the project's optional and expected types. It covers value access, the throw on empty
 * access, value_or fallbacks, moves that empty the source, and stream output. It also checks
 * expected holding either a value or an exception_ptr that is rethrown on access. The death tests
 * show that broken access contracts abort the process even with NDEBUG defined.
 */
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Common/TExpected.h"
#include "Common/TOptional.h"

namespace lumo {
namespace {

TEST(Optional, ValueThrowsWhenEmptyAndValueOrFallsBack)
{
    optional<std::string> empty;
    EXPECT_FALSE(empty.has_value());
    // value() on an empty optional throws std::runtime_error with the text "bad optional access".
    try {
        empty.value();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad optional access");
    }
    EXPECT_EQ(empty.value_or("fallback"), "fallback");
    EXPECT_EQ(empty.value_or(std::string("moved")), "moved");

    optional<std::string> set = std::string("x");
    EXPECT_EQ(set.value(), "x");
    EXPECT_EQ(set.value_or("fallback"), "x");
}

TEST(Optional, MoveLeavesTheSourceEmptyAndAssignmentReplaces)
{
    optional<std::string> source = std::string("payload");
    optional<std::string> target(std::move(source));
    // Unlike std::optional, a move leaves the source empty.
    EXPECT_FALSE(source.has_value());
    EXPECT_EQ(*target, "payload");

    optional<std::string> other;
    other = target;
    EXPECT_EQ(*other, "payload");
    other = std::string("new");
    EXPECT_EQ(*other, "new");
    other = optional<std::string>();
    EXPECT_FALSE(other.has_value());

    optional<std::string> assigned;
    assigned = std::move(target);
    EXPECT_FALSE(target.has_value());
    EXPECT_EQ(*assigned, "payload");
}

TEST(Optional, StreamsValueOrNullopt)
{
    std::ostringstream out;
    // An empty optional prints "[nullopt]", and a set one prints its plain value.
    out << optional<int>() << "," << optional<int>(5);
    EXPECT_EQ(out.str(), "[nullopt],5");
}

TEST(Expected, HoldsValueOrRethrowsError)
{
    expected<std::string> ok(std::string("v"));
    EXPECT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, "v");
    expected<std::string> copy = ok;
    EXPECT_EQ(copy.value(), "v");

    expected<std::string> failed(std::make_exception_ptr(std::logic_error("bad")));
    EXPECT_FALSE(failed.has_value());
    // Dereferencing a failed expected rethrows the stored exception with its original type.
    EXPECT_THROW(*failed, std::logic_error);
    // The stored exception moves with the object, so the target rethrows it too.
    expected<std::string> moved = std::move(failed);
    EXPECT_THROW(*moved, std::logic_error);

    moved = ok;
    EXPECT_EQ(*moved, "v");

    // A default expected<void> counts as success.
    expected<void> done;
    EXPECT_TRUE(done.has_value());
    expected<void> voidFailed(std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_THROW(*voidFailed, std::runtime_error);
}

// The contract checks stay on with NDEBUG (every build defines it): breaking a contract stops the
// process instead of reading a value that is not there.
TEST(ExpectedOptionalDeathTest, BrokenContractsStopTheProcessInEveryBuild)
{
    // The threadsafe style re-runs the test binary up to each death statement instead of only
    // forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    expected<int> failed(std::make_exception_ptr(std::logic_error("bad")));
    EXPECT_DEATH((void)failed.value(), "check failed: _ok");
    const expected<int> ok(1);
    // error() on a success trips the opposite check.
    EXPECT_DEATH((void)ok.error(), "check failed: !_ok");
    const expected<void> done;
    EXPECT_DEATH((void)done.error(), "check failed: !_ok");

    optional<std::string> empty;
    EXPECT_DEATH((void)*empty, "check failed: _value.has_value");
    // The arrow operator has the same check as the dereference.
    EXPECT_DEATH((void)empty->size(), "check failed: _value.has_value");
}

}  // namespace
}  // namespace lumo
