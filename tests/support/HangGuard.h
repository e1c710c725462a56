#pragma once
// Ends the test program when a call that must return at once hangs, so
// that the suite reports the test as failed within seconds instead of
// waiting for it.

#include <csignal>
#include <unistd.h>

namespace testsupport {

class HangGuard {
public:
    explicit HangGuard(unsigned seconds) {
        std::signal(SIGALRM, [](int) {
            static const char message[] = "timed out: the call under test hangs\n";
            [[maybe_unused]] const ssize_t n = ::write(2, message, sizeof message - 1);
            ::_exit(1);
        });
        ::alarm(seconds);
    }
    ~HangGuard() {
        ::alarm(0);
        std::signal(SIGALRM, SIG_DFL);
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;
};

}  // namespace testsupport
