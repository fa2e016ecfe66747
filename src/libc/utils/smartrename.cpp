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

// 0 without calling mkdir when dir is a directory (not a link to one);
// otherwise mkdir(dir, mode): 0, or -1 with its errno.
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

// Removes file.  When unlink fails and file's directory is writable, gives
// file mode 0700 and tries once more.  0 when removed; -1 otherwise with
// errno from the first unlink.  Prints "Unable to unlink %s, dir %s not
// writable.\n" when the directory exists but may not be written, and
// "unlink: cannot unlink %s, errno = %d\n" when the second attempt fails and
// file is still there; the mode stays 0700 then.  Names of any length.
int
smartUnlink(const char *file)
{
	if (unlink(file) == 0) return 0;
	int save = errno;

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

// Renames old to new.  When rename fails and new's mode can be set to 0700,
// tries once more.  0 when renamed, when old and new are the same string or
// name the same full name; -1 otherwise with errno from the first rename.
// Prints "rename: cannot rename from %s to %s, errno=%d\n" (full names, the
// second attempt's error) when the second attempt fails.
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
