// Entries whose folders the reader holds from one entry to the next: names
// that only a held folder can get wrong (one that starts another's name, a
// ".." after it, repeated slashes, folders made on the way), in every way of
// resolving folders.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/reader.h"
#include "support/streams.h"
#include "support/support.h"
#include "utils/confine.h"
#include "utils/zirf.h"
#include "zstream.h"

// Each row's entries go through run_reader as one stream, since a folder can be held only from one
// entry to a later one in the same run. The mode of resolving folders reaches the reader through
// the global zirf_fallback, which outlives a test, so it has to be 0 again when the test ends.
class ZirfFolders : public TempDir {
protected:
	// The test sets the mode back after each run. This covers a body left between the two
	// assignments, as by an exception, because gtest still calls TearDown then.
	void TearDown() override
	{
		zirf_fallback = 0;
		TempDir::TearDown();
	}
};

// The expectations hold no mode: result, messages and tree must be the same in each of FALLBACKS.
TEST_F(ZirfFolders, HeldFoldersKeepTheirEdges)
{
	struct Row {
		const char *name;
		// Parents come before children, as mkdir makes one level at a time.
		std::vector<std::string> before;	// folders there before the run
		// The order matters: earlier units decide which folder is held when a later one is
		// resolved. A hard link's target is named from the top, so a/b/h links to a/f, not to
		// a/b/a/f.
		std::vector<Unit> units;
		int result;
		// Names appear as spelled in the stream, x//y for instance, while tree has the resolved
		// x/y.
		std::string err;
		Tree tree;
	};
	// In the first row a/bc/f begins with the characters of the held a/b, and only the c in place
	// of a slash tells them apart. A bare prefix match would go wrong there.
	const Row rows[] = {
		{"a name that starts with the held folder's last component", {},
		 {{'f', "a/b/f", "1"}, {'f', "a/bc/f", "2"}, {'f', "a/b/g", "3"}}, 0, "a/b/f\na/bc/f\na/b/g\n",
		 {"a/", "a/b/", "a/b/f", "a/b/g", "a/bc/", "a/bc/f"}},
		{"a name that starts with the held folder's, where the held one has its last letter below it", {},
		 {{'f', "a/b/c/x", "1"}, {'f', "a/b/f", "2"}, {'f', "a/bc/f", "3"}, {'f', "a/b/g", "4"}}, 0,
		 "a/b/c/x\na/b/f\na/bc/f\na/b/g\n",
		 {"a/", "a/b/", "a/b/c/", "a/b/c/x", "a/b/f", "a/b/g", "a/bc/", "a/bc/f"}},
		{"the same, in folders there before", {"a", "a/b", "a/bc"},
		 {{'f', "a/b/f", "1"}, {'f', "a/bc/f", "2"}}, 0, "a/b/f\na/bc/f\n",
		 {"a/", "a/b/", "a/b/f", "a/bc/", "a/bc/f"}},
		{"a shorter name after a longer one", {},
		 {{'f', "a/bc/f", "1"}, {'f', "a/b/f", "2"}}, 0, "a/bc/f\na/b/f\n",
		 {"a/", "a/b/", "a/b/f", "a/bc/", "a/bc/f"}},
		{"a folder below the held one", {},
		 {{'f', "a/f", "1"}, {'f', "a/b/f", "2"}, {'f', "ab/f", "3"}}, 0, "a/f\na/b/f\nab/f\n",
		 {"a/", "a/b/", "a/b/f", "a/f", "ab/", "ab/f"}},
		{"a/.. after an entry that holds a", {}, {{'f', "a/f", "1"}, {'s', "a/..", "t"}}, 1,
		 "a/f\nUnsafe path a/..\n", {"a/", "a/f"}},
		{"a/b/.. after an entry that holds a/b", {}, {{'f', "a/b/f", "1"}, {'f', "a/b/..", "x"}}, 1,
		 "a/b/f\nUnsafe path a/b/..\n", {"a/", "a/b/", "a/b/f"}},
		{"a/../f after an entry that holds a", {}, {{'f', "a/f", "1"}, {'f', "a/../f", "x"}}, 1,
		 "a/f\nUnsafe path a/../f\n", {"a/", "a/f"}},
		{"a hard link to a target in the held folder's parent", {},
		 {{'f', "a/f", "1"}, {'f', "a/b/g", "2"}, {'h', "a/b/h", "a/f"}}, 0, "a/f\na/b/g\na/b/h\n",
		 {"a/", "a/b/", "a/b/g", "a/b/h", "a/f"}},
		{"repeated slashes in the name of a file to make", {}, {{'f', "x//y", "1"}}, 0, "x//y\n",
		 {"x/", "x/y"}},
		{"repeated slashes between folders to make", {}, {{'f', "p//q/f", "1"}, {'f', "p/q//g", "2"}}, 0,
		 "p//q/f\np/q//g\n", {"p/", "p/q/", "p/q/f", "p/q/g"}},
		{"repeated slashes after a held folder", {}, {{'f', "a/x", "1"}, {'f', "a//b/f", "2"}}, 0,
		 "a/x\na//b/f\n", {"a/", "a/b/", "a/b/f", "a/x"}},
		{"a dot folder after a held folder", {}, {{'f', "a/x", "1"}, {'f', "a/./b/f", "2"}}, 0,
		 "a/x\na/./b/f\n", {"a/", "a/b/", "a/b/f", "a/x"}},
		{"a folder made for a link, then a file in it", {},
		 {{'s', "n/l", "t"}, {'f', "n/f", "1"}, {'h', "n/m/h", "n/f"}}, 0, "n/l\nn/f\nn/m/h\n",
		 {"n/", "n/f", "n/l", "n/m/", "n/m/h"}},
	};
	for (int mode : FALLBACKS) {
		for (const Row &r : rows) {
			SCOPED_TRACE(std::string(r.name) + ", mode " + std::to_string(mode));
			for (const std::string &f : r.before) ASSERT_EQ(mkdir(f.c_str(), 0755), 0);
			std::string s = stream_of(r.units);
			// Set for the run alone, so that the setup before it and the checks after it work in
			// mode 0.
			zirf_fallback = mode;
			ReaderRun run = run_reader(s.data(), s.size(), true, ReaderOptions());
			zirf_fallback = 0;
			EXPECT_EQ(run.result, r.result);
			EXPECT_EQ(run.err, r.err);
			EXPECT_EQ(run.fds, "");
			// Entries made before a refused one stay. Had the refused a/../f been made all the
			// same, it would show here as an extra f.
			EXPECT_EQ(list_tree("."), r.tree);
			EXPECT_EQ(list_tree(outside), Tree{});
			// Without this the next row would find folders it is meant to make, and its mkdir
			// calls could fail on names already there.
			empty_folder(".");
		}
	}
}
