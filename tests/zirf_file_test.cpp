// Regular-file entries: data, checksums, modes, existing files, failures.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/reader.h"
#include "support/support.h"
#include "utils/zirf.h"
#include "zstream.h"

namespace {

// The mask keeps the set-user-ID, set-group-ID and sticky bits next to the nine permission bits,
// so a stray one fails the comparison too. lstat does not follow links: a symbolic link left in
// place of the file would show its own mode.
unsigned
mode_of(const std::string &path)
{
	struct stat st;
	EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
	return st.st_mode & 07777;
}

// A regular-file record with the checksum and mode fields given raw.
std::string
raw_file(const std::string &path, const std::string &data, const std::string &sum,
	 const std::string &mode = "")
{
	// Nothing here checks that sum or mode fits data, which lets a caller build wrong or shortened
	// fields. An empty mode gives the layout for a header without modes; under a header with modes
	// the caller must pass one, or the next bytes are taken for it.
	return zs_len((int)path.size()) + path + zs_datalen((uint32_t)data.size()) + data + sum + mode;
}

std::string
good_sum(const std::string &data)
{
	return zs_sum(zs_checksum(data.data(), data.size()));
}

}  // namespace

class ZirfFile : public TempDir {};

// The sizes sit on and around multiples of 4096: none, one byte, one short, exact, one over, two
// blocks, and 100001, which is 24 blocks and 1697 bytes. The entries share a/b, so the first makes
// the folders and the later ones must cope with finding them there.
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

// The umask is set in this process and inherited by zirf. A mode merely passed to open would be
// cut by it: 644 under umask 077 would come out as 0600, not the 0644 wanted here.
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
		// Put back before anything else is created, so that one row's umask does not reach later
		// rows.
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

// Each row ends in status 1, and left is the exact tree that must remain: complete entries before
// the failure stay, the failing file does not, and folders already made for it do. In a mismatch
// message the first number is the sum of the data and the second the one in the stream, so "abc"
// with a field of 1 gives 38404390:1.
TEST_F(ZirfFile, FailuresLeaveNoPartialFile)
{
	std::string ok = raw_file("ok", "fine", good_sum("fine"));
	std::string data = pattern(5000);
	// 300 characters is over the 255-byte limit that Linux file systems commonly put on one name,
	// so making the folder itself fails.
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
		// The header has to agree with -m. Otherwise the run would stop at a version mismatch and
		// never reach the record under test.
		bool modes = std::find(r.args.begin(), r.args.end(), "-m") != r.args.end();
		RunResult res = run_zirf(r.args, zs_header(modes) + r.stream, {}, dir);
		EXPECT_EQ(res.status, 1);
		EXPECT_TRUE(err_like(res.err, r.err)) << "stderr: [" << res.err << "]";
		EXPECT_EQ(list_tree(dir), r.left);
	}
}

// The data is twice the size limit, so writing fails when part of the file may already be on disk.
// Input and error output are memory files, which keeps the folder empty unless zirf leaves
// something in it.
TEST_F(ZirfFile, ShortWriteRemovesTheFile)
{
	std::string s = zs_header(false);
	zs_file(s, "big", pattern(20000), false);
	zs_end(s);
	int in = memfd_create("stream", 0), err = memfd_create("err", 0);
	ASSERT_GE(in, 0);
	ASSERT_EQ(write(in, s.data(), s.size()), (ssize_t)s.size());
	// The child shares this file offset, which the write left at the end; without the seek zirf
	// would see an empty input.
	lseek(in, 0, SEEK_SET);
	pid_t pid = fork();
	if (pid == 0) {
		// Writes past 10000 bytes fail with EFBIG instead of a signal.
		struct rlimit rl = {10000, 10000};
		// Set between fork and exec, the limit, the ignored signal and the alarm all carry over
		// into zirf but leave the test process alone. If zirf hangs, the alarm kills it and the
		// WIFEXITED check fails.
		setrlimit(RLIMIT_FSIZE, &rl);
		signal(SIGXFSZ, SIG_IGN);
		alarm(20);
		dup2(in, 0);
		dup2(err, 2);
		execl(build_path("zirf").c_str(), "zirf", "-i", (char *)nullptr);
		_exit(127);
	}
	int st = 0;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
	std::string text(4096, 0);
	// pread at 0 is needed because zirf's writes moved the offset shared through err.
	text.resize((size_t)pread(err, &text[0], text.size(), 0));
	EXPECT_TRUE(err_like(text, "src/zirf.cpp:@: big: File too large\n")) << text;
	EXPECT_TRUE(list_tree(".").empty());
	close(in);
	close(err);
}

TEST_F(ZirfFile, ExistingFilesAreNeverChanged)
{
	std::string other_size = raw_file("f", "abcd", good_sum("abcd"));
	struct Row {
		const char *name;
		std::vector<std::string> args;
		std::string stream;
		int status;
		std::string err;
		// For "other size" the cut is 1 + 4 + 10 = 15 bytes: the path "f", its length field and
		// the data length field. The four data bytes and the checksum must still be unread.
		std::string unread;	// what zirf must leave on standard input
	};
	const Row rows[] = {
		{"identical", {"-i"}, raw_file("f", "abc", good_sum("abc")) + raw_file("g", "1", good_sum("1")) + "0000",
		 0, "f existed but contents match, skipped.\ng\n", ""},
		{"identical, -q", {"-i", "-q"}, raw_file("f", "abc", good_sum("abc")) + "0000", 0, "", ""},
		{"same size, other contents", {"-i"}, raw_file("f", "xyz", good_sum("xyz")) + "0000", 1,
		 "f already exists.\n", "0000"},
		{"same size, bad checksum", {"-i"}, raw_file("f", "abc", zs_sum(3)) + "0000", 1,
		 "Checksum mismatch 38404390:3 for f\n", "0000"},
		// Reported before the data is read.
		{"other size", {"-i"}, other_size + "0000", 1, "src/zirf.cpp:@: f: File exists\n",
		 other_size.substr(1 + 4 + 10) + "0000"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		write_file("f", "abc", 0640);
		// An old time exposes a rewrite with the same bytes, which the contents and mode checks
		// alone would miss.
		struct timeval past[2] = {{1000000, 0}, {1000000, 0}};
		ASSERT_EQ(utimes("f", past), 0);
		RunResult res = run_then_cat(r.args, zs_header(false) + r.stream);
		EXPECT_EQ(res.status, r.status);
		EXPECT_TRUE(err_like(res.err, r.err)) << "stderr: [" << res.err << "]";
		EXPECT_EQ(res.out, r.unread);
		EXPECT_EQ(read_file("f"), "abc");
		EXPECT_EQ(mode_of("f"), 0640u);
		struct stat st;
		ASSERT_EQ(lstat("f", &st), 0);
		EXPECT_EQ(st.st_mtime, 1000000);
		remove_tree("f");
		remove_tree("g");
	}
}

// In a folder the run made itself, zirf does not look before writing: an
// entry that comes twice meets its first copy when it is named, and is
// judged as a file that was there before (the other size only after the
// data has been read).
TEST_F(ZirfFile, EntryTwiceInANewFolder)
{
	const std::string first = raw_file("d/f", "abc", good_sum("abc"));
	struct Row {
		const char *name;
		std::string second;
		int status;
		std::string err;
	};
	const Row rows[] = {
		{"identical", raw_file("d/f", "abc", good_sum("abc")), 0,
		 "d/f\nd/f existed but contents match, skipped.\n"},
		{"same size, other contents", raw_file("d/f", "xyz", good_sum("xyz")), 1,
		 "d/f\nd/f already exists.\n"},
		{"other size", raw_file("d/f", "abcd", good_sum("abcd")), 1,
		 "d/f\nsrc/zirf.cpp:@: d/f: File exists\n"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		RunResult res = run_then_cat({"-i"}, zs_header(false) + first + r.second + "0000");
		EXPECT_EQ(res.status, r.status);
		EXPECT_TRUE(err_like(res.err, r.err)) << "stderr: [" << res.err << "]";
		// A failing second record has been read whole in each case, so just the end marker is
		// left; a successful run takes that as well.
		EXPECT_EQ(res.out, r.status ? "0000" : "");
		EXPECT_EQ(list_tree("d"), Tree{"f"});
		EXPECT_EQ(read_file("d/f"), "abc");
		remove_tree("d");
	}
}

// A mismatch on the first entry must not disturb the position in the stream, which "next" shows,
// and an entry without data is let through in the same way.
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
	// With -r the expected text holds the link's name and a carriage return, nothing for the two
	// regular files, and a newline at the end.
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
	// Already there with the same contents, so extraction has nothing to write for it but still
	// takes its five bytes from the stream.
	write_file("old", "12345");
	std::string s = zs_header(false);
	zs_file(s, "a", pattern(5000), false);
	zs_file(s, "old", "12345", false);
	zs_symlink(s, "l", "target");
	zs_file(s, "b", "xyz", false);
	zs_end(s);
	// Listing goes first because it creates nothing; extraction then finds only "old" in its way.
	for (bool extract : {false, true}) {
		SCOPED_TRACE(extract);
		ReaderOptions o;
		o.quiet = true;
		ReaderRun r = run_reader(s.data(), s.size(), extract, o);
		EXPECT_EQ(r.result, 0) << r.err;
		// 5000 + 5 + 3 bytes of file data; the six bytes of the link's target are not counted.
		EXPECT_EQ(r.done, 5008u);
	}
}
