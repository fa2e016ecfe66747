// Joining two parts of a path name.
#include <string.h>

#include "libc/system.h"

void
concat_path(char *buf, const char *first, const char *second)
{
	if (!first || !*first) {
		strcpy(buf, second);
		return;
	}
	// When first is buf itself, it is extended in place; strcpy onto itself would be undefined.
	if (buf != first) strcpy(buf, first);
	if (!second || !*second) return;

	size_t n = strlen(buf);
	// Only the dot goes: "a/." and "b" give "a/b".
	if (n > 1 && buf[n - 2] == '/' && buf[n - 1] == '.') buf[--n] = 0;
	if (second[0] == '/') second++;
	if (buf[n - 1] != '/') {
		buf[n++] = '/';
		buf[n] = 0;
	}
	strcpy(buf + n, second);
}
