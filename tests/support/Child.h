#pragma once
// Runs a piece of test code in a forked child, optionally as an
// unprivileged user: root ignores file permissions, so tests of refused
// access need a user the kernel can say no to.

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

struct ChildResult {
    int exitCode = -1;   // -1 when the child did not exit normally or never started
    std::string output;  // what the child passed to its report function
};

// fn gets a report function for text to send back; its return value is the
// child's exit code. With unprivileged, root's child runs as user nobody;
// anyone else's child stays that user. Call only while the process has a
// single thread.
ChildResult runInChild(const std::function<int(const std::function<void(const std::string&)>& report)>& fn,
                       bool unprivileged);

// Runs action in a child (as nobody when unprivileged) and tells what it
// raised: "<class>|<message>" of an rtl::Exception, or "no error".
std::string errorInChild(const std::function<void()>& action, bool unprivileged);

// Empty when an unprivileged child (runInChild(fn, true)) is refused what
// its permission bits refuse: a file of mode 0000 cannot be read and a
// folder of mode 0555 takes no new file, whoever owns them. Otherwise the
// reason why not, e.g. a runner with CAP_DAC_OVERRIDE, or root that cannot
// become nobody. Tests of refused access give such files and folders no
// bits for their owner either, so they hold for root and for anyone else.
std::string noUnprivilegedChild();

}  // namespace testsupport

// Skips the current test, with the reason, when noUnprivilegedChild() has one.
#define SKIP_WITHOUT_UNPRIVILEGED_CHILD()                                                \
    do {                                                                                 \
        if (const std::string why = ::testsupport::noUnprivilegedChild(); !why.empty()) \
            GTEST_SKIP() << why;                                                         \
    } while (false)
