// Hostile archives, one row each: whatever the stream says, nothing outside
// the current directory changes, no run hangs, and a name that was there is
// never lost.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/support.h"
#include "zstream.h"

namespace {

std::string
header(void)
{
	return zs_header(false);
}

std::string
ended(std::string s)
{
	zs_end(s);
	return s;
}

// 500 names in 1023 bytes.
std::string
five_hundred_names(void)
{
	std::string s;
	for (int i = 0; i < 500; i++) s += (i ? "/" : "") + std::string(i < 24 ? 2 : 1, 'n');
	return s;
}

struct Row {
	const char *name;
	std::vector<std::string> args;
	std::function<void(const std::string &outside)> setup;	// in the empty work folder
	std::function<std::string(const std::string &outside)> stream;
	int status;
	std::string err;	// '@' stands for a source line number
	Tree tree;		// list_tree(".") afterwards; empty: not checked
	std::function<void(const std::string &outside)> check;	// more, when given
};

void
nothing(const std::string &)
{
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
};

TEST_F(ZirfHostile, NothingOutsideChanges)
{
	const std::string five_hundred = five_hundred_names();
	const Row rows[] = {
		{"-f, a symbolic link over a folder that holds a file", {"-i", "-f"},
		 [](const std::string &) {
			 ASSERT_EQ(mkdir("d", 0755), 0);
			 write_file("d/keep", "keep\n");
		 },
		 [](const std::string &) {
			 std::string s = header();
			 zs_symlink(s, "d", "elsewhere");
			 return ended(s);
		 },
		 1, "src/zirf.cpp:@: d: File exists\n", {"d/", "d/keep"},
		 [](const std::string &) { EXPECT_EQ(read_file("d/keep"), "keep\n"); }},
		{"-f, a hard link over a folder that holds a file", {"-i", "-f"},
		 [](const std::string &) {
			 ASSERT_EQ(mkdir("d", 0755), 0);
			 write_file("d/keep", "keep\n");
		 },
		 [](const std::string &) {
			 std::string s = header();
			 zs_file(s, "f", "target", false);
			 zs_hardlink(s, "d", "f", false);
			 return ended(s);
		 },
		 1, "f\nsrc/zirf.cpp:@: d: File exists\n", {"d/", "d/keep", "f"},
		 [](const std::string &) { EXPECT_EQ(read_file("d/keep"), "keep\n"); }},
		{"-f, a hard link to a missing target over a file", {"-i", "-f"},
		 [](const std::string &) { write_file("victim", "precious\n"); },
		 [](const std::string &) {
			 std::string s = header();
			 zs_hardlink(s, "victim", "missing", false);
			 return ended(s);
		 },
		 1, "src/zirf.cpp:@: victim: No such file or directory\n", {"victim"},
		 [](const std::string &) { EXPECT_EQ(read_file("victim"), "precious\n"); }},
		{"a FIFO at the path of an empty file", {"-i"},
		 [](const std::string &) { ASSERT_EQ(mkfifo("fifo", 0644), 0); },
		 [](const std::string &) {
			 std::string s = header();
			 zs_file(s, "fifo", "", false);
			 zs_file(s, "after", "1", false);
			 return ended(s);
		 },
		 // Only a regular file can match: the FIFO is neither opened nor
		 // taken for an empty file.
		 1, "src/zirf.cpp:@: fifo: File exists\n", {"fifo"}, nullptr},
		{"100,000 restarts", {"-i"}, nothing,
		 [](const std::string &) {
			 std::string s = header();
			 zs_file(s, "first", "1", false);
			 for (int i = 0; i < 100000; i++) zs_restart(s, false);
			 zs_file(s, "last", "2", false);
			 return ended(s);
		 },
		 0, "first\nlast\n", {"first", "last"}, nullptr},
		{"a path of 1023 bytes in 500 names", {"-i", "-q"}, nothing,
		 [five_hundred](const std::string &) {
			 std::string s = header();
			 zs_file(s, five_hundred, "deep\n", false);
			 return ended(s);
		 },
		 0, "", {},
		 [five_hundred](const std::string &) {
			 EXPECT_EQ(five_hundred.size(), 1023u);
			 EXPECT_EQ(read_file(five_hundred), "deep\n");
			 EXPECT_EQ(list_tree(".").size(), 500u);
		 }},
	};
	write_file(outside + "/secret", "secret\n");
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		r.setup(outside);
		RunResult res = run_zirf(r.args, r.stream(outside));
		EXPECT_EQ(res.status, r.status);
		EXPECT_TRUE(err_like(res.err, r.err)) << "stderr: [" << res.err << "]";
		if (!r.tree.empty()) {
			EXPECT_EQ(list_tree("."), r.tree);
		}
		if (r.check) r.check(outside);
		expect_outside_untouched();
		empty_folder(".");
	}
}
