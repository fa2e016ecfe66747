// create-floor: the file system's own limit for making the entries of an
// archive, with no stream to read while it makes them.
//
// It reads the whole archive on standard input into memory first, checks
// every record's checksum, and groups the entries by folder; none of that is
// timed.  Then it makes the entries beneath the current directory, which
// should be empty: the same names, folders, sizes, modes and contents as
// zirf makes, each file's data written with one write from memory.  Every
// thread owns whole folders, as zirf's workers do (the files of one folder
// all go to the same thread); a thread takes the next folder not yet taken,
// the folders in order of their work, the largest first, so that one large
// folder left to the end does not make the others wait.  A thread makes its
// folder (and the folders on its way, when no other thread has made them
// yet), opens it, and makes the files in it as zirf does: a nameless file
// (O_TMPFILE) in the held folder, its data, fchmod, and linkat to name it
// (with -c, a plain exclusive open by name in the held folder instead);
// symbolic links with symlinkat.  Hard links, which may point into another
// thread's folder, are made after all threads are done.
//
//   create-floor [-t threads] [-c] < archive
//
// It prints two numbers on standard output, and nothing else: the seconds
// from the start of the first thread to the end of the last link, and the
// CPU seconds (user and system, all threads) spent meanwhile.  Anything unexpected (a
// bad record, a name already there, a failed call) ends the run with a
// message and status 1.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "utils/zirf.h"

namespace {

enum entry_kind { ENTRY_FILE, ENTRY_SYMLINK, ENTRY_HARDLINK };

// One entry of the archive; data and target point into the archive's bytes.
struct entry {
	entry_kind kind;
	std::string path;	// as the stream names it
	size_t base;		// where its last component starts in path
	const char *data;	// file data, or a link target (len bytes)
	size_t len;
	unsigned mode;
};

// The entries of one folder, in stream order.
struct folder {
	std::string path;
	std::vector<size_t> entries;	// into the entry list
	double work;			// what making them costs, roughly
};

// What a thread costs for one more file, in bytes of data written: the
// creation of a small file takes about as long as copying this much.
constexpr double FILE_COST = 32768;

bool plain;	// -c: files made by an exclusive open of their name

[[noreturn]] void
die(const char *what, const char *reason)
{
	fprintf(stderr, "create-floor: %s: %s\n", what, reason);
	exit(1);
}

// ---- The work list, read before the clock starts ------------------------------

// The archive's bytes, read whole from fd 0.
std::vector<char>
read_all(void)
{
	std::vector<char> buf(1 << 20);
	size_t got = 0;
	for (;;) {
		if (got == buf.size()) buf.resize(buf.size() * 2);
		ssize_t n = read(0, buf.data() + got, buf.size() - got);
		if (n < 0) die("read", strerror(errno));
		if (n == 0) break;
		got += (size_t)n;
	}
	buf.resize(got);
	return buf;
}

// A cursor over the archive's bytes.
struct cursor {
	const char *p, *end;
};

// The next size bytes, or the end of the run when the stream is shorter.
const char *
take(cursor *c, size_t size, const char *what)
{
	if ((size_t)(c->end - c->p) < size) die(what, "premature end of the stream");
	const char *at = c->p;
	c->p += size;
	return at;
}

// The next fixed field of size bytes, terminated, in buf.
void
take_field(cursor *c, char *buf, size_t size, const char *what)
{
	memcpy(buf, take(c, size, what), size);
	buf[size] = 0;
}

// Reads a header; true when mode fields follow.
bool
take_header(cursor *c)
{
	char head[HEADER_FIELD + 1];
	take_field(c, head, HEADER_FIELD, "header");
	if (strcmp(head, ZIRF_HEADER_MODES) == 0) return true;
	if (strcmp(head, ZIRF_HEADER) == 0) return false;
	die("header", "not a zirf stream");
}

// The body of a record of len bytes (data or link target): the bytes, the
// checksum, and the mode field when there is one.
void
take_body(cursor *c, entry *e, bool has_mode)
{
	char num[SUM_FIELD + 1], mode[MODE_FIELD + 1];
	e->data = take(c, e->len, e->path.c_str());
	take_field(c, num, SUM_FIELD, "checksum");
	u32 sum = 0;
	field_u32(num, &sum);
	if (sum != zirf_sum(0, e->data, e->len)) die(e->path.c_str(), "checksum mismatch");
	e->mode = 0444;
	if (has_mode) {
		take_field(c, mode, MODE_FIELD, "mode");
		field_octal(mode, &e->mode);
	}
}

// Ends the run unless path is relative and has no ".." component.
void
check_path(const std::string &path)
{
	const char *p = path.c_str();
	if (IsFullPath(p)) die(p, "unsafe path");
	while (*p) {
		size_t n = strcspn(p, "/");
		if (n == 2 && p[0] == '.' && p[1] == '.') die(path.c_str(), "unsafe path");
		p += n + (p[n] == '/');
	}
}

// Every entry of the archive in buf, in stream order.
std::vector<entry>
parse(const std::vector<char> &buf)
{
	cursor c = {buf.data(), buf.data() + buf.size()};
	std::vector<entry> list;
	bool modes = take_header(&c);
	for (;;) {
		if (c.p == c.end) break;
		char len_field[LENGTH_FIELD + 1], type[TYPE_FIELD + 1];
		take_field(&c, len_field, LENGTH_FIELD, "length");
		int len = 0;
		field_int(len_field, &len);
		if (len == STREAM_RESTART) {
			modes = take_header(&c);
			continue;
		}
		if (len == 0) break;
		if (len < 0) die("stream", "the sender reported an error");
		if (len >= PATH_BUF) die("length", "bad length");
		entry e;
		e.path.assign(take(&c, (size_t)len, "path"), (size_t)len);
		check_path(e.path);
		size_t slash = e.path.rfind('/');
		e.base = slash == std::string::npos ? 0 : slash + 1;
		take_field(&c, type, TYPE_FIELD, "type");
		int tlen = 0;
		switch (record_kind_of(type, &tlen)) {
		case RECORD_SYMLINK:
			e.kind = ENTRY_SYMLINK;
			e.len = (size_t)tlen;
			take_body(&c, &e, true);
			break;
		case RECORD_HARDLINK:
			e.kind = ENTRY_HARDLINK;
			e.len = (size_t)tlen;
			take_body(&c, &e, modes);
			break;
		case RECORD_FILE: {
			u32 size = 0;
			field_u32(type, &size);
			e.kind = ENTRY_FILE;
			e.len = size;
			take_body(&c, &e, modes);
			break;
		}
		}
		if (e.kind != ENTRY_FILE && (e.len == 0 || e.len >= PATH_BUF)) {
			die(e.path.c_str(), "bad link target length");
		}
		list.push_back(std::move(e));
	}
	return list;
}

// The folders of the entries that are not hard links, the most work first.
std::vector<folder>
group(const std::vector<entry> &list)
{
	std::vector<folder> folders;
	std::unordered_map<std::string, size_t> index;
	for (size_t i = 0; i < list.size(); i++) {
		const entry &e = list[i];
		if (e.kind == ENTRY_HARDLINK) continue;
		std::string dir = e.base ? e.path.substr(0, e.base - 1) : ".";
		auto it = index.find(dir);
		if (it == index.end()) {
			it = index.emplace(dir, folders.size()).first;
			folders.push_back(folder{dir, {}, 0});
		}
		folder &f = folders[it->second];
		f.entries.push_back(i);
		f.work += FILE_COST + (e.kind == ENTRY_FILE ? (double)e.len : 0);
	}
	std::stable_sort(folders.begin(), folders.end(),
			 [](const folder &a, const folder &b) { return a.work > b.work; });
	return folders;
}

// ---- The timed part -------------------------------------------------------------

// Makes the folder path and those on its way that are missing; another
// thread may be making the same ones at once.
void
make_folder(const std::string &path)
{
	if (path == "." || mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return;
	size_t slash = path.rfind('/');
	if (errno != ENOENT || slash == std::string::npos) die(path.c_str(), strerror(errno));
	make_folder(path.substr(0, slash));
	if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) die(path.c_str(), strerror(errno));
}

// Gives the nameless file fd the name base in dir: by its descriptor where
// that is permitted (it needs CAP_DAC_READ_SEARCH), else through /proc.
void
name_file(int fd, int dir, const char *base, const char *path)
{
	if (linkat(fd, "", dir, base, AT_EMPTY_PATH) == 0) return;
	if (errno != ENOENT && errno != EPERM) die(path, strerror(errno));
	char proc[64];
	snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
	if (linkat(AT_FDCWD, proc, dir, base, AT_SYMLINK_FOLLOW) != 0) die(path, strerror(errno));
}

// Makes the regular file or symbolic link e in the held folder dir.
void
make_entry(const entry &e, int dir)
{
	const char *path = e.path.c_str(), *base = path + e.base;
	if (e.kind == ENTRY_SYMLINK) {
		std::string target(e.data, e.len);
		if (symlinkat(target.c_str(), dir, base) != 0) die(path, strerror(errno));
		return;
	}
	int fd = plain ? openat(dir, base, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
		       : openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
	if (fd < 0) die(path, strerror(errno));
	for (size_t done = 0; done < e.len;) {
		size_t want = std::min(e.len - done, (size_t)INT_MAX & ~(size_t)4095);
		if (writen(fd, e.data + done, (int)want) != (int)want) die(path, strerror(errno));
		done += want;
	}
	if (fchmod(fd, e.mode & 0777) != 0) die(path, strerror(errno));
	if (!plain) name_file(fd, dir, base, path);
	if (close(fd) != 0) die(path, strerror(errno));
}

// One thread's part: the next folder not taken, until there is none.
void
work(const std::vector<entry> *list, const std::vector<folder> *folders, std::atomic<size_t> *next)
{
	for (;;) {
		size_t i = next->fetch_add(1);
		if (i >= folders->size()) return;
		const folder &f = (*folders)[i];
		make_folder(f.path);
		int dir = open(f.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dir < 0) die(f.path.c_str(), strerror(errno));
		for (size_t e : f.entries) make_entry((*list)[e], dir);
		close(dir);
	}
}

double
clock_of(clockid_t id)
{
	struct timespec ts;
	clock_gettime(id, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

}	// namespace

int
main(int argc, char **argv)
{
	int threads = 1, opt;
	while ((opt = getopt(argc, argv, "ct:")) != -1) {
		if (opt == 'c') {
			plain = true;
		} else if (opt == 't' && atoi(optarg) > 0) {
			threads = atoi(optarg);
		} else {
			fprintf(stderr, "usage: create-floor [-t threads] [-c] < archive\n");
			return 2;
		}
	}
	std::vector<char> archive = read_all();
	std::vector<entry> list = parse(archive);
	std::vector<folder> folders = group(list);
	std::atomic<size_t> next{0};

	double start = clock_of(CLOCK_MONOTONIC), cpu = clock_of(CLOCK_PROCESS_CPUTIME_ID);
	if (threads == 1) {
		work(&list, &folders, &next);
	} else {
		std::vector<std::thread> crew;
		for (int i = 0; i < threads; i++) crew.emplace_back(work, &list, &folders, &next);
		for (std::thread &t : crew) t.join();
	}
	for (const entry &e : list) {
		if (e.kind != ENTRY_HARDLINK) continue;
		std::string target(e.data, e.len);
		size_t slash = e.path.rfind('/');
		if (slash != std::string::npos) make_folder(e.path.substr(0, slash));
		if (linkat(AT_FDCWD, target.c_str(), AT_FDCWD, e.path.c_str(), 0) != 0) {
			die(e.path.c_str(), strerror(errno));
		}
	}
	double seconds = clock_of(CLOCK_MONOTONIC) - start;
	printf("%.6f %.6f\n", seconds, clock_of(CLOCK_PROCESS_CPUTIME_ID) - cpu);
	return 0;
}
