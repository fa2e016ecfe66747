// Folders resolved beneath the starting folder and held open; new files'
// data kept nameless until it is verified.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <utility>

#include "utils/confine.h"
#include "utils/zirf.h"

int zirf_fallback;
confine_counts confine_seen;

namespace {

// The last folder resolved in a slot.  fd -1 with len > 0 remembers that
// the folder was found missing, so that making it next needs no second look.
struct held {
	char path[PATH_BUF];
	size_t len;
	int fd;
	unsigned made;	// folders_made when it was found missing
	bool fresh;	// the folder was made by this module
};

int root = -1;
held slots[CONFINE_SLOTS] = {{{0}, 0, -1, 0, false}, {{0}, 0, -1, 0, false}};
unsigned folders_made;	// counts the folders this module made
bool made_last;	// the last resolution made the folder it ended at
// The folders this module made since confine_start, by device and inode,
// so that one resolved again later is still known as made by this run.
std::set<std::pair<dev_t, ino_t>> made_here;
confine_data data = {-1, -1, 0, 0, {0}};	// the new file of confine_new_data
bool no_openat2;	// the kernel answered ENOSYS, or a test asked
// What new files learn about the system, from any thread.
std::atomic<bool> no_tmpfile;	// O_TMPFILE refused, no procfs to name it, or a test asked
std::atomic<int> empty_path{-1};	// linkat(AT_EMPTY_PATH) permitted: 1, 0, or not known yet

constexpr int DIR_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

void
forget(held *h)
{
	if (h->fd >= 0) close(h->fd);
	h->fd = -1;
	h->len = 0;
	h->fresh = false;
}

// true when name is absolute or has a ".." component.
bool
escapes(const char *name)
{
	if (IsFullPath(name)) return true;
	for (const char *p = name; (p = strstr(p, "..")) != nullptr; p += 2) {
		if ((p == name || p[-1] == '/') && (p[2] == 0 || p[2] == '/')) return true;
	}
	return false;
}

// Remembers fd, a folder just made, in made_here.
void
note_made(int fd)
{
	int e = errno;
	struct stat st;
	if (fstat(fd, &st) == 0) made_here.emplace(st.st_dev, st.st_ino);
	errno = e;
}

// Opens the folder name in dir, not following a symbolic link: O_PATH with
// O_NOFOLLOW would open the link itself, so a link shows as ENOTDIR, which
// is turned into ELOOP here.
int
open_step(int dir, const char *name)
{
	int fd = openat(dir, name, DIR_FLAGS | O_NOFOLLOW);
	if (fd >= 0 || errno != ENOTDIR) return fd;
	struct stat st;
	if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
		errno = ELOOP;
	} else {
		errno = ENOTDIR;
	}
	return -1;
}

// Walks rest (a relative name of folders) from dir one component at a time,
// making the missing ones when make is set.  Once a folder had to be made,
// those below it cannot exist yet: they are made without looking first.
// A descriptor of the last folder, or -1 with errno; dir stays open.
int
walk(int dir, const char *rest, bool make)
{
	char comp[PATH_BUF];
	int cur = dir;
	bool fresh = false;
	confine_seen.walks++;

	for (const char *p = rest; *p;) {
		size_t n = strcspn(p, "/");
		memcpy(comp, p, n);
		comp[n] = 0;
		p += n + (p[n] == '/');
		if (n == 0 || strcmp(comp, ".") == 0) continue;

		int fd = -1;
		if (fresh) {
			errno = ENOENT;
		} else {
			fd = open_step(cur, comp);
		}
		if (fd < 0 && errno == ENOENT && make) {
			bool made = mkdirat(cur, comp, 0777) == 0;
			if (made || errno == EEXIST) fd = open_step(cur, comp);
			fresh = made;
			folders_made += made;
			if (made && fd >= 0) note_made(fd);
		}
		int e = errno;
		if (cur != dir) close(cur);
		if (fd < 0) {
			errno = e;
			return -1;
		}
		cur = fd;
	}
	made_last = fresh;
	return cur == dir ? openat(dir, ".", DIR_FLAGS) : cur;
}

// One openat2 for the whole of rest beneath dir.  -1 with ENOSYS where the
// kernel lacks it.
int
resolve_beneath(int dir, const char *rest)
{
	struct open_how how;
	memset(&how, 0, sizeof how);
	how.flags = DIR_FLAGS;
	how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
	confine_seen.openat2_calls++;
	return (int)syscall(SYS_openat2, dir, rest, &how, sizeof how);
}

// true when rest names its folders plainly, one '/' between components and
// no "." among them: then its last component is the one to make.
bool
plain(const char *rest)
{
	if (!*rest || strcmp(rest, ".") == 0 || strncmp(rest, "./", 2) == 0) return false;
	size_t n = strlen(rest);
	return rest[n - 1] != '/' && strstr(rest, "//") == nullptr && strstr(rest, "/./") == nullptr &&
	       !(n >= 2 && strcmp(rest + n - 2, "/.") == 0);
}

// Makes the missing folder rest (plain, writable) beneath dir: its parent is
// looked up with openat2 (and made the same way when missing too), then the
// folder is made in it and opened.  A descriptor, or -1 with errno.
int
make_beneath(int dir, char *rest)
{
	char *slash = strrchr(rest, '/');
	int parent = dir;
	if (slash) {
		*slash = 0;
		parent = resolve_beneath(dir, rest);
		if (parent < 0 && errno == ENOENT) parent = make_beneath(dir, rest);
		*slash = '/';
		if (parent < 0) return -1;
	}
	const char *last = slash ? slash + 1 : rest;
	int fd = -1;
	bool made = mkdirat(parent, last, 0777) == 0;
	folders_made += made;
	made_last = made;
	if (made || errno == EEXIST) fd = open_step(parent, last);
	if (made && fd >= 0) note_made(fd);
	int e = errno;
	if (parent != dir) close(parent);
	errno = e;
	return fd;
}

// Resolves rest beneath dir: with openat2 where it serves, else by the walk;
// with make, what is missing is made.  missing says a look just now found
// rest missing, so that it need not be looked up again.
int
resolve(int dir, const char *rest, bool make, bool missing)
{
	confine_seen.resolutions++;
	if (no_openat2 || (zirf_fallback & ZIRF_NO_OPENAT2)) return walk(dir, rest, make);
	int fd = -1;
	errno = ENOENT;
	if (!missing) fd = resolve_beneath(dir, rest);
	if (fd >= 0 || (errno == ENOENT && !make)) return fd;
	if (errno == ENOENT && plain(rest)) {
		char copy[PATH_BUF];
		snprintf(copy, sizeof copy, "%s", rest);
		return make_beneath(dir, copy);
	}
	// Where a filter refuses unknown calls, EPERM stands for ENOSYS.
	if (errno == ENOSYS || errno == EPERM) {
		no_openat2 = true;
	} else if (errno == EACCES) {
		// A sandbox may answer EACCES for a call it blocks, and so may a
		// folder on the way: the walk tells which.  Where it gets through,
		// openat2 is what was refused.
		fd = walk(dir, rest, make);
		if (fd >= 0) no_openat2 = true;
		return fd;
	} else if (errno != ENOENT) {
		return -1;
	}
	return walk(dir, rest, make);
}

// Where to start resolving the dlen-byte folder dir held by h: h's own folder
// when dir lies beneath it (*rest is then the part below), else the starting
// folder.
int
start_of(const held *h, const char *dir, size_t dlen, const char **rest)
{
	*rest = dir;
	if (h->fd < 0 || h->len == 0 || h->len >= dlen) return root;
	if (memcmp(h->path, dir, h->len) != 0 || dir[h->len] != '/') return root;
	// "a//b" lies beneath "a" as "b" does: the rest starts at its first
	// component, never at a '/' that would make it absolute.
	const char *p = dir + h->len;
	while (*p == '/') p++;
	if (!*p) return root;
	*rest = p;
	return h->fd;
}

// true when base in dir is the data of fd.
bool
is_data(int fd, int dir, const char *base)
{
	struct stat st;
	return fstat(fd, &st) == 0 && confine_is_at(dir, base, st);
}

// Names through /proc only where it is procfs: any other file system
// mounted there (a container or chroot without procfs) could make
// /proc/self/fd/N stand for anything.
bool
have_procfs(void)
{
	struct statfs fs;
	return statfs("/proc/self/fd", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}	// namespace

bool
confine_is_at(int dir, const char *base, const struct stat &st)
{
	struct stat now;
	return fstatat(dir, base, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
	       now.st_ino == st.st_ino;
}

int
confine_name_taken(int dir, const char *base)
{
	int e = errno;
	int r = faccessat(dir, base, F_OK, AT_SYMLINK_NOFOLLOW) == 0 ? EEXIST : errno;
	errno = e;
	return r == ENOENT ? 0 : r;
}

int
confine_hidden_name(char *buf, size_t size, const char *stem)
{
	unsigned char r[8];
	size_t got = 0;
	while (got < sizeof r) {
		ssize_t n = getrandom(r + got, sizeof r - got, 0);
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) return -1;
		got += (size_t)n;
	}
	int n = snprintf(buf, size, "%s%02x%02x%02x%02x%02x%02x%02x%02x", stem, r[0], r[1], r[2], r[3],
			 r[4], r[5], r[6], r[7]);
	if (n < 0 || (size_t)n >= size) {
		errno = ENAMETOOLONG;
		return -1;
	}
	return 0;
}

int
confine_start(void)
{
	confine_end();
	root = open(".", DIR_FLAGS);
	if (root < 0) return -1;
	// A nameless file is named through /proc where AT_EMPTY_PATH is not
	// permitted; without procfs, hidden names.
	empty_path = -1;
	no_tmpfile = (zirf_fallback & ZIRF_NO_TMPFILE) || !have_procfs();
	return 0;
}

// true when fd is a folder this module made (made_here).
static bool
made_by_this_run(int fd)
{
	struct stat st;
	return !made_here.empty() && fstat(fd, &st) == 0 && made_here.count({st.st_dev, st.st_ino});
}

void
confine_end(void)
{
	made_here.clear();
	for (held &h : slots) forget(&h);
	if (root >= 0) close(root);
	root = -1;
}

bool
confine_unsafe(int err)
{
	return err == ELOOP || err == EXDEV;
}

// Resolves the folder that is the first dlen bytes of name into slot, for
// confine_parent (base the component after it, checked too) and
// confine_folder (base "").
static int
hold_folder(int slot, const char *name, size_t dlen, const char *base, bool make)
{
	my_assert(root >= 0 && slot >= 0 && slot < CONFINE_SLOTS);
	// A held folder's name passed the test when it was resolved: then only
	// the last component is left to look at.
	held *h = &slots[slot];
	bool same = dlen > 0 && h->len == dlen && memcmp(h->path, name, dlen) == 0;
	if (IsFullPath(name) || strcmp(base, "..") == 0 || (!same && escapes(name))) {
		errno = EXDEV;
		return -1;
	}
	if (dlen >= PATH_BUF) {
		errno = ENAMETOOLONG;
		return -1;
	}
	if (dlen == 0) return root;
	if (same && h->fd >= 0) return h->fd;
	// Found missing before, and no folder made since: still missing.
	bool missing = same && h->made == folders_made;
	if (missing && !make) {
		errno = ENOENT;
		return -1;
	}
	char dir[PATH_BUF];
	memcpy(dir, name, dlen);
	dir[dlen] = 0;
	const char *rest;
	int from = start_of(h, dir, dlen, &rest);
	made_last = false;
	int fd = resolve(from, rest, make, missing && from == root);
	int e = errno;
	forget(h);
	if (fd < 0 && e != ENOENT) {
		errno = e;
		return -1;
	}
	memcpy(h->path, dir, dlen + 1);
	h->len = dlen;
	h->fd = fd;
	h->made = folders_made;
	h->fresh = fd >= 0 && (made_last || made_by_this_run(fd));
	errno = e;
	return fd;
}

int
confine_parent(int slot, const char *name, bool make, const char **base)
{
	const char *slash = strrchr(name, '/');
	*base = slash ? slash + 1 : name;
	return hold_folder(slot, name, slash ? (size_t)(slash - name) : 0, *base, make);
}

int
confine_folder(int slot, const char *path)
{
	return hold_folder(slot, path, strlen(path), "", false);
}

void
confine_forget(int slot)
{
	my_assert(slot >= 0 && slot < CONFINE_SLOTS);
	forget(&slots[slot]);
}

void
confine_note_made(int dir)
{
	note_made(dir);
}

bool
confine_made(int slot, int dir)
{
	return dir >= 0 && slots[slot].fd == dir && slots[slot].fresh;
}

// Counts one more in a count of confine_seen from any thread (tests read
// the counts once the threads are done).
static void
seen(unsigned *count)
{
	__atomic_fetch_add(count, 1, __ATOMIC_RELAXED);
}

int
confine_data_new(confine_data *d, int dir)
{
	d->dir = dir;
	d->hidden[0] = 0;
	if (!no_tmpfile) {
		d->fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
		if (d->fd >= 0) seen(&confine_seen.tmpfiles);
		if (d->fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return d->fd;
		no_tmpfile = true;
	}
	// The hidden name is unpredictable and made exclusively: nobody can
	// have put it there before, and a name that is taken is tried anew.
	struct stat st;
	auto make = [&](const char *name) {
		int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
				0600);
		if (fd >= 0 && fstat(fd, &st) != 0) {
			int e = errno;
			close(fd);
			unlinkat(dir, name, 0);
			errno = e;
			return -1;
		}
		return fd;
	};
	d->fd = confine_hidden_make(d->hidden, sizeof d->hidden, ".zirf-file.", make);
	if (d->fd < 0) {
		d->hidden[0] = 0;
		return -1;
	}
	seen(&confine_seen.hidden_names);
	d->dev = st.st_dev;
	d->ino = st.st_ino;
	return d->fd;
}

// Removes the hidden name of d's data, only while it is still the data's
// own: another process may have renamed its own file over it.
static void
drop_hidden(confine_data *d)
{
	struct stat st;
	st.st_dev = d->dev;
	st.st_ino = d->ino;
	if (confine_is_at(d->dir, d->hidden, st)) unlinkat(d->dir, d->hidden, 0);
	d->hidden[0] = 0;
}

int
confine_data_name(confine_data *d, const char *base)
{
	int fd = d->fd, dir = d->dir;
	if (!d->hidden[0]) {
		// AT_EMPTY_PATH links the descriptor's own file and spares the
		// lookup through /proc, but needs a privilege: without it the
		// kernel answers ENOENT, once and for all (then no procfs means
		// hidden names from the start: see confine_start).
		if (empty_path != 0) {
			if (linkat(fd, "", dir, base, AT_EMPTY_PATH) == 0) {
				empty_path = 1;
				seen(&confine_seen.empty_path_namings);
				return 0;
			}
			// A security module may refuse it outright instead.
			bool refused = errno == ENOENT || errno == EPERM || errno == EACCES;
			if (empty_path == 1 || !refused) return -1;
			empty_path = 0;
		}
		char proc[32];
		snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
		seen(&confine_seen.proc_namings);
		if (linkat(AT_FDCWD, proc, dir, base, AT_SYMLINK_FOLLOW) != 0) return -1;
		return is_data(fd, dir, base) ? 0 : CONFINE_RACED;
	}
	// Published by name: the name must be the data's own afterwards, or
	// another process renamed its own object over the hidden name between
	// the writing and the link.
	if (linkat(dir, d->hidden, dir, base, 0) != 0) return -1;
	bool ours = is_data(fd, dir, base);
	drop_hidden(d);
	if (ours) return 0;
	// What was linked is not ours: its new name goes again, and the data,
	// unnamed now, goes with its descriptor.
	unlinkat(dir, base, 0);
	return CONFINE_RACED;
}

void
confine_data_drop(confine_data *d)
{
	int e = errno;
	if (d->fd >= 0) close(d->fd);
	if (d->hidden[0]) drop_hidden(d);
	d->fd = -1;
	errno = e;
}

int
confine_data_keep(confine_data *d, unsigned mode, const char *base, struct stat *st)
{
	if ((mode != CONFINE_MODE_SET && fchmod(d->fd, mode & 0777) != 0) || (st && fstat(d->fd, st) != 0)) {
		return -1;
	}
	int r = confine_data_name(d, base);
	if (r != 0) return r;
	int fd = d->fd;
	d->fd = -1;
	if (close(fd) != 0) {
		int e = errno;
		unlinkat(d->dir, base, 0);
		errno = e;
		return CONFINE_UNCLOSED;
	}
	return 0;
}

int
confine_new_data(int dir)
{
	return confine_data_new(&data, dir);
}

int
confine_name_data(int fd, int dir, const char *base)
{
	my_assert(fd == data.fd && dir == data.dir);
	return confine_data_name(&data, base);
}

int
confine_keep_data(int fd, int dir, const char *base, unsigned mode)
{
	my_assert(fd == data.fd && dir == data.dir);
	return confine_data_keep(&data, mode, base, nullptr);
}

void
confine_drop_data(int fd)
{
	my_assert(fd == data.fd);
	confine_data_drop(&data);
}
