// Helpers for the tests that change the tree while zirf extracts, or kill
// it part way: zirf's reader run in a forked child, a racer process that
// swaps two names (describe_tree, fs.h, with TREE_EXACT tells that nothing
// in a folder was added, removed, replaced or changed).  No GoogleTest
// here: every helper reports through its result.
#ifndef TESTS_RACE_SUPPORT_H
#define TESTS_RACE_SUPPORT_H

#include <sys/types.h>

#include <string>
#include <vector>

// zirf's main, built into zirfcore under this name.
int zirf_main(int ac, char **av);

// A zirf run in a forked child.
struct ZirfChild {
	pid_t pid = -1;
	int err = -1;  // read end of the child's standard error
};

// Forks a child that takes its standard input from in, sends its standard
// error into a pipe (standard output to /dev/null), closes every other
// descriptor, enters dir, sets zirf_fallback and runs zirf_main("zirf",
// args...) under an alarm of limit seconds; it exits with zirf_main's
// result after flushing stdio.  in stays open in the caller.  pid -1 when
// the fork or the pipe failed (errno set).
ZirfChild start_zirf(const std::vector<std::string> &args, int in, const std::string &dir,
		     int fallback, unsigned limit = 10);

// Reads the child's standard error to its end onto *err, closes it and
// reaps the child.  The status is the exit code, or 128 + the signal that
// ended it; -1 if it could not be reaped or never started (pid -1).
int finish_zirf(ZirfChild *c, std::string *err);

// Kills the child with SIGKILL and reaps it; its standard error goes onto
// *err as with finish_zirf.  The wait status as waitpid gave it; -1 for a
// child that never started.
int kill_zirf(ZirfChild *c, std::string *err);

// true when renameat2 with RENAME_EXCHANGE works in dir (tried on two
// names made and removed there).
bool can_exchange(const std::string &dir);

// A process that swaps the names a and b with renameat2(RENAME_EXCHANGE)
// once the path ready exists (a symbolic link there, with ready_link): once,
// then it exits 0, or again and again until it is killed.  It runs under an
// alarm of limit seconds.
enum { RACE_ONCE, RACE_LOOP };
struct Racer {
	pid_t pid = -1;
	int note = -1;         // read end: one byte when it runs, one more once it swapped
	bool swapped = false;  // the second byte came
};

// Starts the racer and returns once it is running and watching for ready,
// so that a zirf started next meets it at work.  pid -1 on failure.
Racer start_racer(int style, const std::string &a, const std::string &b, const std::string &ready,
		  bool ready_link, unsigned limit = 10);

// Waits until the racer has swapped the names once, or has ended, or zirf
// (the child c) has ended: its standard error hung up.  r->swapped, which
// it returns.
bool wait_swap(Racer *r, const ZirfChild &c);

// Kills the racer (one that swapped once has ended already, or is about
// to) and reaps it.  true when it swapped the names at least once; false,
// and nothing done, for a racer that never started.
bool stop_racer(Racer *r);

// Writes all len bytes of data to fd, however many calls it takes.  false
// when a write failed (EPIPE once the reader is gone: SIGPIPE must be
// ignored), with errno set.
bool write_all(int fd, const char *data, size_t len);

// Waits until fd, a pipe's write end, has nothing left unread and the
// process pid sleeps (waiting for more), or pid has ended.  false when that
// did not happen within limit_ms milliseconds.
bool wait_drained(int fd, pid_t pid, int limit_ms = 5000);

// A zirf child (start_zirf in the current folder, under an alarm of 30 s)
// reading a pipe that the test fills in steps: after each step zirf has
// taken all of it and waits for more, so that it has acted on everything
// before the step's end.  With keep_unread the test holds the pipe's read
// end too, so that unread() tells what zirf left of the input; all that is
// sent must then fit in the pipe, as nothing reads it once zirf has ended.
// SIGPIPE is ignored from the start.  What is still open or running at the
// end is closed, and killed.
struct Staged {
	explicit Staged(const std::vector<std::string> &args, int fallback = 0, bool keep_unread = false);
	~Staged();
	Staged(const Staged &) = delete;
	Staged &operator=(const Staged &) = delete;

	// The pipe and the child could be made (errno set when not).
	bool started() const { return child.pid > 0; }
	// Sends text, then drained(); false when the write or the wait failed.
	bool send(const std::string &text);
	// zirf has taken all that was sent and waits for more, or has ended
	// (wait_drained within 20 s).
	bool drained();
	// Sends rest, ends the input and reaps zirf: finish_zirf's status, its
	// messages onto *err.
	int finish(const std::string &rest, std::string *err);
	// Kills zirf and ends the input: kill_zirf's wait status.
	int kill(std::string *err);
	// With keep_unread, once zirf has ended: what it left in the pipe.
	std::string unread();

	int in[2] = {-1, -1};	// the pipe; in[0] is -1 here without keep_unread
	ZirfChild child;
};

#endif
