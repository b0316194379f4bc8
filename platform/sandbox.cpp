// Landlock rules, a seccomp filter and no_new_privs for one command. Only
// the changing rights are handled, so reading stays as open as the user's
// own permissions; writes are allowed beneath the policy's trees and on the
// harmless devices every shell writes to.
#include "platform/sandbox.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/landlock.h>)
#include <linux/landlock.h>
#endif

// What older kernel headers lack. The numbers are those of the kernel's
// interface, which never changes them.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif
#ifndef LANDLOCK_CREATE_RULESET_VERSION
#define LANDLOCK_CREATE_RULESET_VERSION (1U << 0)
#endif
#ifndef LANDLOCK_ACCESS_FS_EXECUTE
#define LANDLOCK_ACCESS_FS_WRITE_FILE (1ULL << 1)
#define LANDLOCK_ACCESS_FS_REMOVE_DIR (1ULL << 4)
#define LANDLOCK_ACCESS_FS_REMOVE_FILE (1ULL << 5)
#define LANDLOCK_ACCESS_FS_MAKE_CHAR (1ULL << 6)
#define LANDLOCK_ACCESS_FS_MAKE_DIR (1ULL << 7)
#define LANDLOCK_ACCESS_FS_MAKE_REG (1ULL << 8)
#define LANDLOCK_ACCESS_FS_MAKE_SOCK (1ULL << 9)
#define LANDLOCK_ACCESS_FS_MAKE_FIFO (1ULL << 10)
#define LANDLOCK_ACCESS_FS_MAKE_BLOCK (1ULL << 11)
#define LANDLOCK_ACCESS_FS_MAKE_SYM (1ULL << 12)
#endif
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_RULE_PATH_BENEATH
#define LANDLOCK_RULE_PATH_BENEATH 1
#endif

namespace tw {
namespace {

// The kernel's records, spelt out here: the installed headers may predate
// the net field, and the kernel takes any size from the first field up
// as long as what it does not know is zero.
struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
};
struct __attribute__((packed)) PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

// The rights that change the file system, as far as the running ABI knows
// them: a right it lacks cannot be asked for. (Without REFER, ABI 1 refuses
// every rename and link across directories.)
std::uint64_t changing_rights(int abi) {
    std::uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                           LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                           LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    return rights;
}

// Of those, the ones a rule on a file (not a directory) may carry.
constexpr std::uint64_t file_rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;

// Devices a command writes to without changing anything.
const char *const harmless_devices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty"};

std::string call_error(const char *call, int err) { return std::string(call) + ": " + std::strerror(err); }

// A rule allowing every handled right beneath path; a path that cannot be
// opened is no rule at all. 0 or the errno of landlock_add_rule.
int allow_beneath(int ruleset, const std::string &path, std::uint64_t rights) {
    Fd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (!target || ::fstat(target.get(), &st) != 0) return 0;
    PathBeneathAttr rule{S_ISDIR(st.st_mode) ? rights : rights & file_rights, target.get()};
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) return errno;
    return 0;
}

#if defined(__x86_64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#endif

// socket(AF_INET or AF_INET6) fails with EACCES. Landlock's TCP rules alone
// would leave UDP (a DNS query carries data out too) and every kernel before
// ABI 4 open, so the filter is always there when the network is off.
// io_uring could make sockets past it, and system calls of another ABI
// (x32, 32-bit programs) have other numbers, so those are refused as well.
std::vector<sock_filter> inet_socket_filter() {
#if defined(__x86_64__) || defined(__aarch64__)
    constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
    // The low half of the first argument, on these little-endian machines.
    constexpr std::uint32_t first_argument = offsetof(seccomp_data, args);
    std::vector<sock_filter> f = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, refuse),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1), // x32
        BPF_STMT(BPF_RET | BPF_K, refuse),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, refuse),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first_argument),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, refuse),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return f;
#else
    // Elsewhere the arguments' layout is not known here: Landlock's TCP
    // rules are all there is.
    return {};
#endif
}

} // namespace

int landlock_abi() noexcept {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

std::string temporary_dir() {
    const char *tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

bool SandboxRules::prepare(const SandboxPolicy &policy, std::string &error) {
    ruleset_.reset();
    filter_.clear();
    if (policy.mode == SandboxMode::None) return true;
    int abi = landlock_abi();
    if (abi == 0) {
        error = "landlock: not available in this kernel";
        return false;
    }
    std::uint64_t rights = changing_rights(abi);
    RulesetAttr attr{rights, 0};
    if (!policy.network && abi >= 4)
        attr.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    ruleset_.reset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
    if (!ruleset_) {
        error = call_error("landlock_create_ruleset", errno);
        return false;
    }
    auto allow = [&](const std::string &path) {
        int err = allow_beneath(ruleset_.get(), path, rights);
        if (err != 0) error = call_error("landlock_add_rule", err);
        return err == 0;
    };
    for (const char *device : harmless_devices)
        if (!allow(device)) return false;
    for (const std::string &tree : policy.writable)
        if (!allow(tree)) return false;
    if (!policy.network) filter_ = inet_socket_filter();
    return true;
}

int SandboxRules::enter(const void *rules) noexcept {
    const auto *self = static_cast<const SandboxRules *>(rules);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (self->ruleset_ && ::syscall(SYS_landlock_restrict_self, self->ruleset_.get(), 0) != 0) return errno;
    if (!self->filter_.empty()) {
        sock_fprog program{static_cast<unsigned short>(self->filter_.size()),
                           const_cast<sock_filter *>(self->filter_.data())};
        if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return errno;
    }
    return 0;
}

} // namespace tw
