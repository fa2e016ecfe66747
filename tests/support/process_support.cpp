/*
 * Lets a test observe what process code does to its surroundings: descriptors are compared by
 * device and inode, children are looked for with waitpid, and output is diverted at descriptor
 * level. The fixture ties in the child check: SetUp arms an alarm, and TearDown looks for children
 * before it disarms the alarm.
 */
#include "support/process_support.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

std::string
childtool()
{
	return build_path("childtool");
}

static std::string
id_of(const struct stat &st)
{
	return std::to_string((unsigned long)st.st_dev) + ":" + std::to_string((unsigned long)st.st_ino);
}

std::string
file_id(const std::string &path)
{
	struct stat st;
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	return id_of(st);
}

std::string
fd_id(int fd)
{
	struct stat st;
	EXPECT_EQ(fstat(fd, &st), 0) << fd;
	return id_of(st);
}

std::map<int, std::string>
inherited_high_fds()
{
	std::map<int, std::string> fds;
	for (int fd = 100; fd < 1024; fd++) {
		int flags = fcntl(fd, F_GETFD);
		// A closed number gives -1 and is skipped.
		if (flags != -1 && !(flags & FD_CLOEXEC)) fds[fd] = fd_id(fd);
	}
	return fds;
}

std::map<int, std::string>
parse_fds(const std::string &text)
{
	std::map<int, std::string> fds;
	std::istringstream in(text);
	int fd;
	std::string id;
	while (in >> fd >> id) fds[fd] = id;
	return fds;
}

bool
no_children()
{
	int status;
	// Only ECHILD proves there is none: waitpid gives 0 for a child still running, and the pid of
	// an ended one, which this call then reaps.
	return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

std::string
status_text(int status)
{
	if (status == -1) return "-1";
	if (status == 0) return "0";
	// Exit code 3 arrives as the raw status 768 and gives "exit 3"; a bare 3 would read as "signal
	// 3".
	if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
	return "raw " + std::to_string(status);
}

std::string
capture_fd(int fd, const std::function<void()> &fn)
{
	char name[] = "/tmp/zirf-capture.XXXXXX";
	int file = mkstemp(name);
	EXPECT_GE(file, 0);
	unlink(name);
	// Text buffered earlier must leave before the switch, or it would land in the capture; the
	// flush after fn likewise keeps its output from going to the restored descriptor.
	fflush(stdout);
	fflush(stderr);
	int saved = dup(fd);
	dup2(file, fd);
	fn();
	fflush(stdout);
	fflush(stderr);
	dup2(saved, fd);
	close(saved);
	// The writes through fd moved the offset that both descriptors share.
	lseek(file, 0, SEEK_SET);
	std::string text = read_all(file);
	close(file);
	return text;
}

Argv::Argv(const std::vector<std::string> &w) : words(w)
{
	// The pointers lead into this object's own strings, so words must not be changed or resized
	// afterwards.
	for (auto &s : words) ptrs.push_back(&s[0]);
	ptrs.push_back(nullptr);
}

void
ProcessTest::SetUp()
{
	TempDir::SetUp();
	signal(SIGALRM, SIG_DFL);
	alarm(20);
}

void
ProcessTest::TearDown()
{
	EXPECT_TRUE(no_children()) << "a child was left behind";
	alarm(0);
	TempDir::TearDown();
}
