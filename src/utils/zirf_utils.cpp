// The tool's own helpers: full-length transfers, file checksums, the message
// hook, the conversion of the stream's fixed-width number fields, and the
// kind of record a type field announces.
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "utils/fd_guard.h"
#include "utils/zirf.h"

int
readn(int from, void *buf, int size)
{
	char *p = static_cast<char *>(buf);
	int got = 0;

	while (got < size) {
		ssize_t n = read(from, p + got, (size_t)(size - got));
		if (n <= 0) break;
		got += (int)n;
	}
	return got;
}

int
writen(int to, const void *buf, int size)
{
	const char *p = static_cast<const char *>(buf);
	int put = 0;

	while (put < size) {
		ssize_t n = write(to, p + put, (size_t)(size - put));
		if (n <= 0) break;
		put += (int)n;
	}
	return put;
}

u32
zirf_sum(u32 sum, const void *data, size_t len)
{
	// adler32_z takes the whole length at once; a null buffer would make
	// zlib answer its own start value 1 instead of folding nothing.
	if (len == 0) return sum;
	return (u32)adler32_z(sum, static_cast<const Bytef *>(data), len);
}

u32
adler32_file(const char *file)
{
	MMAP *m = mopen(file, "b");
	if (!m) return 0;

	u32 sum = zirf_sum(0, m->mmap, m->size);
	mclose(m);
	return sum;
}

namespace {

// The compare's guard against a file shortened under its mapping: reading a
// mapped page past the new end of the file raises SIGBUS, which would end
// the process without a word.  The handler is in place only while a window
// is read, and only the thread that reads it takes the jump.
sigjmp_buf bus_jump;
volatile sig_atomic_t bus_armed;

void
on_bus(int sig)
{
	if (bus_armed) siglongjmp(bus_jump, 1);
	// A fault anywhere else is a fault: die of it as without the handler.
	signal(sig, SIG_DFL);
	raise(sig);
}

// true when a and b are the same file with the same size and the same
// last change (a write or a truncation moves the change time).
bool
unchanged(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
	       a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Folds the size bytes of the regular file fd into *sum (from 0), one
// mapped window at a time.  SUM_READ, SUM_FAILED with errno when a window
// cannot be mapped, or SUM_CHANGED when the file was shortened meanwhile.
int
sum_mapped(int fd, off_t size, u32 *sum)
{
	constexpr off_t WINDOW = 64 << 20;
	// What the jump needs is kept where siglongjmp cannot lose it.
	void *volatile map = nullptr;
	volatile size_t maplen = 0;
	volatile u32 acc = 0;
	volatile int result = SUM_READ;

	struct sigaction bus, old;
	memset(&bus, 0, sizeof bus);
	bus.sa_handler = on_bus;
	sigemptyset(&bus.sa_mask);
	sigaction(SIGBUS, &bus, &old);
	if (sigsetjmp(bus_jump, 1) != 0) {
		bus_armed = 0;
		munmap(map, maplen);
		result = SUM_CHANGED;
	} else {
		for (off_t at = 0; at < size; at += WINDOW) {
			maplen = (size_t)std::min(WINDOW, size - at);
			map = mmap(nullptr, maplen, PROT_READ, MAP_PRIVATE, fd, at);
			if (map == MAP_FAILED) {
				result = SUM_FAILED;
				break;
			}
			bus_armed = 1;
			acc = zirf_sum(acc, map, maplen);
			bus_armed = 0;
			munmap(map, maplen);
		}
	}
	int e = errno;
	sigaction(SIGBUS, &old, nullptr);
	errno = e;
	*sum = acc;
	return result;
}

}	// namespace

int
adler32_at(int dir, const char *base, off_t size, u32 *sum)
{
	// Look before opening: only a regular file is ever opened, so that a
	// FIFO, a device or a link standing at the name is neither waited on,
	// nor made the controlling terminal, nor followed.
	struct stat seen, st;
	if (fstatat(dir, base, &seen, AT_SYMLINK_NOFOLLOW) != 0) return SUM_FAILED;
	if (!S_ISREG(seen.st_mode) || seen.st_size != size) return SUM_CHANGED;
	*sum = 0;
	// An empty file has nothing to read, and so nothing it could hide.
	if (size == 0) return SUM_READ;

	fd_guard f(openat(dir, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	if (f.fd < 0) return SUM_FAILED;
	if (fstat(f.fd, &st) != 0) return SUM_FAILED;
	if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino ||
	    st.st_size != size) {
		return SUM_CHANGED;
	}
	int r = sum_mapped(f.fd, size, sum);
	if (r != SUM_READ) return r;
	// The verdict holds only for the file that is at the name now, as it
	// was before it was read.
	struct stat after, named;
	if (fstat(f.fd, &after) != 0) return SUM_FAILED;
	if (!unchanged(st, after)) return SUM_CHANGED;
	if (fstatat(dir, base, &named, AT_SYMLINK_NOFOLLOW) != 0) return SUM_FAILED;
	if (named.st_dev != st.st_dev || named.st_ino != st.st_ino) return SUM_CHANGED;
	return SUM_READ;
}

int
getMsg(const char *x1, const char *x2, char x4, FILE *x5)
{
	(void)x1;
	(void)x2;
	(void)x4;
	(void)x5;
	return 0;
}

// Skips the blanks that the stream's "%0Nd"-style fields may start with.
static const char *
skip_blanks(const char *s)
{
	while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
	return s;
}

// Folds the digits of base at s into *value; false when there is none, or
// when the value passes limit.
static bool
digits(const char *s, unsigned base, u64 limit, u64 *value)
{
	u64 v = 0;
	const char *start = s;

	for (; *s >= '0' && *s < (char)('0' + base); s++) {
		v = v * base + (u64)(*s - '0');
		if (v > limit) return false;
	}
	*value = v;
	return s != start;
}

bool
field_int(const char *s, int *value)
{
	s = skip_blanks(s);
	bool neg = *s == '-';
	if (*s == '-' || *s == '+') s++;

	u64 v;
	if (!digits(s, 10, 0x7fffffff, &v)) return false;
	*value = neg ? -(int)v : (int)v;
	return true;
}

bool
field_u32(const char *s, u32 *value)
{
	s = skip_blanks(s);
	if (*s == '+') s++;

	u64 v;
	if (!digits(s, 10, 0xffffffffu, &v)) return false;
	*value = (u32)v;
	return true;
}

bool
field_octal(const char *s, unsigned *value)
{
	s = skip_blanks(s);
	if (*s == '+') s++;

	u64 v;
	if (!digits(s, 8, 07777777, &v)) return false;
	*value = (unsigned)v;
	return true;
}

record_kind
record_kind_of(const char *type, int *link_len)
{
	// strncmp stops at a NUL, which no tag holds: a type field cut short
	// there is no link.
	bool symlink = strncmp(type, SYMLINK_TAG, LINK_TAG) == 0;
	if (!symlink && strncmp(type, HARDLINK_TAG, LINK_TAG) != 0) return RECORD_FILE;
	*link_len = 0;
	field_int(type + LINK_TAG, link_len);
	return symlink ? RECORD_SYMLINK : RECORD_HARDLINK;
}

void
tail_fields(const char *tail, size_t len, u32 *sum, unsigned *mode)
{
	char field[SUM_FIELD + 1];

	memcpy(field, tail, SUM_FIELD);
	field[SUM_FIELD] = 0;
	*sum = 0;
	field_u32(field, sum);
	if (len < SUM_FIELD + MODE_FIELD) return;
	memcpy(field, tail + SUM_FIELD, MODE_FIELD);
	field[MODE_FIELD] = 0;
	field_octal(field, mode);
}
