// The properties every input must keep; each check aborts through violation()
// when the reader breaks one.
#ifndef FUZZ_CHECKS_H
#define FUZZ_CHECKS_H

#include <stddef.h>
#include <stdint.h>

#include "sandbox.h"

// The header variant an input asks for: -m when it starts with ZIRF_HEADER_MODES.
bool wants_modes(const uint8_t *data, size_t size);

// List mode in an empty folder: the result and the bytes taken are those of
// the reference reading, and nothing is created.
void check_list(const uint8_t *data, size_t size, const ReaderOptions &o);

// Extract mode in a fresh sandbox:
// - nothing outside work changes (no new name, the sentinel and its link
//   count untouched);
// - the result and the bytes taken agree with the reference reading: a
//   result other than 1 is the list-mode result, and a failure comes at or
//   before the unit where list mode fails;
// - a failure has a cause: the failing record is not one that the model
//   reads as valid, whose path is plain and free and whose folders are real
//   or missing (and for a hard link, whose target is a file or a symbolic
//   link), given the tree that the records before it leave;
// - after a success, every record is on disk as the stream gave it (files
//   byte-identical with their modes, links with their targets), nothing else
//   was made, and the names that were there before are unchanged unless a
//   link entry replaced them with -f;
// - after a failure, the tree is exactly the one that the stream cut before
//   the failing unit leaves, but for the folders made on the way to the
//   failing entry's path: the failing entry leaves no file or link and
//   changes nothing that was there.
void check_extract(const uint8_t *data, size_t size, const ReaderOptions &o);

#endif
