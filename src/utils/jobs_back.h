// After a worker's failure (-j), and at the end: what entries in flight
// made is taken back, so that the tree is the one a run without -j leaves.
//
// A worker that cannot make an entry gives it back, unnamed (state BACK).
// When it is the first in flight, the pool pauses, waits until no worker
// holds a job, takes back what the entries after it made, gives them back
// too, and hands the first to the reader (give_back_first, JOBS_REDO); the
// reader does it over the one-thread way (utils/handoff.h) and says how it
// went (jobs_redone): a failure fails the pool for good, and the entries
// after it are dropped unnamed when the pool ends; else they come to the
// front in turn and are given to the reader one by one in the same way.
//
// Taking back is done in one place (take_back), the one way back, in two
// cases: after an entry is given back, to the entries after it; and when
// the pool ends, to every entry still in flight, which all come after a
// failure.  No worker holds a job meanwhile.
#ifndef UTILS_JOBS_BACK_H
#define UTILS_JOBS_BACK_H

#include <vector>

#include "utils/jobs_pool.h"

// Takes back what jobs (in stream order) left on disk, the last first:
// their unnamed data, their names while they still name their files, and
// the folders made for them while empty; they are BACK then, and hold no
// folder.  The pool lets go of their folders and of those to be made first,
// as an open folder keeps its inode taken (a disk out of inodes would fail
// a redo), and so that the folders can be looked up to be removed.  On the
// reader's thread; m need not be held.
void take_back(const std::vector<job *> &jobs);

// When the first job in flight was given back by its worker: pauses the
// pool, waits until no worker holds a job, takes back what the jobs after
// it made, and hands it to the reader in *back, so that its redo meets the
// tree (and the disk's free space) as a one-thread run would.  The pool
// stays paused, and nothing is published, until jobs_redone.  false when
// the first is not given back (or the pool failed); lk holds m, and is let
// go of meanwhile.
bool give_back_first(std::unique_lock<std::mutex> &lk, jobs_file **back);

// The first job, handed to the reader by give_back_first, is done over
// (failed: that failed, after its message): it leaves the pool, which goes
// on, or fails for good (jobs_redone).
void first_redone(bool failed);

#endif
