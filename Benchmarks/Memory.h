#pragma once

// The memory figures the benchmarks report.

#include <malloc.h>
#include <unistd.h>

#include <fstream>

namespace lumo::bench {

/// The heap in use, summed over every malloc arena. The process keeps the allocator's default
/// arenas: squeezing every thread into one would serialise the allocations of the client's, the
/// gateway's and the benchmark's threads and skew the speed figures of the same run.
inline long long heapInUse()
{
    return static_cast<long long>(mallinfo2().uordblks);
}

/// The process's resident set, in bytes; 0 when it cannot be read.
inline long long residentBytes()
{
    long long pages = 0;
    long long resident = 0;
    std::ifstream statm("/proc/self/statm");
    if (!(statm >> pages >> resident))
        return 0;
    return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace lumo::bench
