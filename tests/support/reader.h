// The reader (zirf_in) run inside the calling process, for the tests and the
// fuzzers alike.  No GoogleTest here: every helper reports through its
// result.
#ifndef TESTS_SUPPORT_READER_H
#define TESTS_SUPPORT_READER_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

#include "utils/confine.h"
#include "utils/zirf.h"

// The ways of resolving folders and of making nameless data that every
// table run under zirf_fallback (utils/confine.h) goes through: what the
// system has, then each fallback alone.  ALL_FALLBACKS adds both at once,
// for the tests of the confinement itself.
constexpr int FALLBACKS[] = {0, ZIRF_NO_OPENAT2, ZIRF_NO_TMPFILE};
constexpr int ALL_FALLBACKS[] = {0, ZIRF_NO_OPENAT2, ZIRF_NO_TMPFILE, ZIRF_NO_OPENAT2 | ZIRF_NO_TMPFILE};

// Where the reader's standard output and error go.
enum ReaderOutput {
	READER_CAPTURE,	// into ReaderRun's out and err
	READER_DISCARD,	// nowhere
	READER_PASS,	// to the process's own descriptors 1 and 2
};

// The options of one read: the record starts with main's start values
// (opts_init) and takes these on top.
struct ReaderOptions {
	bool modes = false;	// -m
	bool force = false;	// -f
	bool echo = false;	// -e
	bool quiet = false;	// -q
	bool cr = false;	// -r
	int jobs = 0;		// -jN; 0 without -j
	ReaderOutput output = READER_CAPTURE;
};

struct ReaderRun {
	int result = -1;	// what zirf_in returned
	off_t offset = -1;	// the input's offset afterwards: for a memory input
				// the bytes taken; -1 for a pipe
	u64 done = 0;		// the record's done afterwards
	std::string fds;	// the descriptors that the read left open, closed or
				// replaced (descriptor_changes); "" for none
	std::string out, err;	// what it printed, with READER_CAPTURE
};

// Runs zirf_in(extract) in the current directory with fd as its standard
// input, under a record of o that opts points to meanwhile.  Descriptors 0,
// 1 and 2 are the caller's again afterwards, and opts is null; fd stays
// open.  result is -1 when the descriptors could not be set up (errno set).
ReaderRun run_reader_fd(int fd, bool extract, const ReaderOptions &o);

// The same with the size bytes at data as the input, in a memory file.
ReaderRun run_reader(const void *data, size_t size, bool extract, const ReaderOptions &o);

// Makes fd, a memory file (memfd_create) or other regular file, hold exactly
// the size bytes at data, with its offset at the start: an input for
// run_reader_fd that a caller running many reads keeps open.  false with
// errno when it cannot.
bool set_input(int fd, const void *data, size_t size);

#endif
