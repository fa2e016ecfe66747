// File status predicates on real files, folders, links, FIFOs and empty files.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "libc/system.h"
#include "support/support.h"

namespace {

// The size of the large file, past what 32 bits can count; built in 64 bits
// so that it cannot wrap before it becomes an off_t.
static_assert(sizeof(off_t) == 8, "file offsets are 64-bit");
const off_t big_size = (off_t)(INT64_C(5) << 30);

class FileInfo : public TempDir {
protected:
	void SetUp() override
	{
		TempDir::SetUp();
		write_file("f", "hello");
		write_file("e", "");
		ASSERT_EQ(mkdir("d", 0755), 0);
		ASSERT_EQ(symlink("d", "ld"), 0);
		ASSERT_EQ(symlink("f", "lf"), 0);
		ASSERT_EQ(symlink("missing", "dangle"), 0);
		ASSERT_EQ(mkfifo("p", 0644), 0);
		// Sparse: large without using the space.
		int fd = open("big", O_WRONLY | O_CREAT, 0644);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(ftruncate(fd, big_size), 0);
		ASSERT_EQ(close(fd), 0);
		ASSERT_EQ(symlink("big", "lbig"), 0);
	}
};

TEST_F(FileInfo, KindsAndSizes)
{
	struct Row {
		const char *name;
		int exists, isdir, isdir_follow, isreg, isSymlnk;
		off_t size;
	};
	const Row rows[] = {
		{"f", 1, 0, 0, 1, 0, 5},
		{"e", 1, 0, 0, 1, 0, 0},
		{"big", 1, 0, 0, 1, 0, big_size},
		{"d", 1, 1, 1, 0, 0, 0},
		{"ld", 1, 0, 1, 0, 1, 0},
		{"lf", 1, 0, 0, 0, 1, 0},
		{"lbig", 1, 0, 0, 0, 1, 0},
		{"dangle", 1, 0, 0, 0, 1, 0},
		{"p", 1, 0, 0, 0, 0, 0},
		{"missing", 0, 0, 0, 0, 0, 0},
		{"f/x", 0, 0, 0, 0, 0, 0},
		{"", 0, 0, 0, 0, 0, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(exists(r.name), r.exists);
		EXPECT_EQ(isdir(r.name), r.isdir);
		EXPECT_EQ(isdir_follow(r.name), r.isdir_follow);
		EXPECT_EQ(isreg(r.name), r.isreg);
		EXPECT_EQ(isSymlnk(r.name), r.isSymlnk);
		EXPECT_EQ(size(r.name), r.size);
	}
}

// errno holds the status call's error after a failure and is left alone
// after a success; hasSymlink and do_mkdir depend on it.
TEST_F(FileInfo, ErrnoComesFromTheStatusCallOnly)
{
	const std::vector<std::pair<const char *, std::function<long(const char *)>>> preds = {
		{"mtime", [](const char *s) { return (long)mtime(s); }},
		{"exists", exists},
		{"isdir", isdir},
		{"isdir_follow", isdir_follow},
		{"isreg", isreg},
		{"isSymlnk", isSymlnk},
		{"hardlinked", [](const char *s) { return (long)hardlinked(s, s); }},
		{"writable", writable},
		{"size", [](const char *s) { return (long)size(s); }},
		{"onelink", onelink},
	};
	for (const auto &p : preds) {
		SCOPED_TRACE(p.first);
		errno = 12345;
		p.second("f");
		EXPECT_EQ(errno, 12345);
		EXPECT_EQ(p.second("missing"), 0);
		EXPECT_EQ(errno, ENOENT);
		EXPECT_EQ(p.second("f/x"), 0);
		EXPECT_EQ(errno, ENOTDIR);
	}
	// lstat sees the dangling link itself, stat fails on it.
	errno = 0;
	EXPECT_EQ(isSymlnk("dangle"), 1);
	EXPECT_EQ(errno, 0);
	EXPECT_EQ(isdir_follow("dangle"), 0);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileInfo, FsizeOfDescriptors)
{
	int fd = open("f", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(fsize(fd), 5);
	close(fd);
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(write(p[1], "abc", 3), 3);
	EXPECT_EQ(fsize(p[0]), 0);
	close(p[0]);
	close(p[1]);
	fd = open("d", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(fsize(fd), 0);
	close(fd);
	errno = 0;
	EXPECT_EQ(fsize(fd), 0);
	EXPECT_EQ(errno, EBADF);
}

TEST_F(FileInfo, MtimeIsTheNamesOwn)
{
	struct timeval file_tv[2] = {{1000, 0}, {1234567890, 0}};
	struct timeval link_tv[2] = {{1000, 0}, {987654321, 0}};
	ASSERT_EQ(utimes("f", file_tv), 0);
	ASSERT_EQ(lutimes("lf", link_tv), 0);
	EXPECT_EQ(mtime("f"), 1234567890);
	EXPECT_EQ(mtime("lf"), 987654321);
	EXPECT_EQ(mtime("missing"), 0);
}

TEST_F(FileInfo, HardlinkedAndOnelink)
{
	write_file("g", "world");	// same size as f, one link
	write_file("h", "other");
	ASSERT_EQ(link("h", "h2"), 0);	// same size, two links, unrelated to f2
	write_file("k", "longer text");
	ASSERT_EQ(link("k", "k2"), 0);
	ASSERT_EQ(symlink("h", "lh"), 0);

	struct Row {
		const char *a, *b;
		int want;
	} rows[] = {
		{"f", "f", 0},	 // one link, even with itself
		{"f", "g", 0},	 // equal sizes, one link each
		{"h", "h", 1},	 // two links
		{"h", "h2", 1},
		{"lh", "h2", 1}, // links followed
		{"h", "k", 0},	 // different sizes
		{"missing", "h", 0},
		{"h", "missing", 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::string(r.a) + " " + r.b);
		EXPECT_EQ(hardlinked(r.a, r.b), r.want);
	}
	write_file("f2", "HELLO");
	ASSERT_EQ(link("f2", "f3"), 0);
	ASSERT_EQ(link("f", "f4"), 0);
	// Unrelated files of equal size and link count: no inode test.
	EXPECT_EQ(hardlinked("f", "f2"), 1);
	ASSERT_EQ(link("f", "f5"), 0);
	EXPECT_EQ(hardlinked("f", "f2"), 0);	// 3 links against 2
	// b is not looked at when a cannot be: its ENOTDIR would show.
	EXPECT_EQ(hardlinked("missing", "f/x"), 0);
	EXPECT_EQ(errno, ENOENT);

	EXPECT_EQ(onelink("g"), 1);
	EXPECT_EQ(onelink("h"), 0);
	EXPECT_EQ(onelink("lh"), 0);
	ASSERT_EQ(symlink("g", "lg"), 0);
	EXPECT_EQ(onelink("lg"), 1);
	EXPECT_EQ(onelink("missing"), 0);
	EXPECT_EQ(onelink("dangle"), 0);
}

TEST_F(FileInfo, WritableLooksAtModeBitsOnly)
{
	struct Row {
		mode_t mode;
		int want;
	} rows[] = {{0444, 0}, {0000, 0}, {0200, 1}, {0020, 1}, {0002, 1}, {0755, 1}, {04555, 0}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.mode);
		ASSERT_EQ(chmod("f", r.mode), 0);
		EXPECT_EQ(writable("f"), r.want);
	}
	EXPECT_EQ(writable("missing"), 0);
	ASSERT_EQ(chmod("f", 0444), 0);
	EXPECT_EQ(writable("lf"), 1);	// the link, not its read-only target
	EXPECT_EQ(writable("dangle"), 1);

	// A file of another user with mode 0200: its owner may write it, the
	// caller may not, and the answer is 1 all the same.  Only root can
	// make a file that the caller does not own.
	if (geteuid() != 0) GTEST_SKIP() << "needs root to test a file of another user";
	write_file("theirs", "x", 0200);
	as_nobody([] {
		EXPECT_NE(access("theirs", W_OK), 0);
		EXPECT_EQ(writable("theirs"), 1);
	});
}

}  // namespace
