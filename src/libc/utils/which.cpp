// Finding a program along the search path.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libc/system.h"

// 1 when path names its place without the search path: it begins with "/",
// "./" or "../"; else 0.
static int
absolute(const char *path)
{
	return path[0] == '/' || strncmp(path, "./", 2) == 0 || strncmp(path, "../", 3) == 0;
}

// 1 when name can be run: executable by us and not a directory.
static int
runnable(const char *name)
{
	return access(name, X_OK) == 0 && !isdir(name);
}

// Walks the ':'-ended elements of list and returns a heap copy of the first
// runnable "element/exe" (an empty element stands for "."), or NULL.
static char *
search(const char *list, const char *exe)
{
	char candidate[PATH_BUF];

	for (const char *elem = list; *elem;) {
		const char *end = strchr(elem, ':');
		int len = (int)(end - elem);
		int n;
		if (len == 0) {
			n = snprintf(candidate, sizeof candidate, "./%s", exe);
		} else {
			n = snprintf(candidate, sizeof candidate, "%.*s/%s", len, elem, exe);
		}
		// A candidate that does not fit the buffer is passed over: trying
		// what is left of it could run some other program.
		if (n >= 0 && (size_t)n < sizeof candidate && runnable(candidate)) {
			return strdup(candidate);
		}
		elem = end + 1;
	}
	return 0;
}

char *
which(const char *exe)
{
	if (runnable(exe) && absolute(exe)) return strdup(exe);

	// An unset PATH searches nothing: a list guessed here could run a
	// program that the caller's environment never named.
	const char *path = getenv("PATH");
	if (!path) return 0;

	// Every ':' ends an element; a ':' at the very end ends the last one
	// and adds no "." element.
	size_t len = strlen(path);
	char *list = (len > 0 && path[len - 1] == ':') ? aprintf("%s", path) : aprintf("%s%c", path, ':');
	char *found = search(list, exe);
	free(list);
	return found;
}
