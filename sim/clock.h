// Time in uno-sim: nanoseconds of CLOCK_MONOTONIC in a signed 64-bit integer.
#ifndef UNO_SIM_CLOCK_H
#define UNO_SIM_CLOCK_H

#include <cstdint>
#include <ctime>

namespace unosim {

using Nanos = std::int64_t;

inline constexpr Nanos NEVER = INT64_MAX;
inline constexpr Nanos MILLISECOND = 1'000'000;

inline Nanos monotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace unosim

#endif
