// floor: the least a reader of the zirf archive stream can do.
//
// It reads the stream on standard input with exactly the system calls that
// zirf's reading rules fix, and nothing more: every field is one readn of its
// exact size straight from descriptor 0; file data moves in chunks of at most
// 4096 bytes, each folded into zlib's adler32 as it passes; a new file is
// probed with access() before its exclusive open, its missing parent folders
// are made the way mkdirf makes them (stat, lstat, mkdir) and the open is
// tried once more; the mode is set with fchmod on the descriptor before
// close; a link record is read and verified before the link is made; and
// every entry prints one progress line on standard error.  zirf's time over
// this program's time is what zirf's implementation adds to that pattern.
//
//   floor       extract into the current directory, which should be empty
//   floor -p    read and verify only (any argument at all selects this)
//
// The stream's own header says whether mode fields follow, so no option is
// needed for it.  Anything unexpected (a path already there, a short read, a
// bad checksum) ends the run with a message and status 1: the benchmark only
// ever feeds it well-formed archives into empty folders.
//
// Built with FLOOR_SAFE_PATH, it also refuses entry paths whose folders
// include a symbolic link, looking up with lstat only the folders that the
// previous entries did not already show to be real ones; the two builds
// differ by what that check costs.  The plain build refuses absolute paths and ".."
// but follows a symbolic link that the archive itself made, so it is only
// ever fed archives made here from known trees.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string_view>

namespace {

constexpr int kChunk = 4096;	// the largest data read zirf makes
constexpr int kPathMax = 1024;	// zirf's path and target buffers

bool g_extract = true;	// main: false in list mode
bool g_modes;		// read_header: the stream carries mode fields

// Prints "floor: what: reason" on standard error and ends with status 1.
[[noreturn]] void die(const char *what, const char *reason)
{
	fprintf(stderr, "floor: %s: %s\n", what, reason);
	exit(1);
}

// Reads until size bytes are in buf or read() returns 0 or less; returns the
// number of bytes read.  Interrupted calls are not retried, as in zirf.
int readn(int fd, char *buf, int size)
{
	int got = 0;
	while (got < size) {
		ssize_t n = read(fd, buf + got, static_cast<size_t>(size - got));
		if (n <= 0)
			break;
		got += static_cast<int>(n);
	}
	return got;
}

// Writes all of buf unless write() returns 0 or less; returns the number of
// bytes written.
int writen(int fd, const char *buf, int size)
{
	int put = 0;
	while (put < size) {
		ssize_t n = write(fd, buf + put, static_cast<size_t>(size - put));
		if (n <= 0)
			break;
		put += static_cast<int>(n);
	}
	return put;
}

// Reads one field of exactly size bytes into buf and terminates it; a stream
// that ends inside the field ends the run, naming what was being read.
void field(char *buf, int size, const char *what)
{
	if (readn(0, buf, size) != size)
		die(what, "premature end of the stream");
	buf[size] = '\0';
}

// A numeric field as the stream's scanf conversions read it ("%04d", "%010u",
// "%03o" on a field terminated right after its bytes): blanks skipped, an
// optional sign, then digits of base; 0 when no digit follows.
long long scan_field(const char *s, int base)
{
	while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
		++s;
	bool negative = *s == '-';
	if (*s == '-' || *s == '+')
		++s;
	long long v = 0;
	for (; *s >= '0' && *s < '0' + base; ++s)
		v = v * base + (*s - '0');
	return negative ? -v : v;
}

int scan_len(const char *s)
{
	return static_cast<int>(scan_field(s, 10));
}

unsigned scan_u32(const char *s)
{
	return static_cast<unsigned>(scan_field(s, 10));
}

unsigned scan_mode(const char *s)
{
	return static_cast<unsigned>(scan_field(s, 8));
}

// Adler-32 started from 0, the stream's checksum.
unsigned checksum(unsigned sum, const char *buf, int len)
{
	return static_cast<unsigned>(
		adler32(sum, reinterpret_cast<const Bytef *>(buf), static_cast<uInt>(len)));
}

// True when name is relative and has no ".." component.  A string test with
// no system call, kept in both builds so that neither writes outside.
bool inside(std::string_view name)
{
	if (name.empty() || name[0] == '/')
		return false;
	while (!name.empty()) {
		size_t end = name.find('/');
		if (name.substr(0, end) == "..")
			return false;
		name.remove_prefix(end == std::string_view::npos ? name.size() : end + 1);
	}
	return true;
}

#ifdef FLOOR_SAFE_PATH
// The leading folders of the last entry that lstat found to be real folders;
// its length is -1 while there is none.  The archive cannot turn one of them
// into anything else later: files are made exclusively, links only where
// nothing stands, and the folders made are real ones.  Folders still missing
// when an entry is checked stay out of it and are looked at again by the next
// entry through them, once they exist.
char g_checked[kPathMax];
int g_checked_len = -1;

// The length of the leading whole folders that path[0, dirlen) shares with
// the cached folders: those need no second look.
int shared_folders(const char *path, int dirlen)
{
	if (g_checked_len < 0)
		return 0;
	int n = dirlen < g_checked_len ? dirlen : g_checked_len;
	int i = 0, shared = 0;
	for (; i < n && path[i] == g_checked[i]; ++i)
		if (path[i] == '/')
			shared = i;
	if (i == n && (dirlen == g_checked_len || (dirlen > n ? path[n] : g_checked[n]) == '/'))
		shared = n;
	return shared;
}

// False when one of the folders of path that end after offset from and at or
// before dirlen is a symbolic link.  They are looked at from the top; one
// that is missing or no folder ends the walk, since nothing can be reached
// through it.  With cache set, the real folders found are remembered.
bool folders_plain(char *path, int from, int dirlen, bool cache)
{
	int verified = from;
	for (int i = from + 1; i <= dirlen; ++i) {
		if (i < dirlen && path[i] != '/')
			continue;
		char saved = path[i];
		path[i] = '\0';
		struct stat st;
		int r = lstat(path, &st);
		path[i] = saved;
		if (r == 0 && S_ISLNK(st.st_mode))
			return false;
		if (r != 0 || !S_ISDIR(st.st_mode))
			break;
		verified = i;
	}
	if (cache) {
		memcpy(g_checked, path, static_cast<size_t>(verified));
		g_checked_len = verified;
	}
	return true;
}

// False when a folder on the way to path is a symbolic link; looks up only
// the folders that the previous entries did not show to be real ones.
bool safe_folders(char *path, bool cache)
{
	const char *slash = strrchr(path, '/');
	if (!slash)
		return true;
	int dirlen = static_cast<int>(slash - path);
	int shared = cache ? shared_folders(path, dirlen) : 0;
	return shared == dirlen || folders_plain(path, shared, dirlen, cache);
}
#endif

// Ends the run unless path may be created: relative, no "..", and (in the
// checking build) no symbolic link among its folders.  Nothing is cached for
// hard-link targets, which are few.
void check_path(char *path, bool cached)
{
	if (!inside(path))
		die(path, "unsafe path");
#ifdef FLOOR_SAFE_PATH
	if (!safe_folders(path, cached))
		die(path, "unsafe path");
#else
	(void)cached;
#endif
}

// True when stat() finds a folder at name, through symbolic links.
bool isdir_follow(const char *name)
{
	struct stat st;
	return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

// One folder, as the library makes it: nothing when lstat finds a real folder,
// else mkdir, taking EEXIST or a folder reached through a link as success.
// 0, or -1 with errno from mkdir.
int do_mkdir(const char *dir)
{
	struct stat st;
	if (lstat(dir, &st) == 0 && S_ISDIR(st.st_mode))
		return 0;
	if (mkdir(dir, 0777) == 0 || errno == EEXIST)
		return 0;
	int err = errno;
	if (isdir_follow(dir))
		return 0;
	errno = err;
	return -1;
}

// A folder with its missing parents: the whole name first, and only when that
// fails each prefix from the top.  dir is cut in place and put back.
int mkdirp(char *dir)
{
	if (do_mkdir(dir) == 0)
		return 0;
	for (char *p = dir; *p; ++p) {
		if (p == dir || *p != '/')
			continue;
		*p = '\0';
		int r = do_mkdir(dir);
		*p = '/';
		if (r != 0)
			return r;
	}
	return do_mkdir(dir);
}

// The missing parent folders of file; 0, or -1 with errno.
int mkdirf(char *file)
{
	char *slash = strrchr(file, '/');
	if (!slash)
		return 0;
	*slash = '\0';
	int r = isdir_follow(file) ? 0 : mkdirp(file);
	*slash = '/';
	return r;
}

// A new, empty file at file, opened for writing: access() first, then the
// exclusive open, and after a failure the parent folders and one more open.
int mkfile(char *file)
{
	if (access(file, F_OK) == 0)
		die(file, strerror(EEXIST));
	for (int attempt = 0;; ++attempt) {
		int fd = open(file, O_WRONLY | O_CREAT | O_EXCL, 0666);
		if (fd >= 0)
			return fd;
		if (errno == EEXIST || attempt == 1 || mkdirf(file) != 0)
			die(file, strerror(errno));
	}
}

// The body of a regular-file record of todo data bytes.
void in_file(char *file, unsigned todo)
{
	int fd = -1;
	if (g_extract) {
		check_path(file, true);
		fd = mkfile(file);
	}
	char buf[kChunk];
	unsigned sum = 0;
	while (todo != 0) {
		int want = todo < static_cast<unsigned>(kChunk) ? static_cast<int>(todo) : kChunk;
		if (readn(0, buf, want) != want)
			die(file, "premature end of the stream");
		todo -= static_cast<unsigned>(want);
		sum = checksum(sum, buf, want);
		if (fd >= 0 && writen(fd, buf, want) != want)
			die(file, strerror(errno));
	}
	char num[11], mode[4];
	field(num, 10, "checksum");
	if (scan_u32(num) != sum)
		die(file, "checksum mismatch");
	unsigned bits = 0444;
	if (g_modes) {
		field(mode, 3, "mode");
		bits = scan_mode(mode) & 0777;
	}
	if (fd >= 0 && (fchmod(fd, bits) != 0 || close(fd) != 0))
		die(file, strerror(errno));
	fprintf(stderr, "%s%s\n", "", file);
}

// Makes the link file -> target, and after a failure the parent folders and
// one more attempt.  A hard link never follows a final symbolic link.
void make_link(const char *target, char *file, bool hard)
{
	for (int attempt = 0;; ++attempt) {
		int r = hard ? linkat(AT_FDCWD, target, AT_FDCWD, file, 0) : symlink(target, file);
		if (r == 0)
			return;
		if (attempt == 1)
			die(file, strerror(errno));
		mkdirf(file);
	}
}

// The body of a link record whose target is len bytes: target, checksum and
// (symbolic links always, hard links with modes) the mode field, all verified
// before the link is made.
void in_link(char *file, int len, bool hard)
{
	if (len <= 0 || len >= kPathMax)
		die(file, "bad link target length");
	char target[kPathMax], num[11], mode[4];
	field(target, len, "link target");
	field(num, 10, "checksum");
	if (scan_u32(num) != checksum(0, target, len))
		die(file, "checksum mismatch");
	if (!hard || g_modes)
		field(mode, 3, "mode");
	if (g_extract) {
		check_path(file, true);
		if (hard)
			check_path(target, false);
		make_link(target, file, hard);
	}
	fprintf(stderr, "%s%s%c", "", file, '\n');
}

// Reads a header and takes the mode fields' presence from its variant.
void read_header()
{
	char head[11];
	field(head, 10, "header");
	if (strcmp(head, "ZIRF vm1.4") == 0)
		g_modes = true;
	else if (strcmp(head, "ZIRF v 1.4") == 0)
		g_modes = false;
	else
		die("header", "not a zirf stream");
}

// Reads the whole stream; returns 0 at its end, or the absolute value of a
// sender's error code.
int read_stream()
{
	char len_field[5], path[kPathMax], datalen[11];
	read_header();
	for (;;) {
		int got = readn(0, len_field, 4);
		if (got == 0)
			return 0;
		if (got != 4)
			die("length", "premature end of the stream");
		len_field[4] = '\0';
		int len = scan_len(len_field);
		if (len == -7) {
			read_header();
			continue;
		}
		if (len <= 0)
			return len < 0 ? -len : 0;
		if (len >= kPathMax)
			die("length", "bad length");
		field(path, len, "path");
		field(datalen, 10, "datalen");
		if (strncmp(datalen, "SLNK00", 6) == 0)
			in_link(path, scan_len(datalen + 6), false);
		else if (strncmp(datalen, "HLNK00", 6) == 0)
			in_link(path, scan_len(datalen + 6), true);
		else
			in_file(path, scan_u32(datalen));
	}
}

}  // namespace

int main(int argc, char **)
{
	g_extract = argc < 2;
	return read_stream();
}
