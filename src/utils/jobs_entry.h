// One entry handed on to the pool of -j (utils/jobs.h), as the reader fills
// it and a worker makes it; the bounds on those in flight; and the hook
// through which tests choose how the pool's threads interleave.
#ifndef UTILS_JOBS_ENTRY_H
#define UTILS_JOBS_ENTRY_H

#include <stddef.h>
#include <sys/types.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libc/system.h"

// The most worker threads -j may ask for; -j0 (JOBS_AUTO) lets zirf choose,
// at most JOBS_AUTO_MAX (see jobs_workers).
#define JOBS_WORKERS_MAX 64
#define JOBS_AUTO (-1)
#define JOBS_AUTO_MAX 8

// The largest file that goes to a worker with its data in memory.  A larger
// one goes to a worker with its data left in the input where that is a
// regular file (see jobs_file); otherwise the reader writes it itself, as
// without -j, once the entries before it are done.
#define JOBS_FILE_MAX (1u << 20)
// The piece in which a worker copies a large file from the input (three
// of them at a time, see utils/copier.h), and the most large files copied at
// once, whatever the workers: the pieces are shared, so that the memory a
// run holds does not grow with -j.
#define JOBS_COPY_PIECE (1u << 20)
#define JOBS_LARGE_MAX 4
// The bound on the bodies held in memory at once, and the number of entries
// in flight per worker thread (fewer where the descriptor limit is low).
#define JOBS_BYTES_MAX (16u << 20)
#define JOBS_PER_WORKER 128

// The bytes of a record's body.  Unlike a string's, they are not cleared
// when it is sized: the stream fills them at once, and clearing megabytes
// only to overwrite them is a cost the reader would pay for every file.
struct jobs_bytes {
	jobs_bytes() = default;
	jobs_bytes(jobs_bytes &&o) noexcept : buf(std::move(o.buf)), len(o.len), cap(o.cap) { o.len = o.cap = 0; }
	jobs_bytes &operator=(jobs_bytes &&o) noexcept
	{
		buf = std::move(o.buf);
		len = o.len;
		cap = o.cap;
		o.len = o.cap = 0;
		return *this;
	}
	char *data() { return buf.get(); }
	const char *data() const { return buf.get(); }
	size_t size() const { return len; }
	size_t capacity() const { return cap; }
	char &operator[](size_t i) { return buf[i]; }
	// To n bytes: fewer keeps the first n; more than ever before loses
	// what was there.  false, nothing changed, when the memory cannot be
	// had.
	bool resize(size_t n)
	{
		if (n > cap) {
			char *more = new (std::nothrow) char[n];
			if (!more) return false;
			buf.reset(more);
			cap = n;
		}
		len = n;
		return true;
	}

private:
	std::unique_ptr<char[]> buf;
	size_t len = 0, cap = 0;
};

// One regular file handed on, or a symbolic link whose record the reader
// verified (symlink: body holds its record's body, target and fields, todo
// the target's length), which a worker makes.
struct jobs_file {
	bool symlink = false;
	std::string path;	// the entry's path, as in the stream
	size_t base = 0;	// where its last component starts in path
	jobs_bytes body;	// the record's body as read: data, checksum, mode field
	// Or the data is where the reader looked at it (input_view), and body
	// holds only the checksum and mode fields.
	const char *view = nullptr;
	std::shared_ptr<const char> view_owner;
	u32 todo = 0;		// the data bytes, at the start of body or in src
	// A large file of a stream read from a regular file is not read by the
	// reader: its data stays at offset at of descriptor src (-1: in body),
	// and body holds only the checksum and mode fields.  The worker reads
	// it from there in pieces, and checks each against sum as it writes it.
	int src = -1;
	off_t at = 0;
	u32 sum = 0;		// the record's checksum, which the data must match
	off_t from = 0;		// the bytes of the stream taken before its body
	off_t end = 0;		// and with it: a worker has it once they are
				// gone from the input (input_consumed)
	unsigned mode = 0;	// the permission bits it gets
	std::string line;	// printed once it is named; may be empty
	std::string echo;	// printed then on standard output (-e); may be empty
	// The folders its worker made for it, outermost first: removed again
	// if it is dropped, as a one-thread run would not have made them.
	std::vector<std::string> made;
};

// ---- for tests ------------------------------------------------------------
// The points at which the pool's threads call jobs_hook, when it is set,
// with the entry's path: the hook may block there, holding that thread
// until the test lets it go, so that a test chooses the interleaving (a
// later entry finished first, an earlier one failed meanwhile).  Null, the
// start value, costs a test of a pointer at each point.
enum jobs_point {
	JOBS_TAKEN,	// a worker took the entry, before it makes anything of it
	JOBS_WRITTEN,	// a worker wrote and checked the data, before the name
	JOBS_FINISHED,	// a worker is done with it, named or not, before it says so
	JOBS_PRINTING,	// the publisher took it off the front, before its line goes out
	JOBS_PIECE,	// the copier read and summed a piece of it, before the writer has it
	JOBS_REDOING,	// the pool gives it back to the reader, paused, before it returns
	JOBS_HANDED,	// the reader handed it on, before it reads on
};
extern void (*jobs_hook)(int point, const char *path);

#endif
