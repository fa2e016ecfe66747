// Helpers shared by the tests: a private temporary folder, file access, test
// data, and a runner for the project's programs.  The file-system helpers
// that the fuzzers share are in fs.h.
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fs.h"

// Path of a program built with the project (zirf, zav, mkzirf, childtool).
std::string build_path(const std::string &program);
// Path of a file in the source tree (examples/..., tests/data/...).
std::string source_path(const std::string &rel);

// A fresh folder under $TMPDIR (or /tmp), entered on SetUp and removed with
// everything below it on TearDown; the previous working directory comes back.
// The folder holds two subfolders: "work" (the current directory during the
// test) and "outside", a sibling that no test may ever write into.
class TempDir : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;
	std::string root;	// the temporary folder
	std::string work;	// root + "/work", the current directory
	std::string outside;	// root + "/outside"
	std::string oldcwd;

	// Runs f in a forked child that has given up root (uid and gid 65534),
	// so that permission denials show even when the tests run as root; the
	// fixture's folders are opened up for that user first.  f's failed
	// EXPECTs fail the test through the child's exit status.
	void as_nobody(const std::function<void()> &f);
};

// got matches want, where each '@' in want stands for a run of digits (the
// source line in a report such as "src/zirf.cpp:@: read: Success\n").
bool err_like(const std::string &got, const std::string &want);

// Whole-file helpers; read_file fails the test on error.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data, mode_t mode = 0644);

// n bytes of data, each a function of its offset and seed: file contents in
// which a byte lost or doubled shows.
std::string pattern(size_t n, unsigned seed = 0);

struct RunResult {
	int status = -1;	// exit status, or 128 + signal
	std::string out;	// standard output
	std::string err;	// standard error
	std::string rest;	// with RunSetup.keep_rest: the input left unread
};

// What run_setup does beyond run: standard input from a descriptor that the
// program shares with the caller (a regular file, whose offset the caller
// reads afterwards) instead of a pipe, or a pipe whose unread bytes are kept
// (rest: what the pipe still holds once the program has ended, then what
// was not sent yet); and a step in the child just before the program starts
// (setrlimit, closing its standard output).
struct RunSetup {
	int input_fd = -1;	// standard input; -1: a pipe of the input
	bool keep_rest = false;	// for a pipe: fill RunResult.rest
	std::function<void()> before_exec;
	int timeout = 20;
};

// Runs argv[0] (a path) with the given standard input, extra environment
// (name -> value; a value of "\x01unset" removes the name) and working
// directory (empty: the current one).  Kills the program after timeout
// seconds and fails the test then.
RunResult run(const std::vector<std::string> &argv, const std::string &input = "",
	      const std::map<std::string, std::string> &env = {},
	      const std::string &cwd = "", int timeout = 20);

// run with setup, in the current directory and environment.
RunResult run_setup(const std::vector<std::string> &argv, const std::string &input, const RunSetup &setup);

// run() with each of the descriptors in closed (among 0, 1 and 2) closed
// when the program starts: out or err stays empty for a closed 1 or 2, and
// input goes nowhere with 0 closed.
RunResult run_closed(const std::vector<std::string> &argv, const std::set<int> &closed,
		     const std::string &input = "", const std::string &cwd = "");

// Runs argv[0] (a path) with descriptor tty_fd (1 or 2) on a pseudo-terminal
// in raw mode and the other one on a pipe, and input as its standard input
// (a pipe that holds all of it at once: a few KiB at most).  out and err hold
// what the program wrote on 1 and 2.  Kills it after 20 seconds and fails
// the test then.
RunResult run_on_tty(const std::vector<std::string> &argv, const std::string &input, int tty_fd);

// Runs f in a forked child (with an alarm of limit seconds) whose standard
// error goes into a pipe; the child exits 0 when f returns, or as f has it
// exit.  status and err as for run().  The way to run a step in a process
// of its own (a limit lowered, a filter installed, a folder removed under
// it, root given up): a child that must run beside the test is another
// thing.
RunResult in_child(const std::function<void()> &f, unsigned limit = 10);

// The permission bits of path (not following a symbolic link); fails the
// test when there is nothing there.
mode_t mode_of(const std::string &path);

// The built zirf with args after it, as an argument vector for run().
std::vector<std::string> zirf_argv(const std::vector<std::string> &args);

// run() of the built zirf.
RunResult run_zirf(const std::vector<std::string> &args, const std::string &input = "",
		   const std::map<std::string, std::string> &env = {},
		   const std::string &cwd = "");

// run_zirf with standard output dropped, followed by cat on the same
// standard input (a pipe): out holds what zirf left unread, status is
// zirf's.
RunResult run_then_cat(const std::vector<std::string> &args, const std::string &input,
		       const std::map<std::string, std::string> &env = {},
		       const std::string &cwd = "");

#endif
