// The reader's one way to take bytes of the stream from standard input.
//
// Without -j every byte comes through readn(0, ...) calls of the field's
// exact size, so that nothing past the last field read is ever consumed.
// With -j the input may be looked at ahead, in large pieces, and still only
// what the reader took is consumed:
//
//   a pipe          tee(2) copies what the pipe holds into a pipe of this
//                   module's own, the reader is served from a copy of that,
//                   and only the bytes it took are then consumed from
//                   standard input (spliced to /dev/null, or read);
//   a regular file  large blocks are read with pread, which leaves the file
//                   offset alone, and input_end sets it to just after the
//                   last byte taken;
//   anything else   (a socket, a terminal, a device) exact reads, as
//                   without -j.
//
// The module's state is one process-wide record, set up by input_begin and
// released by input_end; the reader is its only user and runs on one thread
// (only the views it hands on are let go of on other threads).
//
// The words:
//   looked at   copied from the input into this module's buffer, and still
//               in the input (a pipe), or read where it lies (a file)
//   taken       handed to the reader, in stream order; input_taken counts
//               them from input_begin, and input_rewind gives some back
//   consumed    gone from the input for good: for a pipe, read or spliced
//               out of it; for a file, once the offset is put after them
//   gone        taken and consumed (input_consumed): a byte a reader after
//               zirf never gets again
// The invariant: only bytes taken are ever consumed, and a file's offset is
// left just after the bytes taken on every way out (input_end, and
// input_leave for the signals that end a run).
#ifndef UTILS_INPUT_H
#define UTILS_INPUT_H

#include <sys/types.h>

#include <memory>

// The ways input_begin can choose, as input_way reports them.
enum { INPUT_EXACT, INPUT_PIPE, INPUT_FILE };

// Chooses how the stream on descriptor 0 is read: exact reads when
// look_ahead is false or the input is neither a pipe nor a regular file,
// else by its kind (see above).  May enlarge the input pipe (F_SETPIPE_SZ,
// where permitted).  Never fails: what cannot be set up falls back to exact
// reads.  Forgets the state of an earlier read that input_end did not end.
// Keeps errno.
void input_begin(bool look_ahead);

// Takes up to size bytes of the stream into buf, as readn(0, buf, size)
// does: fewer only at the end of the input (errno as the caller left it) or
// after a failed read (errno that of the failed call: read, tee or pread).
// Returns the count.
int input_read(void *buf, int size);

// Takes the next size bytes of the stream without copying them, where they
// all lie in what was looked at already: *view points at them, and they
// stay there as long as *owner (or a copy of it) is held, on any thread.
// false, nothing taken, otherwise (exact reads, or bytes not looked at yet):
// the caller then reads them with input_read.
bool input_view(int size, const char **view, std::shared_ptr<const char> *owner);

// Takes the next n bytes of the stream without reading them, where the
// input is a regular file looked at ahead (INPUT_FILE) that holds them all
// now: their offset in it, for the caller to read on its own (pread on
// descriptor 0).  Otherwise -1, and nothing is taken.  Keeps errno.
off_t input_skip(off_t n);

// Gives back the bytes taken after the first taken ones: the next byte
// taken, or the place input_end leaves the input at, is the one after
// them.  0; -1 when they cannot be given back (exact reads, or a pipe from
// which they are consumed already), and nothing changes.
int input_rewind(off_t taken);

// Consumes from standard input the bytes taken up to the stream offset
// upto (at most all taken) that were only looked at so far, where the
// input is a pipe: an entry is made only from bytes gone from the input,
// so that a run killed at any instant leaves no entry on disk whose bytes
// a reader after it would get again.  0, or -1 with errno when they could
// not be consumed.  Nothing to do for any other input.
int input_consume_to(off_t upto);

// The bytes of the stream gone from standard input: for a pipe, those
// consumed; for any other input, those taken (a regular file's offset is
// put after them by input_end, or by input_leave).
off_t input_consumed(void);

// Called, when set, on the reader's thread each time bytes were consumed
// from a pipe, with input_consumed: for those who wait for bytes to be
// gone (utils/jobs.h), as a look may then wait for more input.
extern void (*input_gone_hook)(off_t gone);


// Puts a regular file's offset just after the bytes taken, as input_end
// would, and changes nothing else: for a handler of a signal that ends the
// run, and safe there.  Nothing for any other input.
void input_leave(void);

// Called by any thread just before it makes an entry on disk (names a
// file, makes a link), once it has decided to from the bytes taken so far:
// returns at once, or, after input_leave, never (the run is ending, and the
// entry's bytes may lie past the offset left).
void input_before_making(void);

// Ends the read: consumes from standard input exactly the bytes taken that
// were only looked at so far (a pipe), or sets the file offset to just after
// the last byte taken (a regular file), and releases what input_begin set
// up.  0, or -1 with errno when the input could not be left so (nothing
// printed).  Harmless without input_begin, and a second time.
int input_end(void);

// The way input_begin chose (INPUT_EXACT again after input_end, or after a
// fallback), and the bytes taken since input_begin (kept after input_end;
// while bytes are taken again, see below, only as far as they are).
int input_way(void);
off_t input_taken(void);

// ---- Taking a record's body again ------------------------------------------
// The reader does over, the one-thread way, an entry it read for a worker
// (utils/handoff.h): the bytes of its body, taken already, are taken once
// more, ahead of the stream's next ones.  They start at stream offset from
// and come in this order: file_len bytes at offset file_at of the input
// file (a large file's data left there), view_len bytes at view (a small
// file's data where the reader looked at it), mem_len bytes at mem (what
// was read into memory).  ended: the stream was found to end after them,
// with errno err, and nothing more is taken.
struct input_again {
	off_t from = 0;
	off_t file_at = 0;
	size_t file_len = 0;
	const char *view = nullptr;
	size_t view_len = 0;
	const char *mem = nullptr;
	size_t mem_len = 0;
	bool ended = false;
	int err = 0;
};

// From now on input_read takes a's bytes first (then the stream's, unless
// a.ended), input_taken counts from a.from, input_view and input_skip take
// nothing, and a signal that ends the run leaves a regular file's offset
// just after the bytes taken again, as a run without -j leaves it.  The
// bytes a points at must stay until input_again_end.
void input_take_again(const input_again &a);

// Ends what input_take_again began.  failed: the entry failed, and the read
// ends with it: the bytes taken after those taken again are given back
// where they can be (input_rewind), so that the input is left where a run
// without -j leaves it.
void input_again_end(bool failed);

#endif
