// Starting programs with pipes on chosen standard streams.  The fixture
// checks after every test that the descriptors are as before and that every
// child was reaped.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "libc/system.h"
#include "support/process_support.h"

namespace {

class SpawnvpioTest : public ProcessTest {};

int
reap(pid_t pid)
{
	int status = -1;
	EXPECT_EQ(waitpid(pid, &status, 0), pid);
	return status;
}

bool
cloexec(int fd)
{
	return fcntl(fd, F_GETFD) & FD_CLOEXEC;
}

// With no pointer the child simply inherits the caller's streams.
TEST_F(SpawnvpioTest, NoPointerInheritsTheCallersStreams)
{
	Argv a({childtool(), "to", "out", "fds"});
	pid_t pid = spawnvpio(nullptr, nullptr, nullptr, a.av());
	ASSERT_GT(pid, 0);
	EXPECT_EQ(reap(pid), 0);
	std::map<int, std::string> seen = parse_fds(read_file("out"));
	EXPECT_EQ(seen[0], fd_id(0));
	EXPECT_EQ(seen[2], fd_id(2));
}

// Each stream on its own: the caller gets one close-on-exec end, the
// others stay its own, and end-of-file arrives when it should (a kept write
// end would hang the read until the alarm).
TEST_F(SpawnvpioTest, OneStreamAtATime)
{
	{
		SCOPED_TRACE("fd1");
		int fd1 = -1;
		Argv a({childtool(), "out", "hello", "out", "world"});
		pid_t pid = spawnvpio(nullptr, &fd1, nullptr, a.av());
		ASSERT_GT(pid, 0);
		EXPECT_TRUE(cloexec(fd1));
		EXPECT_EQ(read_all(fd1), "hello\nworld\n");
		close(fd1);
		EXPECT_EQ(reap(pid), 0);
	}
	{
		SCOPED_TRACE("fd0");
		int fd0 = -1;
		Argv a({childtool(), "to", "out", "cat"});
		pid_t pid = spawnvpio(&fd0, nullptr, nullptr, a.av());
		ASSERT_GT(pid, 0);
		EXPECT_TRUE(cloexec(fd0));
		ASSERT_EQ(write(fd0, "data\n", 5), 5);
		close(fd0);
		EXPECT_EQ(reap(pid), 0);
		EXPECT_EQ(read_file("out"), "data\n");
	}
	{
		SCOPED_TRACE("fd2");
		int fd2 = -1;
		Argv a({childtool(), "err", "oops"});
		pid_t pid = spawnvpio(nullptr, nullptr, &fd2, a.av());
		ASSERT_GT(pid, 0);
		EXPECT_TRUE(cloexec(fd2));
		EXPECT_EQ(read_all(fd2), "oops\n");
		close(fd2);
		EXPECT_EQ(reap(pid), 0);
	}
}

// All three: the child holds exactly the three child's ends, none of the
// caller's.
TEST_F(SpawnvpioTest, AllThreeStreams)
{
	int fd0 = -1, fd1 = -1, fd2 = -1;
	Argv a({childtool(), "fds", "cat", "err", "done"});
	pid_t pid = spawnvpio(&fd0, &fd1, &fd2, a.av());
	ASSERT_GT(pid, 0);
	ASSERT_EQ(write(fd0, "abc\n", 4), 4);
	close(fd0);
	std::string out = read_all(fd1);
	EXPECT_EQ(read_all(fd2), "done\n");
	EXPECT_EQ(reap(pid), 0);

	ASSERT_GE(out.size(), 4u);
	EXPECT_EQ(out.substr(out.size() - 4), "abc\n");
	std::map<int, std::string> want = inherited_high_fds();
	// Both ends of a pipe have the same identity.
	want[1] = fd_id(fd1);
	want[2] = fd_id(fd2);
	std::map<int, std::string> seen = parse_fds(out.substr(0, out.size() - 4));
	EXPECT_NE(seen[0], fd_id(0));
	want[0] = seen[0];
	EXPECT_EQ(seen, want) << out;
	close(fd1);
	close(fd2);
}

// A start that fails stores -1 through every given pointer, leaves the
// others alone and closes every pipe of the call (the fixture checks).
TEST_F(SpawnvpioTest, ProgramNotFound)
{
	int fd0 = 123, fd1 = 123, fd2 = 123;
	Argv a({"no-such-program-here"});
	EXPECT_EQ(spawnvpio(&fd0, &fd1, &fd2, a.av()), -1);
	EXPECT_EQ(fd0, -1);
	EXPECT_EQ(fd1, -1);
	EXPECT_EQ(fd2, -1);
	fd0 = 123;
	EXPECT_EQ(spawnvpio(nullptr, &fd1, nullptr, a.av()), -1);
	EXPECT_EQ(fd0, 123);
	EXPECT_TRUE(no_children());
}

// A found file that cannot be run: a pid, the report in the error pipe, end
// of file on the output pipe and exit code 19.
TEST_F(SpawnvpioTest, ProgramThatCannotRun)
{
	write_file("junk", "this is no program\n", 0755);
	int fd1 = -1, fd2 = -1;
	Argv a({"./junk"});
	pid_t pid = spawnvpio(nullptr, &fd1, &fd2, a.av());
	ASSERT_GT(pid, 0);
	EXPECT_EQ(read_all(fd1), "");
	std::string err = read_all(fd2);
	EXPECT_EQ(err.rfind("src/libc/utils/spawn.cpp:", 0), 0u) << err;
	EXPECT_NE(err.find(": ./junk: " + std::string(strerror(ENOEXEC)) + "\n"), std::string::npos) << err;
	int status = reap(pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 19) << status;
	close(fd1);
	close(fd2);
}

// The second pipe cannot be made: "pipe" is reported, the first stream is
// put back and its pipe closed, nothing is stored.  Run in a child whose
// descriptor limit leaves room for the first pipe only.
TEST_F(SpawnvpioTest, PipeFailurePutsEverythingBack)
{
	auto body = [] {
		for (int fd = 3; fd < 1024; fd++) close(fd);
		std::string id0 = fd_id(0), id1 = fd_id(1);
		struct rlimit rl;
		getrlimit(RLIMIT_NOFILE, &rl);
		rl.rlim_cur = 6;
		setrlimit(RLIMIT_NOFILE, &rl);
		int fd0 = 123, fd1 = 123;
		Argv a({childtool(), "exit", "0"});
		pid_t pid = spawnvpio(&fd0, &fd1, nullptr, a.av());
		bool ok = pid == -1 && errno == EMFILE && fd0 == 123 && fd1 == 123;
		ok = ok && open_descriptors().size() == 3 && fd_id(0) == id0 && fd_id(1) == id1;
		_exit(ok ? 0 : 1);
	};
	EXPECT_EXIT(body(), testing::ExitedWithCode(0), "src/libc/utils/spawnvpio\\.cpp:[0-9]+: pipe: ");
}

// A closed standard descriptor breaks the contract and ends the process.
TEST_F(SpawnvpioTest, ClosedStandardDescriptorFailsTheAssertion)
{
	Argv a({childtool(), "exit", "0"});
	int fd = -1;
	EXPECT_DEATH(
		{
			close(0);
			spawnvpio(&fd, nullptr, nullptr, a.av());
		},
		"src/libc/utils/spawnvpio\\.cpp:[0-9]+: assertion failed: p0\\[0\\] > 1");
	EXPECT_DEATH(
		{
			close(1);
			spawnvpio(nullptr, &fd, nullptr, a.av());
		},
		"assertion failed: p1\\[0\\] > 1");
}

}  // namespace
