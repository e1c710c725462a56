/*
 * Installs a seccomp filter that makes faccessat2 fail with EPERM for the rest of the process,
 * then calls faccessat2 once to prove it. It returns an empty string on success, or else the
 * reason the filter cannot be set up on this system or processor.
 */
#include "support/Refuse.h"

#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace testsupport {

std::string refuseFaccessat2() {
#if !defined(__linux__) || !defined(__NR_faccessat2)
    return "faccessat2 is a Linux system call";
#else
#if defined(__x86_64__)
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
    return "no seccomp filter written for this processor";
#endif
    // Traced on x86_64: a faccessat2 call runs statements 0, 1, 2, 3 and 4 and returns EPERM.
    // Another call number jumps from 3 to the final ALLOW, and a call from another ABI jumps 3
    // from 1 to the final ALLOW as well.
    sock_filter filter[] = {
        // Calls of another ABI pass unchanged: their numbers mean other calls.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_faccessat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without CAP_SYS_ADMIN, the kernel accepts a filter only after no_new_privs is set. That flag
    // also cannot be unset.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return std::string("no_new_privs refused: ") + std::strerror(errno);
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return std::string("seccomp filter refused: ") + std::strerror(errno);
    // Proof that the filter bites.
    if (::syscall(__NR_faccessat2, AT_FDCWD, "/", F_OK, 0) == 0 || errno != EPERM)
        return "faccessat2 still answers under the filter";
    return "";
#endif
}

}  // namespace testsupport
