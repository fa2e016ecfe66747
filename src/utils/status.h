// How far a read is, on demand: on SIGUSR1 zirf prints one line to
// standard error and goes on,
//
//   zirf: <n> entries, <MB> MB; now <path> (<MB> of <MB> MB); <MB> MB/s
//
// the entries the reader has come to, the file data taken so far, the entry
// it is at and how far into its data (a link shows its path alone), and the
// rate of that data since the read began; MB are 10^6 bytes.  With -j the
// reader's own progress: an entry handed to a worker counts as taken.
//
// The line is made and written by the signal handler itself, from what the
// reader last noted here, with nothing but lock-free atomics and write(2):
// the reader may be waiting for input or for the workers when it comes, and
// the signal may reach any thread.  Nothing else zirf prints changes.
#ifndef UTILS_STATUS_H
#define UTILS_STATUS_H

#include <signal.h>

#include "libc/system.h"

// Notes the start of the read and installs the handler (unless SIGUSR1 is
// ignored), keeping the old disposition in *old.
void status_begin(struct sigaction *old);
// Puts the old disposition back.
void status_end(const struct sigaction *old);
// The reader comes to an entry: its path, as it may be shown on standard
// error, and for a regular file its data bytes (link: false).
void status_entry(const char *shown_path, u32 size, bool file);
// The data bytes taken so far in all (opts->done, as it changes).
void status_done(u64 done);

#endif
