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

// Makes dir and its missing parents with mode 0777 (less the umask).  0 on
// success or when the name exists; -1 with the errno of the first creation
// that failed.  Parents made before a failure stay.  dir is cut in place
// while the prefixes are made and is unchanged on return.
int
mkdirp(char *dir)
{
	// Usually the parents exist: one attempt and done.
	if (do_mkdir(dir, 0777) == 0) return 0;
	// A leading '/' is no cut point: the root is never made.
	for (char *p = dir; *p; p++) {
		if (p == dir || *p != '/') continue;
		*p = 0;
		int rc = do_mkdir(dir, 0777);
		*p = '/';
		if (rc < 0) return rc;
	}
	return do_mkdir(dir, 0777);
}

// Makes the missing directories of file's directory part.  0 when there is no
// directory part, when it resolves to a directory, or when mkdirp made it;
// otherwise mkdirp's -1 and errno.  file is unchanged on return.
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

// 0 when the nearest existing name on the way to dir (dir itself if it
// exists) is writable for the caller, by access(W_OK); -1 otherwise, with
// access's errno.  Creates nothing.  A name that does not fit the 1024-byte
// buffer (with "./" in front of a relative one) gives -1 with ENAMETOOLONG.
int
test_mkdirp(const char *dir)
{
	char copy[1024];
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
