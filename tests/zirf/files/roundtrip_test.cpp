// A real tree packed by mkzirf comes back identical from zirf.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

// Copies a sample tree to src, packs it from inside src, unpacks the stream in dst and compares
// the two trees name by name. The packer is given the top-level names found here, so they are
// relative to src. The captured stream is then fed to a second, listing run, so packing happens
// once.
std::vector<std::string>
top_names(const std::string &dir)
{
	std::vector<std::string> names;
	for (auto &n : list_tree(dir)) {
		// "docs/guide/intro.txt" gives "docs"; without a slash find returns npos and substr keeps
		// the whole name.
		std::string top = n.substr(0, n.find('/'));
		if (std::find(names.begin(), names.end(), top) == names.end()) names.push_back(top);
	}
	return names;
}

}  // namespace

class ZirfRoundTrip : public TempDir {};

TEST_F(ZirfRoundTrip, TreeComesBackIdentical)
{
	RunResult cp = run({"/bin/cp", "-a", source_path("tests/data/tree"), "src"});
	ASSERT_EQ(cp.status, 0) << cp.err;
	// Modes beyond what git keeps, and a hard link, which git does not keep.
	ASSERT_EQ(chmod("src/README", 0640), 0);
	ASSERT_EQ(chmod("src/docs/guide/intro.txt", 0600), 0);
	ASSERT_EQ(chmod("src/bin/run.sh", 0750), 0);
	ASSERT_EQ(chmod("src/docs/empty", 0444), 0);
	ASSERT_EQ(link("src/data/big.txt", "src/docs/guide/deep/big-again.txt"), 0);

	std::vector<std::string> pack{build_path("mkzirf"), "-m"};
	for (auto &n : top_names("src")) pack.push_back(n);
	RunResult packed = run(pack, "", {}, "src");
	ASSERT_EQ(packed.status, 0) << packed.err;

	ASSERT_EQ(mkdir("dst", 0755), 0);
	RunResult r = run_zirf({"-m", "-i"}, packed.out, {}, "dst");
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<std::string> tree = list_tree("src");
	// Fatal on a mismatch, because the loop looks up each of these names on both sides.
	ASSERT_EQ(list_tree("dst"), tree);
	for (auto &n : tree) {
		SCOPED_TRACE(n);
		struct stat a, b;
		ASSERT_EQ(lstat(("src/" + n).c_str(), &a), 0);
		ASSERT_EQ(lstat(("dst/" + n).c_str(), &b), 0);
		EXPECT_EQ(a.st_mode & S_IFMT, b.st_mode & S_IFMT);
		// Permission bits are compared for regular files only; a folder need only come back as a
		// folder.
		if (S_ISREG(a.st_mode)) {
			EXPECT_EQ(a.st_mode & 07777, b.st_mode & 07777);
			EXPECT_EQ(read_file("src/" + n), read_file("dst/" + n));
			EXPECT_EQ(a.st_nlink, b.st_nlink);
		}
		if (S_ISLNK(a.st_mode)) {
			EXPECT_EQ(link_of("src/" + n), link_of("dst/" + n));
		}
	}
	struct stat x, y;
	ASSERT_EQ(lstat("dst/data/big.txt", &x), 0);
	ASSERT_EQ(lstat("dst/docs/guide/deep/big-again.txt", &y), 0);
	// Equal link counts do not show which names belong together; a shared inode does.
	EXPECT_EQ(x.st_ino, y.st_ino);

	// Listing the same stream reads it all and creates nothing.
	ASSERT_EQ(mkdir("list", 0755), 0);
	RunResult l = run_zirf({"-m", "-p"}, packed.out, {}, "list");
	EXPECT_EQ(l.status, 0) << l.err;
	EXPECT_EQ(l.err, r.err);
	EXPECT_TRUE(list_tree("list").empty());
}
