// Directory creation: a directory with its missing parents (mkdirp), the
// missing parents of a file's name (mkdirf), and a dry check of whether the
// nearest existing directory on the way to a name is writable (test_mkdirp).
// mkdirp and mkdirf cut their argument in place and put every '/' back.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "libc/system.h"

// 0 when dir was made or the name already exists (as anything: EEXIST is
// success), or resolves to a directory; -1 with mkdir's errno otherwise.
static int
do_mkdir(const char *dir, int mode)
{
	if (smartMkdir(dir, (mode_t)mode) == 0) return 0;
	if (errno == EEXIST) return 0;
	// mkdir may refuse with another error (EROFS, EACCES) where a
	// directory, possibly reached through a link, is already there.
	int save = errno;
	if (isdir_follow(dir)) return 0;
	errno = save;
	return -1;
}

int
mkdirp(char *dir)
{
	// Usually the parents exist: one attempt and done.
	if (do_mkdir(dir, 0777) == 0) return 0;
	// A leading '/' is no cut point: the root cannot be made, and its
	// empty prefix would fail.
	for (char *p = dir; *p; p++) {
		if (p == dir || *p != '/') continue;
		*p = 0;
		int rc = do_mkdir(dir, 0777);
		*p = '/';
		if (rc < 0) return rc;
	}
	return do_mkdir(dir, 0777);
}

int
mkdirf(char *file)
{
	char *slash = strrchr(file, '/');
	if (!slash) return 0;

	*slash = 0;
	int rc = isdir_follow(file) ? 0 : mkdirp(file);
	*slash = '/';
	return rc;
}

int
test_mkdirp(const char *dir)
{
	char copy[PATH_BUF];
	// "./" in front of a relative name makes the walk end at ".".
	const char *prefix = IsFullPath(dir) ? "" : "./";
	size_t plen = strlen(prefix), len = strlen(dir);

	if (plen + len >= sizeof copy) {
		errno = ENAMETOOLONG;
		return -1;
	}
	memcpy(copy, prefix, plen);
	memcpy(copy + plen, dir, len + 1);

	int rc = access(copy, W_OK);
	while (rc < 0 && errno == ENOENT) {
		char *slash = strrchr(copy, '/');
		if (!slash) break;
		*slash = 0;
		rc = access(copy, W_OK);
	}
	return rc;
}
