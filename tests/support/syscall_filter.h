// System calls made to fail on purpose, with a seccomp filter, so that tests
// reach the paths a kernel, a file system or a security module would send
// zirf down on another machine.  No GoogleTest here.
#ifndef TESTS_SUPPORT_SYSCALL_FILTER_H
#define TESTS_SUPPORT_SYSCALL_FILTER_H

#include <vector>

// One system call that fails with err instead of running (err 0: it does
// nothing and answers 0): every call of nr (the number on the build's own
// architecture, SYS_openat), or with arg >= 0 only those whose argument arg
// has all the bits of mask set, the whole argument compared.  A call that
// two rules of one filter match fails with the error of either: rules of
// one call that differ in their error must not meet on any call made.
struct SyscallRule {
	long nr;
	int err;
	int arg = -1;
	unsigned long mask = 0;
};

// Installs the rules for the calling process and everything it starts from
// now on (they cannot be lifted: call it in a forked child); every other
// call runs, and one made under another architecture's numbers ends the
// process.  Sets no_new_privs, which an unprivileged filter needs.  false
// with errno when the kernel refuses the filter, and with ENOSYS always in
// a build without libseccomp.
bool fail_syscalls(const std::vector<SyscallRule> &rules);

// Why fail_syscalls failed, for the test that skips then: the build has no
// libseccomp, or the kernel or a sandbox takes no filter.
const char *no_filter_reason();

#endif
