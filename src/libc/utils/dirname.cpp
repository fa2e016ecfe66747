// The directory part of a path name, in place or as a new string.
#include <stdlib.h>
#include <string.h>

#include "libc/system.h"

// Shared results for names without a directory part of their own; they lie
// in read-only memory, so a caller that writes into one faults at once.
static const char dot[] = ".";
static const char root[] = "/";

// Cuts path in place to its directory part and returns it, or returns the
// constant "." (no '/' before the last component, or an empty name) or "/"
// (a name of slashes only, left unchanged, or a single component under the
// root, which leaves path empty).  Trailing slashes are ignored.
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

// A new heap string, owned by the caller, with the directory part of path,
// which is not changed; never one of the shared constants.  NULL with errno
// ENOMEM when memory runs out.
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
