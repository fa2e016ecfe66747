// The copier of a large file read from a regular file (-j): a worker writes
// it while a helper thread of its own reads and sums the next piece.
#ifndef UTILS_COPIER_H
#define UTILS_COPIER_H

#include "utils/jobs_entry.h"

// Copies the todo data bytes of f, left in the input at offset f.at of
// descriptor f.src, to fd in pieces of JOBS_COPY_PIECE bytes: a helper
// thread reads each piece into a free buffer and sums it while fd gets the
// one before, so that reading and summing go on beside the writing.  Each
// piece is summed and written from one buffer, so fd gets exactly the bytes
// that were checked, whatever happens to the input meanwhile.  true when
// all of them came and their sum is f.sum; false when not, or when no
// buffer or thread could be had (nothing is said: the reader's redo copies
// it, and says why).  Safe on any thread; at most JOBS_LARGE_MAX copies run
// at once, whose buffers are shared and kept for the next ones.  Calls
// jobs_hook at JOBS_PIECE after each piece is read.
bool copy_checked(const jobs_file &f, int fd);

// Frees the buffers kept, once no copy runs.
void copier_end(void);

#endif
