#include "rtl/Ticks.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace rtl {

namespace {

std::function<std::uint32_t()>& source() {
    static std::function<std::uint32_t()> s;
    return s;
}

std::function<void(std::uint64_t)>& sleeper() {
    static std::function<void(std::uint64_t)> s;
    return s;
}

std::uint32_t monotonicTicks() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<std::uint32_t>(ms);
}

#ifdef __linux__
// Linux lets a sleeping thread oversleep by 50 us by default; for pauses of
// a quarter millisecond that would stretch an upload by a fifth.
void tightenTimerSlack() {
    static const bool done = [] {
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        return true;
    }();
    (void)done;
}
#endif

}  // namespace

std::uint32_t GetTickCount() {
    auto& s = source();
    return s ? s() : monotonicTicks();
}

void SetTickSource(std::function<std::uint32_t()> s) { source() = std::move(s); }

void SetSleep(std::function<void(std::uint64_t ns)> s) { sleeper() = std::move(s); }

void SleepNanoseconds(std::uint64_t ns) {
    if (ns == 0) return;
    if (const auto& s = sleeper()) return s(ns);
#ifdef __linux__
    tightenTimerSlack();
#endif
    timespec left{static_cast<time_t>(ns / 1000000000ULL), static_cast<long>(ns % 1000000000ULL)};
    // A signal cuts the sleep short; sleep on for what is left.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace rtl
