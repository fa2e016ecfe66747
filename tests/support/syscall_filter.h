// System calls made to fail on purpose, with a seccomp filter, so that tests
// reach the paths a kernel, a file system or a security module would send
// zirf down on another machine.  No GoogleTest here.
#ifndef TESTS_SUPPORT_SYSCALL_FILTER_H
#define TESTS_SUPPORT_SYSCALL_FILTER_H

#include <vector>

// One system call that fails with err instead of running: every call of nr,
// or with arg >= 0 only those whose argument arg has all the bits of mask
// set (the low 32 bits are compared, which holds every open flag).
struct SyscallRule {
	long nr;
	int err;
	int arg = -1;
	unsigned long mask = 0;
};

// Installs the rules for the calling process and everything it starts from
// now on (they cannot be lifted: call it in a forked child).  Sets
// no_new_privs, which an unprivileged filter needs.  false with errno when
// the kernel refuses the filter.
bool fail_syscalls(const std::vector<SyscallRule> &rules);

#endif
