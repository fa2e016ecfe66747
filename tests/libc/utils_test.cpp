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
#include "support/support.h"

namespace {

// Standard error of a child that runs f and exits 0.
std::string
stderr_of(const std::function<void()> &f)
{
	RunResult r = in_child(f);
	EXPECT_EQ(r.status, 0);
	return r.err;
}

TEST(UtilsMyPerror, NamesTheSourceLineTheSubjectAndTheError)
{
	// The syserr call stands two lines below this one, so the offset must change if lines are
	// added or removed between them.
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
		// 1 when anything was stripped, not a count: three newlines still give 1. Any trailing mix
		// of \r and \n goes, while those before other text stay.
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
		// chomp shortens the text in place but s keeps its old size, so the comparison goes
		// through c_str(), which stops at the first NUL.
		EXPECT_EQ(std::string(s.c_str()), r.out);
	}
	EXPECT_DEATH(chomp(0), "utils.cpp:[0-9]+: assertion failed: s\n");
}

} // namespace
