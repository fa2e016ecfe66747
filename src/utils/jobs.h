// Regular files and symbolic links made on worker threads (-j).
//
// The reader stays one thread and checks every field of the stream; for a
// regular file whose record it has read, it hands the body on instead of
// writing it itself.  A worker checks the data against the record's
// checksum, makes it unnamed in the entry's folder (utils/confine.h, the
// thread-safe functions), writes it, sets its mode and names it; the
// checksum, the one thing that costs the reader in proportion to the data,
// is so summed on all the workers at once.  A folder missing from the tree
// is made by the worker of the first file in it (jobs_plan_folder): making
// folders was a fifth of the reader's time.  A symbolic link whose record
// the reader verified goes to a worker too, which makes it.  An entry gets
// its name (a link is made) only once its bytes are gone from the input
// (input_consumed): a worker that made one before parks it and goes on
// with its next entries, and the reader, before it waits for the pool,
// consumes the bytes of the entries at the front that are parked, and no
// further, so that a run killed at any instant leaves no entry on disk
// whose bytes are still in the input.
// The progress lines are printed in stream order, one entry after another,
// by whichever thread finds the next entry done.
//
// What a worker cannot finish (its folder refused the data, the name was
// taken, the data does not match, a call failed) it gives back, unnamed;
// whatever the entries after it made is taken away again (names only while
// they are still zirf's, folders only while empty), and the reader does them
// over the one-thread way, in turn, once every entry before is named (see
// jobs_redo): the messages, the outcome and the tree are then exactly those
// of a one-thread run.  After a failure no entry after it is left named or
// printed; they are dropped when the pool ends.
//
// Everything here but the workers' own calls runs on the reader thread.
// Workers call no function of the support library and touch no held folder
// of the confinement module.
//
// The invariants: entries are named in any order but printed in stream
// order; no entry is named before every byte of it is gone from the input;
// after the first failure nothing later is named or printed, and what was
// is taken back; the data held is bounded by JOBS_BYTES_MAX and the
// pieces of JOBS_LARGE_MAX large files whatever the workers, and the
// entries in flight by JOBS_PER_WORKER for each and the descriptors left.
//
// The words:
//   handed on   given to the pool by jobs_add; from then on in flight
//   in flight   handed on and neither committed nor dropped yet
//   parked      made by its worker but for its name, until its bytes are gone
//   committed   named, taken off the front of those in flight, and printed
//   given back  not made by its worker: the reader does it over (redo),
//               the one-thread way, once every entry before is committed
//   taken back  what an entry made is removed again: after a failure before
//               it, or when the pool ends with it still in flight
//   dropped     taken back and forgotten, without a word
#ifndef UTILS_JOBS_H
#define UTILS_JOBS_H

#include <stddef.h>
#include <sys/types.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libc/system.h"

// The most worker threads -j may ask for.
#define JOBS_WORKERS_MAX 64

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

// The reader's way with an entry given back: does with f what the reader
// does without -j, taking the record's body from f->body, and returns 0, or
// 1 after its message.
typedef int (*jobs_redo)(jobs_file *f);

// Starts that many worker threads.  0, or -1 with errno when not one could be
// started (nothing runs then, and jobs_running is false).
int jobs_start(int workers, jobs_redo redo);
// true between a successful jobs_start and jobs_end.
bool jobs_running(void);
// Makes ready for the reader to handle the entry path with a body of bytes:
// redoes the entries given back whose turn it is; waits for every entry in
// flight when path, or a folder on its way, is the path of one of them; and
// waits until bytes more fit in the bounds, and, for a large file left in
// the input (large), until fewer such files than workers, and than
// JOBS_LARGE_MAX, are in flight.
// When body is given, it gets the buffer of an entry done, of at least
// bytes, if there is one of about that size (memory in use already, and
// allocated and freed on no other thread).  0, or 1 when an entry before
// failed (after its message): the read ends then, and nothing more may be
// printed.
int jobs_make_room(const char *path, size_t bytes, bool large, jobs_bytes *body = nullptr);
// true when the folder of the entry path is one that the pool's workers make
// (jobs_plan_folder): the reader then must not look for it in the tree.
bool jobs_folder_missing(const char *path);
// For an entry path whose folder is missing from the tree (confine_parent
// found it so), or is one the workers make already: plans the folder, and
// the missing ones above it, to be made by the worker its entries go to
// (before the first of them), from the nearest folder there is, and keeps
// the plan for the next jobs_add.  false with errno when the nearest folder
// there is cannot be resolved or held (nothing planned then).
bool jobs_plan_folder(const char *path);
// Hands f on (end set).  dir is the held descriptor of its folder (the pool keeps a
// copy of its own as long as it needs one), or -1 for the folder of the
// last jobs_plan_folder.  Call jobs_make_room for it first, with nothing
// else of the reader's in between but reading its body.  0; or, when no copy
// of dir can be had, f is done the reader's way at once (jobs_redo, after
// every entry before it): its result.
int jobs_add(int dir, jobs_file &&f);
// Waits until every entry handed on is named and printed (or redone).  0,
// or 1 when one of them failed, after its message.  Once 1, always 1.
int jobs_drain(void);
// Stops the workers and drops, unnamed, every entry not named yet.
void jobs_end(void);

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
	JOBS_PRINTING,	// the committer took it off the front, before its line goes out
	JOBS_PIECE,	// the copier read and summed a piece of it, before the writer has it
	JOBS_REDOING,	// the reader is about to do it over, the pool paused
	JOBS_HANDED,	// the reader handed it on, before it reads on
};
extern void (*jobs_hook)(int point, const char *path);

#endif
