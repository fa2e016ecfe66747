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

// A new record over the whole of file, read-only, or read-write when mode
// begins with 'w'; MMAP_BINARY when mode holds a 'b'.  A file that is empty
// or not a regular file gives an empty record (fd -1), reported nowhere; the
// open never blocks, so a FIFO with no writer gives one too.  A failed open,
// fstat or mmap (or no memory for the record) is reported with my_perror
// naming file and gives NULL; nothing stays open then.  The caller owns the
// record and releases it with mclose.
MMAP *mopen(const char *file, const char *mode);
// A new record over [start, stop), which stays the caller's memory (an
// empty record when start == stop); MMAP_BINARY when mode begins with 'b'.
// NULL with errno ENOMEM when no record can be allocated.
MMAP *mrange(char *start, char *stop, const char *mode);
// Releases m, with the mapping and descriptor it owns.  NULL is ignored.
void mclose(MMAP *m);

// The reading operations take a record that is not NULL (assertion "m";
// "gf" for mcmp), msize excepted, which does not check it.
// The byte at the read position as a signed char, or -1 at the end (a byte
// 0xFF reads the same).  The position stays.
int mpeekc(MMAP *m);
// The record's size in bytes.
size_t msize(MMAP *m);
// Moves the read position to off bytes from the start; off is not checked,
// callers pass 0 to size.
void mseekto(MMAP *m, off_t off);
// The read position as an offset from the start.
off_t mtell(MMAP *m);
// Compares the line at gf's read position (up to and including its LF) with
// the line sf, given with its line end; LF, CR LF and several CRs before an
// LF count as the same line end.  Returns
//   1 equal, the position moves past the data's LF;
//   2 the data ends unterminated where sf's line ends, the position moves to
//     the end;
//   3 different; 4 no data left and sf NULL or empty; 5 data left and sf NULL
//   or empty; 6 no data left and sf not empty.  In 3 to 6 the position stays.
// A NUL among the compared bytes of either side, and an sf without a line end
// while data remain, fail the assertion "*g && *s".
int mcmp(MMAP *gf, const char *sf);

#endif
