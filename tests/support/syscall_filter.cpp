// A seccomp filter built from SyscallRules: the architecture is checked
// first (a call number means another call under another ABI), then each
// rule in turn; everything else is allowed.
#include <errno.h>
#include <stddef.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include "support/syscall_filter.h"

namespace {

#if defined(__x86_64__)
constexpr unsigned ARCH = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned ARCH = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr unsigned ARCH = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

sock_filter
stmt(unsigned short code, unsigned k)
{
	return BPF_STMT(code, k);
}

sock_filter
jump(unsigned short code, unsigned k, unsigned char jt, unsigned char jf)
{
	return BPF_JUMP(code, k, jt, jf);
}

}	// namespace

bool
fail_syscalls(const std::vector<SyscallRule> &rules)
{
	std::vector<sock_filter> prog;
	prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
	prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0));
	prog.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
	for (const SyscallRule &r : rules) {
		unsigned char skip = r.arg >= 0 ? 5 : 2;
		prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
		prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)r.nr, 0, (unsigned char)(skip - 1)));
		if (r.arg >= 0) {
			// Little-endian: the low word of the argument comes first.
			prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS,
					    (unsigned)(offsetof(seccomp_data, args) + 8 * (unsigned)r.arg)));
			prog.push_back(stmt(BPF_ALU | BPF_AND | BPF_K, (unsigned)r.mask));
			prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)r.mask, 0, 1));
		}
		prog.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned)r.err & SECCOMP_RET_DATA)));
	}
	prog.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	sock_fprog fprog = {(unsigned short)prog.size(), prog.data()};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
	return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}
