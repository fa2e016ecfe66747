// The directory part of a path name, in place or as a new string.
#include <stdlib.h>
#include <string.h>

#include "libc/system.h"

// Shared results for names without a directory part of their own; they lie
// in read-only memory, so a caller that writes into one faults at once.
static const char dot[] = ".";
static const char root[] = "/";

char *
dirname(char *path)
{
	if (!*path) return const_cast<char *>(dot);
	size_t n = strlen(path);
	while (n > 0 && path[n - 1] == '/') n--;
	if (n == 0) return const_cast<char *>(root);
	path[n] = 0;

	// Back over the last component, then over the slashes before it.
	while (n > 0 && path[n - 1] != '/') n--;
	if (n == 0) return const_cast<char *>(dot);
	n--;
	while (n > 0 && path[n - 1] == '/') n--;
	path[n] = 0;
	return n == 0 ? const_cast<char *>(root) : path;
}

// The constants are copied so that the caller can free every result.
char *
dirname_alloc(const char *path)
{
	char *copy = strdup(path);
	if (!copy) return 0;
	char *d = dirname(copy);
	if (d == copy) return copy;
	free(copy);
	return strdup(d);
}
