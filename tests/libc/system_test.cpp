// Command strings run as pipelines without a shell, the shell chooser, and
// tracked pipe streams.  The fixture checks after every test that the
// descriptors are as before and that no child is left, running or unreaped.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libc/system.h"
#include "support/process_support.h"

namespace {

class SystemTest : public ProcessTest {
protected:
	void SetUp() override
	{
		ProcessTest::SetUp();
		const char *p = getenv("PATH");
		old_path = p ? p : "/bin:/usr/bin";
		char *q = shellquote(childtool().c_str());
		ct = q;
		free(q);
	}
	void TearDown() override
	{
		setenv("PATH", old_path.c_str(), 1);
		unsetenv("ZAV_SHELL");
		ProcessTest::TearDown();
	}
	std::string old_path;
	std::string ct;	// childtool's path, quoted for command strings
};
class PopenTest : public SystemTest {};

std::string
replace_all(std::string s, const std::string &from, const std::string &to)
{
	for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
		s.replace(at, from.size(), to);
	}
	return s;
}

// The same statuses through safe_system and through a tracked stream: the
// last non-zero status in pipeline order, raw.
TEST_F(PopenTest, StatusOfThePipeline)
{
	write_file("junk", "this is no program\n", 0755);
	struct Row {
		std::string cmd, want;
	} rows[] = {
		{"CT exit 0", "0"},
		{"CT exit 0 | CT exit 0", "0"},
		{"CT exit 2 | CT exit 3", "exit 3"},
		{"CT exit 2 | CT exit 0", "exit 2"},
		{"CT exit 2 | CT exit 0 | CT exit 0", "exit 2"},
		{"CT kill 9 | CT exit 0", "signal 9"},
		{"CT exit 0 | ./junk", "exit 19"},	// started, not run: no failure
	};
	for (const Row &row : rows) {
		std::string cmd = replace_all(row.cmd, "CT", ct);
		SCOPED_TRACE(row.cmd);
		std::string err = capture_fd(2, [&] { EXPECT_EQ(status_text(safe_system(cmd.c_str())), row.want); });
		FILE *f = nullptr;
		err += capture_fd(2, [&] { f = safe_popen(cmd.c_str(), "r"); });
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(fgetc(f), EOF);
		EXPECT_EQ(status_text(safe_pclose(f)), row.want);
		EXPECT_TRUE(no_children());
		if (row.want != "exit 19") {
			EXPECT_EQ(err, "");
		}
	}
}

// Redirections act on the descriptors in token order; 1 is the pipe for
// every command but the last, 2 stays redirected for later commands.
TEST_F(SystemTest, Redirections)
{
	umask(027);
	write_file("in", "line one\nline two\n");
	struct Row {
		std::string cmd;
		std::vector<std::pair<std::string, std::string>> files;
	} rows[] = {
		{"CT cat < in > out", {{"out", "line one\nline two\n"}}},
		{"CT cat 0< in 1> out", {{"out", "line one\nline two\n"}}},
		{"CT out new > out", {{"out", "new\n"}}},		// truncated
		{"CT out more >> out", {{"out", "new\nmore\n"}}},	// appended
		{"CT err E > out 2>&1", {{"out", "E\n"}}},
		{"CT out X > f | CT to g cat", {{"f", ""}, {"g", "X\n"}}},
		{"CT err A 2> e | CT cat err B", {{"e", "A\nB\n"}}},
		{"CT args a '|' b \">\" > out", {{"out", "4\na\n|\nb\n>\n"}}},
		{"CT cat < in | CT cat | CT to g cat", {{"g", "line one\nline two\n"}}},
	};
	write_file("f", "old text\n");
	for (const Row &row : rows) {
		SCOPED_TRACE(row.cmd);
		std::string cmd = replace_all(row.cmd, "CT", ct);
		EXPECT_EQ(safe_system(cmd.c_str()), 0);
		for (auto &[name, text] : row.files) EXPECT_EQ(read_file(name), text) << name;
	}
	struct stat st;
	ASSERT_EQ(stat("out", &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	umask(022);
}

// 2>&1 copies descriptor 1 before the command's pipe exists: the error text
// of a command followed by "|" goes to the caller's standard output.
TEST_F(SystemTest, ErrorCopiedToOutputBeforeThePipe)
{
	std::string cmd = ct + " err E 2>&1 | " + ct + " to g cat";
	int status = -1;
	std::string out = capture_fd(1, [&] { status = safe_system(cmd.c_str()); });
	EXPECT_EQ(status, 0);
	EXPECT_EQ(out, "E\n");
	EXPECT_EQ(read_file("g"), "");
}

// A command may have 98 words, not 99.
TEST_F(SystemTest, NinetyEightWords)
{
	std::string cmd = ct + " args";
	for (int i = 3; i <= 98; i++) cmd += " w" + std::to_string(i);
	EXPECT_EQ(safe_system((cmd + " > out").c_str()), 0);
	EXPECT_EQ(read_file("out").substr(0, 3), "96\n");
	std::string err = capture_fd(2, [&] { EXPECT_EQ(safe_system((cmd + " w99").c_str()), -1); });
	EXPECT_EQ(err, "Too many words in (" + cmd + " w99)\n");
}

// Strings that cannot run: the report, -1 from safe_system, NULL from
// safe_popen after its own message, every started command killed and reaped
// at once (no sleep is waited out), and no descriptor replaced.
TEST_F(PopenTest, RefusedCommandStrings)
{
	write_file("held", "keep\n");
	struct Row {
		std::string cmd, err;
	} rows[] = {
		{"CT sleep 10 | CT cat >", "Missing file name after (>) in (CMD)\n"},
		{"CT sleep 10 | CT cat 2<", "Missing file name after (2<) in (CMD)\n"},
		{"CT sleep 10 | CT cat 3<&4", "Unknown shell function (3<&4) in (CMD)\n"},
		{"CT sleep 10 | CT cat 2<&1", "Unknown shell function (2<&1) in (CMD)\n"},
		{"CT sleep 10 | CT cat 3> held", "Unknown shell function (3>) in (CMD)\n"},
		{"CT sleep 10 | CT cat 9< held", "Unknown shell function (9<) in (CMD)\n"},
		{"CT sleep 10 | CT cat 5>&1", "Unknown shell function (5>&1) in (CMD)\n"},
		{"", "Empty command in ()\n"},
		{"< held", "Empty command in (CMD)\n"},
		{"| CT cat", "Empty command in (CMD)\n"},
		{"CT sleep 10 |", "Empty command in (CMD)\n"},
		{"CT sleep 10 | | CT cat", "Empty command in (CMD)\n"},
		{"CT sleep 10 | CT cat < missing",
		 "src/libc/utils/system.cpp:@: missing: " + std::string(strerror(ENOENT)) + "\n"},
		{"CT sleep 10 | CT cat > no/such/dir",
		 "src/libc/utils/system.cpp:@: no/such/dir: " + std::string(strerror(ENOENT)) +
			 "\n"},
		{"CT sleep 10 | no-such-program-here", ""},
		{"no-such-program-here | CT cat", ""},
	};
	time_t start = time(nullptr);
	for (const Row &row : rows) {
		SCOPED_TRACE(row.cmd);
		std::string cmd = replace_all(row.cmd, "CT", ct);
		// The reports name the command as CMD before they are matched, so
		// that no '@' in the build's path can pass for a line number.
		const std::string shown = cmd.empty() ? "" : "CMD";
		auto named = [&](const std::string &err) {
			return cmd.empty() ? err : replace_all(err, cmd, shown);
		};
		std::string err = capture_fd(2, [&] { EXPECT_EQ(safe_system(cmd.c_str()), -1); });
		EXPECT_TRUE(err_like(named(err), row.err)) << err;
		EXPECT_TRUE(no_children());
		FILE *f = (FILE *)1;
		err = capture_fd(2, [&] { f = safe_popen(cmd.c_str(), "r"); });
		EXPECT_EQ(f, nullptr);
		const std::string popen_err = "popen: can not spawn cmd \"" + shown + "\"\n";
		EXPECT_TRUE(err_like(named(err), row.err + popen_err)) << err;
		EXPECT_TRUE(no_children());
		EXPECT_EQ(read_file("held"), "keep\n");
	}
	EXPECT_LT(time(nullptr) - start, 5);
}

// The report of an operator that is not handled goes where an earlier 2>
// of the same string sent descriptor 2.
TEST_F(SystemTest, RefusalReportFollowsEarlierRedirection)
{
	std::string cmd = ct + " cat 2> errs 3<&4";
	std::string err = capture_fd(2, [&] { EXPECT_EQ(safe_system(cmd.c_str()), -1); });
	EXPECT_EQ(err, "");
	EXPECT_EQ(read_file("errs"), "Unknown shell function (3<&4) in (" + cmd + ")\n");
}

TEST_F(SystemTest, ShellChoice)
{
	setenv("ZAV_SHELL", "", 1);
	EXPECT_EQ(shell(), getenv("ZAV_SHELL"));
	EXPECT_STREQ(shell(), "");
	setenv("ZAV_SHELL", "/opt/my shell", 1);
	EXPECT_STREQ(shell(), "/opt/my shell");
	unsetenv("ZAV_SHELL");

	// bash before ksh before sh, whatever the order of the folders.
	for (const char *d : {"a", "b", "c"}) ASSERT_EQ(mkdir(d, 0755), 0);
	write_file("a/sh", "", 0755);
	write_file("a/ksh", "", 0755);
	write_file("b/bash", "", 0755);
	setenv("PATH", (work + "/a:" + work + "/b").c_str(), 1);
	struct Row {
		const char *remove, *want;
	} rows[] = {{nullptr, "/b/bash"}, {"b/bash", "/a/ksh"}, {"a/ksh", "/a/sh"}};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.want);
		if (row.remove) {
			ASSERT_EQ(unlink(row.remove), 0);
		}
		char *s = shell();
		EXPECT_EQ(std::string(s), work + row.want);
		free(s);	// found along PATH: a heap string from which
	}
	setenv("PATH", (work + "/c").c_str(), 1);
	EXPECT_DEATH(shell(), "src/libc/utils/system\\.cpp:[0-9]+: assertion failed: \"No shell\" == 0");
}

TEST_F(PopenTest, ReadingStreams)
{
	for (const char *type : {"r", "rb"}) {
		SCOPED_TRACE(type);
		FILE *f = safe_popen("printf 'b\\na\\n' | sort", type);
		ASSERT_NE(f, nullptr);
		char buf[64] = {0};
		EXPECT_EQ(fread(buf, 1, sizeof buf - 1, f), 4u);
		EXPECT_STREQ(buf, "a\nb\n");
		EXPECT_EQ(safe_pclose(f), 0);

		Argv a({childtool(), "out", "hi", "exit", "4"});
		f = popenvp(a.av(), type);
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(fgetc(f), 'h');
		EXPECT_EQ(status_text(safe_pclose(f)), "exit 4");
	}
}

// The stream is closed before the wait, so a command that reads to the end
// finishes (else the alarm ends the test).
TEST_F(PopenTest, WritingStreams)
{
	FILE *f = safe_popen("sort > sorted", "w");
	ASSERT_NE(f, nullptr);
	fputs("b\nc\na\n", f);
	EXPECT_EQ(safe_pclose(f), 0);
	EXPECT_EQ(read_file("sorted"), "a\nb\nc\n");

	Argv a({childtool(), "to", "copy", "cat", "exit", "6"});
	f = popenvp(a.av(), "w");
	ASSERT_NE(f, nullptr);
	fputs("text\n", f);
	EXPECT_EQ(status_text(safe_pclose(f)), "exit 6");
	EXPECT_EQ(read_file("copy"), "text\n");
}

TEST_F(PopenTest, UnknownType)
{
	Argv a({childtool(), "exit", "0"});
	for (const char *type : {"x", "", "a"}) {
		SCOPED_TRACE(type);
		FILE *f = (FILE *)1, *g = (FILE *)1;
		std::string err = capture_fd(2, [&] {
			f = safe_popen((ct + " exit 0").c_str(), type);
			g = popenvp(a.av(), type);
		});
		EXPECT_EQ(f, nullptr);
		EXPECT_EQ(g, nullptr);
		std::string line = std::string("popen: unknown type ") + type + "\n";
		EXPECT_EQ(err, line + line);
	}
}

// Twenty streams at a time; a failed open takes no entry, a close frees one.
TEST_F(PopenTest, TableOfTwentyStreams)
{
	Argv missing({"no-such-program-here"});
	FILE *f = (FILE *)1;
	std::string err = capture_fd(2, [&] { f = popenvp(missing.av(), "r"); });
	EXPECT_EQ(f, nullptr);
	EXPECT_EQ(err, "popenvp: spawn failed\n");

	std::string cmd = ct + " exit 0";
	Argv a({childtool(), "exit", "0"});
	std::vector<FILE *> open;
	for (int i = 0; i < MAX_POPEN; i++) {
		f = i % 2 ? safe_popen(cmd.c_str(), "r") : popenvp(a.av(), "r");
		ASSERT_NE(f, nullptr) << i;
		open.push_back(f);
	}
	FILE *extra = (FILE *)1, *extra2 = (FILE *)1;
	err = capture_fd(2, [&] {
		extra = safe_popen(cmd.c_str(), "r");
		extra2 = popenvp(a.av(), "w");
	});
	EXPECT_EQ(extra, nullptr);
	EXPECT_EQ(extra2, nullptr);
	EXPECT_EQ(err, "Too many popen()s.\nToo many popen()s.\n");

	EXPECT_EQ(safe_pclose(open[7]), 0);
	open[7] = safe_popen(cmd.c_str(), "r");
	EXPECT_NE(open[7], nullptr);
	for (FILE *s : open) EXPECT_EQ(safe_pclose(s), 0);
}

TEST_F(PopenTest, ClosingTheWrongWay)
{
	errno = 0;
	EXPECT_EQ(safe_pclose(nullptr), -1);
	EXPECT_EQ(errno, EBADF);
	errno = 0;
	EXPECT_EQ(safe_fclose(nullptr), EOF);
	EXPECT_EQ(errno, EBADF);
	FILE *plain = fopen("plain", "w");
	ASSERT_NE(plain, nullptr);
	EXPECT_EQ(safe_fclose(plain), 0);

	std::string cmd = ct + " exit 0";
	EXPECT_DEATH(safe_fclose(safe_popen(cmd.c_str(), "r")),
		     "src/libc/utils/system\\.cpp:[0-9]+: assertion failed: j == MAX_POPEN");
	EXPECT_DEATH(safe_pclose(fopen("plain", "r")),
		     "src/libc/utils/system\\.cpp:[0-9]+: assertion failed: j != MAX_POPEN");
}

// A program that starts but cannot run is no failure: the stream ends at
// once and the close gives exit code 19.
TEST_F(PopenTest, ProgramThatCannotRun)
{
	write_file("junk", "this is no program\n", 0755);
	FILE *f = nullptr;
	std::string err = capture_fd(2, [&] {
		f = safe_popen("./junk", "r");
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(fgetc(f), EOF);
		EXPECT_EQ(status_text(safe_pclose(f)), "exit 19");
	});
	const std::string text = strerror(ENOEXEC);
	EXPECT_TRUE(err_like(err, "src/libc/utils/spawn.cpp:@: ./junk: " + text + "\n")) << err;
}

// A call made with few descriptors free.  type "r" or "w" opens a stream
// with safe_popen, NULL runs safe_system.  want is what the "r" stream
// yields, else what the commands write to descriptor 1.
struct FewFds {
	const char *cmd, *type, *want;
};

// dev:ino of descriptors 0 to 2.
std::string
std_ids()
{
	return fd_id(0) + " " + fd_id(1) + " " + fd_id(2);
}

// Makes the call: 0 when it worked, 10 when it failed with EMFILE, 1 when it
// failed otherwise or did not work.
int
few_fds_call(const FewFds &c)
{
	errno = 0;
	if (!c.type) {
		int status = safe_system(c.cmd);
		if (status == -1) return errno == EMFILE ? 10 : 1;
		return status == 0 ? 0 : 1;
	}
	FILE *f = safe_popen(c.cmd, c.type);
	if (!f) return errno == EMFILE ? 10 : 1;
	char line[64] = "";
	// One line only: the stream would not end while a stray copy of its
	// write end were left in this process.
	bool ok = c.type[0] == 'r' ? fgets(line, sizeof line, f) && strcmp(line, c.want) == 0
				   : fputs(c.want, f) >= 0;
	return safe_pclose(f) == 0 && ok ? 0 : 1;
}

// Runs c in this process (a child of the test) with descriptor 0 on
// /dev/null, 1 on the file out, 2 as it is, none above 2, and exactly spare
// descriptors free.  few_fds_call's result, or 1 after a line on standard
// error when a descriptor is not as before or the output is wrong.
int
few_fds_child(const FewFds &c, int spare)
{
	int null = open("/dev/null", O_RDONLY), out = open("out", O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (null < 0 || out < 0 || dup2(null, 0) != 0 || dup2(out, 1) != 1) return 1;
	for (int fd = 3; fd < 1024; fd++) close(fd);
	const std::string before = std_ids();
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
	rl.rlim_cur = (rlim_t)(3 + spare);
	if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;

	int rc = few_fds_call(c);
	if (std_ids() != before) {
		fprintf(stderr, "descriptors 0 to 2 were %s, are %s\n", before.c_str(),
			std_ids().c_str());
		return 1;
	}
	for (int fd = 3; fd < 3 + spare; fd++) {
		if (fcntl(fd, F_GETFD) == -1) continue;
		fprintf(stderr, "descriptor %d left open\n", fd);
		return 1;
	}
	char text[64] = "";
	if (pread(1, text, sizeof text - 1, 0) < 0) return 1;
	const char *want = rc == 0 && (!c.type || c.type[0] == 'w') ? c.want : "";
	if (strcmp(text, want) != 0) {
		fprintf(stderr, "descriptor 1 received \"%s\"\n", text);
		return 1;
	}
	return rc;
}

// Whatever number of descriptors is left, a stream or a pipeline either
// works or fails with EMFILE and every descriptor as it was: a copy that
// dup could not make must not leave the caller's standard stream on a pipe.
// Each case runs in a child, so that the lowered limit stays there.
TEST_F(PopenTest, FewDescriptorsLeft)
{
	const FewFds rows[] = {
		{"echo x", "r", "x\n"},
		{"cat", "w", "hello\n"},
		{"echo x 2>&1", nullptr, "x\n"},
	};
	for (const FewFds &row : rows) {
		for (int spare = 0; spare <= 8; spare++) {
			SCOPED_TRACE(std::string(row.cmd) + ", " + std::to_string(spare) + " free");
			RunResult r = in_child([&] { _exit(few_fds_child(row, spare)); });
			EXPECT_TRUE(r.status == 0 || r.status == 10) << r.status << "\n" << r.err;
			if (spare == 8) {
				EXPECT_EQ(r.status, 0) << r.err;
			}
		}
	}
}

}  // namespace
