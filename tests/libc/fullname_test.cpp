// Full path names and the cached current directory.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "libc/system.h"
#include "support/support.h"

namespace {

class FullName : public TempDir {
protected:
	void SetUp() override
	{
		TempDir::SetUp();
		const char *pwd = getenv("PWD");
		had_pwd = pwd != nullptr;
		if (pwd) saved_pwd = pwd;
		unsetenv("PWD");
		fast_getcwd_reset();
		char buf[PATH_MAX];
		ASSERT_NE(realpath(".", buf), nullptr);
		W = buf;
	}
	void TearDown() override
	{
		if (had_pwd) {
			setenv("PWD", saved_pwd.c_str(), 1);
		} else {
			unsetenv("PWD");
		}
		fast_getcwd_reset();
		TempDir::TearDown();
	}
	std::string cwd()
	{
		char buf[PATH_MAX];
		return getcwd(buf, sizeof buf) ? buf : "";
	}
	std::string W;	// the real name of work
	bool had_pwd = false;
	std::string saved_pwd;
};

std::string
fgc()
{
	char buf[1024];
	return fast_getcwd(buf, sizeof buf);
}

TEST_F(FullName, FastGetcwdFollowsTheCurrentDirectory)
{
	ASSERT_EQ(mkdir("sub", 0755), 0);
	EXPECT_EQ(fgc(), W);
	EXPECT_EQ(fgc(), W);
	// "PWD" still names the old folder after chdir: neither it nor the
	// cache may be taken.
	setenv("PWD", W.c_str(), 1);
	ASSERT_EQ(chdir("sub"), 0);
	EXPECT_EQ(fgc(), W + "/sub");
	ASSERT_EQ(chdir(".."), 0);
	EXPECT_EQ(fgc(), W);
}

TEST_F(FullName, FastGetcwdTakesPwdOnlyWhenItIsSound)
{
	// A doubled slash names the folder as well, and getcwd never gives
	// one: it shows where the answer came from.
	const std::string doubled = W.substr(0, W.rfind('/')) + "//work";
	setenv("PWD", doubled.c_str(), 1);
	EXPECT_EQ(fgc(), doubled);
	unsetenv("PWD");
	EXPECT_EQ(fgc(), doubled);	// from the cache

	ASSERT_EQ(symlink(W.c_str(), (root + "/lw").c_str()), 0);
	std::string dots;
	while (dots.size() < 1100) dots += "/.";
	struct {
		const char *what;
		std::string pwd;
	} rows[] = {
		{"through a link", root + "/lw"},
		{"relative", "."},
		{"too long", dots + W},
		{"another folder", outside},
		{"missing", root + "/missing"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		fast_getcwd_reset();
		setenv("PWD", r.pwd.c_str(), 1);
		EXPECT_EQ(fgc(), W);
	}
}

TEST_F(FullName, FastGetcwdWithoutAName)
{
	// A removed current directory has no name; the answer is empty.
	ASSERT_EQ(mkdir("gone", 0755), 0);
	RunResult r = in_child([&] {
		if (chdir("gone") || rmdir((W + "/gone").c_str())) _exit(2);
		char buf[1024] = "junk";
		_exit(fast_getcwd(buf, sizeof buf) == buf && buf[0] == 0 ? 0 : 1);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(FullName, FastGetcwdNeedsRoomForTheName)
{
	char small[8];
	EXPECT_DEATH(fast_getcwd(small, sizeof small), "assertion failed: len > strlen\\(pwd\\)");
}

TEST_F(FullName, HasSymlink)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	ASSERT_EQ(mkdir("d/e", 0755), 0);
	ASSERT_EQ(symlink("d", "l"), 0);
	ASSERT_EQ(symlink("e", "d/le"), 0);
	ASSERT_EQ(symlink("missing", "dangle"), 0);
	struct {
		std::string path;
		int want;
	} rows[] = {
		{W + "/l/b/c", 1},   {"l/b/c", 1},	     {"l", 1},
		{"dangle", 1},	     {"d/le/x", 1},	     {"d/le", 1},
		{"d/e/x", 0},	     {W + "/d/e", 0},	     {"missing/l/x", 0},
		{"/nonexistent-zirf/x", 0}, {"", 0},	     {"/", 0},
		{"d", 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.path);
		EXPECT_EQ(hasSymlink(r.path.c_str()), r.want);
	}
	// Too long to be examined in its 1024-byte copy: not known to be free
	// of links.
	std::string longer = W;
	while (longer.size() < 1024) longer += "/d/..";
	errno = 0;
	EXPECT_EQ(hasSymlink(longer.c_str()), 1);
	EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(FullName, Names)
{
	ASSERT_EQ(mkdir("real", 0755), 0);
	ASSERT_EQ(mkdir("real/dir", 0755), 0);
	ASSERT_EQ(mkdir("p", 0755), 0);
	ASSERT_EQ(symlink((W + "/real/dir").c_str(), "link"), 0);
	ASSERT_EQ(symlink("real", "rl"), 0);
	ASSERT_EQ(symlink("missing", "dangle"), 0);
	ASSERT_EQ(symlink("rl", "rrl"), 0);
	struct {
		std::string in, want;
	} rows[] = {
		{"f", W + "/f"},
		{"p/./f/", W + "/p/f"},
		{".", W},
		{"", W},
		{"/x/../y", "/y"},
		{"link/f", W + "/real/dir/f"},
		{W + "/link/f", W + "/real/dir/f"},
		{"./p/../link/g", W + "/real/dir/g"},
		{"rl/x/y/f", W + "/real/x/y/f"},	// tries rl/x/y, rl/x, enters rl
		{"rrl/dir/f", W + "/real/dir/f"},
		{"link", W + "/link"},	// the last component stays
		{"link/", W + "/link"},
		{"dangle/f", W + "/dangle/f"},
		{"dangle/x/f", W + "/dangle/x/f"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.in);
		EXPECT_EQ(full_name(r.in.c_str()), r.want);
		EXPECT_EQ(cwd(), W);
	}
	// From a folder entered through a link, "PWD" naming it so.
	ASSERT_EQ(chdir((W + "/rl/dir").c_str()), 0);
	setenv("PWD", (W + "/rl/dir").c_str(), 1);
	EXPECT_EQ(full_name("f"), W + "/real/dir/f");
	EXPECT_EQ(full_name("../../link/f"), W + "/real/dir/f");
	EXPECT_EQ(cwd(), W + "/real/dir");
}

// The way back is by descriptor, so it holds where the starting folder's
// name no longer leads there: here a folder above it has lost its search
// right.
TEST_F(FullName, ComesBackWhereTheNameNoLongerLeads)
{
	as_nobody([this] {
		for (const char *d : {"anc", "anc/cwd", "real", "real/dir"}) {
			ASSERT_EQ(mkdir(d, 0755), 0);
		}
		ASSERT_EQ(symlink((W + "/real/dir").c_str(), "link"), 0);
		ASSERT_EQ(chdir("anc/cwd"), 0);
		struct stat before, after;
		ASSERT_EQ(lstat(".", &before), 0);
		const std::string anc = W + "/anc";
		ASSERT_EQ(chmod(anc.c_str(), 0), 0);
		fast_getcwd_reset();
		EXPECT_EQ(full_name((W + "/link/f").c_str()), W + "/real/dir/f");
		ASSERT_EQ(lstat(".", &after), 0);
		EXPECT_TRUE(after.st_dev == before.st_dev && after.st_ino == before.st_ino);
		EXPECT_EQ(chmod(anc.c_str(), 0755), 0);
	});
}

// A starting folder that may be searched but not read (mode 0311) cannot be
// opened for reading; the way back holds all the same, by a descriptor that
// needs no right, and no descriptor is left open.
TEST_F(FullName, StartingFolderThatMayBeSearchedButNotRead)
{
	as_nobody([this] {
		for (const char *d : {"anc", "anc/cwd", "real", "real/dir"}) {
			ASSERT_EQ(mkdir(d, 0755), 0);
		}
		ASSERT_EQ(symlink((W + "/real/dir").c_str(), "link"), 0);
		ASSERT_EQ(chmod("anc/cwd", 0311), 0);
		ASSERT_EQ(chdir("anc/cwd"), 0);
		struct stat before, after;
		ASSERT_EQ(lstat(".", &before), 0);
		const std::string anc = W + "/anc";
		for (bool locked : {false, true}) {
			SCOPED_TRACE(locked ? "and its name no longer leads there"
					    : "its name leads there");
			// Without the search right above it, only a descriptor leads
			// back.
			if (locked) {
				ASSERT_EQ(chmod(anc.c_str(), 0), 0);
			}
			fast_getcwd_reset();
			Descriptors fds = open_descriptors();
			EXPECT_EQ(full_name((W + "/link/f").c_str()), W + "/real/dir/f");
			EXPECT_EQ(full_name("f"), W + "/anc/cwd/f");
			EXPECT_EQ(descriptor_changes(fds, open_descriptors()), "");
			ASSERT_EQ(lstat(".", &after), 0);
			EXPECT_TRUE(after.st_dev == before.st_dev && after.st_ino == before.st_ino);
		}
		EXPECT_EQ(chmod(anc.c_str(), 0755), 0);
		EXPECT_EQ(chmod((anc + "/cwd").c_str(), 0755), 0);
	});
}

TEST_F(FullName, ResultIsSharedBetweenCalls)
{
	char *a = full_name("a");
	char *b = full_name("b");
	EXPECT_EQ(a, b);
	EXPECT_EQ(std::string(a), W + "/b");
}

// Names beyond the 1024-byte buffers come back empty with ENAMETOOLONG;
// longer inputs that clean short are fine.
TEST_F(FullName, LongNames)
{
	ASSERT_EQ(mkdir("real", 0755), 0);
	ASSERT_EQ(symlink("real", "rl"), 0);
	std::string undo;
	while (undo.size() < 1500) undo += "abc/../";
	EXPECT_EQ(full_name((undo + "x").c_str()), W + "/x");

	// Relative, short enough alone but not after W.
	std::string rel;
	for (int i = 0; i < 9; i++) rel += std::string(100, 'a') + "/";
	rel += std::string(1023 - W.size() / 2 - rel.size(), 'z');
	ASSERT_LT(rel.size(), 1024u);
	ASSERT_GT(rel.size() + W.size(), 1023u);
	struct {
		const char *what;
		std::string in;
	} rows[] = {
		{"cleaned too long", std::string(1024, 'a')},
		{"full name too long", rel},
		{"through a link", "rl/" + rel},
		{"full and too long", "/" + std::string(1100, 'a')},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		errno = 0;
		EXPECT_STREQ(full_name(r.in.c_str()), "");
		EXPECT_EQ(errno, ENAMETOOLONG);
		EXPECT_EQ(cwd(), W);
	}
}

// With no name for the starting folder there would be no way back: the
// walk is not made, and the name comes back cleaned with its link.
TEST_F(FullName, StartingFolderWithoutAName)
{
	ASSERT_EQ(mkdir("real", 0755), 0);
	ASSERT_EQ(symlink((W + "/real").c_str(), "link"), 0);
	ASSERT_EQ(mkdir("gone", 0755), 0);
	RunResult r = in_child([&] {
		struct stat before, after;
		if (chdir("gone") || lstat(".", &before) || rmdir((W + "/gone").c_str())) _exit(2);
		std::string want = W + "/link/f";
		bool ok = want == full_name((W + "/link/./f").c_str());
		ok = ok && strcmp(full_name("x/../y"), "y") == 0;	// relative stays relative
		ok = ok && lstat(".", &after) == 0 && after.st_ino == before.st_ino;
		_exit(ok ? 0 : 1);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
