// Careful forms of mkdir, unlink and rename.  When unlink or rename fails,
// the file involved is given mode 0700 and the call is tried exactly once
// more; a second failure is reported on standard error by full names.  The
// caller always gets the first attempt's errno.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "libc/system.h"

int
smartMkdir(const char *dir, mode_t mode)
{
	if (isdir(dir)) return 0;
	return mkdir(dir, mode);
}

// Gives name mode 0700 without following a final symbolic link: a link's
// target is not the file being removed or replaced, and must keep its mode.
static int
repair_mode(const char *name)
{
	return fchmodat(AT_FDCWD, name, 0700, AT_SYMLINK_NOFOLLOW);
}

// full_name of name, or name itself when it has no full name that fits.
static std::string
shown_name(const char *name)
{
	const char *full = full_name(name);
	return *full ? full : name;
}

int
smartUnlink(const char *file)
{
	if (unlink(file) == 0) return 0;
	int save = errno;

	// A copy of any length: dirname cuts it in place.
	std::string tmp(file);
	const char *dir = dirname(&tmp[0]);
	if (access(dir, W_OK) < 0) {
		if (errno != ENOENT) {
			fprintf(stderr, "Unable to unlink %s, dir %s not writable.\n", file,
				shown_name(dir).c_str());
		}
		errno = save;
		return -1;
	}
	repair_mode(file);
	if (unlink(file) == 0) return 0;
	if (access(file, F_OK) == 0) {
		fprintf(stderr, "unlink: cannot unlink %s, errno = %d\n", shown_name(file).c_str(),
			save);
	}
	errno = save;
	return -1;
}

int
smartRename(const char *old, const char *new_)
{
	if (rename(old, new_) == 0) return 0;
	if (strcmp(old, new_) == 0) return 0;
	int save = errno;

	if (repair_mode(new_) < 0) {
		errno = save;
		return -1;
	}
	if (rename(old, new_) == 0) return 0;
	int second = errno;

	// full_name answers in one shared buffer: keep the first.
	std::string from = full_name(old);
	std::string to = full_name(new_);
	if (!from.empty() && from == to) return 0;
	fprintf(stderr, "rename: cannot rename from %s to %s, errno=%d\n",
		from.empty() ? old : from.c_str(), to.empty() ? new_ : to.c_str(), second);
	errno = save;
	return -1;
}
