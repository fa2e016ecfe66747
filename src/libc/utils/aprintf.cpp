// printf into a heap string of whatever size the text needs.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libc/system.h"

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
		// vsnprintf fails the same way on every try (a bad format, a
		// wide character it cannot convert), so doubling would never end;
		// give up at a size no real text reaches.
		my_assert(size < ((size_t)1 << 30));
		if (r < 0 || (size_t)r == size - 1) {
			size *= 2;
		} else {
			size = (size_t)r + 2;
		}
	}
}
