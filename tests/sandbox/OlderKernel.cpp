// OlderKernel [--release=<major>.<minor>] <command> [args...]
//
// Runs the command as on an older kernel: a seccomp filter, inherited by every process the
// command starts, answers what that release did not have with the error the release gave.
// Without --release, the oldest kernel the system runs on (kOldestKernel). What is taken away:
//   - every system call that came after the release (ENOSYS), those of unknown numbers too;
//   - getsockopt SO_PEERPIDFD and setsockopt SO_PASSPIDFD before 6.5 (ENOPROTOOPT);
//   - pidfd_open PIDFD_THREAD before 6.9, PIDFD_NONBLOCK before 5.10 (EINVAL);
//   - waitid P_PIDFD before 5.4, close_range CLOSE_RANGE_CLOEXEC before 5.11 (EINVAL).
// Releases from 5.0 on are modelled (the system calls numbered alike on every architecture, from
// 424 on). Needs root (CAP_SYS_ADMIN), as the sandbox does: the filter is installed without
// no_new_privs, so set-user-id programs and file capabilities work under it as they do on the
// older kernel. Exits with 125 and a line when the filter cannot be installed.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/host/KernelInterfaces.h"

namespace {

using Vesk::KernelRelease;

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "OlderKernel knows the system call numbers of x86_64 and aarch64"
#endif

// The system calls numbered alike on every architecture, with the release that brought each.
struct Call {
    uint32_t number;
    KernelRelease since;
};
constexpr Call kCalls[] = {
    {424, {5, 1, 0}},  {425, {5, 1, 0}},  {426, {5, 1, 0}},  {427, {5, 1, 0}},  {428, {5, 2, 0}},
    {429, {5, 2, 0}},  {430, {5, 2, 0}},  {431, {5, 2, 0}},  {432, {5, 2, 0}},  {433, {5, 2, 0}},
    {434, {5, 3, 0}},  {435, {5, 3, 0}},  {436, {5, 9, 0}},  {437, {5, 6, 0}},  {438, {5, 6, 0}},
    {439, {5, 8, 0}},  {440, {5, 10, 0}}, {441, {5, 11, 0}}, {442, {5, 12, 0}}, {443, {5, 14, 0}},
    {444, {5, 13, 0}}, {445, {5, 13, 0}}, {446, {5, 13, 0}}, {447, {5, 14, 0}}, {448, {5, 15, 0}},
    {449, {5, 16, 0}}, {450, {5, 17, 0}}, {451, {6, 5, 0}},  {452, {6, 6, 0}},  {453, {6, 6, 0}},
    {454, {6, 7, 0}},  {455, {6, 7, 0}},  {456, {6, 7, 0}},  {457, {6, 8, 0}},  {458, {6, 8, 0}},
    {459, {6, 8, 0}},  {460, {6, 8, 0}},  {461, {6, 8, 0}},  {462, {6, 10, 0}}, {463, {6, 13, 0}},
    {464, {6, 13, 0}}, {465, {6, 13, 0}}, {466, {6, 13, 0}}, {467, {6, 15, 0}}, {468, {6, 17, 0}},
    {469, {6, 17, 0}},
};
constexpr uint32_t kLastKnown = 469;

constexpr uint32_t kSoPassPidfd = 76;
constexpr uint32_t kSoPeerPidfd = 77;
constexpr uint32_t kPidfdThread = O_EXCL;
constexpr uint32_t kPidfdNonblock = O_NONBLOCK;
constexpr uint32_t kPPidfd = 3;
constexpr uint32_t kCloseRangeCloexec = 1u << 2;

constexpr uint32_t ArgLow(int i) {
    return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * i);
}

class Filter {
public:
    Filter() {
        Load(offsetof(struct seccomp_data, arch));
        Jump(BPF_JEQ, kArch, 1, 0);
        Return(SECCOMP_RET_ALLOW);
        LoadNumber();
    }

    // Calls of this number fail with error.
    void Refuse(uint32_t number, int error) {
        Jump(BPF_JEQ, number, 0, 1);
        Return(SECCOMP_RET_ERRNO | static_cast<uint32_t>(error));
    }

    // Calls of this number whose argument arg (its low 32 bits) equals value fail with error.
    void RefuseArgument(uint32_t number, int arg, uint32_t value, int error) {
        Jump(BPF_JEQ, number, 0, 3);
        Load(ArgLow(arg));
        Jump(BPF_JEQ, value, 0, 1);
        Return(SECCOMP_RET_ERRNO | static_cast<uint32_t>(error));
        LoadNumber();
    }

    // Calls of this number whose argument arg has any of bits set fail with error.
    void RefuseBits(uint32_t number, int arg, uint32_t bits, int error) {
        Jump(BPF_JEQ, number, 0, 3);
        Load(ArgLow(arg));
        Jump(BPF_JSET, bits, 0, 1);
        Return(SECCOMP_RET_ERRNO | static_cast<uint32_t>(error));
        LoadNumber();
    }

    // getsockopt/setsockopt at SOL_SOCKET with this option fail with error.
    void RefuseSocketOption(uint32_t number, uint32_t option, int error) {
        Jump(BPF_JEQ, number, 0, 5);
        Load(ArgLow(1));
        Jump(BPF_JEQ, SOL_SOCKET, 0, 3);
        Load(ArgLow(2));
        Jump(BPF_JEQ, option, 0, 1);
        Return(SECCOMP_RET_ERRNO | static_cast<uint32_t>(error));
        LoadNumber();
    }

    void RefuseAbove(uint32_t number, int error) {
        Jump(BPF_JGT, number, 0, 1);
        Return(SECCOMP_RET_ERRNO | static_cast<uint32_t>(error));
    }

    bool Install() {
        Return(SECCOMP_RET_ALLOW);
        struct sock_fprog program {};
        program.len = static_cast<unsigned short>(m_code.size());
        program.filter = m_code.data();
        return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
    }

private:
    void Load(uint32_t offset) { m_code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void LoadNumber() { Load(offsetof(struct seccomp_data, nr)); }
    void Jump(uint16_t how, uint32_t value, uint8_t ifTrue, uint8_t ifFalse) {
        m_code.push_back(BPF_JUMP(BPF_JMP | how | BPF_K, value, ifTrue, ifFalse));
    }
    void Return(uint32_t what) { m_code.push_back(BPF_STMT(BPF_RET | BPF_K, what)); }

    std::vector<struct sock_filter> m_code;
};

bool ParseRelease(const char* text, KernelRelease* release) {
    *release = KernelRelease{0, 0, 0};
    return std::sscanf(text, "%d.%d", &release->major, &release->minor) == 2 && release->major >= 5;
}

}  // namespace

int main(int argc, char** argv) {
    KernelRelease release = Vesk::kOldestKernel;
    int first = 1;
    const char kOption[] = "--release=";
    if (argc > 1 && std::strncmp(argv[1], kOption, sizeof(kOption) - 1) == 0) {
        if (!ParseRelease(argv[1] + sizeof(kOption) - 1, &release)) {
            std::fprintf(stderr, "OlderKernel: %s: a release from 5.0 on, as 5.15\n", argv[1]);
            return 125;
        }
        first = 2;
    }
    if (first >= argc) {
        std::fprintf(stderr,
                     "usage: OlderKernel [--release=<major>.<minor>] <command> [args...]\n");
        return 125;
    }
    auto before = [&](int major, int minor) {
        return Vesk::OlderThan(release, KernelRelease{major, minor, 0});
    };
    Filter filter;
    for (const Call& call : kCalls) {
        if (Vesk::OlderThan(release, call.since)) {
            filter.Refuse(call.number, ENOSYS);
        }
    }
    filter.RefuseAbove(kLastKnown, ENOSYS);
    if (before(6, 5)) {
        filter.RefuseSocketOption(SYS_getsockopt, kSoPeerPidfd, ENOPROTOOPT);
        filter.RefuseSocketOption(SYS_setsockopt, kSoPassPidfd, ENOPROTOOPT);
    }
    if (before(6, 9)) {
        filter.RefuseBits(SYS_pidfd_open, 1,
                          before(5, 10) ? kPidfdThread | kPidfdNonblock : kPidfdThread, EINVAL);
    }
    if (before(5, 4)) {
        filter.RefuseArgument(SYS_waitid, 0, kPPidfd, EINVAL);
    }
    if (before(5, 11)) {
        filter.RefuseBits(SYS_close_range, 2, kCloseRangeCloexec, EINVAL);
    }
    if (!filter.Install()) {
        std::fprintf(stderr, "OlderKernel: cannot install the filter: %s\n", std::strerror(errno));
        return 125;
    }
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "OlderKernel: cannot run %s: %s\n", argv[first], std::strerror(errno));
    return 127;
}
