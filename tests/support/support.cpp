/*
 * Gives the tests a temporary folder to work in and ways to run a program or a function in a child
 * process and collect its status and output. run, run_setup and run_closed end in run_with, which
 * feeds the input and reads both outputs in one poll loop; run_zirf and run_then_cat come in
 * through run. run_on_tty and in_child fork for themselves. Problems in the set-up are reported as
 * GoogleTest failures, while the child's own end comes back in RunResult.
 */
#include "support/support.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

std::string
build_path(const std::string &program)
{
	return std::string(ZIRF_BUILD_DIR) + "/" + program;
}

std::string
source_path(const std::string &rel)
{
	return std::string(ZIRF_SOURCE_DIR) + "/" + rel;
}

void
TempDir::SetUp()
{
	root = make_temp_folder(temp_parent(), "zirf-test");
	ASSERT_NE(root, "") << strerror(errno);
	work = root + "/work";
	outside = root + "/outside";
	ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
	char cwd[4096];
	ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
	// Set only once getcwd has worked: TearDown takes an empty oldcwd to mean that the folder was
	// never changed.
	oldcwd = cwd;
	ASSERT_EQ(chdir(work.c_str()), 0);
}

void
TempDir::TearDown()
{
	// Leaves the tree before removing it, so that the process is not left in a deleted folder.
	if (!oldcwd.empty()) {
		EXPECT_EQ(chdir(oldcwd.c_str()), 0);
	}
	if (!root.empty()) remove_tree(root);
}

void
TempDir::as_nobody(const std::function<void()> &f)
{
	ASSERT_EQ(chmod(root.c_str(), 0755), 0);
	ASSERT_EQ(chmod(work.c_str(), 0777), 0);
	RunResult r = in_child(
		[&] {
			// The groups go first and the user last, as after setuid the process may no longer
			// change its groups. Status 2 tells that this step failed.
			if (getuid() == 0 && (setgroups(0, nullptr) || setgid(65534) || setuid(65534))) _exit(2);
			f();
			fflush(nullptr);
			// A failure recorded in the child is not seen by the parent's GoogleTest, so the exit
			// status carries it; _exit flushes nothing, hence the fflush before.
			_exit(::testing::Test::HasFailure() ? 1 : 0);
		},
		20);
	EXPECT_EQ(r.status, 0) << "the child that gave up root: " << r.err;
}

bool
err_like(const std::string &got, const std::string &want)
{
	size_t g = 0;
	for (char c : want) {
		if (c != '@') {
			if (g >= got.size() || got[g] != c) return false;
			g++;
			continue;
		}
		size_t start = g;
		while (g < got.size() && isdigit((unsigned char)got[g])) g++;
		if (g == start) return false;
	}
	return g == got.size();
}

std::string
read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	EXPECT_TRUE(in.good()) << "cannot read " << path;
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void
write_file(const std::string &path, const std::string &data, mode_t mode)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
	ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
	// fchmod is not subject to the umask, and a mode without write permission does no harm to the
	// descriptor already open.
	ASSERT_EQ(fchmod(fd, mode), 0);
	ASSERT_EQ(close(fd), 0);
}

std::string
pattern(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	// i * 131 alone would repeat every 256 bytes; i / 509 shifts later rounds. With seed 4, bytes
	// 0 and 256 are both 4, but byte 512 is 5.
	for (size_t i = 0; i < n; i++) s[i] = (char)(i * 131 + seed + i / 509);
	return s;
}

// A wait status as a number: the exit status, or 128 + the signal.
static int
exit_code(int st)
{
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// One read only. into stays as it was at the end of the data or on an error, which is how run_with
// notices that a pipe is finished.
static void
drain(int fd, std::string &into)
{
	char buf[65536];
	ssize_t n = read(fd, buf, sizeof buf);
	if (n > 0) into.append(buf, (size_t)n);
}

// Reads what the pipe fd still holds, without waiting for more.
static std::string
unread(int fd)
{
	std::string left;
	// Without this the read would block if some process still held the write end open.
	fcntl(fd, F_SETFL, O_NONBLOCK);
	char buf[65536];
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) left.append(buf, (size_t)n);
	return left;
}

// run and run_setup.
static RunResult
run_with(const std::vector<std::string> &argv, const std::string &input,
	 const std::map<std::string, std::string> &env, const std::string &cwd, const RunSetup &setup)
{
	RunResult r;
	int in[2] = {-1, -1}, out[2], err[2];
	bool piped = setup.input_fd < 0;
	if ((piped && pipe(in)) || pipe(out) || pipe(err)) {
		ADD_FAILURE() << "pipe: " << strerror(errno);
		return r;
	}
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(piped ? in[0] : setup.input_fd, 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		// This also closes the child's copy of in[1]; with it open, the program would never see
		// the end of its own input.
		for (int fd = 3; fd < 1024; fd++) close(fd);
		for (auto &kv : env) {
			if (kv.second == "\x01unset") {
				unsetenv(kv.first.c_str());
			} else {
				setenv(kv.first.c_str(), kv.second.c_str(), 1);
			}
		}
		if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
		std::vector<char *> av;
		for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
		av.push_back(nullptr);
		// Comes after the dup2 calls and the closing loop, so that what it does to descriptors,
		// such as run_closed's closing of 0 to 2, is what the program starts with.
		if (setup.before_exec) setup.before_exec();
		execv(av[0], av.data());
		_exit(127);
	}
	// With the pipe's read end kept, a program that ends leaves no EPIPE
	// behind: its end is seen by waiting for it.
	bool keep = piped && setup.keep_rest;
	if (piped && !keep) {
		close(in[0]);
		in[0] = -1;
	}
	// While the parent held these write ends, the reads below would never meet the end of the
	// output.
	close(out[1]);
	close(err[1]);
	signal(SIGPIPE, SIG_IGN);
	// A blocking write of a long input could wait for a program that is itself waiting for its
	// output to be read.
	if (piped) fcntl(in[1], F_SETFL, O_NONBLOCK);
	size_t sent = 0;
	if (piped && input.empty()) {
		close(in[1]);
		in[1] = -1;
	}
	time_t deadline = time(nullptr) + setup.timeout;
	int open_fds = 2;
	int st = 0;
	bool reaped = false;
	while (open_fds > 0 || in[1] >= 0) {
		// The short poll timeout used with keep makes this check come round often. reaped prevents
		// a second waitpid, which would lose the status.
		if (keep && !reaped && waitpid(pid, &st, WNOHANG) == pid) reaped = true;
		if (reaped && in[1] >= 0) {
			close(in[1]);
			in[1] = -1;
		}
		struct pollfd p[3];
		int np = 0;
		if (out[0] >= 0) p[np++] = {out[0], POLLIN, 0};
		if (err[0] >= 0) p[np++] = {err[0], POLLIN, 0};
		if (in[1] >= 0) p[np++] = {in[1], POLLOUT, 0};
		if (np == 0) break;
		if (poll(p, np, keep ? 5 : 200) < 0 && errno != EINTR) break;
		if (time(nullptr) > deadline) {
			kill(pid, SIGKILL);
			ADD_FAILURE() << argv[0] << " did not finish within " << setup.timeout << " s";
			break;
		}
		for (int i = 0; i < np; i++) {
			if (!p[i].revents) continue;
			if (p[i].fd == in[1]) {
				ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
				if (n > 0) sent += (size_t)n;
				// Typically EPIPE, as the program has stopped reading: the rest counts as sent so
				// that the pipe is closed and the loop can end.
				if (n < 0 && errno != EAGAIN) sent = input.size();
				if (sent == input.size()) {
					close(in[1]);
					in[1] = -1;
				}
				continue;
			}
			std::string &into = p[i].fd == out[0] ? r.out : r.err;
			size_t before = into.size();
			drain(p[i].fd, into);
			if (into.size() == before) {
				close(p[i].fd);
				if (p[i].fd == out[0]) out[0] = -1; else err[0] = -1;
				open_fds--;
			}
		}
	}
	if (in[1] >= 0) close(in[1]);
	if (out[0] >= 0) close(out[0]);
	if (err[0] >= 0) close(err[0]);
	if (!reaped) waitpid(pid, &st, 0);
	if (keep) {
		// What the program left in the pipe, then what never got into it: with 5000 of 8000 bytes
		// sent and 1000 read, that is 4000 + 3000 bytes.
		r.rest = unread(in[0]) + input.substr(sent);
		close(in[0]);
	}
	r.status = exit_code(st);
	return r;
}

RunResult
run(const std::vector<std::string> &argv, const std::string &input,
    const std::map<std::string, std::string> &env, const std::string &cwd, int timeout)
{
	RunSetup setup;
	setup.timeout = timeout;
	return run_with(argv, input, env, cwd, setup);
}

RunResult
run_setup(const std::vector<std::string> &argv, const std::string &input, const RunSetup &setup)
{
	return run_with(argv, input, {}, "", setup);
}

RunResult
run_closed(const std::vector<std::string> &argv, const std::set<int> &closed,
	   const std::string &input, const std::string &cwd)
{
	RunSetup setup;
	// Holding closed by reference is enough, as run_with calls this in the forked child before it
	// returns here.
	setup.before_exec = [&closed] {
		for (int fd : closed) close(fd);
	};
	return run_with(argv, input, {}, cwd, setup);
}

// Reads fds[0] into *into[0] and fds[1] into *into[1] until both end, each
// closed then and set to -1; false when the deadline passes first.
static bool
drain_both(int fds[2], std::string *into[2], time_t deadline)
{
	while (fds[0] >= 0 || fds[1] >= 0) {
		// poll skips a negative descriptor and sets its revents to 0, so a finished side can keep
		// its place in the array.
		struct pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
		if (poll(p, 2, 200) < 0 && errno != EINTR) return false;
		if (time(nullptr) > deadline) return false;
		for (int i = 0; i < 2; i++) {
			if (fds[i] < 0 || !p[i].revents) continue;
			char buf[4096];
			ssize_t n = read(fds[i], buf, sizeof buf);
			// The terminal side reads EIO once the program has closed it.
			if (n > 0) {
				into[i]->append(buf, (size_t)n);
			} else {
				close(fds[i]);
				fds[i] = -1;
			}
		}
	}
	return true;
}

RunResult
run_on_tty(const std::vector<std::string> &argv, const std::string &input, int tty_fd)
{
	RunResult r;
	int master, slave, in[2], other[2];
	struct termios raw{};
	// Raw mode keeps the terminal from changing the output, such as turning a newline into a
	// carriage return and newline.
	cfmakeraw(&raw);
	if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0 || pipe(in) != 0 || pipe(other) != 0) {
		ADD_FAILURE() << "openpty or pipe: " << strerror(errno);
		return r;
	}
	// Written before there is a reader, so input must fit in the pipe's buffer; a longer one would
	// block here.
	EXPECT_EQ(write(in[1], input.data(), input.size()), (ssize_t)input.size());
	close(in[1]);
	std::vector<char *> av;
	for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
	av.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		// The alarm outlives execv, so a program that hangs is ended by SIGALRM even if the parent
		// is gone.
		alarm(20);
		dup2(in[0], 0);
		dup2(slave, tty_fd);
		// 3 - tty_fd is the other one of 1 and 2, which goes to a plain pipe.
		dup2(other[1], 3 - tty_fd);
		for (int fd = 3; fd < 1024; fd++) close(fd);
		execv(av[0], av.data());
		_exit(127);
	}
	close(slave);
	close(in[0]);
	close(other[1]);
	int fds[2] = {master, other[0]};
	std::string *into[2] = {tty_fd == 1 ? &r.out : &r.err, tty_fd == 1 ? &r.err : &r.out};
	if (!drain_both(fds, into, time(nullptr) + 20)) {
		kill(pid, SIGKILL);
		ADD_FAILURE() << argv[0] << " did not finish";
	}
	for (int fd : fds) {
		if (fd >= 0) close(fd);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	r.status = exit_code(st);
	return r;
}

RunResult
in_child(const std::function<void()> &f, unsigned limit)
{
	RunResult r;
	int fds[2];
	if (pipe(fds) != 0) {
		ADD_FAILURE() << "pipe: " << strerror(errno);
		return r;
	}
	// Otherwise the child would inherit buffered text and print it a second time when f flushes
	// stdio, as as_nobody does.
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		ADD_FAILURE() << "fork: " << strerror(errno);
		close(fds[0]);
		close(fds[1]);
		return r;
	}
	if (pid == 0) {
		alarm(limit);
		dup2(fds[1], 2);
		close(fds[0]);
		close(fds[1]);
		f();
		// Reached when f returns, and it means status 0 whatever happened in f: a failure has to
		// be told by f's own _exit or on standard error.
		_exit(0);
	}
	close(fds[1]);
	r.err = read_all(fds[0]);
	close(fds[0]);
	int st = 0;
	EXPECT_EQ(waitpid(pid, &st, 0), pid);
	r.status = exit_code(st);
	return r;
}

mode_t
mode_of(const std::string &path)
{
	struct stat st;
	EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
	return st.st_mode & 07777;
}

std::vector<std::string>
zirf_argv(const std::vector<std::string> &args)
{
	std::vector<std::string> argv{build_path("zirf")};
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

RunResult
run_zirf(const std::vector<std::string> &args, const std::string &input,
	 const std::map<std::string, std::string> &env, const std::string &cwd)
{
	return run(zirf_argv(args), input, env, cwd);
}

RunResult
run_then_cat(const std::vector<std::string> &args, const std::string &input,
	     const std::map<std::string, std::string> &env, const std::string &cwd)
{
	// The shell gets zirf's path as $0 and args as "$@". cat then copies to standard output what
	// zirf left unread of the shared input, and the status is still zirf's.
	std::vector<std::string> argv{"/bin/sh", "-c", "\"$0\" \"$@\" >/dev/null; st=$?; cat; exit $st",
				      build_path("zirf")};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, input, env, cwd);
}
