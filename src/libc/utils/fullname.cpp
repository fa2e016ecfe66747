// Full path names and a cached name of the current directory.
//
// fast_getcwd answers from its cache, or from "PWD", whenever two lstat
// calls show that the candidate still names the current directory, and asks
// getcwd only when neither does.  full_name enters the nearest enterable
// directory on the way to a name that passes through a symbolic link, so that
// the system names that directory free of links, and then comes back.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libc/system.h"

// The cached current directory: empty, or a full name without symbolic
// links.  Written by fast_getcwd only (and emptied by fast_getcwd_reset).
static char pwd[PATH_BUF];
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

// A path too long for the copy cannot be shown free of links, so it counts
// as holding one.
int
hasSymlink(const char *path)
{
	char copy[PATH_BUF];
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
static char tmp[PATH_BUF];

// Puts comp and a '/' in front of tailbuf.  Both come from one name that
// fits a path buffer, so the tail always fits.
static void
prepend(char *tailbuf, const char *comp)
{
	size_t c = strlen(comp), t = strlen(tailbuf);

	my_assert(c + 1 + t < PATH_BUF);
	memmove(tailbuf + c + 1, tailbuf, t + 1);
	memcpy(tailbuf, comp, c);
	tailbuf[c] = '/';
}

// The folder full_name started in, to come back to after a walk.
struct start_dir {
	char name[PATH_BUF];	// empty when the walk was not made
	int fd;			// open on the folder, or -1
};

// Fills here for the current folder.  False, with here empty, when the
// folder has no name: the walk is then not made, since the name is the way
// back wherever no descriptor of the folder can be opened.
static bool
note_start(start_dir *here)
{
	here->fd = -1;
	fast_getcwd(here->name, PATH_BUF);
	if (!here->name[0]) return false;
	// Coming back by descriptor works where the name no longer leads back,
	// as when a folder above the start has lost its search right.  Opening
	// for reading needs the read right; O_PATH needs none.
	here->fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef O_PATH
	if (here->fd < 0) here->fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
	return true;
}

static void
forget_start(start_dir *here)
{
	if (here->fd >= 0) close(here->fd);
	here->fd = -1;
	here->name[0] = 0;
}

// Returns to the folder noted in here, by descriptor when one was opened,
// by name otherwise, and forgets it.
static void
go_back(start_dir *here)
{
	bool back = here->fd >= 0 && fchdir(here->fd) == 0;
	// Nothing better can be done when both ways back have gone.
	if (!back && chdir(here->name) != 0) {
	}
	forget_start(here);
}

// Enters the nearest enterable directory among d and its prefixes (d is a
// copy of cpath's directory part, cut in place) and returns the rest of
// cpath below it, in tailbuf; here notes the folder to come back to.  When
// no directory can be entered, or the current one has no known name,
// nothing changes: here is empty and the tail is cpath.
static const char *
walk_to_dir(char *d, char *cpath, char *tailbuf, start_dir *here)
{
	if (!note_start(here)) return cpath;
	strcpy(tailbuf, basenm(cpath));
	for (;;) {
		if (chdir(d) == 0) return tailbuf;
		// Cut no further than d's first component: the root is tried only
		// when d is the root itself.
		char *slash = strrchr(d, '/');
		if (!slash || slash == d) {
			forget_start(here);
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
	// The joined name may outgrow a path buffer before its ".." are
	// cleaned away; only the cleaned one has to fit tmp.
	char joined[2 * sizeof tmp];
	fast_getcwd(tmp, sizeof tmp);
	concat_path(joined, tmp, tail);
	cleanPath(joined, tmp);
}

char *
full_name(const char *xfile)
{
	char cpath[PATH_BUF], tailbuf[PATH_BUF];
	start_dir here = {"", -1};
	const char *tail = cpath;

	cleanPath(xfile, cpath);
	if (!cpath[0]) {
		tmp[0] = 0;
		return tmp;
	}
	if (hasSymlink(cpath)) {
		strcpy(tmp, cpath);
		char *d = dirname(tmp);
		// A single component stays as it is, even when it is a link.
		if (strcmp(d, ".") != 0) tail = walk_to_dir(d, cpath, tailbuf, &here);
	}
	join_cwd(tail);
	if (here.name[0]) go_back(&here);
	return tmp;
}
