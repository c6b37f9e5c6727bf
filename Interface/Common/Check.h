#pragma once

// LUMO_CHECK(condition): a check of a programming contract that stays on in every build, release
// builds with NDEBUG included. A failed check writes the condition and where it failed to the
// standard error stream and aborts the process: carrying on after a broken contract (a second
// continuation on one future, the value of a failed result) would corrupt state silently. For
// contracts only; input from outside is never checked this way.

#include <cstdio>
#include <cstdlib>

namespace lumo::details {

[[noreturn]] inline void checkFailed(const char* condition, const char* file, int line) noexcept
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace lumo::details

#define LUMO_CHECK(condition)                                               \
    do {                                                                    \
        if (__builtin_expect(!(condition), 0))                              \
            ::lumo::details::checkFailed(#condition, __FILE__, __LINE__);   \
    } while (false)
