// A disk that fills up, runs out of inodes or is read-only: each failure is
// named, ends the read with status 1, and leaves the entries before it
// intact and no partial entry.  The small disks are tmpfs mounts in a
// private mount namespace (unshare -m), which needs root; where it cannot be
// made, the tests say so and skip.
#include <string>
#include <vector>

#include "support/support.h"
#include "zstream.h"

namespace {

// What run_mounted exits with when a mount cannot be made.
constexpr int NO_NAMESPACE = 77;

}  // namespace

// The parameter: "" for one thread, or the -j option of worker threads,
// which zirf is run with after its other arguments.
class ZirfDiskFault : public TempDir, public ::testing::WithParamInterface<const char *> {
protected:
	void SetUp() override
	{
		TempDir::SetUp();
		// A tmpfs mounted in a private namespace of its own, or why not.
		RunResult r = run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
				   "mkdir probe && mount -t tmpfs -o size=4k tmpfs probe"});
		remove_tree("probe");
		if (r.status != 0) {
			GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace (status "
				     << r.status << "): " << r.err;
		}
	}

	// Runs zirf with args in a private mount namespace, inside the folder
	// "mnt" of the work folder once the shell commands mount (run in the
	// work folder) have mounted it; "after" then receives a copy of what
	// mnt holds.  The input comes through a pipe, or from_file, from a
	// regular file beside mnt.
	RunResult run_mounted(const std::string &mount, const std::vector<std::string> &args,
			      const std::string &input, bool from_file = false)
	{
		if (from_file) write_file("input", input);
		std::string script = "mkdir mnt && { " + mount + "; } || exit " +
				     std::to_string(NO_NAMESPACE) + "\ncd mnt && \"$0\" \"$@\"" +
				     (from_file ? " < ../input" : "") +
				     "; st=$?\ncd .. && cp -a mnt after; exit $st";
		std::vector<std::string> argv{"/usr/bin/unshare", "-m", "--propagation", "private",
					      "/bin/sh", "-c", script, build_path("zirf")};
		argv.insert(argv.end(), args.begin(), args.end());
		if (*GetParam()) argv.push_back(GetParam());
		return run(argv, from_file ? std::string() : input);
	}
};

TEST_P(ZirfDiskFault, FullDiskKeepsTheFirstFile)
{
	const std::string first = pattern(20000), second = pattern(100000);
	std::string s = zs_header(false);
	zs_file(s, "first", first, false);
	zs_file(s, "second", second, false);
	zs_file(s, "third", "3", false);
	zs_end(s);
	RunResult r = run_mounted("mount -t tmpfs -o size=64k tmpfs mnt", {"-i"}, s);
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(err_like(r.err, "first\nsrc/zirf.cpp:@: second: No space left on device\n")) << r.err;
	EXPECT_EQ(list_tree("after"), Tree{"first"});
	EXPECT_EQ(read_file("after/first"), first);
}

// A file too large for what is left, read from a regular file: with -j a
// worker copies it from the input and is the one to meet the full disk.
TEST_P(ZirfDiskFault, FullDiskDuringALargeFileReadFromAFile)
{
	const std::string first = pattern(20000), big = pattern(3 << 20);
	std::string s = zs_header(false);
	zs_file(s, "first", first, false);
	zs_file(s, "big", big, false);
	zs_file(s, "third", "3", false);
	zs_end(s);
	RunResult r = run_mounted("mount -t tmpfs -o size=1m tmpfs mnt", {"-i"}, s, true);
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(err_like(r.err, "first\nsrc/zirf.cpp:@: big: No space left on device\n")) << r.err;
	EXPECT_EQ(list_tree("after"), Tree{"first"});
	EXPECT_EQ(read_file("after/first"), first);
}

TEST_P(ZirfDiskFault, NoInodesLeftForTheFolders)
{
	std::string s = zs_header(false);
	zs_file(s, "first", "1\n", false);
	zs_file(s, "a/b/c/d/second", "2\n", false);
	zs_end(s);
	// The root folder, first, a and b: c finds no inode left.
	RunResult r = run_mounted("mount -t tmpfs -o size=1m,nr_inodes=4 tmpfs mnt", {"-i"}, s);
	EXPECT_EQ(r.status, 1);
	// One report, with the real cause: the second attempt fails only
	// because the folder is not there.
	EXPECT_TRUE(err_like(r.err, "first\n\nsrc/zirf.cpp:@: a/b/c/d/second: No space left on device\n"))
		<< r.err;
	EXPECT_EQ(list_tree("after"), (Tree{"a/", "a/b/", "first"}));
	EXPECT_EQ(read_file("after/first"), "1\n");
}

TEST_P(ZirfDiskFault, ReadOnlyFolderRefusesCleanly)
{
	struct Row {
		const char *name;
		std::vector<std::string> args;
		std::string stream;
		int status;
		std::string err;
	};
	std::string file = zs_header(false), nested = file, link = file, listed = file;
	zs_file(file, "f", "data", false);
	zs_file(nested, "a/f", "data", false);
	zs_symlink(link, "l", "target");
	zs_file(listed, "f", "data", false);
	zs_symlink(listed, "l", "target");
	zs_end(listed);
	const Row rows[] = {
		{"file", {"-i"}, file, 1, "src/zirf.cpp:@: f: Read-only file system\n"},
		{"file in a new folder", {"-i"}, nested, 1,
		 "\nsrc/zirf.cpp:@: a/f: Read-only file system\n"},
		{"symbolic link", {"-i"}, link, 1, "src/zirf.cpp:@: l: Read-only file system\n"},
		{"symbolic link, -f", {"-i", "-f"}, link, 1, "src/zirf.cpp:@: l: Read-only file system\n"},
		{"list mode", {"-p"}, listed, 0, "f\nl\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		RunResult r = run_mounted("mount --bind mnt mnt && mount -o remount,bind,ro mnt", row.args,
					  row.stream);
			EXPECT_EQ(r.status, row.status);
		EXPECT_TRUE(err_like(r.err, row.err)) << r.err;
		EXPECT_EQ(list_tree("."), (Tree{"after/", "mnt/"}));
		remove_tree("after");
		remove_tree("mnt");
	}
}

// A run that fills the disk stops at the entry that did not fit; once there
// is room, running the same stream again completes, the files and links
// made the first time found in place.
TEST_P(ZirfDiskFault, ARerunAfterAFullDiskCompletes)
{
	const std::string first = pattern(20000), second = pattern(100000, 1);
	std::string s = zs_header(true);
	zs_file(s, "d/first", first, true, 0640);
	zs_symlink(s, "d/link", "first");
	zs_hardlink(s, "again", "d/first", true);
	zs_file(s, "d/second", second, true, 0755);
	zs_symlink(s, "late", "d/second");
	zs_end(s);
	write_file("stream", s);
	const std::string script =
		"mkdir mnt && { mount -t tmpfs -o size=64k tmpfs mnt; } || exit " + std::to_string(NO_NAMESPACE) +
		"\ncd mnt && \"$0\" -m -i $1 < ../stream 2>../first.err; echo $? > ../first.status"
		"\ncd .. && mount -o remount,size=1m mnt && cd mnt && \"$0\" -m -i $1 < ../stream; st=$?"
		"\ncd .. && cp -a mnt after; exit $st";
	RunResult r = run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script,
			   build_path("zirf"), GetParam()});
	EXPECT_EQ(read_file("first.status"), "1\n");
	EXPECT_TRUE(err_like(read_file("first.err"),
			     "d/first\nd/link\nagain\nsrc/zirf.cpp:@: d/second: No space left on device\n"))
		<< read_file("first.err");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err,
		  "d/first existed but contents match, skipped.\n"
		  "d/link existed but contents match, skipped.\n"
		  "again existed but contents match, skipped.\n"
		  "d/second\nlate\n");
	EXPECT_EQ(list_tree("after"), (Tree{"again", "d/", "d/first", "d/link", "d/second", "late"}));
	EXPECT_EQ(read_file("after/d/second"), second);
	EXPECT_EQ(link_of("after/late"), "d/second");
}

INSTANTIATE_TEST_SUITE_P(Threads, ZirfDiskFault, ::testing::Values("", "-j8"),
			 [](const ::testing::TestParamInfo<const char *> &p) {
				 return std::string(*p.param ? "Jobs8" : "OneThread");
			 });
