// The rules as a libseccomp filter: the library knows each architecture's
// numbers and how its arguments are laid out, checks the architecture
// first, and compares arguments whole.  Without it (ZIRF_HAVE_SECCOMP
// unset) no filter can be had, and the tests that need one skip.
#include <errno.h>
#include <stddef.h>

#include "support/syscall_filter.h"

#ifdef ZIRF_HAVE_SECCOMP
#include <seccomp.h>

namespace {

// Adds the rules to ctx and loads it: 0, or libseccomp's -errno.
int
load_rules(scmp_filter_ctx ctx, const std::vector<SyscallRule> &rules)
{
	// A call under another architecture's numbers is another call: it ends
	// the whole process where the kernel can do that (the default ends the
	// thread, which is the same in a child without workers).
	(void)seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
	// The kernel's own error from seccomp_load, not ECANCELED.
	int rc = seccomp_attr_set(ctx, SCMP_FLTATR_API_SYSRAWRC, 1);
	for (size_t i = 0; rc == 0 && i < rules.size(); i++) {
		const SyscallRule &r = rules[i];
		uint32_t action = SCMP_ACT_ERRNO((uint32_t)r.err);
		if (r.arg < 0) {
			rc = seccomp_rule_add(ctx, action, (int)r.nr, 0);
		} else {
			scmp_datum_t mask = r.mask;
			rc = seccomp_rule_add(ctx, action, (int)r.nr, 1,
					      SCMP_CMP((unsigned)r.arg, SCMP_CMP_MASKED_EQ, mask, mask));
		}
	}
	return rc == 0 ? seccomp_load(ctx) : rc;
}

}	// namespace

bool
fail_syscalls(const std::vector<SyscallRule> &rules)
{
	scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
	if (!ctx) {
		errno = ENOMEM;
		return false;
	}
	int rc = load_rules(ctx, rules);
	seccomp_release(ctx);
	if (rc < 0) errno = -rc;
	return rc == 0;
}

const char *
no_filter_reason()
{
	return "the kernel or the sandbox takes no seccomp filter";
}

#else

bool
fail_syscalls(const std::vector<SyscallRule> &)
{
	errno = ENOSYS;
	return false;
}

const char *
no_filter_reason()
{
	return "no libseccomp for this build (Debian: libseccomp-dev), which the system-call filter needs";
}

#endif
