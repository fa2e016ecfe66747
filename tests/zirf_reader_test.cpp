// The archive stream's framing: header, length fields, sender codes,
// restarts, and nothing read past the end marker.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/reader.h"
#include "support/support.h"
#include "utils/zirf.h"
#include "zstream.h"

namespace {

// The default is the header without modes, which a reader run without -m expects. A stream for -m,
// or for a deliberate mismatch, needs hdr(true).
std::string
hdr(bool modes = false)
{
	return zs_header(modes);
}

// Takes s by value, so the caller's stream stays open and can be extended differently in the next
// row.
std::string
end_stream(std::string s)
{
	zs_end(s);
	return s;
}

}  // namespace

// The tests use relative names and one expects list_tree(".") to be empty, so they count on the
// fixture to start them in an empty folder of their own.
class ZirfReader : public TempDir {};

TEST_F(ZirfReader, FramingAndSenderCodes)
{
	struct Row {
		const char *name;
		std::vector<std::string> args;
		// A std::string, because some streams hold NUL bytes. Those rows pass an explicit length,
		// without which the literal would be cut at its first NUL.
		std::string stream;
		int status;
		std::string err;
	};
	// Left without an end marker so that rows can append a sender code or "0000" themselves. The
	// record reads 0001, f, 0000000003, abc, 0038404390: the byte sums are 294 and 586, and 586 *
	// 65536 + 294 = 38404390.
	std::string one_file = hdr();
	zs_file(one_file, "f", "abc", false);
	// Input that ends between units is accepted with status 0, while input that ends inside a
	// header, length, path or datalen field gives 1. A code -N exits with N up to 255; cut to
	// eight bits, 256 would become 0 and 258 would become 2. The "1024" row supplies all 1024
	// bytes, so it is the number that is refused, not a short path. The xz literal is split after
	// \xfd because the 7 that follows is a hex digit and would join the escape.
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
		// Paths and messages belong on standard error, so standard output stays empty even for
		// rows that fail.
		EXPECT_EQ(res.out, "");
	}
	// Checked once for all rows, including those with -i: a record with a bad length field must be
	// refused before its file is created. No trace is active here, so a failure does not name its
	// row.
	EXPECT_TRUE(list_tree(".").empty());
}

TEST_F(ZirfReader, LongestPathIsAccepted)
{
	// 1023 bytes: folders of 200 characters, so that no name is too long.
	std::string path;
	while (path.size() < 1023 - 201) path += std::string(200, 'd') + "/";
	// The loop stops at 1005 bytes, five folders of 201 with their slashes, which leaves 18 for
	// the file name. Its bound of 822 keeps the total at 1022 or less, so at least one character
	// is left and the path cannot end in a slash.
	path += std::string(1023 - path.size(), 'f');
	ASSERT_EQ(path.size(), 1023u);
	std::string s = hdr();
	zs_file(s, path, "data", false);
	zs_end(s);
	// Extracts instead of listing, so the path must also work as a real file name. The matching
	// refusal at 1024 is a row of FramingAndSenderCodes.
	RunResult r = run_zirf({"-i", "-q"}, s);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(path), "data");
}

TEST_F(ZirfReader, NothingIsReadPastTheEnd)
{
	std::string s = hdr();
	zs_file(s, "f", "contents", false);
	// zs_symlink writes a mode field even under a header without modes, unlike zs_file. A reader
	// that skipped it would lose its place before the final unit.
	zs_symlink(s, "l", "f");
	struct Row {
		const char *name;
		std::string stream;
		int status;
	};
	const Row rows[] = {
		{"end marker", end_stream(s), 0},
		{"sender code", s + "-005", 5},
		{"restart then end", end_stream(s + "-007" + hdr()), 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		for (const char *mode : {"-p", "-i"}) {
			SCOPED_TRACE(mode);
			// The -i run leaves f and l behind, so both go before each run and no run meets the
			// entries of an earlier one.
			remove_tree("f");
			remove_tree("l");
			// The tail begins with what looks like an end marker, so a reader that went on to one
			// more unit would swallow it. Reading ahead into a buffer would also shorten what is
			// left for res.out.
			RunResult res = run_then_cat({mode, "-q"}, r.stream + "0000trailing bytes");
			EXPECT_EQ(res.status, r.status) << res.err;
			EXPECT_EQ(res.out, "0000trailing bytes");
		}
	}
}

TEST_F(ZirfReader, ManyRestartsEndCleanly)
{
	std::string s = hdr();
	// Each restart adds a four-byte code and a ten-byte header, 1.4 million bytes in all. A reader
	// that recursed for each one would use stack in proportion.
	for (int i = 0; i < 100000; i++) zs_restart(s, false);
	zs_file(s, "last", "x", false);
	zs_end(s);
	RunResult r = run_zirf({"-i"}, s);
	EXPECT_EQ(r.status, 0);
	// Restarts print nothing, so the one real entry is the whole output.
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
	// Closed only after the reader has returned. Closed earlier, it would give a plain end of
	// input after the header, which counts as success.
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
		// The offset check below relies on this size.
		ASSERT_EQ(want.size(), (size_t)HEADER_FIELD);
		for (size_t i = 0; i < want.size(); i++) {
			std::string got = want;
			// '#' occurs in neither header, so each replacement is a real change and cannot
			// produce the other variant, whose message has an extra line of advice.
			got[i] = '#';
			SCOPED_TRACE(got);
			ReaderOptions o;
			o.modes = modes;
			// The end marker makes a header wrongly let through finish with result 0, which the
			// check on r.result catches.
			std::string s = got + "0000";
			ReaderRun r = run_reader(s.data(), s.size(), false, o);
			EXPECT_EQ(r.result, 1);
			EXPECT_EQ(r.err, "Version mismatch [" + got + "]<>[" + want + "]\n");
			EXPECT_EQ(r.offset, (off_t)HEADER_FIELD);
		}
	}
}
