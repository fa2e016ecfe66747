/*
 * Runs zirf_main in forked children while a test feeds their input or swaps two paths under them.
 * A started child reports through a pipe on its standard error, and finishing or killing it drains
 * that pipe before reaping. The racer is a second process that exchanges two names and sends
 * one-byte notes, "r" when running and "s" after its first swap. Staged adds a standard input
 * pipe, so that a test can send text, wait until the child has taken it, and act at that moment.
 */
#include "support/race_support.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "libc/system.h"
#include "support/fs.h"
#include "utils/confine.h"
#include "utils/zirf.h"

namespace {

// The highest descriptor a child closes; the tests open far fewer.
constexpr int MAX_FD = 1024;

// The child's side of start_zirf; never returns.
[[noreturn]] void
run_child(const std::vector<std::string> &args, int in, int err, const std::string &dir,
	  int fallback, unsigned limit)
{
	alarm(limit);
	int null = open("/dev/null", O_WRONLY);
	if (dup2(in, 0) < 0 || dup2(err, 2) < 0 || null < 0 || dup2(null, 1) < 0) _exit(125);
	// This also drops the child's copy of the write end of its own input pipe; with that open it
	// would never see end of file.
	for (int fd = 3; fd < MAX_FD; fd++) close(fd);
	if (chdir(dir.c_str()) != 0) _exit(126);
	// Option parsing state is the process's: earlier tests may have left it
	// part way.
	getoptReset();
	zirf_fallback = fallback;
	std::vector<std::string> words{"zirf"};
	words.insert(words.end(), args.begin(), args.end());
	std::vector<char *> av;
	for (auto &w : words) av.push_back(&w[0]);
	av.push_back(nullptr);
	int rc = zirf_main((int)words.size(), av.data());
	// _exit does not flush stdio, so buffered messages would be lost without this.
	fflush(nullptr);
	_exit(rc);
}

// waitpid without giving up on a signal; -1 if the child cannot be reaped.
int
reap(pid_t pid)
{
	int st;
	pid_t r;
	while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
	}
	return r == pid ? st : -1;
}

// true once ready stands (as a symbolic link when link).
bool
is_ready(const char *ready, bool link)
{
	struct stat st;
	return lstat(ready, &st) == 0 && (!link || S_ISLNK(st.st_mode));
}

// The racer's side of start_racer; never returns.
[[noreturn]] void
race(int style, const std::string &a, const std::string &b, const std::string &ready,
     bool ready_link, int note)
{
	bool told = false;
	if (write(note, "r", 1) != 1) _exit(3);
	// Spins without sleeping, to swap as soon as possible after ready appears.
	while (!is_ready(ready.c_str(), ready_link)) {
	}
	for (;;) {
		if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
			// The exchange needs both names to exist; until they do it fails and is tried again.
			continue;
		}
		if (!told && write(note, "s", 1) == 1) told = true;
		if (style == RACE_ONCE) _exit(0);
	}
}

long
now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The state letter of process pid (R, S, D, Z, ...), '?' when unknown.
char
state_of(pid_t pid)
{
	char path[64], buf[512];
	snprintf(path, sizeof path, "/proc/%ld/stat", (long)pid);
	int fd = open(path, O_RDONLY);
	if (fd < 0) return '?';
	ssize_t n = read(fd, buf, sizeof buf - 1);
	close(fd);
	if (n <= 0) return '?';
	buf[n] = 0;
	// The name in parentheses may hold anything; the state follows the last ')'.
	const char *paren = strrchr(buf, ')');
	// For "7 (a) b) S 1" the last parenthesis is the one after b, which gives S.
	return paren && paren[1] == ' ' ? paren[2] : '?';
}

}  // namespace

ZirfChild
start_zirf(const std::vector<std::string> &args, int in, const std::string &dir, int fallback,
	   unsigned limit)
{
	ZirfChild c;
	int fds[2];
	if (pipe(fds) != 0) return c;
	// Unflushed text would be copied by fork and written a second time by the child.
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) run_child(args, in, fds[1], dir, fallback, limit);
	// Keeps fork's error for the caller, since close may change errno.
	int e = errno;
	close(fds[1]);
	if (pid < 0) {
		close(fds[0]);
		errno = e;
		return c;
	}
	c.pid = pid;
	c.err = fds[0];
	return c;
}

int
finish_zirf(ZirfChild *c, std::string *err)
{
	// The pipe is read to its end before the child is reaped: a child blocked on a full pipe would
	// otherwise never end.
	if (c->pid <= 0) return -1;
	*err += read_all(c->err);
	close(c->err);
	c->err = -1;
	int st = reap(c->pid);
	c->pid = -1;
	if (st == -1) return -1;
	// A child ended by SIGKILL (9) gives 137.
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Unlike finish_zirf, returns the raw wait status. A child that had already ended keeps its own
// status, as the signal then changes nothing.
int
kill_zirf(ZirfChild *c, std::string *err)
{
	if (c->pid <= 0) return -1;
	kill(c->pid, SIGKILL);
	*err += read_all(c->err);
	close(c->err);
	c->err = -1;
	int st = reap(c->pid);
	c->pid = -1;
	return st;
}

bool
can_exchange(const std::string &dir)
{
	std::string a = dir + "/.exchange-a", b = dir + "/.exchange-b";
	bool ok = mkdir(a.c_str(), 0700) == 0 && symlink("a", b.c_str()) == 0 &&
		  renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
	// After a successful exchange a is the link and b the folder, otherwise the reverse or
	// nothing, so both removals are tried on each name.
	unlink(a.c_str());
	rmdir(a.c_str());
	unlink(b.c_str());
	rmdir(b.c_str());
	return ok;
}

Racer
start_racer(int style, const std::string &a, const std::string &b, const std::string &ready,
	    bool ready_link, unsigned limit)
{
	Racer r;
	int fds[2];
	if (pipe(fds) != 0) return r;
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		alarm(limit);
		close(fds[0]);
		race(style, a, b, ready, ready_link, fds[1]);
	}
	// With the parent's write end closed, a racer that dies before its "r" makes the read below
	// return 0 instead of blocking.
	close(fds[1]);
	char c;
	if (pid < 0 || read(fds[0], &c, 1) != 1) {
		if (pid > 0) {
			kill(pid, SIGKILL);
			reap(pid);
		}
		close(fds[0]);
		return r;
	}
	r.pid = pid;
	r.note = fds[0];
	return r;
}

bool
wait_swap(Racer *r, const ZirfChild &c)
{
	while (r->pid > 0 && !r->swapped) {
		// No events are asked for on c.err, so messages waiting there do not wake the poll; a
		// hangup, when the child has ended, is still reported.
		struct pollfd p[2] = {{r->note, POLLIN, 0}, {c.err, 0, 0}};
		if (poll(p, c.err >= 0 ? 2 : 1, -1) < 0) {
			if (errno == EINTR) continue;
			break;
		}
		// The note is looked at first, so a swap that arrives together with the child's end still
		// counts.
		if (p[0].revents) {
			char note;
			if (read(r->note, &note, 1) != 1) break;
			r->swapped = note == 's';
		} else if (p[1].revents & (POLLHUP | POLLERR)) {
			break;
		}
	}
	return r->swapped;
}

bool
stop_racer(Racer *r)
{
	if (r->pid <= 0) return false;
	kill(r->pid, SIGKILL);
	reap(r->pid);
	// Picks up an "s" that wait_swap did not read; with the racer reaped, the pipe comes to its
	// end.
	std::string note = read_all(r->note);
	close(r->note);
	r->pid = -1;
	r->note = -1;
	r->swapped |= note.find('s') != std::string::npos;
	return r->swapped;
}

bool
write_all(int fd, const char *data, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, data, len);
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) return false;
		data += n;
		len -= (size_t)n;
	}
	return true;
}

Staged::Staged(const std::vector<std::string> &args, int fallback, bool keep_unread)
{
	// Writing to a child that has gone then fails with an error instead of killing the test
	// process.
	signal(SIGPIPE, SIG_IGN);
	if (pipe(in) != 0) return;
	child = start_zirf(args, in[0], ".", fallback, 30);
	int e = errno;
	// Holding on to the read end lets unread() fetch what the child left in the pipe.
	if (!keep_unread || !started()) {
		close(in[0]);
		in[0] = -1;
	}
	errno = e;
}

Staged::~Staged()
{
	std::string err;
	if (in[1] >= 0) close(in[1]);
	if (child.pid > 0) kill_zirf(&child, &err);
	if (in[0] >= 0) close(in[0]);
}

bool
Staged::send(const std::string &text)
{
	return write_all(in[1], text.data(), text.size()) && drained();
}

bool
Staged::drained()
{
	return wait_drained(in[1], child.pid, 20000);
}

int
Staged::finish(const std::string &rest, std::string *err)
{
	write_all(in[1], rest.data(), rest.size());
	// Must come before finish_zirf, which waits for the child's end while the child may be waiting
	// for the end of its input.
	close(in[1]);
	in[1] = -1;
	return finish_zirf(&child, err);
}

int
Staged::kill(std::string *err)
{
	int st = kill_zirf(&child, err);
	close(in[1]);
	in[1] = -1;
	return st;
}

std::string
Staged::unread()
{
	if (in[0] < 0) return "";
	// While this write end is open, reading the pipe to its end would block.
	if (in[1] >= 0) {
		close(in[1]);
		in[1] = -1;
	}
	std::string left = read_all(in[0]);
	close(in[0]);
	in[0] = -1;
	return left;
}

bool
wait_drained(int fd, pid_t pid, int limit_ms)
{
	long deadline = now_ms() + limit_ms;
	struct timespec tick = {0, 200 * 1000};
	while (now_ms() < deadline) {
		int unread = -1;
		if (ioctl(fd, FIONREAD, &unread) != 0) return false;
		char state = state_of(pid);
		// The count is taken before the state: empty first and asleep afterwards means the child
		// took everything and then stopped. In the other order it could be seen asleep, wake,
		// empty the pipe and still be at work. An ended child counts as drained, whatever it left
		// unread.
		if (state == 'Z' || state == 'X' || (state == 'S' && unread == 0)) return true;
		nanosleep(&tick, nullptr);
	}
	return false;
}
