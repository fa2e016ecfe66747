#include "support/support.h"

#include <errno.h>
#include <ctype.h>
#include <fcntl.h>
#include <grp.h>
#include <dirent.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
	const char *t = getenv("TMPDIR");
	std::string tmpl = std::string(t && *t ? t : "/tmp") + "/zirf-test.XXXXXX";
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	buf.push_back(0);
	ASSERT_NE(mkdtemp(buf.data()), nullptr) << strerror(errno);
	root = buf.data();
	work = root + "/work";
	outside = root + "/outside";
	ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
	char cwd[4096];
	ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
	oldcwd = cwd;
	ASSERT_EQ(chdir(work.c_str()), 0);
}

void
TempDir::TearDown()
{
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
	fflush(nullptr);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		alarm(20);
		if (getuid() == 0 && (setgroups(0, nullptr) || setgid(65534) || setuid(65534))) _exit(2);
		f();
		fflush(nullptr);
		_exit(::testing::Test::HasFailure() ? 1 : 0);
	}
	int st;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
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
	ASSERT_EQ(fchmod(fd, mode), 0);
	ASSERT_EQ(close(fd), 0);
}

static void
walk(const std::string &dir, const std::string &rel, std::vector<std::string> &out)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d)) {
			if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
		}
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	for (auto &n : names) {
		struct stat st;
		std::string full = dir + "/" + n;
		if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
			out.push_back(rel + n + "/");
			walk(full, rel + n + "/", out);
		} else {
			out.push_back(rel + n);
		}
	}
}

std::vector<std::string>
list_tree(const std::string &dir)
{
	std::vector<std::string> out;
	walk(dir, "", out);
	return out;
}

static int
remove_one(const char *path, const struct stat *, int flag, struct FTW *)
{
	// Tests take write and search rights away from folders; give them back
	// so that the folder can be emptied.
	if (flag == FTW_DP || flag == FTW_D) chmod(path, 0700);
	remove(path);
	return 0;
}

void
remove_tree(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0) return;
	if (S_ISDIR(st.st_mode)) chmod(path.c_str(), 0700);
	// Two passes: the first restores rights on folders whose contents could
	// not be listed.
	for (int pass = 0; pass < 2; pass++) {
		nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
	}
}

static void
drain_all(int fd, std::string &into)
{
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, (size_t)n);
}

static void
drain(int fd, std::string &into)
{
	char buf[65536];
	ssize_t n = read(fd, buf, sizeof buf);
	if (n > 0) into.append(buf, (size_t)n);
}

RunResult
run(const std::vector<std::string> &argv, const std::string &input,
    const std::map<std::string, std::string> &env, const std::string &cwd, int timeout)
{
	RunResult r;
	int in[2], out[2], err[2];
	if (pipe(in) || pipe(out) || pipe(err)) {
		ADD_FAILURE() << "pipe: " << strerror(errno);
		return r;
	}
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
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
		execv(av[0], av.data());
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	close(err[1]);
	signal(SIGPIPE, SIG_IGN);
	fcntl(in[1], F_SETFL, O_NONBLOCK);
	size_t sent = 0;
	if (input.empty()) {
		close(in[1]);
		in[1] = -1;
	}
	time_t deadline = time(nullptr) + timeout;
	int open_fds = 2;
	while (open_fds > 0 || in[1] >= 0) {
		struct pollfd p[3];
		int np = 0;
		if (out[0] >= 0) p[np++] = {out[0], POLLIN, 0};
		if (err[0] >= 0) p[np++] = {err[0], POLLIN, 0};
		if (in[1] >= 0) p[np++] = {in[1], POLLOUT, 0};
		if (np == 0) break;
		if (poll(p, np, 200) < 0 && errno != EINTR) break;
		if (time(nullptr) > deadline) {
			kill(pid, SIGKILL);
			ADD_FAILURE() << argv[0] << " did not finish within " << timeout << " s";
			break;
		}
		for (int i = 0; i < np; i++) {
			if (!p[i].revents) continue;
			if (p[i].fd == in[1]) {
				ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
				if (n > 0) sent += (size_t)n;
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
	int st = 0;
	waitpid(pid, &st, 0);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	return r;
}

RunResult
in_child(const std::function<void()> &f)
{
	RunResult r;
	int fds[2];
	if (pipe(fds) != 0) {
		ADD_FAILURE() << "pipe: " << strerror(errno);
		return r;
	}
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		alarm(10);
		dup2(fds[1], 2);
		close(fds[0]);
		close(fds[1]);
		f();
		_exit(0);
	}
	close(fds[1]);
	drain_all(fds[0], r.err);
	close(fds[0]);
	int st = 0;
	EXPECT_EQ(waitpid(pid, &st, 0), pid);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	return r;
}

std::string
link_of(const std::string &path)
{
	char buf[4096];
	ssize_t n = readlink(path.c_str(), buf, sizeof buf);
	return n < 0 ? "<not a link>" : std::string(buf, (size_t)n);
}

RunResult
run_zirf(const std::vector<std::string> &args, const std::string &input,
	 const std::map<std::string, std::string> &env, const std::string &cwd)
{
	std::vector<std::string> argv{build_path("zirf")};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, input, env, cwd);
}
