// The tool's own helpers: full-length transfers, file checksums, the message
// hook, and the conversion of the stream's fixed-width number fields.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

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

// Folds the size bytes of the regular file fd into a checksum from 0, one
// mapped window at a time; 0 when a window cannot be mapped.
static u32
sum_mapped(int fd, off_t size)
{
	constexpr off_t WINDOW = 64 << 20;
	u32 sum = 0;

	for (off_t at = 0; at < size; at += WINDOW) {
		size_t len = (size_t)std::min(WINDOW, size - at);
		void *p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, at);
		if (p == MAP_FAILED) return 0;
		sum = zirf_sum(sum, p, len);
		munmap(p, len);
	}
	return sum;
}

u32
adler32_at(int dir, const char *base)
{
	// Never blocks: a FIFO there gives an empty file, as in mopen.
	int fd = openat(dir, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) return 0;
	struct stat st;
	u32 sum = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? sum_mapped(fd, st.st_size) : 0;
	close(fd);
	return sum;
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
