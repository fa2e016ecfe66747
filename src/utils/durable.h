// Durable mode (-s): a regular file gets its name only once its data and
// mode are on stable storage, and before zirf ends every file system the
// tree was written on is synced, so that a power cut after exit 0 loses
// nothing.
//
// The files are synced in batches rather than one by one: each file's
// data is written unnamed (utils/confine.h), with -j its write-back started
// at once by its worker (durable_write_back) while the next ones are
// written, and a batch of them
// (DURABLE_BATCH files or DURABLE_BYTES of data, whichever comes first, and
// never more than the descriptors allow: an unnamed file lives only as long
// as its descriptor) is made durable by one syncfs of each file system it
// is on (durable_sync) before the batch's names.  Without -j the
// reader keeps the batch; with -j each worker keeps its own.
//
// syncfs waits for all the data of the file system, other processes' too:
// on a busy disk it costs what they have written as well.
//
// Safe on any thread.
#ifndef UTILS_DURABLE_H
#define UTILS_DURABLE_H

#include <stddef.h>

// The largest batch, in files and in bytes of data.
#define DURABLE_BATCH 1024
#define DURABLE_BYTES (16u << 20)

// Begins a durable run: raises the soft limit on descriptors to the hard
// one, for the unnamed files of the batches, and notes the current folder's
// file system.
void durable_begin(void);

// Starts the write-back of fd's data (sync_file_range), so that it goes to
// the disk while the next files are written.  Errors are left to the sync.
void durable_write_back(int fd);

// Makes durable everything written so far on the file systems of the n
// descriptors fds (a batch's files): one syncfs for each file system among
// them; each is noted for durable_end too.  0, or -1 with errno of the sync
// that failed.
int durable_sync(const int *fds, size_t n);

// Notes the file system of fd (a file, or a folder where a link was made,
// held O_PATH or not) for durable_end.  0, or -1 with errno when it cannot
// be looked at or held.
int durable_note(int fd);

// Makes every file system noted durable (syncfs each, their folders and
// links included) and lets go of them.  0, or -1 with errno of the first
// sync that failed.  Harmless without a durable run.
int durable_end(void);

#endif
