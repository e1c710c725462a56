#pragma once
// Runs a piece of test code in a forked child, optionally as an
// unprivileged user: root ignores file permissions, so tests of refused
// access need a user the kernel can say no to.

#include <functional>
#include <string>

namespace testsupport {

struct ChildResult {
    int exitCode = -1;   // -1 when the child did not exit normally
    std::string output;  // what the child passed to its report function
};

// fn gets a report function for text to send back; its return value is the
// child's exit code. Call only while the process has a single thread.
ChildResult runInChild(const std::function<int(const std::function<void(const std::string&)>& report)>& fn,
                       bool unprivileged);

// Runs action in a child (as nobody when unprivileged) and tells what it
// raised: "<class>|<message>" of an rtl::Exception, or "no error".
std::string errorInChild(const std::function<void()>& action, bool unprivileged);

}  // namespace testsupport
