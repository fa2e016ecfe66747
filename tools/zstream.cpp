// Stream writer: every field exactly as zirf reads it (see zstream.h).
#include "zstream.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "libc/system.h"

uint32_t zs_checksum(const void *data, size_t len)
{
	// zlib takes a uInt length; fold larger blocks in pieces.
	uLong sum = 0;
	const Bytef *p = static_cast<const Bytef *>(data);
	while (len > 0) {
		uInt n = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
		sum = adler32(sum, p, n);
		p += n;
		len -= n;
	}
	return static_cast<uint32_t>(sum);
}

std::string zs_header(bool modes)
{
	return modes ? "ZIRF vm1.4" : "ZIRF v 1.4";
}

// snprintf into a small buffer; every field here is at most 11 bytes.
template <typename... Args>
static std::string fmt(const char *format, Args... args)
{
	char buf[32];
	int n = snprintf(buf, sizeof buf, format, args...);
	return std::string(buf, n < 0 ? 0 : static_cast<size_t>(n));
}

std::string zs_len(int value) { return fmt("%04d", value); }
std::string zs_datalen(uint32_t len) { return fmt("%010u", static_cast<unsigned>(len)); }
std::string zs_linklen(bool hard, int len) { return fmt(hard ? "HLNK00%04d" : "SLNK00%04d", len); }
std::string zs_sum(uint32_t sum) { return fmt("%010u", static_cast<unsigned>(sum)); }
std::string zs_mode(unsigned mode) { return fmt("%03o", mode & 0777u); }

void zs_file(std::string &out, const std::string &path, const std::string &data,
	     bool modes, unsigned mode)
{
	out += zs_len(static_cast<int>(path.size()));
	out += path;
	out += zs_datalen(static_cast<uint32_t>(data.size()));
	out += data;
	out += zs_sum(zs_checksum(data.data(), data.size()));
	if (modes)
		out += zs_mode(mode);
}

// Symbolic and hard links share one layout; only the mode field differs.
static void link_unit(std::string &out, bool hard, const std::string &path,
		      const std::string &target, bool with_mode, unsigned mode)
{
	out += zs_len(static_cast<int>(path.size()));
	out += path;
	out += zs_linklen(hard, static_cast<int>(target.size()));
	out += target;
	out += zs_sum(zs_checksum(target.data(), target.size()));
	if (with_mode)
		out += zs_mode(mode);
}

void zs_symlink(std::string &out, const std::string &path, const std::string &target,
		unsigned mode)
{
	link_unit(out, false, path, target, true, mode);
}

void zs_hardlink(std::string &out, const std::string &path, const std::string &target,
		 bool modes, unsigned mode)
{
	link_unit(out, true, path, target, modes, mode);
}

void zs_end(std::string &out) { out += zs_len(0); }
void zs_code(std::string &out, int code) { out += zs_len(code); }

void zs_restart(std::string &out, bool modes)
{
	out += zs_len(-7);
	out += zs_header(modes);
}

// ---- Streaming writer ------------------------------------------------------

namespace {

// First name written for each inode that has more than one.
typedef std::map<std::pair<dev_t, ino_t>, std::string> inode_map;

constexpr size_t MAX_PATH_LEN = 1023;	// the reader's path buffer, less its NUL

// Closes a descriptor on every path out of a function.
struct fd_guard {
	int fd;
	explicit fd_guard(int f) : fd(f) {}
	~fd_guard() { if (fd >= 0) { int e = errno; close(fd); errno = e; } }
	fd_guard(const fd_guard &) = delete;
	fd_guard &operator=(const fd_guard &) = delete;
};

// Closes a directory stream on every path out of a function.
struct dir_guard {
	DIR *d;
	explicit dir_guard(DIR *p) : d(p) {}
	~dir_guard() { if (d) { int e = errno; closedir(d); errno = e; } }
	dir_guard(const dir_guard &) = delete;
	dir_guard &operator=(const dir_guard &) = delete;
};

}  // namespace

// True while the writer may still add units.
static bool
live(const zs_writer *w)
{
	return w->error == 0 && w->code == 0;
}

// Writes the buffer out; on failure records errno in w->error.
static void
flush(zs_writer *w)
{
	size_t done = 0;
	while (w->error == 0 && done < w->used) {
		ssize_t n = write(w->fd, w->buf + done, w->used - done);
		if (n > 0)
			done += static_cast<size_t>(n);
		else if (n < 0 && errno != EINTR)
			w->error = errno;
		else if (n == 0)
			w->error = EIO;
	}
	w->used = 0;
}

// Appends bytes to the stream through the buffer.
static void
put(zs_writer *w, const char *p, size_t n)
{
	while (n > 0 && w->error == 0) {
		if (w->used == ZS_BUFSIZE)
			flush(w);
		size_t k = std::min(n, ZS_BUFSIZE - w->used);
		memcpy(w->buf + w->used, p, k);
		w->used += k;
		p += k;
		n -= k;
	}
}

static void
put(zs_writer *w, const std::string &s)
{
	put(w, s.data(), s.size());
}

// Ends the stream with a sender code: the reader stops there, so this is the
// last unit and zs_close adds no end marker.
static int
send_code(zs_writer *w, int code)
{
	if (live(w)) {
		put(w, zs_len(code));
		w->code = code;
	}
	return -1;
}

void
zs_open(zs_writer *w, int fd, bool modes)
{
	my_assert(w && fd >= 0);
	w->fd = fd;
	w->modes = modes;
	w->inodes = new inode_map;
	w->error = 0;
	w->code = 0;
	w->skipped = 0;
	w->buf = new char[ZS_BUFSIZE];
	w->used = 0;
	put(w, zs_header(modes));
}

int
zs_close(zs_writer *w)
{
	my_assert(w && w->buf);
	if (live(w))
		put(w, zs_len(0));
	flush(w);
	delete static_cast<inode_map *>(w->inodes);
	delete[] w->buf;
	w->inodes = nullptr;
	w->buf = nullptr;
	if (w->error) {
		errno = w->error;
		return -1;
	}
	return w->code || w->skipped ? -1 : 0;
}

// Copies size bytes of fd into the stream, straight into the buffer, folding
// them into *sum.  If the file ends early or a read fails, the rest is padded
// with zeros so that the record keeps its announced length.  0 when all size
// bytes came from the file; 1 when it ended early; -1 on a read error (errno).
static int
copy_data(zs_writer *w, int fd, uint32_t size, uint32_t *sum)
{
	uLong a = 0;
	uint32_t left = size;
	int result = 0, err = 0;
	while (left > 0 && w->error == 0) {
		// Keep reads large: a nearly full buffer goes out first.
		if (ZS_BUFSIZE - w->used < 64 * 1024 && left > ZS_BUFSIZE - w->used)
			flush(w);
		size_t room = std::min<size_t>(left, ZS_BUFSIZE - w->used);
		char *dst = w->buf + w->used;
		ssize_t n = result == 0 ? read(fd, dst, room) : 0;
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (result == 0) {
				result = n < 0 ? -1 : 1;
				err = errno;
			}
			memset(dst, 0, room);
			n = static_cast<ssize_t>(room);
		}
		// The sum covers the bytes as sent, padding included.
		a = adler32(a, reinterpret_cast<Bytef *>(dst), static_cast<uInt>(n));
		w->used += static_cast<size_t>(n);
		left -= static_cast<uint32_t>(n);
	}
	*sum = static_cast<uint32_t>(a);
	errno = err;
	return result;
}

// Writes the path and datalen fields that open every record.
static void
put_head(zs_writer *w, const char *path, const std::string &datalen)
{
	put(w, zs_len(static_cast<int>(strlen(path))));
	put(w, path);
	put(w, datalen);
}

// A regular file that lstat described as st.  The size is checked again on
// the open descriptor before anything is written and after the data went out:
// a file that changed meanwhile gets a checksum that cannot match what was
// sent, so the reader refuses it, and the stream ends with the code.
static int
add_file(zs_writer *w, const char *path, const struct stat &st)
{
	if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
		fprintf(stderr, "%s: larger than 4294967295 bytes\n", path);
		return send_code(w, ZS_EOTHER);
	}
	fd_guard fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	if (fd.fd < 0) {
		syserr(path);
		return send_code(w, ZS_EOPEN);
	}
	struct stat now;
	if (fstat(fd.fd, &now) < 0 || !S_ISREG(now.st_mode) || now.st_ino != st.st_ino ||
	    now.st_dev != st.st_dev || now.st_size != st.st_size) {
		fprintf(stderr, "%s: file changed while it was packed\n", path);
		return send_code(w, ZS_ECHANGED);
	}
	uint32_t size = static_cast<uint32_t>(st.st_size), sum;
	put_head(w, path, zs_datalen(size));
	int got = copy_data(w, fd.fd, size, &sum);
	if (got < 0)
		syserr(path);
	else if (got == 0 && (fstat(fd.fd, &now) < 0 || now.st_size != st.st_size))
		got = 1;
	// What went out is not the file: make sure the reader refuses it.
	put(w, zs_sum(got == 0 ? sum : sum + 1));
	if (w->modes)
		put(w, zs_mode(st.st_mode));
	if (got < 0)
		return send_code(w, ZS_EOTHER);
	if (got > 0) {
		fprintf(stderr, "%s: file changed while it was packed\n", path);
		return send_code(w, ZS_ECHANGED);
	}
	return 0;
}

// A symbolic link: its target as readlink gives it, mode always present.
static int
add_symlink(zs_writer *w, const char *path, const struct stat &st)
{
	char target[MAX_PATH_LEN + 1];
	ssize_t n = readlink(path, target, sizeof target);
	if (n < 0) {
		syserr(path);
		return send_code(w, ZS_EREADLINK);
	}
	if (static_cast<size_t>(n) > MAX_PATH_LEN) {
		fprintf(stderr, "%s: link target longer than %zu bytes\n", path, MAX_PATH_LEN);
		return send_code(w, ZS_EREADLINK);
	}
	std::string unit;
	zs_symlink(unit, path, std::string(target, static_cast<size_t>(n)), st.st_mode);
	put(w, unit);
	return 0;
}

// Every regular file's inode is remembered with the first name met for it:
// that name is written as a file, every later name as a hard link to it.
// 1 when a hard-link record was written, 0 when path is the first name (the
// caller writes the file), -1 when path is that very name again and nothing
// is to be written.
static int
add_hardlink(zs_writer *w, const char *path, const struct stat &st)
{
	inode_map &seen = *static_cast<inode_map *>(w->inodes);
	auto ins = seen.emplace(std::make_pair(st.st_dev, st.st_ino), path);
	if (ins.second)
		return 0;
	const std::string &first = ins.first->second;
	if (first == path)
		return -1;
	std::string unit;
	zs_hardlink(unit, path, first, w->modes, st.st_mode);
	put(w, unit);
	return 1;
}

static int add_entry(zs_writer *w, const char *path, bool descend);

// The entries of a directory, in byte order, each added with its subtree.
static int
add_dir(zs_writer *w, const char *path)
{
	std::vector<std::string> names;
	{
		dir_guard d(opendir(path));
		if (!d.d) {
			syserr(path);
			return send_code(w, ZS_EOTHER);
		}
		errno = 0;
		while (struct dirent *e = readdir(d.d)) {
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
				names.push_back(e->d_name);
		}
		if (errno != 0) {
			syserr(path);
			return send_code(w, ZS_EOTHER);
		}
	}
	std::sort(names.begin(), names.end());
	std::string base(path);
	if (base.empty() || base.back() != '/')
		base += '/';
	int result = 0;
	for (const std::string &name : names) {
		if (!live(w))
			return -1;
		if (add_entry(w, (base + name).c_str(), true) < 0)
			result = -1;
	}
	return result;
}

// One name as lstat sees it; see zs_add_path and zs_add_one.
static int
add_entry(zs_writer *w, const char *path, bool descend)
{
	if (!live(w))
		return -1;
	if (strlen(path) > MAX_PATH_LEN) {
		fprintf(stderr, "%s: path longer than %zu bytes\n", path, MAX_PATH_LEN);
		return send_code(w, ZS_EOTHER);
	}
	struct stat st;
	if (lstat(path, &st) < 0) {
		syserr(path);
		return send_code(w, ZS_ELSTAT);
	}
	if (S_ISREG(st.st_mode)) {
		int linked = add_hardlink(w, path, st);
		if (linked != 0)
			return 0;
		return add_file(w, path, st);
	}
	if (S_ISLNK(st.st_mode))
		return add_symlink(w, path, st);
	if (S_ISDIR(st.st_mode))
		return descend ? add_dir(w, path) : 0;
	fprintf(stderr, "%s: not a regular file, symbolic link or directory; left out\n", path);
	w->skipped++;
	return -1;
}

int
zs_add_path(zs_writer *w, const char *path)
{
	my_assert(w && w->buf && path);
	return add_entry(w, path, true);
}

int
zs_add_one(zs_writer *w, const char *path)
{
	my_assert(w && w->buf && path);
	return add_entry(w, path, false);
}
