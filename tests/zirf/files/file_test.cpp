// Regular-file entries: data, checksums, modes, existing files, failures.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/race_support.h"
#include "support/reader.h"
#include "support/support.h"
#include "utils/zirf.h"
#include "zstream.h"

namespace {

// A regular-file record with the checksum and mode fields given raw.
std::string
raw_file(const std::string &path, const std::string &data, const std::string &sum,
	 const std::string &mode = "")
{
	return zs_len((int)path.size()) + path + zs_datalen((uint32_t)data.size()) + data + sum + mode;
}

std::string
good_sum(const std::string &data)
{
	return zs_sum(zs_checksum(data.data(), data.size()));
}

}  // namespace

class ZirfFile : public TempDir {};

TEST_F(ZirfFile, ContentsComeOutIdentical)
{
	const size_t sizes[] = {0, 1, 4095, 4096, 4097, 8192, 100001};
	std::string s = zs_header(false);
	std::string progress;
	for (size_t n : sizes) {
		std::string path = "a/b/s" + std::to_string(n);
		zs_file(s, path, pattern(n), false);
		progress += path + "\n";
	}
	zs_end(s);
	RunResult r = run_zirf({"-i"}, s);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, progress);
	for (size_t n : sizes) {
		SCOPED_TRACE(n);
		std::string path = "a/b/s" + std::to_string(n);
		EXPECT_EQ(read_file(path), pattern(n));
		// Without modes in the archive, files are read-only for everyone.
		EXPECT_EQ(mode_of(path), 0444u);
	}
}

TEST_F(ZirfFile, ModesAreExactWhateverTheUmask)
{
	struct Row {
		const char *field;
		mode_t umask;
		unsigned mode;
	};
	const Row rows[] = {
		{"755", 022, 0755}, {"644", 077, 0644}, {"777", 077, 0777}, {"000", 022, 0},
		{"600", 0, 0600},   {" 44", 077, 044},  {"+12", 022, 012},
		// No octal number: read-only, as without modes.
		{"abc", 0, 0444},   {"9zz", 0, 0444},   {"-77", 0, 0444},
	};
	int n = 0;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.field);
		std::string path = "d" + std::to_string(n++) + "/f";
		std::string s = zs_header(true) + raw_file(path, "xy", good_sum("xy"), r.field) + "0000";
		mode_t old = umask(r.umask);
		RunResult res = run_zirf({"-m", "-i", "-q"}, s);
		umask(old);
		EXPECT_EQ(res.status, 0);
		EXPECT_EQ(res.err, "");
		EXPECT_EQ(mode_of(path), r.mode);
		// Modes without the owner's read bit keep anyone but root out:
		// the data is read once the owner may read it.
		EXPECT_EQ(chmod(path.c_str(), 0600), 0);
		EXPECT_EQ(read_file(path), "xy");
	}
}

TEST_F(ZirfFile, FailuresLeaveNoPartialFile)
{
	std::string ok = raw_file("ok", "fine", good_sum("fine"));
	std::string data = pattern(5000);
	std::string longname(300, 'n');
	struct Row {
		const char *name;
		std::vector<std::string> args;
		std::string stream;
		std::string err;
		Tree left;
	};
	const Row rows[] = {
		{"checksum mismatch", {"-i"}, ok + raw_file("bad", data, zs_sum(12345)) + "0000",
		 "ok\nChecksum mismatch " + std::to_string(zs_checksum(data.data(), data.size())) +
			 ":12345 for bad\n",
		 {"ok"}},
		{"mismatch in a new folder", {"-i"}, ok + raw_file("d/e/bad", "abc", zs_sum(1)),
		 "ok\nChecksum mismatch 38404390:1 for d/e/bad\n", {"d/", "d/e/", "ok"}},
		{"checksum that is no number", {"-i"}, raw_file("bad", "abc", "checksum!!"),
		 "Checksum mismatch 38404390:0 for bad\n", {}},
		{"data cut short", {"-i"}, ok + zs_len(3) + "bad" + zs_datalen(5000) + data.substr(0, 4500),
		 "ok\nPremature EOF on bad\n", {"ok"}},
		{"checksum cut short", {"-i"}, ok + raw_file("bad", data, "00000"),
		 "ok\nsrc/zirf.cpp:@: chksum read: Success\n", {"ok"}},
		{"mode cut short", {"-i", "-m"},
		 raw_file("ok", "a", good_sum("a"), "644") + raw_file("bad", data, good_sum(data), "6"),
		 "ok\nsrc/zirf.cpp:@: mode read: Success\n", {"ok"}},
		{"folder is a file", {"-i"}, ok + raw_file("ok/x", "abc", good_sum("abc")),
		 "ok\nsrc/zirf.cpp:@: ok/x: Not a directory\n", {"ok"}},
		{"folder cannot be made", {"-i"}, raw_file(longname + "/x", "abc", good_sum("abc")),
		 "\nsrc/zirf.cpp:@: " + longname + "/x: File name too long\n",
		 {}},
		{"list mode still verifies", {"-p"}, ok + raw_file("bad", "abc", zs_sum(7)),
		 "ok\nChecksum mismatch 38404390:7 for bad\n", {}},
	};
	int n = 0;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		std::string dir = "run" + std::to_string(n++);
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
		bool modes = std::find(r.args.begin(), r.args.end(), "-m") != r.args.end();
		RunResult res = run_zirf(r.args, zs_header(modes) + r.stream, {}, dir);
		EXPECT_EQ(res.status, 1);
		EXPECT_TRUE(err_like(res.err, r.err)) << "stderr: [" << res.err << "]";
		EXPECT_EQ(list_tree(dir), r.left);
	}
}

TEST_F(ZirfFile, ShortWriteRemovesTheFile)
{
	std::string s = zs_header(false);
	zs_file(s, "big", pattern(20000), false);
	zs_end(s);
	int in = memfd_create("stream", MFD_CLOEXEC);
	ASSERT_TRUE(in >= 0 && set_input(in, s.data(), s.size())) << strerror(errno);
	RunSetup setup;
	setup.input_fd = in;
	// Writes past 10000 bytes fail with EFBIG instead of a signal.
	setup.before_exec = [] {
		struct rlimit rl = {10000, 10000};
		setrlimit(RLIMIT_FSIZE, &rl);
		signal(SIGXFSZ, SIG_IGN);
	};
	RunResult r = run_setup({build_path("zirf"), "-i"}, "", setup);
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(err_like(r.err, "src/zirf.cpp:@: big: File too large\n")) << r.err;
	EXPECT_TRUE(list_tree(".").empty());
	close(in);
}

namespace {

// Where a name that an entry's file must take stands before the run or
// comes while the run goes on.
enum Where {
	TOP,			// "f" at the top, nothing made before it
	SUBFOLDER,		// "s/f" in a folder there before
	AFTER_NEW_FOLDER,	// "f" at the top, after an entry in a new folder
	TWICE_IN_NEW_FOLDER,	// "d/f" made by an earlier entry in a folder this run made
	DANGLING_LINK,		// "f" is a symbolic link that leads nowhere
	APPEARS,		// "f" made at the top while the data streams in
	APPEARS_IN_NEW_FOLDER,	// "d/f" made so, in a folder this run made
};

// zirf with the options args, fed first, then (once zirf has taken all of
// it: it is past the look at the entry's name and waits for more data, or
// has stopped) between() is run, then rest; out holds what zirf left unread.
RunResult
run_in_steps(const std::vector<std::string> &args, const std::string &first,
	     const std::string &rest, const std::function<void()> &between)
{
	RunResult r;
	Staged z(args, 0, true);
	if (!z.started()) {
		ADD_FAILURE() << strerror(errno);
		return r;
	}
	EXPECT_TRUE(z.send(first));
	between();
	r.status = z.finish(rest, &r.err);
	r.out = z.unread();
	return r;
}

// Writes the existing file: contents, mode 0640, a time long past.
void
put_existing(const std::string &path, const std::string &contents)
{
	write_file(path, contents, 0640);
	struct timeval past[2] = {{1000000, 0}, {1000000, 0}};
	ASSERT_EQ(utimes(path.c_str(), past), 0);
}

}  // namespace

// An existing name is never changed, whether it was there before, came
// from an earlier entry or appeared while the data streamed in; what is
// judged, and when (before the data or after it), shows in the message and
// in how much of the stream was taken.
TEST_F(ZirfFile, ExistingNamesAreNeverChanged)
{
	const std::string old = pattern(6000);
	const std::string same_size = pattern(6000, 1), other_size = pattern(6001);
	const u32 old_sum = zs_checksum(old.data(), old.size());
	const std::string mismatch = "Checksum mismatch " + std::to_string(old_sum) + ":3 for ";
	struct Row {
		Where where;
		const char *what;
		std::vector<std::string> args;
		std::string data, sum;
		int status;
		std::string err;	// P stands for the entry's path; '@' for digits
		bool data_unread;	// refused before its data: all after its datalen is left
	};
	const Row rows[] = {
		{TOP, "identical", {"-i"}, old, good_sum(old), 0, "P existed but contents match, skipped.\n", false},
		{TOP, "identical, -q", {"-i", "-q"}, old, good_sum(old), 0, "", false},
		{TOP, "same size, other contents", {"-i"}, same_size, good_sum(same_size), 1, "P already exists.\n", false},
		{TOP, "same size, bad checksum", {"-i"}, old, zs_sum(3), 1, mismatch + "P\n", false},
		{TOP, "other size", {"-i"}, other_size, good_sum(other_size), 1, "src/zirf.cpp:@: P: File exists\n", true},
		{SUBFOLDER, "identical", {"-i"}, old, good_sum(old), 0, "P existed but contents match, skipped.\n", false},
		{SUBFOLDER, "same size, other contents", {"-i"}, same_size, good_sum(same_size), 1, "P already exists.\n",
		 false},
		{SUBFOLDER, "other size", {"-i"}, other_size, good_sum(other_size), 1, "src/zirf.cpp:@: P: File exists\n",
		 true},
		{AFTER_NEW_FOLDER, "identical", {"-i"}, old, good_sum(old), 0,
		 "n/g\nP existed but contents match, skipped.\n", false},
		{AFTER_NEW_FOLDER, "same size, other contents", {"-i"}, same_size, good_sum(same_size), 1,
		 "n/g\nP already exists.\n", false},
		{AFTER_NEW_FOLDER, "other size", {"-i"}, other_size, good_sum(other_size), 1,
		 "n/g\nsrc/zirf.cpp:@: P: File exists\n", true},
		// In a folder this run made, nothing is looked at before the data:
		// the other size too is found when the file is named.
		{TWICE_IN_NEW_FOLDER, "identical", {"-i"}, old, good_sum(old), 0,
		 "P\nP existed but contents match, skipped.\n", false},
		{TWICE_IN_NEW_FOLDER, "identical, -q", {"-i", "-q"}, old, good_sum(old), 0, "", false},
		{TWICE_IN_NEW_FOLDER, "same size, other contents", {"-i"}, same_size, good_sum(same_size), 1,
		 "P\nP already exists.\n", false},
		{TWICE_IN_NEW_FOLDER, "same size, bad checksum", {"-i"}, old, zs_sum(3), 1, "P\n" + mismatch + "P\n",
		 false},
		{TWICE_IN_NEW_FOLDER, "other size", {"-i"}, other_size, good_sum(other_size), 1,
		 "P\nsrc/zirf.cpp:@: P: File exists\n", false},
		// A symbolic link is never followed, nor compared.
		{DANGLING_LINK, "any data", {"-i"}, old, good_sum(old), 1, "src/zirf.cpp:@: P: File exists\n", true},
		{DANGLING_LINK, "any data, -f", {"-i", "-f"}, old, good_sum(old), 1, "src/zirf.cpp:@: P: File exists\n",
		 true},
		{DANGLING_LINK, "empty", {"-i"}, "", good_sum(""), 1, "src/zirf.cpp:@: P: File exists\n", true},
		// The name was free when it was looked at: whatever came meanwhile
		// is not the run's, and stays.
		{APPEARS, "identical", {"-i"}, old, good_sum(old), 1, "src/zirf.cpp:@: P: File exists\n", false},
		{APPEARS, "same size, other contents", {"-i"}, same_size, good_sum(same_size), 1,
		 "src/zirf.cpp:@: P: File exists\n", false},
		{APPEARS, "same size, bad checksum", {"-i"}, old, zs_sum(3), 1, mismatch + "P\n", false},
		{APPEARS, "other size", {"-i"}, other_size, good_sum(other_size), 1, "src/zirf.cpp:@: P: File exists\n",
		 false},
		{APPEARS_IN_NEW_FOLDER, "identical", {"-i"}, old, good_sum(old), 0,
		 "d/g\nP existed but contents match, skipped.\n", false},
		{APPEARS_IN_NEW_FOLDER, "same size, other contents", {"-i"}, same_size, good_sum(same_size), 1,
		 "d/g\nP already exists.\n", false},
		{APPEARS_IN_NEW_FOLDER, "other size", {"-i"}, other_size, good_sum(other_size), 1,
		 "d/g\nsrc/zirf.cpp:@: P: File exists\n", false},
	};
	const char *where_names[] = {"at the top",	     "in an existing subfolder",
				     "after an entry in a new folder", "twice in a new folder",
				     "a dangling symbolic link at the name", "appears while the data streams in",
				     "appears in a new folder while the data streams in"};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::string(where_names[r.where]) + ": " + r.what);
		bool in_d = r.where == TWICE_IN_NEW_FOLDER || r.where == APPEARS_IN_NEW_FOLDER;
		std::string path = r.where == SUBFOLDER ? "s/f" : in_d ? "d/f" : "f";
		std::string before = zs_header(false);
		if (r.where == SUBFOLDER) {
			ASSERT_EQ(mkdir("s", 0755), 0);
		}
		if (r.where == TOP || r.where == SUBFOLDER || r.where == AFTER_NEW_FOLDER) {
			put_existing(path, old);
		}
		if (r.where == DANGLING_LINK) {
			ASSERT_EQ(symlink("nowhere", "f"), 0);
		}
		if (r.where == AFTER_NEW_FOLDER) zs_file(before, "n/g", "1", false);
		if (r.where == TWICE_IN_NEW_FOLDER) zs_file(before, "d/f", old, false);
		if (r.where == APPEARS_IN_NEW_FOLDER) zs_file(before, "d/g", "1", false);
		std::string head =
			before + zs_len((int)path.size()) + path + zs_datalen((u32)r.data.size());
		std::string tail = r.data + r.sum + "0000";
		// The first part ends in the data, where the data has bytes.
		size_t part = std::min<size_t>(2000, r.data.size());
		bool appears = r.where == APPEARS || r.where == APPEARS_IN_NEW_FOLDER;
		RunResult res =
			run_in_steps(r.args, head + tail.substr(0, part), tail.substr(part), [&] {
				if (appears) put_existing(path, old);
			});
		EXPECT_EQ(res.status, r.status);
		std::string want = r.err;
		for (size_t at; (at = want.find('P')) != std::string::npos;) {
			want.replace(at, 1, path);
		}
		EXPECT_TRUE(err_like(res.err, want)) << "stderr: [" << res.err << "]";
		EXPECT_EQ(res.out, r.data_unread ? tail : r.status ? "0000" : "");
		if (r.where == DANGLING_LINK) {
			EXPECT_EQ(link_of("f"), "nowhere");
		} else {
			EXPECT_EQ(read_file(path), old);
			EXPECT_EQ(mode_of(path), r.where == TWICE_IN_NEW_FOLDER ? 0444u : 0640u);
			struct stat st;
			ASSERT_EQ(lstat(path.c_str(), &st), 0);
			EXPECT_EQ(st.st_nlink, 1u);
			if (r.where != TWICE_IN_NEW_FOLDER) {
				EXPECT_EQ(st.st_mtime, 1000000);
			}
		}
		std::string folder =
			path.find('/') == std::string::npos ? "." : path.substr(0, path.find('/'));
		for (const std::string &n : folder_names(folder)) {
			EXPECT_NE(n.compare(0, 6, ".zirf-"), 0) << n << " left behind";
		}
		empty_folder(".");
	}
}

TEST_F(ZirfFile, BadChecksumAllowedByTheEnvironment)
{
	std::string s = zs_header(false) + raw_file("bad", "abc", zs_sum(1)) + raw_file("next", "n", good_sum("n")) +
			raw_file("empty", "", zs_sum(5)) + "0000";
	RunResult r = run_zirf({"-i"}, s, {{"_ZAV_ALLOW_BAD_CRC", ""}});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "bad\nnext\nempty\n");
	EXPECT_EQ(read_file("bad"), "abc");
	EXPECT_EQ(read_file("next"), "n");
	EXPECT_EQ(read_file("empty"), "");
}

TEST_F(ZirfFile, ProgressLines)
{
	std::string s = zs_header(false);
	zs_file(s, "a", "1", false);
	zs_symlink(s, "l", "a");
	zs_file(s, "b", "2", false);
	zs_end(s);
	struct Row {
		std::vector<std::string> args;
		std::string err;
	};
	const Row rows[] = {
		{{"-p"}, "a\nl\nb\n"},
		{{"-p", "-q"}, ""},
		{{"-p", "-r"}, "l\r\n"},
		{{"-p", "-r", "-q"}, ""},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.args.size());
		RunResult res = run_zirf(r.args, s);
		EXPECT_EQ(res.status, 0);
		EXPECT_EQ(res.err, r.err);
	}
	EXPECT_TRUE(list_tree(".").empty());
}

// done counts the data bytes taken from the stream over all entries, in both
// modes and for existing files too.
TEST_F(ZirfFile, DoneCountsDataBytes)
{
	write_file("old", "12345");
	std::string s = zs_header(false);
	zs_file(s, "a", pattern(5000), false);
	zs_file(s, "old", "12345", false);
	zs_symlink(s, "l", "target");
	zs_file(s, "b", "xyz", false);
	zs_end(s);
	for (bool extract : {false, true}) {
		SCOPED_TRACE(extract);
		ReaderOptions o;
		o.quiet = true;
		ReaderRun r = run_reader(s.data(), s.size(), extract, o);
		EXPECT_EQ(r.result, 0) << r.err;
		EXPECT_EQ(r.done, 5008u);
	}
}

// An existing file larger than one mapped window of the comparison (64 MiB),
// whose head, tail and the bytes round the window's edge differ from its
// middle, is compared whole, each part at its own offset.  Sparse, so that
// it costs no disk.
TEST_F(ZirfFile, IdenticalFileOverSixtyFourMiBMatches)
{
	const off_t window = 64 << 20;
	const size_t size = (size_t)window + 5000;
	std::string contents(size, '\0');
	const std::string head = pattern(4096, 1), edge = pattern(64, 2), tail = pattern(4096, 3);
	contents.replace(0, head.size(), head);
	contents.replace((size_t)window - 32, edge.size(), edge);
	contents.replace(size - tail.size(), tail.size(), tail);
	int fd = open("big", O_WRONLY | O_CREAT | O_EXCL, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
	ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), (ssize_t)head.size());
	ASSERT_EQ(pwrite(fd, edge.data(), edge.size(), window - 32), (ssize_t)edge.size());
	ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), (off_t)(size - tail.size())),
		  (ssize_t)tail.size());
	ASSERT_EQ(close(fd), 0);
	struct Row {
		const char *name;
		size_t changed;	// the byte of the entry's data that differs; size: none
		int result;
		std::string err;
	};
	const Row rows[] = {
		{"identical", size, 0, "big existed but contents match, skipped.\n"},
		{"the last byte differs", size - 1, 1, "big already exists.\n"},
		{"the last byte of the first window differs", (size_t)window - 1, 1, "big already exists.\n"},
		{"the first byte of the second window differs", (size_t)window, 1, "big already exists.\n"},
		{"the first byte differs", 0, 1, "big already exists.\n"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		std::string data = contents;
		if (r.changed < size) data[r.changed] ^= 0x55;
		std::string s = zs_header(false);
		zs_file(s, "big", data, false);
		zs_end(s);
		ReaderRun run = run_reader(s.data(), s.size(), true, ReaderOptions());
		EXPECT_EQ(run.result, r.result);
		EXPECT_EQ(run.err, r.err);
		EXPECT_EQ(run.fds, "");
	}
	EXPECT_EQ(folder_names("."), std::vector<std::string>{"big"});
}
