// Command pipelines without a shell, and tracked pipe streams.
#include <errno.h>
#include <stdio.h>

#include "libc/system.h"

// Tracked pipe streams.  An entry is free when pids is NULL; both searches run
// from entry 0 upward.  Filled only by safe_popen and popenvp, emptied only by
// safe_pclose.
static struct {
	FILE *pf;
	char **pids;
} child[MAX_POPEN];

int
safe_fclose(FILE *f)
{
	if (!f) {
		errno = EBADF;
		return EOF;
	}
	int j;
	for (j = 0; j < MAX_POPEN; j++) {
		if (child[j].pf == f) break;
	}
	// A tracked stream is closed with safe_pclose, which reaps its processes.
	my_assert(j == MAX_POPEN);
	return fclose(f);
}
