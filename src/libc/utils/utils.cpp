// Diagnostics: the one report of a failed system call, line-end stripping and
// the failed-assertion report.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libc/system.h"

void
my_perror(const char *file, int line, const char *msg)
{
	// The prefix is printed first; keep the caller's errno for perror.
	int e = errno;

	fprintf(stderr, "%s:%d: ", file, line);
	errno = e;
	perror(msg);
}

int
chomp(char *s)
{
	my_assert(s);
	size_t n = strlen(s);
	size_t end = n;

	while (end > 0 && (s[end - 1] == '\n' || s[end - 1] == '\r')) end--;
	s[end] = 0;
	return end != n;
}

void
assert_failed(const char *file, int line, const char *expr)
{
	fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expr);
	fflush(stderr);
	abort();
}
