// The child process helper itself: a fork that fails is reported as such
// and leaves the caller's other children alone.
#include "support/Child.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(RunInChild, FailedForkIsReportedAndReapsNoOtherChild) {
    // Root ignores the process limit that makes the fork fail.
    SKIP_WITHOUT_UNPRIVILEGED_CHILD();
    const auto result = testsupport::runInChild(
        [](const auto& report) {
            const pid_t other = ::fork();
            if (other == 0) ::_exit(7);
            if (other < 0) return 2;
            siginfo_t info{};
            ::waitid(P_PID, other, &info, WEXITED | WNOWAIT);  // ended, but not yet collected
            const struct rlimit none {0, 0};
            if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 3;

            const testsupport::ChildResult inner = testsupport::runInChild([](const auto&) { return 5; }, false);
            int status = 0;
            const bool kept = ::waitpid(other, &status, WNOHANG) == other && WIFEXITED(status) && WEXITSTATUS(status) == 7;
            report(std::to_string(inner.exitCode) + "|" + inner.output.substr(0, inner.output.find(':')) + "|" +
                   (kept ? "other child kept" : "other child reaped"));
            return 0;
        },
        /*unprivileged=*/true);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    if (result.output.starts_with("5|")) GTEST_SKIP() << "this user may start processes beyond its limit";
    EXPECT_EQ(result.output, "-1|fork failed|other child kept");
}
