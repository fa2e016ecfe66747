// Folders resolved beneath the starting folder, in both ways of resolving,
// and nameless data named only on request, in both ways of making it.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/support.h"
#include "utils/confine.h"
#include "utils/zirf.h"

namespace {

// The fallbacks that each case runs under: what the kernel has, then the
// walk and the hidden names.
constexpr int MODES[] = {0, ZIRF_NO_OPENAT2, ZIRF_NO_TMPFILE, ZIRF_NO_OPENAT2 | ZIRF_NO_TMPFILE};

class Confine : public TempDir {
protected:
	void TearDown() override
	{
		confine_end();
		zirf_fallback = 0;
		TempDir::TearDown();
	}
	// Starts a confined run in the current folder under fallback mode.
	void start(int mode)
	{
		zirf_fallback = mode;
		ASSERT_EQ(confine_start(), 0);
	}
};

// true when fd is the folder at path.
bool
is_folder(int fd, const char *path)
{
	struct stat a, b;
	return fd >= 0 && fstat(fd, &a) == 0 && stat(path, &b) == 0 && S_ISDIR(a.st_mode) &&
	       a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}	// namespace

TEST_F(Confine, ResolvesBeneathAndRefusesWhatLeadsOut)
{
	ASSERT_EQ(mkdir("a", 0755), 0);
	ASSERT_EQ(mkdir("a/b", 0755), 0);
	write_file("file", "x");
	ASSERT_EQ(symlink(outside.c_str(), "out"), 0);
	ASSERT_EQ(symlink("b", "a/inner"), 0);	// leads nowhere outside, still refused
	struct Row {
		const char *name;
		bool make;
		const char *folder;	// what the descriptor must be; null: -1
		int err;		// errno when -1
		bool unsafe;
	};
	const Row rows[] = {
		{"f", false, ".", 0, false},
		{"a/b/f", false, "a/b", 0, false},
		{"./a//b/f", false, "a/b", 0, false},
		{"m/n/f", false, nullptr, ENOENT, false},
		{"out/f", false, nullptr, ELOOP, true},
		{"out/new/f", true, nullptr, ELOOP, true},
		{"a/inner/f", false, nullptr, ELOOP, true},
		{"file/f", true, nullptr, ENOTDIR, false},
		{"/tmp/f", false, nullptr, EXDEV, true},
		{"../f", false, nullptr, EXDEV, true},
		{"a/../../f", true, nullptr, EXDEV, true},
		{"a/..", false, nullptr, EXDEV, true},
		{"a/b/c/d/f", true, "a/b/c/d", 0, false},
	};
	for (int mode : MODES) {
		start(mode);
		for (const Row &r : rows) {
			SCOPED_TRACE(std::string(r.name) + " mode " + std::to_string(mode));
			const char *base = nullptr;
			errno = 0;
			int fd = confine_parent(CONFINE_ENTRY, r.name, r.make, &base);
			if (r.folder) {
				EXPECT_TRUE(is_folder(fd, r.folder));
				EXPECT_STREQ(base, strrchr(r.name, '/') ? strrchr(r.name, '/') + 1 : r.name);
			} else {
				EXPECT_EQ(fd, -1);
				EXPECT_EQ(errno, r.err);
				EXPECT_EQ(confine_unsafe(errno), r.unsafe);
			}
		}
		EXPECT_EQ(list_tree(outside), Tree{});
		remove_tree("a/b/c");
	}
}

TEST_F(Confine, HeldFolderIsReusedAndForgottenAtTheNextStart)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	const char *base;
	start(0);
	int fd = confine_parent(CONFINE_ENTRY, "d/f", false, &base);
	ASSERT_TRUE(is_folder(fd, "d"));
	EXPECT_EQ(confine_parent(CONFINE_ENTRY, "d/g", false, &base), fd);
	// A slot of its own: resolving a target keeps the entry's folder open.
	int target = confine_parent(CONFINE_TARGET, "d/h", false, &base);
	EXPECT_TRUE(is_folder(target, "d"));
	EXPECT_EQ(confine_parent(CONFINE_ENTRY, "d/g", false, &base), fd);

	// d replaced by a link to the outside: a new start looks again.
	ASSERT_EQ(rename("d", "d.old"), 0);
	ASSERT_EQ(symlink(outside.c_str(), "d"), 0);
	start(0);
	EXPECT_EQ(confine_parent(CONFINE_ENTRY, "d/f", true, &base), -1);
	EXPECT_EQ(errno, ELOOP);
	EXPECT_EQ(list_tree(outside), Tree{});
}

TEST_F(Confine, DataHasNoNameUntilNamedAndNeverReplaces)
{
	for (int mode : MODES) {
		SCOPED_TRACE("mode " + std::to_string(mode));
		ASSERT_EQ(mkdir("d", 0755), 0);
		start(mode);
		const char *base;
		int dir = confine_parent(CONFINE_ENTRY, "d/f", false, &base);
		ASSERT_GE(dir, 0);

		int fd = confine_new_data(dir);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, "abc", 3), 3);
		if (!(mode & ZIRF_NO_TMPFILE)) {
			EXPECT_EQ(list_tree("d"), Tree{});
		}
		ASSERT_EQ(confine_name_data(fd, dir, "f"), 0);
		EXPECT_EQ(close(fd), 0);
		EXPECT_EQ(list_tree("d"), Tree{"f"});
		EXPECT_EQ(read_file("d/f"), "abc");

		// A name taken meanwhile stays as it was.
		fd = confine_new_data(dir);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, "new", 3), 3);
		EXPECT_EQ(confine_name_data(fd, dir, "f"), -1);
		EXPECT_EQ(errno, EEXIST);
		confine_drop_data(fd);
		EXPECT_EQ(read_file("d/f"), "abc");

		// Dropped data leaves nothing, hidden or not.
		fd = confine_new_data(dir);
		ASSERT_GE(fd, 0);
		confine_drop_data(fd);
		EXPECT_EQ(list_tree("d"), Tree{"f"});
		confine_end();
		remove_tree("d");
	}
}

// Without the privilege that linkat(AT_EMPTY_PATH) needs, the name is given
// through /proc; a start as another user must not trust an earlier probe.
TEST_F(Confine, DataIsNamedWithoutPrivilegeToo)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	ASSERT_EQ(chmod("d", 0777), 0);
	start(0);
	const char *base;
	int dir = confine_parent(CONFINE_ENTRY, "d/f", false, &base);
	int fd = confine_new_data(dir);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(confine_name_data(fd, dir, "first"), 0);
	close(fd);
	as_nobody([] {
		ASSERT_EQ(confine_start(), 0);
		const char *b;
		int d = confine_parent(CONFINE_ENTRY, "d/f", false, &b);
		int f = confine_new_data(d);
		ASSERT_GE(f, 0);
		ASSERT_EQ(write(f, "abc", 3), 3);
		EXPECT_EQ(confine_name_data(f, d, b), 0) << strerror(errno);
		close(f);
		confine_end();
	});
	EXPECT_EQ(read_file("d/f"), "abc");
}
