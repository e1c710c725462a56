/*
 * Runs test code in a forked child and collects its exit code plus any text it reports through a
 * pipe. When the caller is root and asks for it, the child first drops to user and group 65534.
 * errorInChild builds on this to turn an rtl::Exception into "<class>|<message>".
 * noUnprivilegedChild caches, once per process, whether such a child is really refused access its
 * permission bits deny; tests use that string to decide whether to skip.
 */
#include "support/Child.h"

#include "support/TempDir.h"

#include "rtl/SysUtils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {
constexpr uid_t kNobody = 65534;
// Exit codes of the child itself, above what the tests' own code returns.
constexpr int kCannotSwitchUser = 120;
constexpr int kThrew = 121;
}  // namespace

ChildResult runInChild(const std::function<int(const std::function<void(const std::string&)>&)>& fn,
                       bool unprivileged) {
    int fds[2];
    // A pipe failure starts no child: exitCode -1, with the reason in output.
    if (::pipe(fds) != 0) return {-1, std::string("pipe failed: ") + std::strerror(errno)};
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Saved first, because the close calls below may overwrite errno.
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return {-1, std::string("fork failed: ") + std::strerror(error)};
    }
    if (pid == 0) {
        ::close(fds[0]);
        // A non-root caller's child keeps the caller's user. The groups and gid go before setuid,
        // because after setuid to nobody the process may no longer change them.
        if (unprivileged && ::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(kCannotSwitchUser);
        }
        // Loops because a write may take only part of the text. On an error it stops silently, so
        // the parent gets the text cut short.
        auto report = [fd = fds[1]](const std::string& text) {
            const char* p = text.data();
            size_t left = text.size();
            while (left > 0) {
                ssize_t n = ::write(fd, p, left);
                if (n <= 0) break;
                p += n;
                left -= static_cast<size_t>(n);
            }
        };
        // An exception must not unwind into the copy of the test runner.
        int code = kThrew;
        try {
            // If fn throws anything, code stays kThrew (121). Ending through _exit skips the
            // forked copy's atexit handlers and static destructors.
            code = fn(report);
        } catch (...) {
        }
        ::_exit(code);
    }
    ::close(fds[1]);
    ChildResult result;
    char buf[4096];
    ssize_t n;
    // The parent's write end is already closed, so read returns 0 once the child's copy closes at
    // exit. Reading to the end before waitpid keeps a child that fills the pipe from blocking
    // forever. EINTR is retried.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) result.output.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    pid_t waited;
    do {
        // Waits for this pid only, so the caller's other children stay unreaped; EINTR is retried.
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // A child killed by a signal leaves exitCode at -1.
    if (waited == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

std::string errorInChild(const std::function<void()>& action, bool unprivileged) {
    const ChildResult result = runInChild(
        [&](const auto& report) {
            try {
                action();
                report("no error");
            } catch (const rtl::Exception& e) {
                report(std::string(e.ClassName()) + "|" + e.what());
            }
            return 0;
        },
        unprivileged);
    // A nonzero exit means the switch to nobody failed (120), a non-rtl exception (121) or no
    // child at all; all give "child failed".
    return result.exitCode == 0 ? result.output : "child failed";
}

namespace {

std::string probeUnprivilegedChild() {
    TempDir dir;
    // The child must reach the folder, or every refusal would prove nothing.
    if (::chmod(dir.path().c_str(), 0755) != 0) return "cannot open the probe folder " + dir.path() + " to all";
    const std::string readable = dir.write("readable", "x");
    const std::string shut = dir.write("shut", "x");
    const std::string readOnly = dir.mkdir("read-only");
    const std::string created = readOnly + "/new";
    if (::chmod(readable.c_str(), 0644) != 0 || ::chmod(shut.c_str(), 0000) != 0 ||
        ::chmod(readOnly.c_str(), 0555) != 0)
        return "cannot set the permissions of the probe files in " + dir.path();

    // Exit codes 0 to 3, kept apart from kCannotSwitchUser (120) and kThrew (121).
    enum : int { kRefused, kUnreachable, kReadsShut, kWritesReadOnly };
    // Nothing in the child allocates: the parent may have threads.
    const ChildResult result = runInChild(
        [&](const auto&) {
            int fd = ::open(readable.c_str(), O_RDONLY);
            if (fd < 0) return int(kUnreachable);
            ::close(fd);
            fd = ::open(shut.c_str(), O_RDONLY);
            // Only EACCES counts as a refusal; success or any other errno means the permission
            // bits were not enforced.
            if (fd >= 0 || errno != EACCES) return int(kReadsShut);
            // O_EXCL makes the open succeed only by creating a new file, so a success proves the
            // folder took a new entry.
            fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0 || errno != EACCES) return int(kWritesReadOnly);
            return int(kRefused);
        },
        /*unprivileged=*/true);

    // Names the user the child ran as: nobody when root switched it, otherwise the caller's own
    // euid.
    const std::string user = ::geteuid() == 0 ? "user nobody" : "user " + std::to_string(::geteuid());
    switch (result.exitCode) {
    case kRefused:
        return "";
    case kUnreachable:
        return "a child as " + user + " cannot read the open file " + readable;
    case kReadsShut:
        return "a child as " + user + " may read a file of mode 0000 (privileged runner)";
    case kWritesReadOnly:
        return "a child as " + user + " may create files in a folder of mode 0555 (privileged runner)";
    case kCannotSwitchUser:
        return "root cannot switch a child to user nobody (65534)";
    default:
        // Reached for -1 (no pipe or no fork, with the reason in output) and for 121.
        return "no child process: " + (result.output.empty() ? "exit code " + std::to_string(result.exitCode)
                                                              : result.output);
    }
}

}  // namespace

std::string noUnprivilegedChild() {
    // A function-local static, so the probe forks once per process and its initialization is
    // thread-safe.
    static const std::string reason = probeUnprivilegedChild();
    return reason;
}

}  // namespace testsupport
