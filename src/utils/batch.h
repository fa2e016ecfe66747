// The reader's durable batch (-s without -j): regular files and symbolic
// links read and verified, made but for their names, that get them once
// the files' data is on stable storage (utils/durable.h).
//
// A file joins the batch with its record's body still held (jobs_file, as
// the pool of -j holds it): the reader writes its data unnamed at once and
// sets its mode.  A symbolic link joins it with
// its target, and is made when its turn comes.  batch_name_all syncs the
// files' file systems, then names the entries in stream order and prints
// each one's line; one that cannot be named so is handed back, and the
// reader does it over the one-thread way, which says why (or finds it in
// place).  So the messages, the lines and the tree are those of a run
// without -s, but for the time each entry gets its name.
//
// On the reader's thread only.
#ifndef UTILS_BATCH_H
#define UTILS_BATCH_H

#include "utils/jobs_entry.h"

// true when f may join the batch: a durable run without workers, and
// room for one more of its size (files and data, and the descriptors).
// When not, the caller names the batch first (batch_name_all) if it is
// full, or makes f itself.
bool batch_wanted(void);
bool batch_full(size_t bytes);
// true when path, or a folder on its way, is the path of an entry in the
// batch: the tree does not show it yet, so the batch is named first, and
// the entry then meets the tree as a run without -s would.
bool batch_clashes(const char *path);

// Adds f, whose folder is the held descriptor dir (the batch keeps a copy
// of its own), and f.made the folders made for it (outermost first),
// removed again, when empty, should it be dropped: for a file, its data is
// written unnamed and its mode set.  true; false with errno, nothing kept, when the
// data cannot be made (f untouched then: the reader makes it itself).
bool batch_add(int dir, jobs_file &f);

// What batch_name_all found of one entry.
enum batch_turn {
	BATCH_DONE,	// all named and printed (or none waited)
	BATCH_REDO,	// *back could not be named: do it over, then batch_redone
	BATCH_FAILED,	// the sync failed: reported (errno), nothing named
};
// Makes the files durable (one syncfs for each file system they are on),
// then names the entries in stream order and prints their lines, up to
// the first that cannot be named, which it hands back in *back (its data
// dropped).  Call it again after batch_redone for the rest.
batch_turn batch_name_all(jobs_file **back);
// The entry of the last BATCH_REDO is done (failed: that failed, after its
// message): the batch goes on with the next ones, or, failed, drops them.
void batch_redone(bool failed);

#endif
