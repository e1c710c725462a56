#pragma once
// Makes the system refuse one system call in this process, the way
// sandboxes answer calls they do not know, so that tests can show the
// program does not depend on it.

#include <string>

namespace testsupport {

// Every later faccessat2 of this process fails with EPERM. It cannot be
// undone: call it in a child (runInChild). Returns "" when done, otherwise
// why it cannot be done here (not Linux, no seccomp filters, ...).
std::string refuseFaccessat2();

}  // namespace testsupport
