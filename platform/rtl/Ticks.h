#pragma once
// The millisecond tick counter the waits measure with, and a pause that
// sleeps instead of spinning.

#include <cstdint>
#include <functional>

namespace rtl {

// Monotonic milliseconds, 32 bits wide: it wraps to 0 after about 49 days,
// so callers subtract in unsigned arithmetic.
std::uint32_t GetTickCount();

// Replaces the tick source (tests start it just below the wrap); an empty
// function restores the monotonic clock.
void SetTickSource(std::function<std::uint32_t()> source);

// Sleeps at least the given number of nanoseconds without using the processor.
void SleepNanoseconds(std::uint64_t ns);

// Replaces the sleep of SleepNanoseconds (tests let a virtual clock pass the
// time instead); an empty function restores the real sleep.
void SetSleep(std::function<void(std::uint64_t ns)> sleep);

}  // namespace rtl
