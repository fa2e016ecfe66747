// floor: the least a reader of the zirf archive stream can do.
//
// It reads the stream on standard input with exactly the system calls that
// zirf's reading rules fix, and nothing more: every field is one readn of its
// exact size straight from descriptor 0; file data moves in chunks of at most
// 4096 bytes, each folded into the checksum as it passes; the mode is set
// with fchmod on the descriptor; a link record is read and verified before
// the link is made; and every entry prints one progress line on standard
// error.  zirf's time over this program's time is what zirf's implementation
// adds to that pattern.
//
// The plain build creates by path name: access() before the exclusive open,
// missing folders made by the library's mkdirf and the open tried once more,
// links by path.  It refuses absolute paths and ".." but follows a symbolic
// link that the archive itself made, so it is only ever fed archives made
// here from known trees.
//
// Built with FLOOR_CONFINED, it makes entries the way zirf does, with the
// project's own confinement module: each entry's folder resolved beneath the
// starting folder and held open, faccessat (in a folder the run did not
// make) before a nameless file is made in it, the file named with linkat
// once verified, links made relative to the held folder.  The two builds differ by what confinement costs.
//
//   floor       extract into the current directory, which should be empty
//   floor -p    read and verify only (any argument at all selects this)
//
// The stream's own header says whether mode fields follow, so no option is
// needed for it.  Anything unexpected (a path already there, a short read, a
// bad checksum) ends the run with a message and status 1: the benchmark only
// ever feeds it well-formed archives into empty folders.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/confine.h"
#include "utils/zirf.h"

namespace {

constexpr int CHUNK = 4096;	// the largest data read zirf makes

bool extract = true;	// main: false in list mode
bool modes;		// read_header: the stream carries mode fields

// Prints "floor: what: reason" on standard error and ends with status 1.
[[noreturn]] void
die(const char *what, const char *reason)
{
	fprintf(stderr, "floor: %s: %s\n", what, reason);
	exit(1);
}

// Reads one field of exactly size bytes into buf and terminates it; a stream
// that ends inside the field ends the run, naming what was being read.
void
field(char *buf, int size, const char *what)
{
	if (readn(0, buf, size) != size) die(what, "premature end of the stream");
	buf[size] = 0;
}

// A number field as the stream's writer formats it; 0 when it holds none.
u32
field_value(const char *s)
{
	u32 v = 0;
	field_u32(s, &v);
	return v;
}

#ifdef FLOOR_CONFINED
// The held folder of path, made when missing; the run ends when it leads
// through a link or outside.
int
folder_of(char *path, int slot, const char **base)
{
	int dir = confine_parent(slot, path, false, base);
	if (dir < 0 && errno == ENOENT && slot == CONFINE_ENTRY) {
		dir = confine_parent(slot, path, true, base);
	}
	if (dir < 0) die(path, strerror(errno));
	return dir;
}

// A new file's nameless data in the folder of file.
int
mkfile(char *file)
{
	const char *base;
	int dir = folder_of(file, CONFINE_ENTRY, &base);
	if (!confine_made(CONFINE_ENTRY, dir) && faccessat(dir, base, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
		die(file, strerror(EEXIST));
	}
	int fd = confine_new_data(dir);
	if (fd < 0) die(file, strerror(errno));
	return fd;
}

// Gives the verified data of fd its mode and the name file, and closes it.
void
keep_file(int fd, char *file, unsigned mode)
{
	const char *base;
	int dir = folder_of(file, CONFINE_ENTRY, &base);
	if (confine_keep_data(fd, dir, base, mode) != 0) die(file, strerror(errno));
}

// Makes the link file -> target relative to the held folders.  A hard link
// never follows a final symbolic link.
void
make_link(const char *target, char *file, bool hard)
{
	const char *base, *tbase;
	int dir = folder_of(file, CONFINE_ENTRY, &base);
	int r;
	if (hard) {
		int tdir = folder_of(const_cast<char *>(target), CONFINE_OTHER, &tbase);
		r = linkat(tdir, tbase, dir, base, 0);
	} else {
		r = symlinkat(target, dir, base);
	}
	if (r != 0) die(file, strerror(errno));
}
#else
// A new, empty file at file, opened for writing: access() first, then the
// exclusive open, and after a failure the parent folders and one more open.
int
mkfile(char *file)
{
	if (access(file, F_OK) == 0) die(file, strerror(EEXIST));
	for (int attempt = 0;; attempt++) {
		int fd = open(file, O_WRONLY | O_CREAT | O_EXCL, 0666);
		if (fd >= 0) return fd;
		if (errno == EEXIST || attempt == 1 || mkdirf(file) != 0) die(file, strerror(errno));
	}
}

// Gives the written file its mode and closes it for good.
void
keep_file(int fd, char *file, unsigned mode)
{
	if (fchmod(fd, mode & 0777) != 0 || close(fd) != 0) die(file, strerror(errno));
}

// Makes the link file -> target, and after a failure the parent folders and
// one more attempt.  A hard link never follows a final symbolic link.
void
make_link(const char *target, char *file, bool hard)
{
	for (int attempt = 0;; attempt++) {
		int r = hard ? linkat(AT_FDCWD, target, AT_FDCWD, file, 0) : symlink(target, file);
		if (r == 0) return;
		if (attempt == 1) die(file, strerror(errno));
		mkdirf(file);
	}
}
#endif

// Ends the run unless path is relative and has no ".." component: a string
// test with no system call, so that neither build writes outside.
void
check_path(const char *path)
{
	const char *p = path;
	if (IsFullPath(path)) die(path, "unsafe path");
	while (*p) {
		size_t n = strcspn(p, "/");
		if (n == 2 && p[0] == '.' && p[1] == '.') die(path, "unsafe path");
		p += n + (p[n] == '/');
	}
}

// The body of a regular-file record of todo data bytes.
void
in_file(char *file, u32 todo)
{
	int fd = -1;
	if (extract) {
		check_path(file);
		fd = mkfile(file);
	}
	char buf[CHUNK];
	u32 sum = 0;
	while (todo != 0) {
		int want = todo < (u32)CHUNK ? (int)todo : CHUNK;
		if (readn(0, buf, want) != want) die(file, "premature end of the stream");
		todo -= (u32)want;
		sum = zirf_sum(sum, buf, (size_t)want);
		if (fd >= 0 && writen(fd, buf, want) != want) die(file, strerror(errno));
	}
	char tail[SUM_FIELD + MODE_FIELD + 1];
	u32 want;
	unsigned bits = 0444;
	field(tail, SUM_FIELD, "checksum");
	tail_fields(tail, SUM_FIELD, &want, &bits);
	if (want != sum) die(file, "checksum mismatch");
	if (modes) {
		field(tail + SUM_FIELD, MODE_FIELD, "mode");
		tail_fields(tail, SUM_FIELD + MODE_FIELD, &want, &bits);
	}
	if (fd >= 0) keep_file(fd, file, bits);
	fprintf(stderr, "%s%s\n", "", file);
}

// The body of a link record whose target is len bytes: target, checksum and
// (symbolic links always, hard links with modes) the mode field, all verified
// before the link is made.
void
in_link(char *file, int len, bool hard)
{
	if (len <= 0 || len >= PATH_BUF) die(file, "bad link target length");
	char target[PATH_BUF], tail[SUM_FIELD + MODE_FIELD + 1];
	u32 want;
	unsigned bits = 0;
	field(target, len, "link target");
	field(tail, SUM_FIELD, "checksum");
	tail_fields(tail, SUM_FIELD, &want, &bits);
	if (want != zirf_sum(0, target, (size_t)len)) die(file, "checksum mismatch");
	if (!hard || modes) field(tail + SUM_FIELD, MODE_FIELD, "mode");
	if (extract) {
		check_path(file);
		if (hard) check_path(target);
		make_link(target, file, hard);
	}
	fprintf(stderr, "%s%s%c", "", file, '\n');
}

// Reads a header and takes the mode fields' presence from its variant.
void
read_header(void)
{
	char head[HEADER_FIELD + 1];
	field(head, HEADER_FIELD, "header");
	if (strcmp(head, ZIRF_HEADER_MODES) == 0) {
		modes = true;
	} else if (strcmp(head, ZIRF_HEADER) == 0) {
		modes = false;
	} else {
		die("header", "not a zirf stream");
	}
}

// Reads the whole stream; returns 0 at its end, or the absolute value of a
// sender's error code.
int
read_stream(void)
{
	char len_field[LENGTH_FIELD + 1], path[PATH_BUF], datalen[TYPE_FIELD + 1];
	read_header();
	for (;;) {
		int got = readn(0, len_field, LENGTH_FIELD);
		if (got == 0) return 0;
		if (got != LENGTH_FIELD) die("length", "premature end of the stream");
		len_field[LENGTH_FIELD] = 0;
		int len = 0;
		field_int(len_field, &len);
		if (len == STREAM_RESTART) {
			read_header();
			continue;
		}
		if (len <= 0) return len < 0 ? -len : 0;
		if (len >= PATH_BUF) die("length", "bad length");
		field(path, len, "path");
		field(datalen, TYPE_FIELD, "datalen");
		int tlen = 0;
		switch (record_kind_of(datalen, &tlen)) {
		case RECORD_SYMLINK: in_link(path, tlen, false); break;
		case RECORD_HARDLINK: in_link(path, tlen, true); break;
		case RECORD_FILE: in_file(path, field_value(datalen)); break;
		}
	}
}

}	// namespace

int
main(int argc, char **)
{
	extract = argc < 2;
#ifdef FLOOR_CONFINED
	if (extract && confine_start() != 0) die(".", strerror(errno));
#endif
	return read_stream();
}
