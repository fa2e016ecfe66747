// Nothing is ever written outside the current directory, whatever the
// archive says.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/reader.h"
#include "support/support.h"
#include "zstream.h"

class ZirfSafety : public TempDir {
protected:
	// Appends a unit of the given kind: 'f' file, 's' symbolic link,
	// 'h' hard link.
	static void add(std::string &s, char kind, const std::string &path, const std::string &arg)
	{
		if (kind == 'f') zs_file(s, path, arg, false);
		if (kind == 's') zs_symlink(s, path, arg);
		if (kind == 'h') zs_hardlink(s, path, arg, false);
	}
};

namespace {

// What stands in the work folder before each run of a row.
enum Before {
	NOTHING,
	PRE_LINK,	// "pre", a symbolic link to the outside folder
	SECRET_LINK,	// "s", a symbolic link to the file outside
};

// h is a second name of a symbolic link to the file outside, not of the file.
void
second_name_of_the_link(const std::string &out)
{
	struct stat st;
	ASSERT_EQ(lstat("h", &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(st.st_nlink, 2u);
	EXPECT_EQ(link_of("h"), out + "/secret");
}

}  // namespace

TEST_F(ZirfSafety, HostileArchivesWriteNothingOutside)
{
	struct Unit {
		char kind;
		std::string path, arg;
	};
	struct Row {
		const char *name;
		Before before;
		std::vector<Unit> units;
		std::string err;	// with -f
		Tree left;
		int status = 1;
		void (*check)(const std::string &outside) = nullptr;	// more, when given
	};
	const std::string out = outside;
	const Row rows[] = {
		{"absolute path", NOTHING, {{'f', out + "/x", "data"}}, "Unsafe path " + out + "/x\n", {}},
		{"double slash at the start", NOTHING, {{'f', "//x", "data"}}, "Unsafe path //x\n", {}},
		{"absolute symlink path", NOTHING, {{'s', out + "/l", "t"}}, "Unsafe path " + out + "/l\n", {}},
		{"dot-dot", NOTHING, {{'f', "../outside/x", "data"}}, "Unsafe path ../outside/x\n", {}},
		{"dot-dot inside", NOTHING, {{'f', "a/b/../../../outside/x", "d"}},
		 "Unsafe path a/b/../../../outside/x\n", {}},
		{"dot-dot inside, back in", NOTHING, {{'f', "a/../b", "data"}}, "Unsafe path a/../b\n", {}},
		{"dot-dot at the end", NOTHING, {{'s', "a/..", "t"}}, "Unsafe path a/..\n", {}},
		{"file under a link made by the archive", NOTHING,
		 {{'f', "ok", "1"}, {'s', "d", out}, {'f', "d/x", "data"}}, "ok\nd\nUnsafe path d/x\n", {"d", "ok"}},
		{"deeper under a link made by the archive", NOTHING,
		 {{'s', "d", out}, {'f', "d/sub/x", "data"}}, "d\nUnsafe path d/sub/x\n", {"d"}},
		{"symlink under a link made by the archive", NOTHING,
		 {{'s', "d", out}, {'s', "d/l", "t"}}, "d\nUnsafe path d/l\n", {"d"}},
		{"hard link under a link made by the archive", NOTHING,
		 {{'f', "f", "1"}, {'s', "d", out}, {'h', "d/h", "f"}}, "f\nd\nUnsafe path d/h\n", {"d", "f"}},
		{"cur is . and par is cur/.., then par/x", NOTHING,
		 {{'s', "cur", "."}, {'s', "par", "cur/.."}, {'f', "par/x", "escape"}}, "cur\npar\nUnsafe path par/x\n",
		 {"cur", "par"}},
		{"link made in a folder already checked", NOTHING,
		 {{'f', "a/x", "1"}, {'s', "a/l", out}, {'f', "a/l/y", "data"}}, "a/x\na/l\nUnsafe path a/l/y\n",
		 {"a/", "a/l", "a/x"}},
		{"link beside a folder already checked", NOTHING,
		 {{'f', "a/b/x", "1"}, {'s', "a/c", out}, {'f', "a/c/y", "data"}}, "a/b/x\na/c\nUnsafe path a/c/y\n",
		 {"a/", "a/b/", "a/b/x", "a/c"}},
		{"link named as the start of a folder already checked", NOTHING,
		 {{'f', "a/bc/d/x", "1"}, {'f', "a/bc/d/z", "2"}, {'s', "a/b", out}, {'f', "a/b/y", "data"}},
		 "a/bc/d/x\na/bc/d/z\na/b\nUnsafe path a/b/y\n",
		 {"a/", "a/b", "a/bc/", "a/bc/d/", "a/bc/d/x", "a/bc/d/z"}},
		{"link that was there before", PRE_LINK, {{'f', "pre/x", "data"}}, "Unsafe path pre/x\n", {"pre"}},
		{"deeper under a link that was there", PRE_LINK, {{'f', "pre/a/x", "data"}}, "Unsafe path pre/a/x\n",
		 {"pre"}},
		{"hard link into a link that was there", PRE_LINK, {{'h', "pre/h", "f"}}, "Unsafe path pre/h\n", {"pre"}},
		{"hard link to an absolute target", NOTHING, {{'h', "h", out + "/secret"}},
		 "Unsafe link target " + out + "/secret for h\n", {}},
		{"hard link to a dot-dot target", NOTHING, {{'h', "h", "../outside/secret"}},
		 "Unsafe link target ../outside/secret for h\n", {}},
		{"hard link through a link made by the archive", NOTHING, {{'s', "d", out}, {'h', "h", "d/secret"}},
		 "d\nUnsafe link target d/secret for h\n", {"d"}},
		{"hard link through a link that was there", PRE_LINK, {{'h', "h", "pre/secret"}},
		 "Unsafe link target pre/secret for h\n", {"pre"}},
		// A hard link to a symbolic link that points outside is a second
		// name of the link; the file outside is not linked.
		{"hard link to a link to outside made by the archive", NOTHING,
		 {{'s', "s", out + "/secret"}, {'h', "h", "s"}}, "s\nh\n", {"h", "s"}, 0, second_name_of_the_link},
		{"hard link to a link to outside that was there", SECRET_LINK, {{'h', "h", "s"}}, "h\n", {"h", "s"}, 0,
		 second_name_of_the_link},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		// Outside stays empty, but for the file that links aim at.
		bool secret = r.before == SECRET_LINK;
		for (const Unit &u : r.units) secret |= u.arg.find("secret") != std::string::npos;
		if (secret) write_file(outside + "/secret", "secret", 0600);
		std::string s = zs_header(false);
		for (const Unit &u : r.units) add(s, u.kind, u.path, u.arg);
		zs_end(s);
		for (const char *force : {"-q", "-f"}) {
			SCOPED_TRACE(force);
			empty_folder(".");
			if (r.before == PRE_LINK) {
				ASSERT_EQ(symlink(outside.c_str(), "pre"), 0);
			}
			if (r.before == SECRET_LINK) {
				ASSERT_EQ(symlink((outside + "/secret").c_str(), "s"), 0);
			}
			RunResult res = run_zirf({"-i", force}, s);
			EXPECT_EQ(res.status, r.status);
			if (force[1] == 'f') {
				EXPECT_EQ(res.err, r.err);
			}
			EXPECT_EQ(list_tree("."), r.left);
			if (r.check) r.check(outside);
			EXPECT_EQ(list_tree(outside), secret ? Tree{"secret"} : Tree{});
			if (secret) {
				EXPECT_EQ(read_file(outside + "/secret"), "secret");
				struct stat st;
				ASSERT_EQ(stat((outside + "/secret").c_str(), &st), 0);
				EXPECT_EQ(st.st_nlink, 1u);
			}
		}
		// List mode creates nothing and checks none of this.
		empty_folder(".");
		RunResult res = run_zirf({"-p", "-q"}, s);
		EXPECT_EQ(res.status, 0) << res.err;
		EXPECT_EQ(list_tree("."), Tree{});
		remove_tree(outside + "/secret");
	}
}

TEST_F(ZirfSafety, LinksArePlainText)
{
	std::string s = zs_header(false);
	zs_symlink(s, "etc", "/etc");
	zs_symlink(s, "up", "../outside");
	zs_symlink(s, "a/..b", "..x");
	zs_file(s, "..a/b..", "name with dots", false);
	zs_file(s, "./c/./d", "dot folders", false);
	zs_hardlink(s, "h", "..a/b..", false);
	zs_end(s);
	RunResult r = run_zirf({"-i", "-q"}, s);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(link_of("etc"), "/etc");
	EXPECT_EQ(link_of("up"), "../outside");
	EXPECT_EQ(link_of("a/..b"), "..x");
	EXPECT_EQ(read_file("h"), "name with dots");
	EXPECT_EQ(read_file("c/d"), "dot folders");
	EXPECT_TRUE(list_tree(outside).empty());
}

// A folder once checked stays a real folder: -f cannot swap it for a link.
TEST_F(ZirfSafety, CheckedFolderCannotBeReplaced)
{
	std::string s = zs_header(false);
	zs_file(s, "a/x", "1", false);
	zs_symlink(s, "a", outside);
	zs_file(s, "a/y", "2", false);
	zs_end(s);
	RunResult r = run_zirf({"-i", "-f", "-q"}, s);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find(": a: File exists\n"), std::string::npos) << r.err;
	EXPECT_EQ(list_tree("."), (Tree{"a/", "a/x"}));
	EXPECT_TRUE(list_tree(outside).empty());
}

// A second read in the same process meets the tree as it is then: a folder
// of the first read, replaced since by a link to outside, is refused.
TEST_F(ZirfSafety, SecondReadChecksFoldersAgain)
{
	std::string first = zs_header(false), second = first;
	zs_file(first, "d/f", "1", false);
	zs_end(first);
	zs_file(second, "d/g", "2", false);
	zs_end(second);
	ReaderRun r = run_reader(first.data(), first.size(), true, ReaderOptions());
	ASSERT_EQ(r.result, 0) << r.err;
	ASSERT_EQ(rename("d", "old"), 0);
	ASSERT_EQ(symlink(outside.c_str(), "d"), 0);
	r = run_reader(second.data(), second.size(), true, ReaderOptions());
	EXPECT_EQ(r.result, 1);
	EXPECT_EQ(r.err, "Unsafe path d/g\n");
	EXPECT_EQ(list_tree("."), (Tree{"d", "old/", "old/f"}));
	EXPECT_TRUE(list_tree(outside).empty());
}
