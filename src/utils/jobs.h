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
// The progress lines are published in stream order, one entry after
// another, by whichever thread finds the next entry done.
//
// What a worker cannot finish (its folder refused the data, the name was
// taken, the data does not match, a call failed) it gives back, unnamed;
// whatever the entries after it made is taken back (names only while they
// are still zirf's, folders only while empty), and the pool hands them to
// the reader, who does them over the one-thread way, in turn, once every
// entry before is published (JOBS_REDO): the messages, the outcome and the
// tree are then exactly those of a one-thread run.  After a failure no
// entry after it is left named or printed; they are dropped when the pool
// ends.
//
// The reader drives the pool in four steps, each its own call: it starts
// one entry (jobs_make_room, then jobs_add); it collects what finished and
// the pool publishes it in order (within every call, and on the workers'
// threads); it takes back an entry given back and does it over
// (JOBS_REDO, jobs_redone); and it waits for all (jobs_drain).  The reader's
// side of this is utils/handoff.h; the pool's parts are jobs.cpp (workers,
// publishing), jobs_folders.h (the folders of the entries in flight) and
// jobs_back.h (taking back), and copier.h copies large files.
//
// Everything here but the workers' own calls runs on the reader thread.
// Workers call no function of the support library and touch no held folder
// of the confinement module.
//
// The invariants: entries are named in any order but published in stream
// order; no entry is named before every byte of it is gone from the input;
// after the first failure nothing later is named or printed, and what was
// is taken back; the data held is bounded by JOBS_BYTES_MAX and the
// pieces of JOBS_LARGE_MAX large files whatever the workers, and the
// entries in flight by JOBS_PER_WORKER for each and the descriptors left.
//
// The words:
//   handed on   given to the pool by jobs_add; from then on in flight
//   in flight   handed on and neither published nor dropped yet
//   parked      made by its worker but for its name, until its bytes are gone
//   published   named, taken off the front of those in flight, and printed
//   given back  not made by its worker: the reader does it over (redo),
//               the one-thread way, once every entry before is published
//   taken back  what an entry made is removed again: after a failure before
//               it, or when the pool ends with it still in flight
//   dropped     taken back and forgotten, without a word
#ifndef UTILS_JOBS_H
#define UTILS_JOBS_H

#include "utils/jobs_entry.h"

// What the reader finds when it calls the pool.  The pool never does an
// entry over itself, and never prints an entry's message: it hands back
// what its workers gave back, and the reader does it over, the one-thread
// way, in its turn.
enum jobs_turn {
	JOBS_GO_ON,	// jobs_make_room: room for the entry; jobs_drain: all done
	// *back is the first entry in flight, given back by its worker; the
	// entries after it are taken back, to be done over after it, and the
	// pool is paused.  The reader does it over (the record's body is in
	// *back), then says how that went with jobs_redone, and calls again.
	JOBS_REDO,
	// An entry before failed, after its message: the read ends, and
	// nothing more may be printed.  Once so, always so.
	JOBS_FAILED,
};

// The workers to start for -jN (asked; JOBS_AUTO for -j0): N, or for -j0
// the processors this process may run on (sched_getaffinity), at most
// JOBS_AUTO_MAX, beyond which no file system measured gains; and either way
// no more than the file system of the current folder gains from
// (jobs_creators), so that more workers never make a run slower than
// fewer.  At least 1.
int jobs_workers(int asked);
// The most workers making files at once that a file system of type f_type
// (statfs) still gains from, as measured (make bench-fs): btrfs 1 (a second
// thread creating already waits for its tree's locks and its metadata
// reservations), xfs one per allocation group (groups; 4, its default,
// when unknown: each group serialises the creation in it); others
// JOBS_WORKERS_MAX.
int jobs_creators(long f_type, int groups);

// Starts that many worker threads; durable (-s): each worker names its
// files in batches, once they are synced (utils/durable.h).  0, or -1 with
// errno when not one could be started (nothing runs then, and jobs_running
// is false).
int jobs_start(int workers, bool durable);
// true between a successful jobs_start and jobs_end.
bool jobs_running(void);
// The reader's first step with an entry path that it means to hand on,
// with a body of bytes: waits for every entry in flight when path, or a
// folder on its way, is the path of one of them; and waits until bytes
// more fit in the bounds, and, for a large file left in the input (large),
// until fewer such files than workers, and than JOBS_LARGE_MAX, are in
// flight.  When body is given, it gets the buffer of an entry done, of at
// least bytes, if there is one of about that size (memory in use already,
// and allocated and freed on no other thread).
jobs_turn jobs_make_room(const char *path, size_t bytes, bool large, jobs_bytes *body,
			 jobs_file **back);
// Hands f on (end set).  dir is the held descriptor of its folder (the pool
// keeps a copy of its own as long as it needs one), or -1 for the folder of
// the last jobs_plan_folder (utils/jobs_folders.h).  Call jobs_make_room for it first, with
// nothing else of the reader's in between but reading its body.  0; or -1,
// f untouched, when no copy of dir can be had: the reader makes it its own
// way then, once every entry before it is done.
int jobs_add(int dir, jobs_file &&f);
// Waits until every entry handed on is named and published, or given back.
jobs_turn jobs_drain(jobs_file **back);
// The entry of the last JOBS_REDO is done over, failed or not (after its
// message): it leaves the pool, which goes on, or fails for good.
void jobs_redone(int failed);
// Stops the workers and takes back, unnamed, every entry not published yet.
void jobs_end(void);

#endif
