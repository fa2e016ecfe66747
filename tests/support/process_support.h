// Helpers for the tests of the process functions: the descriptor table of
// the test process, children left behind, and a fixture that checks both
// after every test and guards it with an alarm.
#ifndef TESTS_PROCESS_SUPPORT_H
#define TESTS_PROCESS_SUPPORT_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/support.h"

// Path of the helper program built with the tests (see childtool.cpp).
std::string childtool();

// "dev:ino" of the file at path (following links) and of this process's
// descriptor fd, as childtool's "fds" step prints them.
std::string file_id(const std::string &path);
std::string fd_id(int fd);

// This process's descriptors from 100 up without close-on-exec: those that
// every started program inherits, as "fds" prints them.
std::map<int, std::string> inherited_high_fds();

// The output of childtool's "fds" step: descriptor -> "dev:ino".
std::map<int, std::string> parse_fds(const std::string &text);

// True when this process has no child at all, running or unreaped.
bool no_children();

// A raw wait status in words: "0", "exit N", "signal N", or "-1".  A status
// already taken apart (3 for exit code 3) reads as something else.
std::string status_text(int status);

// Runs fn with descriptor fd (1 or 2) sent to a file and returns what was
// written there, the writes of started programs included.
std::string capture_fd(int fd, const std::function<void()> &fn);

// A NULL-ended argument vector over a list of words.
struct Argv {
	explicit Argv(const std::vector<std::string> &words);
	Argv(const Argv &) = delete;
	Argv &operator=(const Argv &) = delete;
	char **av() { return ptrs.data(); }
	int ac() const { return (int)words.size(); }
	std::vector<std::string> words;
	std::vector<char *> ptrs;
};

// TempDir that also fails a test whose process leaves a child behind, and
// that ends a test which hangs (SIGALRM) after 20 seconds.  A descriptor
// left opened, closed or replaced fails any test (leaks.cpp).
class ProcessTest : public TempDir {
protected:
	void SetUp() override;
	void TearDown() override;
};

#endif
