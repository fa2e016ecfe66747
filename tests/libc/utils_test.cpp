// Diagnostics and line-end stripping.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libc/system.h"

namespace {

// Standard error of a child that runs f and exits 0.
template <class F>
std::string
stderr_of(F f)
{
	int fds[2];
	EXPECT_EQ(pipe(fds), 0);
	fflush(stderr);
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
	std::string err;
	char buf[512];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, (size_t)n);
	close(fds[0]);
	int st;
	EXPECT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	return err;
}

TEST(UtilsMyPerror, NamesTheSourceLineTheSubjectAndTheError)
{
	const int line = __LINE__ + 2;
	std::string err = stderr_of([] {
		if (open("/nonexistent/missing-file", O_RDONLY) < 0) syserr("/nonexistent/missing-file");
	});
	EXPECT_EQ(err, "tests/libc/utils_test.cpp:" + std::to_string(line) +
			       ": /nonexistent/missing-file: " + strerror(ENOENT) + "\n");

	// The exact bytes, with errno taken as it was at the call.
	err = stderr_of([] {
		errno = EACCES;
		my_perror("src/x.cpp", 42, "read");
	});
	EXPECT_EQ(err, "src/x.cpp:42: read: " + std::string(strerror(EACCES)) + "\n");
}

TEST(UtilsChomp, Table)
{
	struct Row {
		std::string in, out;
		int ret;
	};
	const Row rows[] = {
		{"line\r\n", "line", 1},
		{"line", "line", 0},
		{"\n\n\n", "", 1},
		{"", "", 0},
		{"a\n\r\n\r", "a", 1},
		{"a\rb\n", "a\rb", 1},
		{"\nmid", "\nmid", 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::PrintToString(r.in));
		std::string s = r.in;
		EXPECT_EQ(chomp(&s[0]), r.ret);
		EXPECT_EQ(std::string(s.c_str()), r.out);
	}
	EXPECT_DEATH(chomp(0), "utils.cpp:[0-9]+: assertion failed: s\n");
}

} // namespace
