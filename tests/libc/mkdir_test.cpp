// Directory creation: mkdirp, mkdirf and test_mkdirp on real folders.
#include <errno.h>
#include <grp.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libc/system.h"
#include "support/support.h"

namespace {

class Mkdir : public TempDir {};

// mkdirp on a writable copy, which must read the same afterwards.
int
mkdirp_copy(const std::string &name)
{
	std::vector<char> buf(name.begin(), name.end());
	buf.push_back(0);
	int rc = mkdirp(buf.data());
	EXPECT_STREQ(buf.data(), name.c_str());
	return rc;
}

int
mkdirf_copy(const std::string &name)
{
	std::vector<char> buf(name.begin(), name.end());
	buf.push_back(0);
	int rc = mkdirf(buf.data());
	EXPECT_STREQ(buf.data(), name.c_str());
	return rc;
}

TEST_F(Mkdir, MkdirpMakesMissingParents)
{
	struct Row {
		const char *name;
		Tree made;
	} rows[] = {
		{"a/b/c", {"a/", "a/b/", "a/b/c/"}},
		{"t/u/", {"t/", "t/u/"}},
		{"x//y", {"x/", "x/y/"}},
		{"n", {"n/"}},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(mkdirp_copy(r.name), 0);
		EXPECT_EQ(list_tree("."), r.made);
		remove_tree(std::string(r.name).substr(0, 1));
	}
	// A full name: its leading '/' is no cut point.
	EXPECT_EQ(mkdirp_copy(work + "/a/b/c"), 0);
	EXPECT_EQ(list_tree("."), (Tree{"a/", "a/b/", "a/b/c/"}));
	remove_tree("a");
	// The process's mask reduces 0777.
	mode_t old = umask(027);
	EXPECT_EQ(mkdirp_copy("m/k"), 0);
	umask(old);
	struct stat sb;
	ASSERT_EQ(stat("m", &sb), 0);
	EXPECT_EQ(sb.st_mode & 07777, 0750u);
}

TEST_F(Mkdir, MkdirpOfExistingNames)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	write_file("f", "x");
	ASSERT_EQ(symlink(outside.c_str(), "link"), 0);
	for (const char *name : {"d", "d/", "/", "f", "link"}) {
		SCOPED_TRACE(name);
		EXPECT_EQ(mkdirp_copy(name), 0);
	}
	EXPECT_EQ(list_tree("."), (Tree{"d/", "f", "link"}));

	// Through a link to a folder: the new folder lies in its target.
	EXPECT_EQ(mkdirp_copy("link/x"), 0);
	EXPECT_TRUE(isdir((outside + "/x").c_str()));

	// a/b under a regular file a: a passes through EEXIST, a/b fails.
	errno = 0;
	EXPECT_EQ(mkdirp_copy("f/b"), -1);
	EXPECT_EQ(errno, ENOTDIR);
	EXPECT_EQ(mkdirp_copy("d/f/../q"), 0);	// d/f is made, then d/q
	EXPECT_TRUE(isdir("d/f") && isdir("d/q"));
}

TEST_F(Mkdir, MkdirpReportsTheFailedCreation)
{
	// ro/sub is made before ro becomes read-only: its owner could not
	// make it afterwards, unless root.
	ASSERT_EQ(mkdir("ro", 0755), 0);
	ASSERT_EQ(mkdir("ro/sub", 0755), 0);
	ASSERT_EQ(chmod("ro", 0555), 0);
	as_nobody([] {
		// mkdir's EACCES survives the isdir_follow test, which fails
		// with ENOENT.
		errno = 0;
		EXPECT_EQ(mkdirp_copy("ro/x"), -1);
		EXPECT_EQ(errno, EACCES);
		// The walk stops at the first prefix that cannot be made.
		errno = 0;
		EXPECT_EQ(mkdirp_copy("ro/x/y/z"), -1);
		EXPECT_EQ(errno, EACCES);
		// Parents made before a failure stay.
		EXPECT_EQ(mkdirp_copy("w/v"), 0);
		EXPECT_EQ(mkdirp_copy("ro/sub"), 0);
		EXPECT_EQ(list_tree("."), (Tree{"ro/", "ro/sub/", "w/", "w/v/"}));
	});
}

TEST_F(Mkdir, MkdirfMakesTheDirectoryPartOnly)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	ASSERT_EQ(symlink("d", "ld"), 0);
	for (const char *name : {"name", "d/name", "ld/name", "d/"}) {
		SCOPED_TRACE(name);
		EXPECT_EQ(mkdirf_copy(name), 0);
	}
	EXPECT_EQ(list_tree("."), (Tree{"d/", "ld"}));

	EXPECT_EQ(mkdirf_copy("x/y/name"), 0);
	EXPECT_EQ(list_tree("x"), (Tree{"y/"}));

	// The directory part of /name is empty and cannot be made.
	errno = 0;
	EXPECT_EQ(mkdirf_copy("/name"), -1);
	EXPECT_EQ(errno, ENOENT);
	write_file("f", "x");
	errno = 0;
	EXPECT_EQ(mkdirf_copy("f/g/name"), -1);
	EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(Mkdir, TestMkdirpChecksTheNearestExistingName)
{
	ASSERT_EQ(mkdir("ro", 0555), 0);
	ASSERT_EQ(mkdir("rw", 0777), 0);
	ASSERT_EQ(chmod("rw", 0777), 0);
	write_file("f", "x", 0666);
	as_nobody([this] {
		struct Row {
			const char *name;
			int rc, err;
		} rows[] = {
			{"x/y", 0, 0},	  // stops at "."
			{"rw", 0, 0},
			{"rw/a/b/", 0, 0},
			{"ro", -1, EACCES},
			{"ro/a/b", -1, EACCES},
			{"f/a", -1, ENOTDIR},
			{"/nonexistent-zirf-dir/a", -1, ENOENT},	// the root is never tested
		};
		for (const Row &r : rows) {
			SCOPED_TRACE(r.name);
			errno = 0;
			EXPECT_EQ(test_mkdirp(r.name), r.rc);
			if (r.rc) {
				EXPECT_EQ(errno, r.err);
			}
		}
		EXPECT_EQ(test_mkdirp((work + "/rw/new").c_str()), 0);
		ASSERT_EQ(chdir("ro"), 0);
		EXPECT_EQ(test_mkdirp("x/y"), -1);
		ASSERT_EQ(chdir(".."), 0);
		EXPECT_EQ(list_tree("."), (Tree{"f", "ro/", "rw/"}));
	});
}

// A relative name of n characters in components short enough for the
// system (NAME_MAX), none of which exists.
std::string
long_name(size_t n)
{
	std::string s;
	while (s.size() < n) s += (s.empty() ? "" : "/") + std::string(100, 'a');
	s.resize(n);
	if (s.back() == '/') s.back() = 'b';
	return s;
}

// A name that does not fit the 1024-byte copy, "./" included, is refused
// before anything is copied.
TEST_F(Mkdir, TestMkdirpRefusesNamesTooLongForItsBuffer)
{
	errno = 0;
	EXPECT_EQ(test_mkdirp(long_name(1021).c_str()), 0);	// walks back to "."
	EXPECT_EQ(test_mkdirp(long_name(1022).c_str()), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);
	const std::string full = work + "/" + long_name(1022 - work.size());
	ASSERT_EQ(full.size(), 1023u);
	EXPECT_EQ(test_mkdirp(full.c_str()), 0);	// walks back to work
	errno = 0;
	EXPECT_EQ(test_mkdirp((full + "b").c_str()), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);
	EXPECT_EQ(list_tree("."), Tree{});
}

}  // namespace
