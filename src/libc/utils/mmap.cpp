// Mapped file access: a whole file through one shared mapping, or a range of
// the caller's memory, read with a position.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libc/system.h"

// Closes a descriptor when it goes out of scope unless released; keeps errno
// so that a report made after the failure still names its cause.
namespace {
struct FdGuard {
	int fd;
	explicit FdGuard(int f) : fd(f) {}
	FdGuard(const FdGuard &) = delete;
	FdGuard &operator=(const FdGuard &) = delete;
	~FdGuard()
	{
		if (fd < 0) return;
		int e = errno;
		close(fd);
		errno = e;
	}
	int release()
	{
		int f = fd;
		fd = -1;
		return f;
	}
};
}  // namespace

// Maps fd's whole file (sz bytes) into m; 0, or -1 after a report naming file.
static int
map_whole(MMAP *m, int fd, off_t sz, int prot, const char *file)
{
	// A file larger than the address space cannot be mapped whole.
	if ((uintmax_t)sz > SIZE_MAX) {
		errno = EFBIG;
		syserr(file);
		return -1;
	}
	void *p = mmap(0, (size_t)sz, prot, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED) {
		syserr(file);
		return -1;
	}
	m->mmap = (char *)p;
	m->size = (size_t)sz;
	m->where = m->mmap;
	m->end = m->mmap + m->size;
	m->flags |= MMAP_MAPPED;
	m->fd = fd;
	return 0;
}

MMAP *
mopen(const char *file, const char *mode)
{
	const bool rw = mode[0] == 'w';
	const int prot = rw ? PROT_READ | PROT_WRITE : PROT_READ;

	// O_NONBLOCK: a FIFO with no writer must not hang the caller; it is no
	// regular file and gives an empty record.
	FdGuard fd(open(file, (rw ? O_RDWR : O_RDONLY) | O_NONBLOCK));
	if (fd.fd < 0) {
		syserr(file);
		return 0;
	}
	struct stat sb;
	if (fstat(fd.fd, &sb) < 0) {
		syserr(file);
		return 0;
	}
	MMAP *m = (MMAP *)calloc(1, sizeof *m);
	if (!m) {
		syserr(file);
		return 0;
	}
	if (strchr(mode, 'b')) m->flags |= MMAP_BINARY;
	m->fd = -1;
	if (!S_ISREG(sb.st_mode) || sb.st_size == 0) return m;

	if (map_whole(m, fd.fd, sb.st_size, prot, file) < 0) {
		free(m);
		return 0;
	}
	fd.release();
	return m;
}

MMAP *
mrange(char *start, char *stop, const char *mode)
{
	MMAP *m = (MMAP *)calloc(1, sizeof *m);
	if (!m) return 0;
	if (mode[0] == 'b') m->flags |= MMAP_BINARY;
	m->fd = -1;
	if (start == stop) return m;

	m->mmap = start;
	m->where = start;
	m->end = stop;
	m->size = (size_t)(stop - start);
	return m;
}

void
mclose(MMAP *m)
{
	if (!m) return;
	if (m->flags & MMAP_MAPPED) {
		if (m->mmap) munmap(m->mmap, m->size);
		if (m->fd != -1) close(m->fd);
	}
	free(m);
}

int
mpeekc(MMAP *m)
{
	my_assert(m);
	if (m->where >= m->end) return -1;
	return (signed char)*m->where;
}

size_t
msize(MMAP *m)
{
	return m->size;
}

void
mseekto(MMAP *m, off_t off)
{
	my_assert(m);
	m->where = m->mmap + off;
}

off_t
mtell(MMAP *m)
{
	my_assert(m);
	return m->where - m->mmap;
}

// Past a run of CRs that an LF ends before stop (stop NULL: the string's
// NUL), the LF; otherwise p itself.  Lines ending CR LF (or several CRs and
// an LF) thus compare equal to lines ending LF.
static const char *
skip_cr(const char *p, const char *stop)
{
	const char *q = p;

	while ((!stop || q < stop) && *q == '\r') q++;
	if ((!stop || q < stop) && *q == '\n') return q;
	return p;
}

int
mcmp(MMAP *gf, const char *sf)
{
	my_assert(gf);
	const char *g = gf->where, *end = gf->end, *s = sf;

	if (g == end) return (!sf || !*sf) ? 4 : 6;
	if (!sf || !*sf) return 5;
	for (; g < end; g++, s++) {
		my_assert(*g && *s);
		if (*g != *s || *g == '\n') break;
	}
	if (g < end && *g == '\r') g = skip_cr(g, end);
	if (*s == '\r') s = skip_cr(s, 0);
	if (g == end) {
		if (*s != '\n') return 3;
		gf->where = gf->end;
		return 2;
	}
	if (*s != '\n' || *g != '\n') return 3;
	gf->where = const_cast<char *>(g) + 1;
	return 1;
}
