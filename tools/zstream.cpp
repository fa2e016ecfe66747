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
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "libc/system.h"
#include "utils/fd_guard.h"

// ---- The checksum -----------------------------------------------------------
//
// Adler-32 over every byte sent is the sender's largest cost after the
// system calls: zlib's loop takes about 0.4 s per GiB here, more than half of
// what a pipe needs to carry the data.  Where the processor has AVX2, 32
// bytes are folded at a time instead (about a tenth of that); the result is
// the same to the bit, which the tests check against zlib.

namespace {

constexpr uint32_t ADLER_BASE = 65521;
// The most bytes whose sums cannot overflow 32 bits between two reductions
// (zlib's NMAX, 5552), rounded down to whole 32-byte blocks.
constexpr size_t ADLER_RUN = 5536;

// zlib's adler32 for any length: it takes a uInt.
uint32_t
adler_zlib(uint32_t sum, const unsigned char *p, size_t len)
{
	uLong a = sum;
	while (len > 0) {
		uInt n = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
		a = adler32(a, p, n);
		p += n;
		len -= n;
	}
	return static_cast<uint32_t>(a);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) uint64_t
lanes_sum(__m256i v)
{
	alignas(32) uint32_t lane[8];
	_mm256_store_si256(reinterpret_cast<__m256i *>(lane), v);
	uint64_t t = 0;
	for (uint32_t x : lane) t += x;
	return t;
}

// For each run of n 32-byte blocks: s1 grows by the sum of the bytes; s2 by
// 32 n times the old s1, by 32 times the sum of the block sums before each
// block (prefix), and by each byte weighted 32 down to 1 by its place in its
// block.
__attribute__((target("avx2"))) uint32_t
adler_avx2(uint32_t sum, const unsigned char *p, size_t len)
{
	uint32_t s1 = sum & 0xffff, s2 = sum >> 16;
	const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21,
						 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8,
						 7, 6, 5, 4, 3, 2, 1);
	const __m256i ones = _mm256_set1_epi16(1);
	const __m256i zero = _mm256_setzero_si256();
	while (len >= 32) {
		size_t n = std::min(len, ADLER_RUN) / 32;
		__m256i v1 = zero, prefix = zero, v2 = zero;
		for (size_t b = 0; b < n; b++, p += 32) {
			__m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
			prefix = _mm256_add_epi32(prefix, v1);
			v1 = _mm256_add_epi32(v1, _mm256_sad_epu8(x, zero));
			v2 = _mm256_add_epi32(v2, _mm256_madd_epi16(_mm256_maddubs_epi16(x, weights), ones));
		}
		len -= n * 32;
		uint64_t t2 = s2 + 32 * n * static_cast<uint64_t>(s1) + 32 * lanes_sum(prefix) + lanes_sum(v2);
		s2 = static_cast<uint32_t>(t2 % ADLER_BASE);
		s1 = static_cast<uint32_t>((s1 + lanes_sum(v1)) % ADLER_BASE);
	}
	for (; len > 0; len--) {
		s1 += *p++;
		s2 += s1;
	}
	return (s1 % ADLER_BASE) | (s2 % ADLER_BASE) << 16;
}
#endif

// The fastest of the two that this processor runs, chosen once.
uint32_t
adler_fold(uint32_t sum, const void *data, size_t len)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);
#if defined(__x86_64__) || defined(__i386__)
	static const bool avx2 = __builtin_cpu_supports("avx2");
	if (avx2) return adler_avx2(sum, p, len);
#endif
	return adler_zlib(sum, p, len);
}

}  // namespace

uint32_t
zs_checksum(const void *data, size_t len)
{
	return adler_fold(0, data, len);
}

uint32_t
zs_checksum_zlib(const void *data, size_t len)
{
	return adler_zlib(0, static_cast<const unsigned char *>(data), len);
}

std::string
zs_header(bool modes)
{
	return modes ? ZIRF_HEADER_MODES : ZIRF_HEADER;
}

// snprintf into a small buffer; every field here is at most 11 bytes.
template <typename... Args>
static std::string
fmt(const char *format, Args... args)
{
	char buf[32];
	int n = snprintf(buf, sizeof buf, format, args...);
	return std::string(buf, n < 0 ? 0 : static_cast<size_t>(n));
}

std::string
zs_len(int value)
{
	return fmt("%04d", value);
}

std::string
zs_datalen(uint32_t len)
{
	return fmt("%010u", static_cast<unsigned>(len));
}

std::string
zs_linklen(bool hard, int len)
{
	return fmt(hard ? HARDLINK_TAG "%04d" : SYMLINK_TAG "%04d", len);
}

std::string
zs_sum(uint32_t sum)
{
	return fmt("%010u", static_cast<unsigned>(sum));
}

std::string
zs_mode(unsigned mode)
{
	return fmt("%03o", mode & 0777u);
}

void
zs_file(std::string &out, const std::string &path, const std::string &data, bool modes,
	unsigned mode)
{
	out += zs_len(static_cast<int>(path.size()));
	out += path;
	out += zs_datalen(static_cast<uint32_t>(data.size()));
	out += data;
	out += zs_sum(zs_checksum(data.data(), data.size()));
	if (modes) out += zs_mode(mode);
}

// Symbolic and hard links share one layout; only the mode field differs.
static void
link_unit(std::string &out, bool hard, const std::string &path, const std::string &target,
	  bool with_mode, unsigned mode)
{
	out += zs_len(static_cast<int>(path.size()));
	out += path;
	out += zs_linklen(hard, static_cast<int>(target.size()));
	out += target;
	out += zs_sum(zs_checksum(target.data(), target.size()));
	if (with_mode) out += zs_mode(mode);
}

void
zs_symlink(std::string &out, const std::string &path, const std::string &target, unsigned mode)
{
	link_unit(out, false, path, target, true, mode);
}

void
zs_hardlink(std::string &out, const std::string &path, const std::string &target, bool modes,
	    unsigned mode)
{
	link_unit(out, true, path, target, modes, mode);
}

void
zs_end(std::string &out)
{
	out += zs_len(0);
}

void
zs_code(std::string &out, int code)
{
	out += zs_len(code);
}

void
zs_restart(std::string &out, bool modes)
{
	out += zs_len(STREAM_RESTART);
	out += zs_header(modes);
}

// ---- Streaming writer ------------------------------------------------------

namespace {

typedef std::pair<dev_t, ino_t> file_id;

// What a writer has met: the file that took each name (a folder walked under
// its name and a '/'), the first name written for each regular file with
// more than one, and whether the notice about leading '/'s was given.
struct seen_table {
	std::map<std::string, file_id> names;
	std::map<file_id, std::string> inodes;
	bool told_absolute = false;
};

// Closes a directory stream on every path out of a function.
struct dir_guard {
	DIR *d;
	explicit dir_guard(DIR *p) : d(p) {}
	~dir_guard()
	{
		if (d) {
			int e = errno;
			closedir(d);
			errno = e;
		}
	}
	dir_guard(const dir_guard &) = delete;
	dir_guard &operator=(const dir_guard &) = delete;
};

}  // namespace

// The writer's table of what it has met.
static seen_table &
seen(zs_writer *w)
{
	return *static_cast<seen_table *>(w->seen);
}

// True while the writer may still add units.
static bool
live(const zs_writer *w)
{
	return w->error == 0 && w->code == 0;
}

// "mkzirf: <path>: <what>" on standard error.
static void
say(const char *path, const char *what)
{
	fprintf(stderr, "mkzirf: %s: %s\n", path, what);
}

// "mkzirf: <path>: <call>: <system error>", errno being call's.
static void
say_errno(const char *path, const char *call)
{
	fprintf(stderr, "mkzirf: %s: %s: %s\n", path, call, strerror(errno));
}

// An entry of a kind the format does not carry: warned of and counted.
static void
left_out(zs_writer *w, const char *path, const char *kind)
{
	fprintf(stderr,
		"mkzirf: %s: %s left out: the format carries regular files and links only\n", path,
		kind);
	w->skipped++;
}

// Writes the buffer out, in pieces of at most w->piece bytes; on failure
// records errno in w->error.
static void
flush(zs_writer *w)
{
	size_t done = 0;
	while (w->error == 0 && done < w->used) {
		ssize_t n = write(w->fd, w->buf + done, std::min(w->piece, w->used - done));
		if (n > 0) {
			done += static_cast<size_t>(n);
		} else if (n < 0 && errno != EINTR) {
			w->error = errno;
		} else if (n == 0) {
			w->error = EIO;
		}
	}
	w->used = 0;
}

// Appends bytes to the stream through the buffer.
static void
put(zs_writer *w, const char *p, size_t n)
{
	while (n > 0 && w->error == 0) {
		if (w->used == ZS_BUFSIZE) flush(w);
		size_t k = std::min(n, ZS_BUFSIZE - w->used);
		memcpy(w->buf + w->used, p, k);
		w->used += k;
		w->sent += k;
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
static void
end_with(zs_writer *w, int code)
{
	if (!live(w)) return;
	put(w, zs_len(code));
	w->code = code;
}

// A file whose record cannot be made: left out (the caller said why), the
// stream going on, its code kept for zs_close if it is the first.
static void
fail_entry(zs_writer *w, int code)
{
	if (w->failed == 0) w->failed = code;
}

// The caller's moment to report progress, if it asked for one.
static void
tick(const zs_writer *w)
{
	if (w->tick) w->tick(w);
}

// The most bytes one write should hand to fd.  A pipe is enlarged to
// ZS_PIPESIZE where permitted: with the 64 KiB a pipe has by default, each
// write of a full buffer would wait for the reader four times, and the two
// would take turns instead of running side by side (measured: 2.4x the time
// of writes into a pipe that takes a buffer at once).  Where it stays
// small, half of it per write keeps both ends going.  Anything else takes
// the whole buffer.
static size_t
write_piece(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return ZS_BUFSIZE;
	int size = fcntl(fd, F_GETPIPE_SZ);
	if (size >= 0 && (size_t)size < ZS_PIPESIZE && fcntl(fd, F_SETPIPE_SZ, (int)ZS_PIPESIZE) >= 0) {
		size = (int)ZS_PIPESIZE;
	}
	if (size <= 0) return ZS_BUFSIZE;
	return std::max<size_t>(4096, std::min(ZS_BUFSIZE, (size_t)size / 2));
}

void
zs_open(zs_writer *w, int fd, bool modes)
{
	my_assert(w && fd >= 0);
	w->fd = fd;
	w->modes = modes;
	w->seen = new seen_table;
	w->error = 0;
	w->code = 0;
	w->failed = 0;
	w->skipped = 0;
	w->written = 0;
	w->buf = new char[ZS_BUFSIZE];
	w->used = 0;
	w->piece = write_piece(fd);
	w->sent = 0;
	w->current = nullptr;
	w->copying = false;
	w->copied = w->size = 0;
	w->tick = nullptr;
	put(w, zs_header(modes));
}

int
zs_abort(zs_writer *w, int code)
{
	my_assert(w && w->buf && code < 0 && code != STREAM_RESTART);
	end_with(w, code);
	return -1;
}

int
zs_close(zs_writer *w)
{
	my_assert(w && w->buf);
	if (live(w)) {
		put(w, zs_len(w->failed));
		w->code = w->failed;
	}
	flush(w);
	delete &seen(w);
	delete[] w->buf;
	w->seen = nullptr;
	w->buf = nullptr;
	if (w->error) {
		errno = w->error;
		return -1;
	}
	return w->code ? -1 : 0;
}

// Copies size bytes of fd into the stream, straight into the buffer, folding
// them into *sum.  If the file ends early or a read fails, the rest is padded
// with zeros so that the record keeps its announced length.  0 when all size
// bytes came from the file; 1 when it ended early; -1 on a read error (errno).
static int
copy_data(zs_writer *w, int fd, uint32_t size, uint32_t *sum)
{
	uint32_t a = 0;
	uint32_t left = size;
	int result = 0, err = 0;
	w->copying = true;
	w->copied = 0;
	w->size = size;
	while (left > 0 && w->error == 0) {
		tick(w);
		// Keep reads large: a nearly full buffer goes out first.
		if (ZS_BUFSIZE - w->used < 64 * 1024 && left > ZS_BUFSIZE - w->used) flush(w);
		size_t room = std::min<size_t>(left, ZS_BUFSIZE - w->used);
		char *dst = w->buf + w->used;
		ssize_t n = result == 0 ? read(fd, dst, room) : 0;
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) {
			if (result == 0) {
				result = n < 0 ? -1 : 1;
				err = errno;
			}
			memset(dst, 0, room);
			n = static_cast<ssize_t>(room);
		}
		// The sum covers the bytes as sent, padding included.
		a = adler_fold(a, dst, static_cast<size_t>(n));
		w->used += static_cast<size_t>(n);
		w->sent += static_cast<uint64_t>(n);
		w->copied += static_cast<uint64_t>(n);
		left -= static_cast<uint32_t>(n);
	}
	w->copying = false;
	*sum = a;
	errno = err;
	return result;
}

// Writes the path and datalen fields that open every record.
static void
put_head(zs_writer *w, const std::string &name, const std::string &datalen)
{
	put(w, zs_len(static_cast<int>(name.size())));
	put(w, name);
	put(w, datalen);
}

// Opens the regular file at path that lstat described as st for its record,
// checking that it is still that file and that the format can carry it;
// -1, after the message, when it is left out.
static int
open_file(zs_writer *w, const char *path, const struct stat &st)
{
	fd_guard fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	if (fd.fd < 0) {
		say_errno(path, "open");
		fail_entry(w, ZS_EOPEN);
		return -1;
	}
	struct stat now;
	if (fstat(fd.fd, &now) < 0 || !S_ISREG(now.st_mode) || now.st_ino != st.st_ino ||
	    now.st_dev != st.st_dev || now.st_size != st.st_size) {
		say(path, "file changed while it was packed");
		fail_entry(w, ZS_ECHANGED);
		return -1;
	}
	if (static_cast<uint64_t>(now.st_size) > UINT32_MAX) {
		say(path, "larger than 4294967295 bytes");
		fail_entry(w, ZS_EOTHER);
		return -1;
	}
	return fd.release();
}

// A regular file, written under name; false when it was left out before its
// record started.  Whether the record can be made is settled first, on the
// open descriptor (open_file).  The size is checked again after the data
// went out: a file that changed meanwhile gets a checksum that cannot match
// what was sent, so the reader refuses it, and the stream ends with the code.
static bool
add_file(zs_writer *w, const char *path, const std::string &name, const struct stat &st)
{
	fd_guard fd(open_file(w, path, st));
	if (fd.fd < 0) return false;
	uint32_t size = static_cast<uint32_t>(st.st_size), sum;
	put_head(w, name, zs_datalen(size));
	w->written++;
	int got = copy_data(w, fd.fd, size, &sum);
	if (got < 0) say_errno(path, "read");
	struct stat now;
	if (got == 0 && (fstat(fd.fd, &now) < 0 || now.st_size != st.st_size)) got = 1;
	// What went out is not the file: make sure the reader refuses it.
	put(w, zs_sum(got == 0 ? sum : sum + 1));
	if (w->modes) put(w, zs_mode(st.st_mode));
	if (got < 0) {
		end_with(w, ZS_EOTHER);
	} else if (got > 0) {
		say(path, "file changed while it was packed");
		end_with(w, ZS_ECHANGED);
	}
	return true;
}

// A symbolic link, written under name: its target as readlink gives it, mode
// always present.  Left out when the target cannot be read or carried.
static void
add_symlink(zs_writer *w, const char *path, const std::string &name, const struct stat &st)
{
	char target[PATH_BUF];
	ssize_t n = readlink(path, target, sizeof target);
	if (n < 0) {
		say_errno(path, "readlink");
		return fail_entry(w, ZS_EREADLINK);
	}
	if (n > PATH_BUF - 1) {
		say(path, "link target longer than 1023 bytes");
		return fail_entry(w, ZS_EREADLINK);
	}
	std::string unit;
	zs_symlink(unit, name, std::string(target, static_cast<size_t>(n)), st.st_mode);
	put(w, unit);
	w->written++;
}

// The first name met for a regular file with more links than one is
// remembered: that name is written as a file, every later one as a hard link
// to it.  True when a hard-link record was written, false when name is the
// first (the caller writes the file, or forgets the name if it cannot).
static bool
add_hardlink(zs_writer *w, const std::string &name, const struct stat &st)
{
	if (st.st_nlink < 2) return false;
	auto ins = seen(w).inodes.emplace(file_id(st.st_dev, st.st_ino), name);
	if (ins.second) return false;
	std::string unit;
	zs_hardlink(unit, name, ins.first->second, w->modes, st.st_mode);
	put(w, unit);
	w->written++;
	return true;
}

// True for the names every folder lists, itself and its parent.
static bool
dot_name(const char *name)
{
	return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// The entries of the folder at path, in no order; -1 after the message and
// the sender code.
static int
list_folder(zs_writer *w, const char *path, std::vector<std::string> *names)
{
	dir_guard d(opendir(path));
	if (!d.d) {
		say_errno(path, "opendir");
		end_with(w, ZS_EOTHER);
		return -1;
	}
	errno = 0;
	while (struct dirent *e = readdir(d.d)) {
		if (!dot_name(e->d_name)) names->push_back(e->d_name);
	}
	if (errno != 0) {
		say_errno(path, "readdir");
		end_with(w, ZS_EOTHER);
		return -1;
	}
	return 0;
}

// A folder taken alone, as a list of names holds it: it adds nothing, as its
// entries come on their own; only a folder without entries is warned of.
// One that cannot be read is passed over: its entries, if listed, fail.
static void
note_folder(zs_writer *w, const char *path)
{
	dir_guard d(opendir(path));
	if (!d.d) return;
	errno = 0;
	while (struct dirent *e = readdir(d.d)) {
		if (!dot_name(e->d_name)) return;
	}
	if (errno == 0) left_out(w, path, "empty folder");
}

// What to call a file of a kind the format does not carry.
static const char *
kind_of(mode_t mode)
{
	if (S_ISFIFO(mode)) return "FIFO";
	if (S_ISSOCK(mode)) return "socket";
	if (S_ISCHR(mode)) return "character device";
	if (S_ISBLK(mode)) return "block device";
	return "special file";
}

enum { NAME_NEW, NAME_SAME, NAME_OTHER };

// Gives key to the file st describes, unless a file took it before:
// NAME_NEW the first time, NAME_SAME when that file is this one (a name
// reached again: given twice, or inside a folder given too), NAME_OTHER when
// it is another one.
static int
take_name(zs_writer *w, const std::string &key, const struct stat &st)
{
	file_id id(st.st_dev, st.st_ino);
	auto ins = seen(w).names.emplace(key, id);
	if (ins.second) return NAME_NEW;
	return ins.first->second == id ? NAME_SAME : NAME_OTHER;
}

static void add_named(zs_writer *w, const char *path, const std::string &name, bool descend);

// The entries of the folder at path that lstat described as st, whose
// stream name is name ("" for the top), in byte order, each added with its
// subtree.  A folder walked before is not walked again.
static void
add_folder(zs_writer *w, const char *path, const std::string &name, const struct stat &st)
{
	if (take_name(w, name + "/", st) == NAME_SAME) return;
	std::vector<std::string> names;
	if (list_folder(w, path, &names) < 0) return;
	if (names.empty()) return left_out(w, path, "empty folder");
	std::sort(names.begin(), names.end());
	std::string base(path);
	if (base.empty() || base.back() != '/') base += '/';
	std::string prefix = name.empty() ? name : name + "/";
	for (const std::string &entry : names) {
		if (!live(w)) return;
		add_named(w, (base + entry).c_str(), prefix + entry, true);
	}
}

// The stream name of path: its components other than empty ones and ".",
// joined by '/', so that leading '/'s go (with the notice, once per writer);
// "" for the top folder itself.  False, after the warning, when path has a
// ".." component: the reader would refuse the name, or extract it elsewhere
// than its neighbours.
static bool
stream_name(zs_writer *w, const char *path, std::string *name)
{
	name->clear();
	for (const char *p = path; *p;) {
		size_t n = strcspn(p, "/");
		if (n == 2 && p[0] == '.' && p[1] == '.') {
			say(path, "name with '..' left out");
			w->skipped++;
			return false;
		}
		if (n > 1 || (n == 1 && p[0] != '.')) {
			if (!name->empty()) *name += '/';
			name->append(p, n);
		}
		p += n;
		if (*p) p++;
	}
	if (IsFullPath(path) && !seen(w).told_absolute) {
		fputs("mkzirf: removing leading '/' from names\n", stderr);
		seen(w).told_absolute = true;
	}
	return true;
}

// The entry that add_named adds, by its kind as lstat sees it.
static void
add_kind(zs_writer *w, const char *path, const std::string &name, bool descend)
{
	if (name.size() > PATH_BUF - 1) {
		say(path, "name longer than 1023 bytes");
		return end_with(w, ZS_EOTHER);
	}
	struct stat st;
	if (lstat(path, &st) < 0) {
		say_errno(path, "lstat");
		return end_with(w, ZS_ELSTAT);
	}
	if (S_ISDIR(st.st_mode)) {
		if (descend) return add_folder(w, path, name, st);
		return note_folder(w, path);
	}
	// Each name goes out once, and a file left out is warned of once.
	int taken = take_name(w, name, st);
	if (taken == NAME_SAME) return;
	if (taken == NAME_OTHER) {
		fprintf(stderr, "mkzirf: %s: name '%s' taken by another file, left out\n", path,
			name.c_str());
		w->skipped++;
	} else if (S_ISLNK(st.st_mode)) {
		add_symlink(w, path, name, st);
	} else if (S_ISREG(st.st_mode)) {
		// A file left out is no target for its other names: the next one
		// is tried as the file itself.
		if (!add_hardlink(w, name, st) && !add_file(w, path, name, st)) {
			seen(w).inodes.erase(file_id(st.st_dev, st.st_ino));
		}
	} else {
		left_out(w, path, kind_of(st.st_mode));
	}
}

// One entry, path on disk and name in the stream, as lstat sees it; see
// zs_add_path (descend) and zs_add_one.  While it is added, it is the
// writer's current entry (a folder's until its own entries take over).
static void
add_named(zs_writer *w, const char *path, const std::string &name, bool descend)
{
	const char *outer = w->current;
	w->current = path;
	tick(w);
	add_kind(w, path, name, descend);
	w->current = outer;
}

// zs_add_path and zs_add_one: path under its stream name, unless that is
// refused; 0 while the stream goes on, else -1.
static int
add_entry(zs_writer *w, const char *path, bool descend)
{
	my_assert(w && w->buf && path);
	std::string name;
	if (live(w) && stream_name(w, path, &name)) add_named(w, path, name, descend);
	return live(w) ? 0 : -1;
}

int
zs_add_path(zs_writer *w, const char *path)
{
	return add_entry(w, path, true);
}

int
zs_add_one(zs_writer *w, const char *path)
{
	return add_entry(w, path, false);
}

int
zs_add_path_as(zs_writer *w, const char *path, const char *name)
{
	my_assert(w && w->buf && path && name);
	std::string stream;
	if (live(w) && stream_name(w, name, &stream)) add_named(w, path, stream, true);
	return live(w) ? 0 : -1;
}
