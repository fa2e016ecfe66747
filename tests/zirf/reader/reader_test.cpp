// The archive stream's framing: header, length fields, sender codes,
// restarts, and nothing read past the end marker.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fs.h"
#include "support/reader.h"
#include "support/streams.h"
#include "support/support.h"
#include "utils/zirf.h"
#include "zstream.h"

namespace {

std::string
hdr(bool modes = false)
{
	return zs_header(modes);
}

}  // namespace

class ZirfReader : public TempDir {};

TEST_F(ZirfReader, FramingAndSenderCodes)
{
	struct Row {
		const char *name;
		std::vector<std::string> args;
		std::string stream;
		int status;
		std::string err;
	};
	std::string one_file = hdr();
	zs_file(one_file, "f", "abc", false);
	const Row rows[] = {
		{"empty input", {"-p"}, "", 1, "src/zirf.cpp:@: read: Success\n"},
		{"short header", {"-p"}, "ZIRF v", 1, "src/zirf.cpp:@: read: Success\n"},
		{"header then nothing", {"-p"}, hdr(), 0, ""},
		{"header then nothing, -r", {"-p", "-r"}, hdr(), 0, ""},
		{"end marker", {"-p"}, hdr() + "0000", 0, ""},
		{"end marker, -r", {"-p", "-r"}, hdr() + "0000", 0, "\n"},
		{"end marker, -r -q", {"-p", "-r", "-q"}, hdr() + "0000", 0, ""},
		{"blank end marker", {"-p"}, hdr() + "   0", 0, ""},
		// The other header variant and compressed streams get a line of
		// advice after the message.
		{"modes read without -m", {"-p"}, hdr(true) + "0000", 1,
		 "Version mismatch [ZIRF vm1.4]<>[ZIRF v 1.4]\nThe stream carries modes: run zirf with -m.\n"},
		{"no modes read with -m", {"-p", "-m"}, hdr() + "0000", 1,
		 "Version mismatch [ZIRF v 1.4]<>[ZIRF vm1.4]\nThe stream carries no modes: run zirf without -m.\n"},
		{"gzip", {"-p"}, std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10), 1,
		 "Version mismatch [\x1f\x8b\x08]<>[ZIRF v 1.4]\n"
		 "The stream is compressed with gzip: decompress it first, e.g. gunzip -c file | zirf -p\n"},
		{"bzip2", {"-i", "-m"}, "BZh91AY&SY", 1,
		 "Version mismatch [BZh91AY&SY]<>[ZIRF vm1.4]\n"
		 "The stream is compressed with bzip2: decompress it first, e.g. bunzip2 -c file | zirf -m -i\n"},
		{"xz", {"-i"}, std::string("\xfd" "7zXZ\0\0\x04\xe6\xd6", 10), 1,
		 "Version mismatch [\xfd" "7zXZ]<>[ZIRF v 1.4]\n"
		 "The stream is compressed with xz: decompress it first, e.g. unxz -c file | zirf -i\n"},
		{"zstd", {"-p", "-m"}, std::string("\x28\xb5\x2f\xfd\x24\x05\x29\0\0\x61", 10), 1,
		 std::string("Version mismatch [\x28\xb5\x2f\xfd\x24\x05\x29") + "]<>[ZIRF vm1.4]\n"
		 "The stream is compressed with zstd: decompress it first, e.g. unzstd -c file | zirf -m -p\n"},
		{"lz4", {"-i"}, std::string("\x04\x22\x4d\x18\x64\x70\xb9\0\0\0", 10), 1,
		 std::string("Version mismatch [\x04\x22\x4d\x18\x64\x70\xb9") + "]<>[ZIRF v 1.4]\n"
		 "The stream is compressed with lz4: decompress it first, e.g. lz4 -dc file | zirf -i\n"},
		{"lzip", {"-p"}, std::string("LZIP\x01\x0c\0\x30\x0c\x0a", 10), 1,
		 "Version mismatch [LZIP\x01\x0c]<>[ZIRF v 1.4]\n"
		 "The stream is compressed with lzip: decompress it first, e.g. lzip -dc file | zirf -p\n"},
		{"garbage header", {"-p"}, "0123456789", 1, "Version mismatch [0123456789]<>[ZIRF v 1.4]\n"},
		{"code -2 with blanks", {"-p"}, hdr() + "  -2", 2, "Incomplete archive: lstat failed\n"},
		{"code -3", {"-p"}, hdr() + "-003", 3, "Incomplete archive: readlink failed\n"},
		{"code -4", {"-p"}, hdr() + "-004", 4, "Incomplete archive: open failed\n"},
		{"code -5", {"-p"}, hdr() + "-005", 5, "Incomplete archive: file changed size\n"},
		{"code -6", {"-p"}, hdr() + "-006", 6, "Incomplete archive: JOV lookup failed\n"},
		{"code -1", {"-p"}, hdr() + "-001", 1, "Incomplete archive: unknown error 1\n"},
		{"code -8", {"-p"}, hdr() + "-008", 8, "Incomplete archive: unknown error 8\n"},
		{"code -255", {"-p"}, hdr() + "-255", 255, "Incomplete archive: unknown error 255\n"},
		// The exit status never wraps round to success or to another code.
		{"code -256", {"-p"}, hdr() + "-256", 255, "Incomplete archive: unknown error 256\n"},
		{"code -258", {"-p"}, hdr() + "-258", 255, "Incomplete archive: unknown error 258\n"},
		{"code -999", {"-i"}, hdr() + "-999", 255, "Incomplete archive: unknown error 999\n"},
		{"code, -r", {"-p", "-r"}, hdr() + "  -2", 2, "\nIncomplete archive: lstat failed\n\n"},
		{"code, -r -q", {"-p", "-r", "-q"}, hdr() + "  -2", 2, "Incomplete archive: lstat failed\n"},
		{"code after a record", {"-p"}, one_file + "-004", 4, "f\nIncomplete archive: open failed\n"},
		{"restart", {"-p"}, hdr() + "-007" + hdr() + "0000", 0, ""},
		{"restart with modes", {"-p", "-m"}, hdr(true) + "-007" + hdr(true) + "-002", 2,
		 "Incomplete archive: lstat failed\n"},
		{"restart, wrong header", {"-p"}, hdr() + "-007" + hdr(true) + "0000", 1,
		 "Version mismatch [ZIRF vm1.4]<>[ZIRF v 1.4]\nThe stream carries modes: run zirf with -m.\n"},
		{"restart, header cut", {"-p"}, hdr() + "-007ZIRF", 1, "src/zirf.cpp:@: read: Success\n"},
		{"length of letters", {"-p"}, hdr() + "abcd0000", 1, "Bad length in zirf\n"},
		{"length of blanks", {"-i"}, hdr() + "    0000", 1, "Bad length in zirf\n"},
		{"length of NULs", {"-p"}, hdr() + std::string(4, '\0'), 1, "Bad length in zirf\n"},
		{"length 1024", {"-p"}, hdr() + "1024" + std::string(1024, 'a'), 1, "Bad length in zirf\n"},
		{"length 9999", {"-i"}, hdr() + "9999", 1, "Bad length in zirf\n"},
		{"length cut", {"-p"}, hdr() + "00", 1, "src/zirf.cpp:@: read: Success\n"},
		{"path cut", {"-p"}, hdr() + "0012abcde", 1, "src/zirf.cpp:@: read: Success\n"},
		{"datalen cut", {"-p"}, hdr() + "0001f00000", 1, "src/zirf.cpp:@: read: Success\n"},
		// A type field is a link's only when all six bytes of its tag are.
		{"type SLNK01", {"-p"}, hdr() + "0001lSLNK010001t" + zs_sum(117) + "777", 1,
		 "Bad data length [SLNK010001] for l\n"},
		{"type SLNK0 and a blank", {"-i"}, hdr() + "0001lSLNK0 0001t" + zs_sum(117) + "777", 1,
		 "Bad data length [SLNK0 0001] for l\n"},
		{"type slnk00", {"-i"}, hdr() + "0001lslnk000001t" + zs_sum(117) + "777", 1,
		 "Bad data length [slnk000001] for l\n"},
		{"type HLNK0X", {"-p"}, hdr() + "0001hHLNK0X0001t" + zs_sum(117), 1, "Bad data length [HLNK0X0001] for h\n"},
		{"data length of letters", {"-i"}, hdr() + zs_len(4) + "name" + "xx12345678" + "abc" + zs_sum(38404390) + "0000",
		 1, "Bad data length [xx12345678] for name\n"},
		{"data length of letters, list mode", {"-p"},
		 hdr() + zs_len(4) + "name" + "xx12345678" + "abc" + zs_sum(38404390) + "0000", 1,
		 "Bad data length [xx12345678] for name\n"},
		{"-B refuses the first record", {"-p", "-B"}, one_file + "0000", 1, "Unsupported.\n"},
		{"-B with an empty archive", {"-i", "-B"}, hdr() + "0000", 0, ""},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		RunResult res = run_zirf(r.args, r.stream);
		EXPECT_EQ(res.status, r.status);
		EXPECT_TRUE(err_like(res.err, r.err)) << "stderr: [" << res.err << "]";
		EXPECT_EQ(res.out, "");
	}
	EXPECT_TRUE(list_tree(".").empty());
}

TEST_F(ZirfReader, LongestPathIsAccepted)
{
	// 1023 bytes: folders of 200 characters, so that no name is too long.
	std::string path;
	while (path.size() < 1023 - 201) path += std::string(200, 'd') + "/";
	path += std::string(1023 - path.size(), 'f');
	ASSERT_EQ(path.size(), 1023u);
	std::string s = hdr();
	zs_file(s, path, "data", false);
	zs_end(s);
	RunResult r = run_zirf({"-i", "-q"}, s);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(path), "data");
}

TEST_F(ZirfReader, NothingIsReadPastTheEnd)
{
	std::string s = hdr();
	zs_file(s, "f", "contents", false);
	zs_symlink(s, "l", "f");
	struct Row {
		const char *name;
		std::string stream;
		int status;
	};
	const Row rows[] = {
		{"end marker", with_end(s), 0},
		{"sender code", s + "-005", 5},
		{"restart then end", with_end(s + "-007" + hdr()), 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		for (const char *mode : {"-p", "-i"}) {
			for (const char *jobs : {"-q", "-j8"}) {
				SCOPED_TRACE(std::string(mode) + " " + jobs);
				remove_tree("f");
				remove_tree("l");
				RunResult res = run_then_cat({mode, "-q", jobs}, r.stream + "0000trailing bytes");
				EXPECT_EQ(res.status, r.status) << res.err;
				EXPECT_EQ(res.out, "0000trailing bytes");
			}
		}
	}
}

namespace {

enum InputKind { IN_PIPE, IN_FILE, IN_SOCKET };

// What zirf_in made of input given as a pipe, a regular file or a socket
// (each holding all of it, the writing end closed), and what it left of the
// input: the rest, and for a file its offset.
struct KindRun {
	ReaderRun run;
	std::string rest;
};

KindRun
read_as(InputKind kind, const std::string &input, bool extract, const ReaderOptions &o)
{
	KindRun k;
	int ends[2] = {-1, -1};
	if (kind == IN_FILE) {
		ends[0] = memfd_create("input", MFD_CLOEXEC);
		EXPECT_TRUE(set_input(ends[0], input.data(), input.size()));
	} else {
		int r = kind == IN_PIPE ? pipe2(ends, O_CLOEXEC)
					: socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
		EXPECT_EQ(r, 0);
		// The inputs here are a few KiB: a pipe or a socket holds them whole.
		EXPECT_EQ(write(ends[1], input.data(), input.size()), (ssize_t)input.size());
		close(ends[1]);
	}
	mkdir("run", 0755);
	EXPECT_EQ(chdir("run"), 0);
	k.run = run_reader_fd(ends[0], extract, o);
	EXPECT_EQ(chdir(".."), 0);
	remove_tree("run");
	k.rest = read_all(ends[0]);
	close(ends[0]);
	return k;
}

}  // namespace

// Whatever ends the read (the end marker, a sender code, a failure of any
// kind) and whatever the input, with -j8 as without it: zirf takes exactly
// the bytes a one-thread run takes from a regular file, the rest is still
// there (a file's offset just after them), and it says and returns the same.
TEST_F(ZirfReader, NothingIsTakenPastTheLastFieldWithOrWithoutJobs)
{
	std::string two = hdr(true);
	zs_file(two, "a/f", pattern(5000, 1), true, 0640);
	zs_symlink(two, "a/l", "f");
	std::string bad_sum = hdr(true) + zs_len(1) + "f" + zs_datalen(3) + "abc" + zs_sum(1) + "644";
	std::string bad_mode_link = hdr(true);
	zs_file(bad_mode_link, "g", "data", true);
	struct Row {
		const char *name;
		std::string stream;
	};
	const Row rows[] = {
		{"end marker", with_end(two)},
		{"sender code", two + "-005"},
		{"restart then end", with_end(two + "-007" + hdr(true))},
		{"checksum mismatch", bad_sum},
		{"checksum mismatch after files", two + zs_len(1) + "h" + zs_datalen(3) + "abc" + zs_sum(1) + "644"},
		{"symbolic link checksum mismatch",
		 two + zs_len(1) + "s" + zs_linklen(false, 1) + "f" + zs_sum(1) + "777"},
		{"bad length field", two + "x000"},
		{"bad data length", two + zs_len(1) + "b" + "xx12345678"},
		{"wrong header", hdr(false) + "0000"},
		{"symbolic link of length 0", two + zs_len(1) + "s" + zs_linklen(false, 0)},
		{"unsafe path (extraction only)", two + zs_len(4) + "../x" + zs_datalen(1) + "x"},
		{"link target too long", two + zs_len(1) + "s" + zs_linklen(false, 2000)},
	};
	const std::string trailing = "0000trailing bytes";
	for (const Row &r : rows) {
		const std::string input = r.stream + trailing;
		SCOPED_TRACE(r.name);
		for (bool extract : {false, true}) {
			ReaderOptions o;
			o.modes = true;
			// The one-thread run from a regular file: what every other
			// run must match.
			KindRun want = read_as(IN_FILE, input, extract, o);
			ASSERT_GE(want.run.offset, 0);
			ASSERT_LE((size_t)want.run.offset, input.size());
			for (int jobs : {0, 8}) {
				for (InputKind kind : {IN_PIPE, IN_FILE, IN_SOCKET}) {
					SCOPED_TRACE(std::string(extract ? "-i" : "-p") +
						     (jobs ? ", -j8" : "") + ", input kind " + std::to_string(kind));
					o.jobs = jobs;
					KindRun got = read_as(kind, input, extract, o);
					EXPECT_EQ(got.run.result, want.run.result);
					EXPECT_TRUE(err_like(got.run.err, want.run.err)) << got.run.err;
					EXPECT_EQ(got.run.fds, "");
					EXPECT_EQ(got.rest, input.substr((size_t)want.run.offset));
					if (kind == IN_FILE) {
						EXPECT_EQ(got.run.offset, want.run.offset);
					}
				}
			}
		}
	}
}

TEST_F(ZirfReader, ManyRestartsEndCleanly)
{
	std::string s = hdr();
	for (int i = 0; i < 100000; i++) zs_restart(s, false);
	zs_file(s, "last", "x", false);
	zs_end(s);
	RunResult r = run_zirf({"-i"}, s);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "last\n");
	EXPECT_EQ(read_file("last"), "x");
}

// A read that fails between units is a failure, not the end of the input.
TEST_F(ZirfReader, ReadErrorIsNotACleanEnd)
{
	int fd[2];
	ASSERT_EQ(pipe(fd), 0);
	// The writer stays open and silent, so the next read fails with EAGAIN
	// instead of seeing the end.
	fcntl(fd[0], F_SETFL, O_NONBLOCK);
	std::string s = hdr();
	ASSERT_EQ(write(fd[1], s.data(), s.size()), (ssize_t)s.size());
	ReaderRun r = run_reader_fd(fd[0], false, ReaderOptions());
	close(fd[0]);
	close(fd[1]);
	EXPECT_EQ(r.result, 1);
	EXPECT_TRUE(err_like(r.err, "src/zirf.cpp:@: read: Resource temporarily unavailable\n")) << r.err;
}

// Every byte of the header counts: one changed anywhere is a mismatch, and
// nothing after the header is read.
TEST_F(ZirfReader, EveryHeaderByteCounts)
{
	for (bool modes : {false, true}) {
		const std::string want = hdr(modes);
		ASSERT_EQ(want.size(), (size_t)HEADER_FIELD);
		for (size_t i = 0; i < want.size(); i++) {
			std::string got = want;
			got[i] = '#';
			SCOPED_TRACE(got);
			ReaderOptions o;
			o.modes = modes;
			std::string s = got + "0000";
			ReaderRun r = run_reader(s.data(), s.size(), false, o);
			EXPECT_EQ(r.result, 1);
			EXPECT_EQ(r.err, "Version mismatch [" + got + "]<>[" + want + "]\n");
			EXPECT_EQ(r.offset, (off_t)HEADER_FIELD);
		}
	}
}
