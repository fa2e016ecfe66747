// The project's stream writer: builds zirf archive streams.  zirf -o writes
// nothing, so mkzirf, the tests, the benchmark and the fuzzers all make their
// streams here.  Every field is written exactly as the reader expects it, by
// the format's one description (utils/stream.h):
//
//   header   ZIRF_HEADER, or ZIRF_HEADER_MODES (modes)
//   unit     4-byte length "%04d"; 1..1023 announces a record; 0000 ends the
//            archive; -007 restarts with a new header; other negatives are
//            sender error codes
//   record   path, 10-byte datalen ("%010u" data length, or SYMLINK_TAG or
//            HARDLINK_TAG and "%04d"), body
//   file     data, checksum "%010u", mode "%03o" (modes only)
//   symlink  target, checksum, mode "%03o" (always)
//   hardlink target, checksum, mode "%03o" (modes only)
//
// The checksum is Adler-32 started from 0 instead of 1.
#ifndef TOOLS_ZSTREAM_H
#define TOOLS_ZSTREAM_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "utils/stream.h"

// Adler-32 started from 0: zs_checksum("abc", 3) == 38404390.  Folds 32
// bytes at a time where the processor can; zs_checksum_zlib is zlib's own
// loop, which it must always equal.
uint32_t zs_checksum(const void *data, size_t len);
uint32_t zs_checksum_zlib(const void *data, size_t len);

// ---- Raw fields, for well-formed and malformed streams alike ---------------
std::string zs_header(bool modes);	// the 10-byte header
std::string zs_len(int value);		// "%04d" (0012, -002, -007, 0000)
std::string zs_datalen(uint32_t len);	// "%010u"
std::string zs_linklen(bool hard, int len);	// HARDLINK_TAG / SYMLINK_TAG "%04d"
std::string zs_sum(uint32_t sum);	// "%010u"
std::string zs_mode(unsigned mode);	// "%03o" of mode & 0777

// ---- Whole units, appended to a stream held in memory ----------------------
void zs_file(std::string &out, const std::string &path, const std::string &data,
	     bool modes, unsigned mode = 0644);
void zs_symlink(std::string &out, const std::string &path, const std::string &target,
		unsigned mode = 0777);
void zs_hardlink(std::string &out, const std::string &path, const std::string &target,
		 bool modes, unsigned mode = 0644);
void zs_end(std::string &out);			// "0000"
void zs_code(std::string &out, int code);	// a sender code, e.g. -2
void zs_restart(std::string &out, bool modes);	// "-007" and a new header

// ---- Streaming writer for real trees (mkzirf) -------------------------------
// Writes to a descriptor through one large buffer; large files are copied in
// chunks, never held whole.
//
// Names in the stream are relative, whatever names the caller gives: leading
// '/'s are removed (with the notice "mkzirf: removing leading '/' from names"
// once per writer), empty and "." components and trailing '/'s are dropped,
// and a name with a ".." component is refused.  Each name is written once,
// however often it is reached; another file whose name comes out the same
// (/x and x, from a folder other than the root) is refused.  A second name
// of a regular file already written becomes a hard-link record.
//
// Every message goes to standard error as "mkzirf: <path>: <what>", <path> as
// the caller named it.  An entry the format cannot carry (an empty folder, a
// FIFO, a socket, a device) or a refused name is left out with a warning and
// counted in skipped; the stream goes on.
//
// A regular file or a symbolic link whose record cannot be made is left out
// too, found before its record starts: a file that cannot be opened, that is
// no longer what lstat saw, or that is over 4294967295 bytes (the data length
// field's limit); a link whose target cannot be read or is over 1023 bytes.
// The message names it and why, the stream goes on, and the first such
// entry's code is kept in failed and written by zs_close in place of the end
// marker, so that the receiver extracts the rest and still learns that the
// archive is incomplete (a code that ends the stream early, below, goes out
// in its place: it says why the stream stopped).  A hard link to a file left
// out is never written: the next name of that file is tried as the file
// itself.
//
// Anything else that cannot be read would leave the archive incomplete at an
// unknown place: an entry that vanished (lstat), a folder that cannot be
// listed, a name too long, a file that changed while its record went out.
// The matching sender code is written at once and the stream ends there (the
// reader stops at a code, so nothing may follow).
enum {
	ZS_EOTHER = -1,		// name too long, read or folder failure, file over 4 GiB
	ZS_ELSTAT = -2,		// "lstat failed"
	ZS_EREADLINK = -3,	// "readlink failed", or a target too long
	ZS_EOPEN = -4,		// "open failed"
	ZS_ECHANGED = -5,	// "file changed size" while it was packed
};

typedef struct zs_writer zs_writer;
typedef void zs_tick_fn(const zs_writer *w);

struct zs_writer {
	int fd;		// where the stream goes
	bool modes;	// ZIRF_HEADER_MODES: mode fields on files and hard links
	// Names written and inodes met, so that each name goes out once and a
	// second name of a file becomes a hard link.
	void *seen;
	int error;	// errno of the first failed write; nothing more is written
	int code;	// the sender code written, 0 if none; nothing may follow it
	int failed;	// the code of the first file left out unread, 0 if none
	int skipped;	// entries left out with a warning; the stream went on
	int written;	// records written: files, symbolic links and hard links
	char *buf;	// output buffer (ZS_BUFSIZE bytes) and its fill
	size_t used;
	size_t piece;	// the most bytes of one write (less into a small pipe)
	// Progress, for a report on demand: the bytes of the stream so far
	// (buffered ones included); the entry being added, as the caller named
	// it (null between entries); while a regular file's data is copied,
	// its size and how much of it went into the stream.
	uint64_t sent;
	const char *current;
	bool copying;
	uint64_t copied, size;
	// Called, when set, before each entry and between the blocks of a copy:
	// where a report may be printed without disturbing the stream.
	zs_tick_fn *tick;
};

constexpr size_t ZS_BUFSIZE = 256 * 1024;
// What zs_open enlarges a pipe to, where permitted: the default most an
// unprivileged process may ask for (/proc/sys/fs/pipe-max-size).
constexpr size_t ZS_PIPESIZE = 1024 * 1024;

// Writes the header into the buffer.  Allocates the buffer and the tables of
// names and inodes; zs_close releases them.  tick starts unset.
void zs_open(zs_writer *w, int fd, bool modes);
// Adds path as it is on disk (lstat): a regular file, a symbolic link, or a
// hard link to a name written before; a folder is descended into in sorted
// order, and left out with a warning when it has no entries.  0 while the
// stream goes on, entries left out included; -1 once it has ended (a sender
// code went out, now or before, or a write failed); a file left out unread
// gives 0, as the stream goes on.
int zs_add_path(zs_writer *w, const char *path);
// As zs_add_path, but under the stream name name, made relative as above
// (mkzirf strips its arguments' leading parts itself); path is what the
// messages name.
int zs_add_path_as(zs_writer *w, const char *path, const char *name);
// As zs_add_path, but a folder is not descended into, as its entries come
// one by one (the form `find` prints): it adds nothing itself, and is left
// out with a warning only when it has no entries.
int zs_add_one(zs_writer *w, const char *path);
// Ends the stream with the sender code (negative, not -7), as for an entry
// that could not be read, when the caller cannot go on (its list of names
// failed).  Nothing more is written.  Returns -1, as zs_add_path then does.
int zs_abort(zs_writer *w, int code);
// Writes the end marker unless a sender code ended the stream: "0000", or the
// code of the first file left out unread (failed), which code then holds.
// Flushes, and releases the writer.  0 when the whole stream went out and
// ended with "0000" (entries left out with a warning do not count: see
// skipped); -1 if a write failed (errno set) or a code ended the stream.
int zs_close(zs_writer *w);
#endif
