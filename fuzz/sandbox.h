// What the fuzz harnesses share: the reader run inside this process over an
// input held in memory, the folder an extraction runs in, and a picture of a
// folder tree to compare before and after.
#ifndef FUZZ_SANDBOX_H
#define FUZZ_SANDBOX_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

#include "support/reader.h"

// Once per process: the input's memory file, the base folder (in
// $ZIRF_FUZZ_TMP, /dev/shm or $TMPDIR; removed at exit), and a copy of
// standard error for the sanitizers' reports
// and violation(), since the reader's own output goes nowhere unless
// ZIRF_FUZZ_VERBOSE is set.  sandbox.cpp defines LLVMFuzzerInitialize to call
// it for every harness.
void fuzz_init(void);

// Runs the reader over data in the current directory (run_reader_fd over
// the memory file, with -e added to o); its output is dropped, or left on the process's own standard
// output and error with ZIRF_FUZZ_VERBOSE.  Aborts through violation() if
// the run cannot be set up or leaves a descriptor open.
ReaderRun read_input(const uint8_t *data, size_t size, bool extract, ReaderOptions o);

// Prints "zirf fuzz: violation: " and the message on the real standard error
// and aborts, so that libFuzzer keeps the input.
[[noreturn]] void violation(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The extraction folder: root holds "work" (the reader's current directory)
// and beside it "outside" with the file "sentinel".  work starts with the
// file "pre_file", the folder "pre_dir" holding "inner", "pre_link" (a
// symbolic link to outside by its full name) and the FIFO "pre_fifo".  The
// path is the same for every input of a process.
const std::string &sandbox_root(void);
const std::string &sandbox_outside(void);
// Makes a fresh root and enters work.
void sandbox_make(void);
// Goes back to the folder the process started in.
void go_home(void);
// Goes home and removes the root.
void sandbox_remove(void);
// An empty folder, made once, for list-mode runs.
const std::string &list_folder(void);

// One name in a tree, as lstat sees it (links are not followed).
struct Node {
	char type;		// 'f' file, 'd' folder, 'l' symbolic link, 'p' FIFO, '?' other
	unsigned perm;		// st_mode & 07777
	uint64_t size;
	uint32_t crc;		// of a file's contents
	uint64_t nlink;		// of a file
	uint64_t ino;		// not part of any comparison
	std::string target;	// of a symbolic link
};

// Equal kind, bits, contents and target; link counts too when with_nlink.
bool same_node(const Node &a, const Node &b, bool with_nlink);
std::string node_text(const Node &n);

// Every name below dir by its path relative to dir; dir itself is "".  A
// map of walk_tree's names, for the checks that compare name by name with
// what the stream says; the tests compare the text of describe_tree
// (tests/support/fs.h) instead.
typedef std::map<std::string, Node> Snapshot;
Snapshot snapshot(const std::string &dir);

#endif
