// Mapped file access (module utils/mmap).
//
// Invariants: end == mmap + size; an empty record has mmap, where and end
// NULL and size 0; MMAP_MAPPED is set only by mopen after a successful
// mapping, and then the record owns the mapping and fd until mclose.
#ifndef LIBC_MMAP_H
#define LIBC_MMAP_H

#include <stddef.h>
#include <sys/types.h>

#define MMAP_MAPPED 1
#define MMAP_BINARY 2

typedef struct mmap {
	char *mmap;	// start of the data
	size_t size;	// bytes of data
	char *where;	// read position
	char *end;	// one past the last byte
	int flags;	// MMAP_MAPPED, MMAP_BINARY
	int fd;		// the mapped file, -1 when none
} MMAP;

// Maps the whole file read-only (read-write when mode starts with 'w').
// NULL after a my_perror report; an empty or non-regular file gives an empty
// record.  The open never blocks (O_NONBLOCK), so a FIFO gives an empty record.
MMAP *mopen(const char *file, const char *mode);
// A record over [start, stop); the memory stays the caller's.  NULL with
// errno ENOMEM when no record can be allocated.
MMAP *mrange(char *start, char *stop, const char *mode);
void mclose(MMAP *m);
int mpeekc(MMAP *m);
size_t msize(MMAP *m);
void mseekto(MMAP *m, off_t off);
off_t mtell(MMAP *m);
// Compares the next line of gf with the line sf; 1 to 6 (see mmap.cpp).
int mcmp(MMAP *gf, const char *sf);

#endif
