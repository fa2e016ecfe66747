// Hostile archives: whatever the stream says, nothing outside the current
// directory changes, no run hangs, and a name that was there is never lost.
// One table of streams that aim outside (absolute paths, "..", links made
// by the archive or there before, hard links to targets outside) or at what
// stands in the work folder, then the links and folders that must stay as
// they are.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/reader.h"
#include "support/streams.h"
#include "support/support.h"
#include "zstream.h"

namespace {

// 500 names in 1023 bytes.
std::string
five_hundred_names(void)
{
	std::string s;
	for (int i = 0; i < 500; i++) s += (i ? "/" : "") + std::string(i < 24 ? 2 : 1, 'n');
	return s;
}

// What list_tree shows of the one file at path: each folder on the way,
// then the file.
Tree
chain_to(const std::string &path)
{
	Tree t;
	for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
		t.push_back(path.substr(0, at + 1));
	}
	t.push_back(path);
	return t;
}

typedef std::function<void(const std::string &outside)> Step;

// The runs of a row: its own arguments once, or, with none given, -i -q
// and -i -f (whose messages are the row's err), then -p -q, which reads
// the stream through, makes nothing and checks none of this.
struct Row {
	const char *name;
	std::vector<std::string> args;
	Step before;	// in the empty work folder; null: nothing stands there
	std::string stream;
	int status;
	std::string err;	// '@' stands for a source line number
	Tree tree;		// list_tree(".") afterwards
	Step check = nullptr;	// more, when given
};

// "pre", a symbolic link to the outside folder.
void
pre_link(const std::string &outside)
{
	ASSERT_EQ(symlink(outside.c_str(), "pre"), 0);
}

// "s", a symbolic link to the file outside.
void
secret_link(const std::string &outside)
{
	ASSERT_EQ(symlink((outside + "/secret").c_str(), "s"), 0);
}

// h is a second name of a symbolic link to the file outside, not of the file.
void
second_name_of_the_link(const std::string &outside)
{
	struct stat st;
	ASSERT_EQ(lstat("h", &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(st.st_nlink, 2u);
	EXPECT_EQ(link_of("h"), outside + "/secret");
}

}  // namespace

class ZirfHostile : public TempDir {
protected:
	// The sibling folder outside holds one file with one name, as before.
	void expect_outside_untouched()
	{
		EXPECT_EQ(list_tree(outside), Tree{"secret"});
		EXPECT_EQ(read_file(outside + "/secret"), "secret\n");
		struct stat st;
		ASSERT_EQ(lstat((outside + "/secret").c_str(), &st), 0);
		EXPECT_EQ(st.st_nlink, 1u);
		Tree beside;
		for (auto &n : list_tree(root)) {
			if (n.compare(0, 5, "work/") != 0 || n == "work/") beside.push_back(n);
		}
		EXPECT_EQ(beside, (Tree{"outside/", "outside/secret", "work/"}))
			<< "something appeared beside the work folder";
	}

	// One run of r with args, in the emptied work folder.
	void run_row(const Row &r, const std::vector<std::string> &args, bool with_err)
	{
		SCOPED_TRACE(args.back());
		empty_folder(".");
		if (r.before) r.before(outside);
		RunResult res = run_zirf(args, r.stream);
		EXPECT_EQ(res.status, r.status);
		if (with_err) {
			EXPECT_TRUE(err_like(res.err, r.err)) << "stderr: [" << res.err << "]";
		}
		EXPECT_EQ(list_tree("."), r.tree);
		if (r.check) r.check(outside);
		expect_outside_untouched();
	}
};

TEST_F(ZirfHostile, NothingOutsideChanges)
{
	const std::string five_hundred = five_hundred_names();
	const std::string out = outside;
	std::string restarts = zs_header(false);
	zs_file(restarts, "first", "1", false);
	for (int i = 0; i < 100000; i++) zs_restart(restarts, false);
	zs_file(restarts, "last", "2", false);
	zs_end(restarts);
	const Row rows[] = {
		// Paths that leave the work folder.
		{"absolute path", {}, nullptr, stream_of({{'f', out + "/x", "data"}}),
		 1, "Unsafe path " + out + "/x\n", {}},
		{"double slash at the start", {}, nullptr, stream_of({{'f', "//x", "data"}}),
		 1, "Unsafe path //x\n", {}},
		{"absolute symlink path", {}, nullptr, stream_of({{'s', out + "/l", "t"}}),
		 1, "Unsafe path " + out + "/l\n", {}},
		{"dot-dot", {}, nullptr, stream_of({{'f', "../outside/x", "data"}}),
		 1, "Unsafe path ../outside/x\n", {}},
		{"dot-dot inside", {}, nullptr, stream_of({{'f', "a/b/../../../outside/x", "d"}}), 1,
		 "Unsafe path a/b/../../../outside/x\n", {}},
		{"dot-dot inside, back in", {}, nullptr, stream_of({{'f', "a/../b", "data"}}),
		 1, "Unsafe path a/../b\n", {}},
		{"dot-dot at the end", {}, nullptr, stream_of({{'s', "a/..", "t"}}), 1, "Unsafe path a/..\n", {}},
		// Paths through a link the archive made.
		{"file under a link made by the archive", {}, nullptr,
		 stream_of({{'f', "ok", "1"}, {'s', "d", out}, {'f', "d/x", "data"}}), 1, "ok\nd\nUnsafe path d/x\n",
		 {"d", "ok"}},
		{"deeper under a link made by the archive", {}, nullptr,
		 stream_of({{'s', "d", out}, {'f', "d/sub/x", "data"}}),
		 1, "d\nUnsafe path d/sub/x\n", {"d"}},
		{"symlink under a link made by the archive", {}, nullptr,
		 stream_of({{'s', "d", out}, {'s', "d/l", "t"}}), 1,
		 "d\nUnsafe path d/l\n", {"d"}},
		{"hard link under a link made by the archive", {}, nullptr,
		 stream_of({{'f', "f", "1"}, {'s', "d", out}, {'h', "d/h", "f"}}),
		 1, "f\nd\nUnsafe path d/h\n", {"d", "f"}},
		{"cur is . and par is cur/.., then par/x", {}, nullptr,
		 stream_of({{'s', "cur", "."}, {'s', "par", "cur/.."}, {'f', "par/x", "escape"}}), 1,
		 "cur\npar\nUnsafe path par/x\n", {"cur", "par"}},
		{"link made in a folder already checked", {}, nullptr,
		 stream_of({{'f', "a/x", "1"}, {'s', "a/l", out}, {'f', "a/l/y", "data"}}), 1,
		 "a/x\na/l\nUnsafe path a/l/y\n", {"a/", "a/l", "a/x"}},
		{"link beside a folder already checked", {}, nullptr,
		 stream_of({{'f', "a/b/x", "1"}, {'s', "a/c", out}, {'f', "a/c/y", "data"}}), 1,
		 "a/b/x\na/c\nUnsafe path a/c/y\n", {"a/", "a/b/", "a/b/x", "a/c"}},
		{"link named as the start of a folder already checked", {}, nullptr,
		 stream_of({{'f', "a/bc/d/x", "1"}, {'f', "a/bc/d/z", "2"}, {'s', "a/b", out},
			    {'f', "a/b/y", "data"}}),
		 1, "a/bc/d/x\na/bc/d/z\na/b\nUnsafe path a/b/y\n",
		 {"a/", "a/b", "a/bc/", "a/bc/d/", "a/bc/d/x", "a/bc/d/z"}},
		// Paths through a link that was there before.
		{"link that was there before", {}, pre_link, stream_of({{'f', "pre/x", "data"}}),
		 1, "Unsafe path pre/x\n", {"pre"}},
		{"deeper under a link that was there", {}, pre_link, stream_of({{'f', "pre/a/x", "data"}}), 1,
		 "Unsafe path pre/a/x\n", {"pre"}},
		{"hard link into a link that was there", {}, pre_link, stream_of({{'h', "pre/h", "f"}}), 1,
		 "Unsafe path pre/h\n", {"pre"}},
		// Hard links whose targets are outside.
		{"hard link to an absolute target", {}, nullptr, stream_of({{'h', "h", out + "/secret"}}), 1,
		 "Unsafe link target " + out + "/secret for h\n", {}},
		{"hard link to a dot-dot target", {}, nullptr, stream_of({{'h', "h", "../outside/secret"}}), 1,
		 "Unsafe link target ../outside/secret for h\n", {}},
		{"hard link through a link made by the archive", {}, nullptr,
		 stream_of({{'s', "d", out}, {'h', "h", "d/secret"}}),
		 1, "d\nUnsafe link target d/secret for h\n", {"d"}},
		{"hard link through a link that was there", {}, pre_link, stream_of({{'h', "h", "pre/secret"}}), 1,
		 "Unsafe link target pre/secret for h\n", {"pre"}},
		// A hard link to a symbolic link that points outside is a second
		// name of the link; the file outside is not linked.
		{"hard link to a link to outside made by the archive", {}, nullptr,
		 stream_of({{'s', "s", out + "/secret"}, {'h', "h", "s"}}),
		 0, "s\nh\n", {"h", "s"}, second_name_of_the_link},
		{"hard link to a link to outside that was there", {}, secret_link, stream_of({{'h', "h", "s"}}),
		 0, "h\n", {"h", "s"}, second_name_of_the_link},
		// What stands in the work folder, with -f.
		{"-f, a symbolic link over a folder that holds a file", {"-i", "-f"},
		 [](const std::string &) {
			 ASSERT_EQ(mkdir("d", 0755), 0);
			 write_file("d/keep", "keep\n");
		 },
		 stream_of({{'s', "d", "elsewhere"}}), 1, "src/zirf.cpp:@: d: File exists\n", {"d/", "d/keep"},
		 [](const std::string &) { EXPECT_EQ(read_file("d/keep"), "keep\n"); }},
		{"-f, a hard link over a folder that holds a file", {"-i", "-f"},
		 [](const std::string &) {
			 ASSERT_EQ(mkdir("d", 0755), 0);
			 write_file("d/keep", "keep\n");
		 },
		 stream_of({{'f', "f", "target"}, {'h', "d", "f"}}), 1, "f\nsrc/zirf.cpp:@: d: File exists\n",
		 {"d/", "d/keep", "f"}, [](const std::string &) { EXPECT_EQ(read_file("d/keep"), "keep\n"); }},
		{"-f, a hard link to a missing target over a file", {"-i", "-f"},
		 [](const std::string &) { write_file("victim", "precious\n"); },
		 stream_of({{'h', "victim", "missing"}}), 1,
		 "src/zirf.cpp:@: victim: No such file or directory\n", {"victim"},
		 [](const std::string &) { EXPECT_EQ(read_file("victim"), "precious\n"); }},
		// Only a regular file can match: the FIFO is neither opened nor
		// taken for an empty file.
		{"a FIFO at the path of an empty file", {"-i"},
		 [](const std::string &) { ASSERT_EQ(mkfifo("fifo", 0644), 0); },
		 stream_of({{'f', "fifo", ""}, {'f', "after", "1"}}),
		 1, "src/zirf.cpp:@: fifo: File exists\n", {"fifo"}, nullptr},
		// Streams that only a reader with a bound could get through.
		{"100,000 restarts", {"-i"}, nullptr, restarts, 0, "first\nlast\n", {"first", "last"}, nullptr},
		{"a path of 1023 bytes in 500 names", {"-i", "-q"}, nullptr,
		 stream_of({{'f', five_hundred, "deep\n"}}), 0, "",
		 chain_to(five_hundred), [five_hundred](const std::string &) {
			 EXPECT_EQ(five_hundred.size(), 1023u);
			 EXPECT_EQ(read_file(five_hundred), "deep\n");
			 EXPECT_EQ(list_tree(".").size(), 500u);
		 }},
	};
	write_file(outside + "/secret", "secret\n");
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		if (!r.args.empty()) {
			run_row(r, r.args, true);
			continue;
		}
		run_row(r, {"-i", "-q"}, false);
		run_row(r, {"-i", "-f"}, true);
		empty_folder(".");
		RunResult res = run_zirf({"-p", "-q"}, r.stream);
		EXPECT_EQ(res.status, 0) << res.err;
		EXPECT_EQ(list_tree("."), Tree{});
		expect_outside_untouched();
	}
}

class ZirfSafety : public TempDir {};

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
