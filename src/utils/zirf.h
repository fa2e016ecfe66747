// The tool's own interfaces: the reader and its entry handlers (src/zirf.cpp)
// and the helpers of src/utils/zirf_utils.cpp.
#ifndef UTILS_ZIRF_H
#define UTILS_ZIRF_H

#include <stddef.h>
#include <stdio.h>

#include <string>

#include "libc/system.h"
#include "utils/stream.h"

// The one options record.  main fills it before reading the stream and never
// replaces it; only done changes afterwards (in_file adds to it).  The fields
// up to done are the tool's own from the start; jobs came with -j, folder
// with -C, durable with -s.
typedef struct opts {
	u32 quiet:1;	// -q: no progress lines, no "contents match" notice
	u32 doModes:1;	// -m: header ZIRF_HEADER_MODES, mode fields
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
	int jobs;	// -jN: worker threads that make regular files; 0 without -j, JOBS_AUTO for -j0
	const char *folder;	// -CDIR: the folder extracted beneath; null: the current one
	int durable;	// -s: every file named only once durable, all synced before the end
} OPTS;

extern OPTS *opts;

// Sets *o to main's start values, before any option is applied: every flag
// and count 0, no extra names, newline '\n', recurse 1, prefix "" (a string
// of the tool's own, never freed).  Tests and fuzzers that run the reader in
// their own process start their record with it too.
void opts_init(OPTS *o);

// ---- src/zirf.cpp ---------------------------------------------------------
// The write operation: does nothing and returns 0.
int zirf_out(void);
// Reads the stream on fd 0 up to its end marker and never past it; extract 1
// creates the entries beneath the current directory, each relative to its
// folder resolved at the moment of use (utils/confine.h), refusing any path
// that could lead outside it; 0 only reads and verifies them.  Folders held
// from an earlier call are forgotten first.  Returns 0 for a clean end, 1
// for a failure (after its message), n for a sender code -n.
// Text from the stream (paths, link targets, a header) printed on a terminal
// has its control bytes shown as '?'; to a pipe or a file it is exact.
int zirf_in(int extract);
// The entry handlers.  file is the record's path in the reader's writable
// buffer.  Each takes exactly its record's body from fd 0 and returns 0, or
// 1 after printing its message; a failing entry leaves no file or link of
// its own behind (folders made for it stay) and no file that was there
// before is changed.
// in_file: a regular file of todo data bytes; prints the progress line.  Its
// data gets the entry's name only once whole and verified.  With -j in
// extract mode, the file is offered to the workers once its record's path
// and type are read (utils/handoff.h); its line and any failure of its own
// come out later, in stream order.
int in_file(char *file, u32 todo, int extract);
// in_file's own way, without the workers: the file made here.
int file_here(char *file, u32 todo, int extract);
// The data file for the entry file: an empty file opened for writing in
// file's folder, without a name yet (confine_new_data; in_file names it),
// making missing folders and trying once more.  The descriptor, or -1 with
// errno: EEXIST when something stands at file (a symbolic link included,
// never followed), EINVAL for a name the system refused, else that of the
// failed look at the name, resolution or creation.  When the folders cannot be made, prints a
// line feed and a my_perror report naming file before the second try.
int mkfile(char *file);
// in_symlink, in_hardlink: pathlen is the target length; the whole record is
// verified before the link is made.  Prints the progress line, and the path
// on standard output with -e.
int in_symlink(char *file, int pathlen, int extract);
int in_hardlink(char *file, int pathlen, int extract);
// Key tuples are not supported: prints "Unsupported.\n", reads nothing,
// returns 1.
int in_jvtuple(char *keys, char *datalen, int extract);

// What the reader's half of -j (utils/handoff.cpp) and its durable batch
// (utils/batch.cpp) share with the handlers.
// text as it may be printed on f (stdout or stderr): on a terminal, a
// copy with each control character as '?' (see src/zirf.cpp).
const char *shown(FILE *f, const char *text);
// Where an entry goes, resolved once: its folder, held in the confinement
// module's entry slot, and its last component.  Every later step of the
// entry acts on what was resolved, never on its name looked up again.
struct place {
	int dir = -1;			// the held folder; -1 while not resolved
	const char *base = nullptr;	// the last component, in the entry's path
	bool fresh = false;		// a folder this run made itself
};
// Resolves file's folder into *pl, making missing folders with make.  The
// descriptor, or -1 with errno.
int find_place(const char *file, bool make, place *pl);
// The progress line of an entry made (or read, in list mode), as it goes to
// standard error: the -P prefix and the path as shown there, ended by a
// line feed, or for a link by the progress-line terminator.  "" with -q,
// and for a regular file with -r, which prints links only.
std::string progress_line(const char *file, bool link);
// The -e echo of a link entry on standard output; "" without -e.
std::string echo_line(const char *file);
// Counts n more data bytes of regular files taken from the stream into
// opts->done, or n fewer (an entry taken again is counted again).
void count_done(long long n);

// ---- src/utils/zirf_utils.cpp ---------------------------------------------
// Full-length transfers: stop early only when read/write returns 0 or less;
// nothing is retried and errno stays as the failing call left it.
int readn(int from, void *buf, int size);
int writen(int to, const void *buf, int size);
// Adler-32 started from 0 over the whole file; 0 for empty, non-regular or
// unmappable files.
u32 adler32_file(const char *file);
// The checksum of the regular file base in the folder dir, which must be
// exactly size bytes: the compare of an entry with a file that was there.
// Only a regular file is ever opened (looked at with fstatat first, never
// following a symbolic link, opened with O_NOFOLLOW | O_NONBLOCK | O_NOCTTY
// and confirmed with fstat); it is mapped a window at a time, so that any
// size fits a 32-bit address space; and once read, the name must still hold
// the same file, unchanged.  Prints nothing.  SUM_READ with *sum set;
// SUM_FAILED with errno when the file cannot be examined, opened or mapped;
// SUM_CHANGED when what stands at the name is not, or stopped being, that
// regular file of size bytes (a file shortened while it is read included).
enum { SUM_READ, SUM_FAILED, SUM_CHANGED };
int adler32_at(int dir, const char *base, off_t size, u32 *sum);
// Message hook; prints nothing in this system and returns 0.
int getMsg(const char *x1, const char *x2, char x4, FILE *x5);
// The stream's checksum (Adler-32 started from 0) of len more bytes folded
// into sum; sum unchanged when len is 0.
u32 zirf_sum(u32 sum, const void *data, size_t len);

// Conversion of a NUL-terminated number field of the stream, as the writer's
// "%04d", "%010u" and "%03o" produce them: leading blanks skipped, then an
// optional sign ('-' only for field_int), then digits up to the first other
// character.  true with *value set; false, *value untouched, when the field
// holds no number or one too large for the type.
bool field_int(const char *s, int *value);
bool field_u32(const char *s, u32 *value);
bool field_octal(const char *s, unsigned *value);

// The kind of record that type, a terminated type field, announces: a
// symbolic or hard link by its tag, with *link_len set to the target length
// that follows it (0 when that holds no number); anything else a regular
// file, whose data length the caller converts (field_u32).
enum record_kind { RECORD_FILE, RECORD_SYMLINK, RECORD_HARDLINK };
record_kind record_kind_of(const char *type, int *link_len);

// Converts a record's tail already read, len bytes at tail: the checksum
// field into *sum (0 when it holds no number), and, when len holds the mode
// field after it too, that into *mode (kept when it holds no octal number).
void tail_fields(const char *tail, size_t len, u32 *sum, unsigned *mode);

#endif
