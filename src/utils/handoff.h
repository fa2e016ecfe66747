// The reader's half of -j: a record is read, and handed on to the pool
// (utils/jobs.h) instead of made here, and what the pool gives back is done
// over here, the one-thread way, in its turn.  A durable run without -j
// hands its files and symbolic links on the same way, to the reader's own
// batch (utils/batch.h), whose names wait for the files' sync.
//
// An entry offered goes one way: the reader waits for room for it
// (jobs_make_room), finds its folder (resolved, or planned for a worker to
// make), reads its body, never a byte past it (data, checksum and mode; a
// large file's data left in an input file, a small one's looked at where it
// lies), and hands it on (jobs_add).  Where anything of that is not plain
// (no room for the body, a name taken, a folder that cannot be resolved,
// a stream that ends in the record), the entry is done here instead, once
// every entry before it is done, so that its messages come in turn.
//
// Doing over (redo): the entry's body, read already, is taken again ahead
// of the stream (input_take_again), and the one-thread handler
// (file_here, in_symlink) makes it; its data bytes are counted once (done).
// The pool is paused meanwhile, and nothing after it is on disk.
#ifndef UTILS_HANDOFF_H
#define UTILS_HANDOFF_H

#include "libc/system.h"

// What became of an entry offered to the workers: handed on (or done here
// at once), failed after its message, or declined, nothing taken, to be
// made here the one-thread way.
enum offer { OFFER_HANDED, OFFER_FAILED, OFFER_DECLINED };

// Offers a regular file of todo data bytes in extract mode, once its
// record's path and type are read.  Declined, every entry before it done,
// when the one-thread way is to make it: neither workers nor a durable
// batch, a large file not read from a regular file by workers, no memory
// for its body, a folder that cannot be resolved or planned, a name
// already taken.
offer file_job(char *file, u32 todo);

// Offers a symbolic link of a target of pathlen bytes in extract mode.
// Declined, nothing taken, when the one-thread way is to make it (neither
// workers nor a durable batch, -f, a bad target length), without waiting
// for the entries before.  A record that does not verify, a name taken or a folder that
// cannot be made is done here, once the entries before are done.
offer symlink_job(char *file, int pathlen);

// Waits until every entry handed on is done, those given back done over
// here in their turn, and names those that wait in the durable batch
// (utils/batch.h): true then, at once when none was handed on.  false when
// one of them failed, after its message: the read ends then, and nothing
// more may be printed.  Before anything of the reader's own meets the tree
// or is printed (a link made in stream order, a message, the end), this.
bool entries_done(void);

#endif
