// Shared by the tool's two sources, src/zirf.cpp and src/utils/zirf_utils.cpp.
#ifndef UTILS_ZIRF_H
#define UTILS_ZIRF_H

#include <stdio.h>

#include "libc/system.h"

// The one options record.  main fills it before reading the stream and never
// replaces it; only done changes afterwards (in_file adds to it).
typedef struct opts {
	u32 quiet:1;	// -q: no progress lines, no "contents match" notice
	u32 doModes:1;	// -m: header "ZIRF vm1.4", mode fields
	u32 echo:1;	// -e: link paths also on standard output
	u32 force:1;	// -f: a link may replace what stands at its path
	u32 jv_tuple:1;	// -B: every record goes to in_jvtuple
	u32 hardlinks:1;	// -H: read by nothing
	u32 key2path:1;	// -K: only with -o
	int mode;	// 0 none, 1 extract (-i), 2 write (-o), 3 list (-p)
	char newline;	// progress-line terminator; '\r' with -r
	char **more;	// -a, -A names
	char *prefix;	// -P text before each progress path
	void *sent;	// unused
	int recurse;	// 1; -l sets 0
	char **missing;	// unused
	u64 todo;	// -b sets 0
	u64 done;	// regular-file data bytes taken from the stream
} OPTS;

extern OPTS *opts;

#define ZIRF_HEADER "ZIRF v 1.4"
#define ZIRF_HEADER_MODES "ZIRF vm1.4"

// ---- src/zirf.cpp ---------------------------------------------------------
int zirf_out(void);
// Reads the stream on fd 0; 0 clean end, 1 failure, n for sender code -n.
int zirf_in(int extract);
int in_file(char *file, u32 todo, int extract);
int mkfile(char *file);
int in_symlink(char *file, int pathlen, int extract);
int in_hardlink(char *file, int pathlen, int extract);
int in_jvtuple(char *keys, char *datalen, int extract);

// ---- src/utils/zirf_utils.cpp ---------------------------------------------
// Full-length transfers: stop early only when read/write returns 0 or less;
// nothing is retried and errno stays as the failing call left it.
int readn(int from, void *buf, int size);
int writen(int to, const void *buf, int size);
// Adler-32 started from 0 over the whole file; 0 for empty, non-regular or
// unmappable files.
u32 adler32_file(const char *file);
// Message hook; prints nothing in this system and returns 0.
int getMsg(const char *x1, const char *x2, char x4, FILE *x5);

#endif
