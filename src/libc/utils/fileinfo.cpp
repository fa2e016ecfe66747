// File status predicates.  Each makes exactly one status call (two for
// hardlinked) into a record of its own and answers 0 when the name cannot be
// examined.  Nothing here touches errno beyond what the status call does:
// callers read it afterwards (hasSymlink tells a missing prefix by ENOENT).
#include <sys/stat.h>
#include <unistd.h>

#include "libc/system.h"

// Modification time (seconds) of s itself, a link's own; 0 when unknown.
time_t
mtime(const char *s)
{
	struct stat sb;

	if (lstat(s, &sb) < 0) return 0;
	return sb.st_mtime;
}

// 1 when s can be examined; a dangling symbolic link exists.
int
exists(const char *s)
{
	struct stat sb;

	return lstat(s, &sb) == 0;
}

// 1 for a directory; a symbolic link to one gives 0.
int
isdir(const char *s)
{
	struct stat sb;

	if (lstat(s, &sb) < 0) return 0;
	return (sb.st_mode & S_IFMT) == S_IFDIR;
}

// 1 for a directory or a symbolic link that resolves to one.
int
isdir_follow(const char *s)
{
	struct stat sb;

	if (stat(s, &sb) < 0) return 0;
	return (sb.st_mode & S_IFMT) == S_IFDIR;
}

// 1 for a regular file; a symbolic link to one gives 0.
int
isreg(const char *s)
{
	struct stat sb;

	if (lstat(s, &sb) < 0) return 0;
	return (sb.st_mode & S_IFMT) == S_IFREG;
}

// 1 for a symbolic link.  After a failed lstat errno holds its error.
int
isSymlnk(const char *s)
{
	struct stat sb;

	if (lstat(s, &sb) < 0) return 0;
	return (sb.st_mode & S_IFMT) == S_IFLNK;
}

// 1 when a and b (links followed) have equal sizes and equal link counts
// above 1.  Device and inode are not compared; b is not examined when a
// cannot be.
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

// 1 for a symbolic link, else 1 when any write bit (0222) is set.  The mode
// bits only: whether the caller may write is not asked.
int
writable(const char *s)
{
	struct stat sb;

	if (lstat(s, &sb) < 0) return 0;
	if ((sb.st_mode & S_IFMT) == S_IFLNK) return 1;
	return (sb.st_mode & 0222) != 0;
}

// Size of the regular file open on fd; 0 for other kinds and on failure.
off_t
fsize(int fd)
{
	struct stat sb;

	if (fstat(fd, &sb) < 0) return 0;
	if ((sb.st_mode & S_IFMT) != S_IFREG) return 0;
	return sb.st_size;
}

// Size of the regular file s; 0 for other kinds (links included) and when s
// cannot be examined.
off_t
size(const char *s)
{
	struct stat sb;

	if (lstat(s, &sb) < 0) return 0;
	if ((sb.st_mode & S_IFMT) != S_IFREG) return 0;
	return sb.st_size;
}

// 1 when the file s resolves to has exactly one link.
int
onelink(const char *s)
{
	struct stat sb;

	if (stat(s, &sb) < 0) return 0;
	return sb.st_nlink == 1;
}
