#pragma once

#include <time.h>

#include <chrono>

namespace orvix {
namespace bench {

// The CPU time the calling thread has used, kernel time (a wake-up, a write to
// an event descriptor) included.
inline std::chrono::nanoseconds thread_cpu_time()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace bench
}  // namespace orvix
