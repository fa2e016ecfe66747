// File status predicates, each over a status record of its own.  Nothing
// here touches errno beyond what the status call does: callers read it
// afterwards (hasSymlink tells a missing prefix by ENOENT).
#include <sys/stat.h>
#include <unistd.h>

#include "libc/system.h"

time_t
mtime(const char *s)
{
	struct stat sb;

	if (lstat(s, &sb) < 0) return 0;
	return sb.st_mtime;
}

int
exists(const char *s)
{
	struct stat sb;

	return lstat(s, &sb) == 0;
}

int
isdir(const char *s)
{
	struct stat sb;

	if (lstat(s, &sb) < 0) return 0;
	return (sb.st_mode & S_IFMT) == S_IFDIR;
}

int
isdir_follow(const char *s)
{
	struct stat sb;

	if (stat(s, &sb) < 0) return 0;
	return (sb.st_mode & S_IFMT) == S_IFDIR;
}

int
isreg(const char *s)
{
	struct stat sb;

	if (lstat(s, &sb) < 0) return 0;
	return (sb.st_mode & S_IFMT) == S_IFREG;
}

int
isSymlnk(const char *s)
{
	struct stat sb;

	if (lstat(s, &sb) < 0) return 0;
	return (sb.st_mode & S_IFMT) == S_IFLNK;
}

int
hardlinked(const char *a, const char *b)
{
	struct stat sa, sb;

	if (stat(a, &sa) < 0) return 0;
	if (stat(b, &sb) < 0) return 0;
	if (sa.st_size != sb.st_size) return 0;
	if (sa.st_nlink != sb.st_nlink) return 0;
	return sa.st_nlink > 1;
}

int
writable(const char *s)
{
	struct stat sb;

	if (lstat(s, &sb) < 0) return 0;
	if ((sb.st_mode & S_IFMT) == S_IFLNK) return 1;
	return (sb.st_mode & 0222) != 0;
}

off_t
fsize(int fd)
{
	struct stat sb;

	if (fstat(fd, &sb) < 0) return 0;
	if ((sb.st_mode & S_IFMT) != S_IFREG) return 0;
	return sb.st_size;
}

off_t
size(const char *s)
{
	struct stat sb;

	if (lstat(s, &sb) < 0) return 0;
	if ((sb.st_mode & S_IFMT) != S_IFREG) return 0;
	return sb.st_size;
}

int
onelink(const char *s)
{
	struct stat sb;

	if (stat(s, &sb) < 0) return 0;
	return sb.st_nlink == 1;
}
