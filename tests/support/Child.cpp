#include "support/Child.h"

#include "rtl/SysUtils.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {
constexpr uid_t kNobody = 65534;
}

ChildResult runInChild(const std::function<int(const std::function<void(const std::string&)>&)>& fn,
                       bool unprivileged) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (unprivileged && ::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(120);
        }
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
        int code = fn(report);
        ::_exit(code);
    }
    ::close(fds[1]);
    ChildResult result;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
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
    return result.exitCode == 0 ? result.output : "child failed";
}

}  // namespace testsupport
