// Full path names and a cached name of the current directory.
//
// fast_getcwd answers from its cache, or from "PWD", whenever two lstat
// calls show that the candidate still names the current directory, and asks
// getcwd only when neither does.  full_name enters the nearest enterable
// directory on the way to a name that passes through a symbolic link, so that
// the system names that directory free of links, and then comes back.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libc/system.h"

// The cached current directory: empty, or a full name without symbolic
// links.  Written by fast_getcwd only (and emptied by fast_getcwd_reset).
static char pwd[1024];
// lstat of pwd, filled on first need; zeroed means unfilled.
static struct stat pwd_sb;

static bool
filled(const struct stat &sb)
{
	return sb.st_dev != 0 || sb.st_ino != 0;
}

// Fills sb with lstat(name) unless it is filled; false when lstat fails.
static bool
fill(const char *name, struct stat &sb)
{
	if (filled(sb)) return true;
	if (lstat(name, &sb) == 0) return true;
	memset(&sb, 0, sizeof sb);
	return false;
}

// True when name (status in pwd_sb) is the directory dot_sb describes.
static bool
same_dir(const char *name, struct stat &dot_sb)
{
	if (!fill(".", dot_sb) || !fill(name, pwd_sb)) return false;
	return dot_sb.st_dev == pwd_sb.st_dev && dot_sb.st_ino == pwd_sb.st_ino;
}

// 1 when a prefix of path that ends before a '/', or path itself, is a
// symbolic link; 0 otherwise, and 0 at once when a prefix does not exist
// (nothing below it can be examined).  A path too long for the 1024-byte
// copy cannot be shown free of links: 1, with errno ENAMETOOLONG.  Private
// to this module (declared in no header).
int
hasSymlink(const char *path)
{
	char copy[1024];
	size_t n = strlen(path);

	if (n >= sizeof copy) {
		errno = ENAMETOOLONG;
		return 1;
	}
	memcpy(copy, path, n + 1);
	errno = 0;
	for (char *p = copy + IsFullPath(copy); *p; p++) {
		if (*p != '/') continue;
		*p = 0;
		if (isSymlnk(copy)) return 1;
		// isSymlnk leaves errno alone unless its lstat failed.
		if (errno == ENOENT) return 0;
		*p = '/';
	}
	return isSymlnk(copy);
}

// Copies the found name into buf (len bytes) and returns buf.
static char *
give(char *buf, size_t len)
{
	my_assert(len > strlen(pwd));
	strcpy(buf, pwd);
	my_assert(IsFullPath(buf));
	return buf;
}

// Puts the full name of the current directory into buf (len bytes) and
// returns buf; the empty string when the system cannot give it.  "PWD" is
// used only when it is a full name of at most 1023 characters, free of
// symbolic links, that names the current directory.  The name must fit buf
// (assertion "len > strlen(pwd)").
char *
fast_getcwd(char *buf, int len)
{
	const size_t room = len < 0 ? 0 : (size_t)len;
	struct stat dot_sb;
	memset(&dot_sb, 0, sizeof dot_sb);

	if (pwd[0] && same_dir(pwd, dot_sb)) return give(buf, room);

	memset(&pwd_sb, 0, sizeof pwd_sb);
	const char *env = getenv("PWD");
	// A relative or overlong value would fail the assertions of give();
	// it is passed over instead.
	if (env && IsFullPath(env) && strlen(env) < sizeof pwd && same_dir(env, dot_sb) &&
	    !hasSymlink(env)) {
		strcpy(pwd, env);
		return give(buf, room);
	}

	pwd[0] = 0;
	memset(&pwd_sb, 0, sizeof pwd_sb);
	if (!getcwd(pwd, sizeof pwd)) {
		pwd[0] = 0;
		if (room > 0) buf[0] = 0;
		return buf;
	}
	return give(buf, room);
}

void
fast_getcwd_reset(void)
{
	pwd[0] = 0;
	memset(&pwd_sb, 0, sizeof pwd_sb);
}

// The result of full_name, overwritten by every call.
static char tmp[1024];

// Puts comp and a '/' in front of tailbuf.  Both come from one name of at
// most 1023 characters, so the tail always fits.
static void
prepend(char *tailbuf, const char *comp)
{
	size_t c = strlen(comp), t = strlen(tailbuf);

	my_assert(c + 1 + t < 1024);
	memmove(tailbuf + c + 1, tailbuf, t + 1);
	memcpy(tailbuf, comp, c);
	tailbuf[c] = '/';
}

// Enters the nearest enterable directory among d and its prefixes (d is a
// copy of cpath's directory part, cut in place) and returns the rest of
// cpath below it, in tailbuf.  here receives the directory to come back to.
// When no directory can be entered, or the current one has no known name
// (then the process could not come back), nothing changes: here is empty
// and the tail is cpath.
static const char *
walk_to_dir(char *d, char *cpath, char *tailbuf, char *here)
{
	fast_getcwd(here, 1024);
	if (!here[0]) return cpath;
	strcpy(tailbuf, basenm(cpath));
	for (;;) {
		if (chdir(d) == 0) return tailbuf;
		// Cut no further than d's first component: the root is tried only
		// when d is the root itself.
		char *slash = strrchr(d, '/');
		if (!slash || slash == d) {
			here[0] = 0;
			return cpath;
		}
		*slash = 0;
		prepend(tailbuf, slash + 1);
		my_assert(!IsFullPath(tailbuf));
	}
}

// tmp = the cleaned full name of tail, relative to the current directory.
// Without a name for the current directory a relative tail stays relative.
static void
join_cwd(const char *tail)
{
	if (IsFullPath(tail)) {
		cleanPath(tail, tmp);
		return;
	}
	// The joined name may exceed 1023 characters before its ".." are
	// cleaned away; only the cleaned one has to fit tmp.
	char joined[2 * sizeof tmp];
	fast_getcwd(tmp, sizeof tmp);
	concat_path(joined, tmp, tail);
	cleanPath(joined, tmp);
}

// The full, cleaned name of xfile, in a static buffer that the next call
// overwrites.  The directory part is resolved free of symbolic links when a
// link lies on the way and a directory on it can be entered; the last
// component is never resolved.  The current directory is the same on return.
// A name whose cleaned or full form exceeds 1023 characters gives the empty
// string with errno ENAMETOOLONG.  Prints nothing.
char *
full_name(const char *xfile)
{
	char cpath[1024], tailbuf[1024], here[1024];
	const char *tail = cpath;

	here[0] = 0;
	cleanPath(xfile, cpath);
	if (!cpath[0]) {
		tmp[0] = 0;
		return tmp;
	}
	if (hasSymlink(cpath)) {
		strcpy(tmp, cpath);
		char *d = dirname(tmp);
		// A single component stays as it is, even when it is a link.
		if (strcmp(d, ".") != 0) tail = walk_to_dir(d, cpath, tailbuf, here);
	}
	join_cwd(tail);
	// Nothing better can be done when the way back has gone.
	if (here[0] && chdir(here) != 0) {
	}
	return tmp;
}
