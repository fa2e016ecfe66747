// printf into a heap string of whatever size the text needs.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libc/system.h"

// Largest buffer tried for a format that keeps failing.
static constexpr size_t max_retry_size = (size_t)1 << 20;

char *
aprintf(const char *fmt, ...)
{
	size_t size = strlen(fmt) + 64;

	for (;;) {
		char *buf = (char *)malloc(size);
		my_assert(buf);
		va_list ap;
		va_start(ap, fmt);
		int r = vsnprintf(buf, size, fmt, ap);
		va_end(ap);
		// A text of exactly size - 1 characters may have been cut, so only
		// a shorter one is taken: the result always keeps a spare byte.
		if (r >= 0 && (size_t)r < size - 1) return buf;
		free(buf);
		if (r < 0) {
			// A C99 vsnprintf fails this way only when the text cannot
			// be made at all (a wide character with no multibyte form,
			// a text over INT_MAX), and no larger buffer cures that.
			// Older libraries said "cut" this way, so double a few times
			// before giving up rather than doubling without end.
			my_assert(size < max_retry_size);
			size *= 2;
		} else if ((size_t)r == size - 1) {
			size *= 2;
		} else {
			size = (size_t)r + 2;
		}
	}
}
