// Starting programs: wait statuses, programs that cannot be found or run,
// the descriptors a child keeps, detaching and the pre-start hook.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libc/system.h"
#include "support/process_support.h"

namespace {

class SpawnTest : public ProcessTest {
protected:
	void SetUp() override
	{
		ProcessTest::SetUp();
		const char *p = getenv("PATH");
		old_path = p ? p : "/bin:/usr/bin";
		setenv("PATH", "/bin:/usr/bin", 1);
		unsetenv("_NO_SETSID");
		hook_calls = 0;
	}
	void TearDown() override
	{
		spawn_preHook = nullptr;
		unsetenv("_NO_SETSID");
		setenv("PATH", old_path.c_str(), 1);
		ProcessTest::TearDown();
	}
	std::string old_path;

	static int hook_calls;
	static int hook_flags;
	static char **hook_av;
	static void hook(int flags, char **av)
	{
		hook_calls++;
		hook_flags = flags;
		hook_av = av;
		setenv("SPAWN_HOOK_SAW", "yes", 1);
	}
};
int SpawnTest::hook_calls;
int SpawnTest::hook_flags;
char **SpawnTest::hook_av;

TEST_F(SpawnTest, WaitReturnsTheRawStatus)
{
	write_file("junk", "this is no program\n", 0755);
	ASSERT_EQ(mkdir("dir", 0755), 0);
	ASSERT_EQ(symlink("dir", "dirlink"), 0);
	const std::string report = "src/libc/utils/spawn.cpp:";

	struct Row {
		int flags;
		std::vector<std::string> argv;
		std::string want, err;
	} rows[] = {
		{SPAWN_WAIT, {childtool(), "exit", "0"}, "0", ""},
		{SPAWN_WAIT, {childtool(), "exit", "3"}, "exit 3", ""},
		{SPAWN_WAIT, {childtool(), "kill", "9"}, "signal 9", ""},
		{4, {childtool(), "exit", "5"}, "exit 5", ""},	// other bits ignored
		// Found but not runnable: the child reports and ends with 19.
		{SPAWN_WAIT, {"./junk"}, "exit 19", ": ./junk: " + std::string(strerror(ENOEXEC)) + "\n"},
		{SPAWN_WAIT, {"./dirlink"}, "exit 19", ": ./dirlink: " + std::string(strerror(EACCES)) + "\n"},
	};
	for (Row &row : rows) {
		SCOPED_TRACE(row.argv.back());
		Argv a(row.argv);
		int status = 0;
		std::string err = capture_fd(2, [&] { status = zav_spawnvp(row.flags, a.av()[0], a.av()); });
		EXPECT_EQ(status_text(status), row.want);
		if (row.err.empty()) {
			EXPECT_EQ(err, "");
		} else {
			EXPECT_EQ(err.compare(0, report.size(), report), 0) << err;
			EXPECT_NE(err.find(row.err), std::string::npos) << err;
		}
	}
}

// Nothing found: -1 at once, no hook call, no child.
TEST_F(SpawnTest, NameNotFoundStartsNothing)
{
	write_file("plain", "#!/bin/sh\n", 0644);
	ASSERT_EQ(mkdir("folder", 0755), 0);
	spawn_preHook = hook;
	for (const char *name : {"no-such-program-here", "./plain", "./folder"}) {
		SCOPED_TRACE(name);
		Argv a({name});
		EXPECT_EQ(zav_spawnvp(SPAWN_WAIT, a.av()[0], a.av()), -1);
		EXPECT_EQ(zav_spawnvp(SPAWN_NOWAIT, a.av()[0], a.av()), -1);
		EXPECT_TRUE(no_children());
	}
	EXPECT_EQ(hook_calls, 0);
}

// The hook runs once, in the calling process, before the child exists: what
// it puts in the environment reaches the program.
TEST_F(SpawnTest, HookRunsOnceBeforeTheFork)
{
	spawn_preHook = hook;
	unsetenv("SPAWN_HOOK_SAW");
	Argv a({childtool(), "to", "out", "env", "SPAWN_HOOK_SAW"});
	EXPECT_EQ(zav_spawnvp(SPAWN_WAIT, a.av()[0], a.av()), 0);
	unsetenv("SPAWN_HOOK_SAW");
	EXPECT_EQ(hook_calls, 1);
	EXPECT_EQ(hook_flags, SPAWN_WAIT);
	EXPECT_EQ(hook_av, a.av());
	EXPECT_EQ(read_file("out"), "yes\n");
}

// Without detaching the child keeps 0 to 2 and descriptors from 100 up, and
// loses 3 to 99.
TEST_F(SpawnTest, ChildKeepsStandardAndHighDescriptors)
{
	write_file("held", "");
	int low = open("held", O_RDONLY);
	ASSERT_GE(low, 3);
	ASSERT_LT(low, 100);
	int high = fcntl(low, F_DUPFD, 150);
	ASSERT_EQ(high, 150);

	Argv a({childtool(), "fds"});
	pid_t pid = -1, reaped = -1;
	int status = -1;
	// The wait stays inside the capture: only then has the child written
	// everything.
	std::string out = capture_fd(1, [&] {
		pid = zav_spawnvp(SPAWN_NOWAIT, a.av()[0], a.av());
		reaped = waitpid(pid, &status, 0);
	});
	EXPECT_GT(pid, 0);
	EXPECT_EQ(reaped, pid);
	EXPECT_EQ(status, 0);
	std::map<int, std::string> seen = parse_fds(out);
	std::map<int, std::string> want = inherited_high_fds();
	want[0] = fd_id(0);
	want[1] = seen[1];
	want[2] = fd_id(2);
	EXPECT_EQ(want[150], file_id("held"));
	EXPECT_EQ(seen, want) << out;
	close(low);
	close(high);
}

// Only a detached child starts a session of its own: a waited-for one and a
// no-wait one stay in the caller's.
TEST_F(SpawnTest, OtherFormsStayInTheCallersSession)
{
	for (int flags : {SPAWN_WAIT, SPAWN_NOWAIT}) {
		SCOPED_TRACE(flags);
		Argv a({childtool(), "to", "out", "sid"});
		pid_t pid = zav_spawnvp(flags, a.av()[0], a.av());
		int status = pid;
		if (flags == SPAWN_NOWAIT) {
			ASSERT_GT(pid, 0);
			EXPECT_EQ(waitpid(pid, &status, 0), pid);
		}
		EXPECT_EQ(status, 0);
		EXPECT_EQ(read_file("out"), "sid 0\n");
	}
}

// A detached child closes 0 to 99 and starts its own session unless
// "_NO_SETSID" is set, even to the empty string.
TEST_F(SpawnTest, DetachClosesLowDescriptorsAndStartsASession)
{
	struct Row {
		int flags;
		const char *no_setsid;
		const char *want_sid;
	} rows[] = {
		{SPAWN_DETACH, nullptr, "sid 1\n"},
		{SPAWN_DETACH | SPAWN_NOWAIT, nullptr, "sid 1\n"},
		{SPAWN_DETACH, "", "sid 0\n"},
		{SPAWN_DETACH, "1", "sid 0\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(std::to_string(row.flags) + (row.no_setsid ? " _NO_SETSID" : ""));
		if (row.no_setsid) {
			setenv("_NO_SETSID", row.no_setsid, 1);
		} else {
			unsetenv("_NO_SETSID");
		}
		Argv a({childtool(), "to", "out", "sid", "fds"});
		pid_t pid = zav_spawnvp(row.flags, a.av()[0], a.av());
		ASSERT_GT(pid, 0);
		int status;
		EXPECT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_EQ(status, 0);
		// Below 100 its only descriptor is the one it opened itself.
		std::string out = read_file("out");
		EXPECT_EQ(out.substr(0, out.find('\n') + 1), row.want_sid);
		std::map<int, std::string> want = inherited_high_fds();
		want[1] = file_id("out");
		EXPECT_EQ(parse_fds(out.substr(out.find('\n') + 1)), want) << out;
	}
}

}  // namespace
