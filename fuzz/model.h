// A reference reading of an archive stream, written apart from the tool so
// that the fuzzers can tell what the reader must do with any input: where
// each unit starts and ends, what each record holds, and the result and the
// number of bytes a list-mode read (zirf -p) must come to.
//
// It follows the reader's documented rules: every field is read whole or the
// read fails; a length field or a data length that holds no number is a
// failure; a checksum field that holds no number reads as 0; a mode field
// that holds no octal number leaves a file at 0444; a path or a link target
// that holds a NUL is a failure, right after it is read.  The kind of a
// record is the one thing it takes from the tool (record_kind_of, the one
// decoding of the link tags).
#ifndef FUZZ_MODEL_H
#define FUZZ_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum UnitKind {
	U_HEADER,	// the first 10 bytes
	U_FILE,
	U_SYMLINK,
	U_HARDLINK,
	U_RESTART,	// "-007" and a new header
	U_END,		// the end marker
	U_CODE,		// a sender error code
};

struct Unit {
	UnitKind kind;
	size_t start;		// offset of its first byte
	size_t end;		// one past its last byte, as far as the reader takes it
	bool ok;		// false for the unit at which the read fails
	std::string path;	// records: the path
	std::string body;	// files: the data; links: the target
	unsigned mode;		// files: the permission bits the reader sets
};

struct Model {
	std::vector<Unit> units;	// in stream order; only the last may fail
	int result;			// what zirf_in(0) returns
	size_t stop;			// bytes a list-mode read takes
};

// Reads data (size bytes) as the reader does with -m when modes is set.
Model model_stream(const uint8_t *data, size_t size, bool modes);

// The header the reader expects.
const char *model_header(bool modes);

// path without empty and "." components ("./a//b/" is "a/b"; "." is "").
std::string normal_path(const std::string &path);

#endif
