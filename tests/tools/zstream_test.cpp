// The stream writer against fixed bytes: it is the oracle of every other
// archive test, so each field and each unit is spelled out here by hand.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fs.h"
#include "support/support.h"
#include "zstream.h"

namespace {

// Adler-32 from 0, one byte at a time, straight from its definition.
uint32_t
slow_checksum(const std::string &s)
{
	uint32_t a = 0, b = 0;
	for (unsigned char c : s) {
		a = (a + c) % 65521;
		b = (b + a) % 65521;
	}
	return b << 16 | a;
}

}  // namespace

TEST(Zstream, Checksum)
{
	struct Row {
		const char *name;
		std::string data;
		uint32_t sum;
	} rows[] = {
		{"empty", "", 0},
		{"abc", "abc", 38404390},
		{"one byte", "a", 0x00610061},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(zs_checksum(r.data.data(), r.data.size()), r.sum);
	}
	// Long runs of 0xff overflow the running sums unless they are reduced.
	std::string big(3 * 1000 * 1000, '\xff');
	for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
	EXPECT_EQ(zs_checksum(big.data(), big.size()), slow_checksum(big));
}

// The folded checksum equals zlib's at every length and alignment around
// its 32-byte blocks and its runs between reductions, for bytes that push
// the sums hardest (0xff) and for mixed ones, and when a sum is carried on
// from one piece to the next.
TEST(Zstream, ChecksumEqualsZlibEverywhere)
{
	std::string mixed = pattern(200000, 5), ones(200000, '\xff');
	const size_t lengths[] = {0, 1, 31, 32, 33, 63, 64, 65, 5535, 5536, 5537, 5552, 5553,
				  11072, 11073, 65536, 199000};
	for (const std::string *data : {&mixed, &ones}) {
		for (size_t len : lengths) {
			for (size_t at = 0; at < 33; at += len > 70000 ? 8 : 1) {
				SCOPED_TRACE(std::to_string(len) + " bytes at " + std::to_string(at) +
					     (data == &ones ? " of 0xff" : ""));
				const char *p = data->data() + at;
				ASSERT_EQ(zs_checksum(p, len), zs_checksum_zlib(p, len));
			}
		}
	}
	EXPECT_EQ(zs_checksum(ones.data(), ones.size()), slow_checksum(ones));
	EXPECT_EQ(zs_checksum(mixed.data(), mixed.size()), slow_checksum(mixed));
}

TEST(Zstream, Fields)
{
	struct Row {
		std::string got, want;
	} rows[] = {
		{zs_header(false), "ZIRF v 1.4"},
		{zs_header(true), "ZIRF vm1.4"},
		{zs_len(12), "0012"},
		{zs_len(1023), "1023"},
		{zs_len(0), "0000"},
		{zs_len(-2), "-002"},
		{zs_len(-7), "-007"},
		{zs_len(-300), "-300"},
		{zs_datalen(0), "0000000000"},
		{zs_datalen(4096), "0000004096"},
		{zs_datalen(4294967295u), "4294967295"},
		{zs_linklen(false, 5), "SLNK000005"},
		{zs_linklen(true, 1023), "HLNK001023"},
		{zs_sum(38404390), "0038404390"},
		{zs_sum(4294967295u), "4294967295"},
		{zs_mode(0644), "644"},
		{zs_mode(07), "007"},
		{zs_mode(S_IFREG | 04755), "755"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.want);
		EXPECT_EQ(r.got, r.want);
	}
}

TEST(Zstream, StreamWithModes)
{
	std::string s = zs_header(true);
	zs_file(s, "d/abc", "abc", true, 0755);
	zs_file(s, "e", "", true);
	zs_symlink(s, "l", "abc");
	zs_hardlink(s, "h", "d/abc", true, 0600);
	zs_code(s, -5);
	EXPECT_EQ(s, std::string("ZIRF vm1.4"
				 "0005d/abc0000000003abc0038404390755"
				 "0001e00000000000000000000644"
				 "0001lSLNK000003abc0038404390777"
				 "0001hHLNK000005d/abc0083493305600"
				 "-005"));
	EXPECT_EQ(zs_checksum("d/abc", 5), 83493305u);
}

TEST(Zstream, StreamWithoutModesAndRestart)
{
	std::string s = zs_header(false);
	zs_file(s, "a", "abc", false, 0755);
	zs_symlink(s, "s", "a", 0700);
	zs_hardlink(s, "h", "a", false);
	zs_restart(s, true);
	zs_file(s, "b", "", true, 0600);
	zs_end(s);
	EXPECT_EQ(s, std::string("ZIRF v 1.4"
				 "0001a0000000003abc0038404390"
				 "0001sSLNK000001a0006357089700"
				 "0001hHLNK000001a0006357089"
				 "-007ZIRF vm1.4"
				 "0001b00000000000000000000600"
				 "0000"));
}

class ZstreamWriter : public TempDir {
protected:
	// Runs fn on a writer into the file "out" and returns zs_close's
	// result; the stream is left in stream, and what went to standard
	// error meanwhile in said.
	template <typename Fn>
	int write_stream(bool modes, Fn fn)
	{
		int fd = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		EXPECT_GE(fd, 0);
		int err = open("err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int saved = dup(2);
		EXPECT_TRUE(err >= 0 && saved >= 0);
		fflush(stderr);
		dup2(err, 2);
		zs_writer w;
		zs_open(&w, fd, modes);
		fn(&w);
		int r = zs_close(&w);
		fflush(stderr);
		dup2(saved, 2);
		close(saved);
		close(err);
		EXPECT_EQ(close(fd), 0);
		stream = read_file("out");
		said = read_file("err");
		return r;
	}
	std::string stream, said;
};

TEST_F(ZstreamWriter, TreeInSortedOrder)
{
	ASSERT_EQ(mkdir("t", 0755), 0);
	ASSERT_EQ(mkdir("t/B", 0755), 0);
	write_file("t/a", "abc", 0600);
	write_file("t/B/x", "", 0755);
	ASSERT_EQ(symlink("a", "t/c"), 0);
	ASSERT_EQ(link("t/a", "t/d"), 0);
	EXPECT_EQ(write_stream(true, [](zs_writer *w) { EXPECT_EQ(zs_add_path(w, "t/"), 0); }), 0);
	EXPECT_EQ(stream, std::string("ZIRF vm1.4"
				      "0005t/B/x00000000000000000000755"
				      "0003t/a0000000003abc0038404390600"
				      "0003t/cSLNK000001a0006357089777"
				      "0003t/dHLNK000003t/a0035324164600"
				      "0000"));
	EXPECT_EQ(said, "");
}

TEST_F(ZstreamWriter, SenderCodeEndsTheStream)
{
	write_file("a", "abc");
	int r = write_stream(false, [](zs_writer *w) {
		EXPECT_EQ(zs_add_path(w, "a"), 0);
		EXPECT_EQ(zs_add_path(w, "missing"), -1);
		EXPECT_EQ(w->code, -2);
		// Once a code went out, nothing more may follow it.
		EXPECT_EQ(zs_add_path(w, "a"), -1);
	});
	EXPECT_EQ(r, -1);
	EXPECT_EQ(stream, "ZIRF v 1.40001a0000000003abc0038404390-002");
	EXPECT_EQ(said, "mkzirf: missing: lstat: No such file or directory\n");
}

TEST_F(ZstreamWriter, AbortEndsTheStream)
{
	write_file("a", "abc");
	int r = write_stream(false, [](zs_writer *w) {
		EXPECT_EQ(zs_add_one(w, "a"), 0);
		EXPECT_EQ(zs_abort(w, -1), -1);
		EXPECT_EQ(zs_add_one(w, "a"), -1);
	});
	EXPECT_EQ(r, -1);
	EXPECT_EQ(stream, "ZIRF v 1.40001a0000000003abc0038404390-001");
}

TEST_F(ZstreamWriter, OtherKindsAreLeftOut)
{
	ASSERT_EQ(mkfifo("f", 0644), 0);
	ASSERT_EQ(mkdir("e", 0755), 0);
	write_file("a", "");
	int r = write_stream(false, [](zs_writer *w) {
		EXPECT_EQ(zs_add_path(w, "f"), 0);
		EXPECT_EQ(zs_add_one(w, "a"), 0);
		// The same name again is not a hard link to itself.
		EXPECT_EQ(zs_add_one(w, "a"), 0);
		EXPECT_EQ(zs_add_path(w, "e"), 0);
		EXPECT_EQ(w->skipped, 2);
	});
	// Left out is not incomplete: the stream ends as a whole one.
	EXPECT_EQ(r, 0);
	EXPECT_EQ(stream, "ZIRF v 1.40001a000000000000000000000000");
	std::string why = " left out: the format carries regular files and links only\n";
	EXPECT_EQ(said, "mkzirf: f: FIFO" + why + "mkzirf: e: empty folder" + why);
}

// The names that go into the stream, whatever names the caller gives.
TEST_F(ZstreamWriter, NamesAreRelativeAndWrittenOnce)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	write_file("d/a", "abc");
	ASSERT_EQ(link("d/a", "d/h"), 0);
	std::string full = work + "/d/a";
	std::string rel = full.substr(full.find_first_not_of('/'));
	int r = write_stream(false, [&full](zs_writer *w) {
		EXPECT_EQ(zs_add_path(w, full.c_str()), 0);
		EXPECT_EQ(zs_add_path(w, ("/" + full).c_str()), 0);
		EXPECT_EQ(zs_add_path(w, "d/../d/a"), 0);
		EXPECT_EQ(zs_add_path(w, "./d//a"), 0);
		EXPECT_EQ(zs_add_path(w, "d/"), 0);
		EXPECT_EQ(zs_add_one(w, "d/./h"), 0);
		EXPECT_EQ(w->skipped, 1);
	});
	EXPECT_EQ(r, 0);
	std::string want = zs_header(false);
	zs_file(want, rel, "abc", false);
	zs_hardlink(want, "d/a", rel, false);
	zs_hardlink(want, "d/h", rel, false);
	zs_end(want);
	EXPECT_EQ(stream, want);
	EXPECT_EQ(said, "mkzirf: removing leading '/' from names\n"
			"mkzirf: d/../d/a: name with '..' left out\n");
}

// Files whose data ends just before, at and just after the sizes at which
// the writer's buffer goes out (the buffer, the 64 KiB it keeps for a read,
// a pipe's default size), one after another so that each starts at another
// place in the buffer: the stream is the same byte for byte, written to a
// file or into a pipe, as the units built in memory with zlib's checksum.
TEST_F(ZstreamWriter, StreamIsTheSameAroundTheBufferSize)
{
	const size_t B = ZS_BUFSIZE, K64 = 64 * 1024;
	const size_t sizes[] = {0, 1, K64 - 1, K64, K64 + 1, B - K64 - 1, B - K64, B - 1, B, B + 1,
				B + K64 + 1, 2 * B - 17, 2 * B, 3 * B + 5, 4095, 4097, 7};
	ASSERT_EQ(mkdir("t", 0755), 0);
	std::string want = zs_header(true);
	int i = 0;
	for (size_t size : sizes) {
		char name[16];
		snprintf(name, sizeof name, "t/f%02d", i);
		std::string data = pattern(size, (unsigned)i++);
		write_file(name, data, 0640);
		want += zs_len((int)strlen(name)) + name + zs_datalen((uint32_t)size) + data +
			zs_sum(zs_checksum_zlib(data.data(), data.size())) + zs_mode(0640);
	}
	want += zs_len(0);
	EXPECT_EQ(write_stream(true, [](zs_writer *w) { EXPECT_EQ(zs_add_path(w, "t"), 0); }), 0);
	EXPECT_TRUE(stream == want) << "written to a file: the streams differ";

	// Into a pipe that a child copies to a file.
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		close(p[1]);
		alarm(20);
		int out = open("piped", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		std::string all = read_all(p[0]);
		_exit(out >= 0 && write(out, all.data(), all.size()) == (ssize_t)all.size() ? 0 : 1);
	}
	close(p[0]);
	zs_writer w;
	zs_open(&w, p[1], true);
	EXPECT_EQ(zs_add_path(&w, "t"), 0);
	EXPECT_EQ(zs_close(&w), 0);
	close(p[1]);
	int st = -1;
	ASSERT_EQ(waitpid(child, &st, 0), child);
	EXPECT_EQ(st, 0);
	EXPECT_TRUE(read_file("piped") == want) << "written into a pipe: the streams differ";
}

TEST_F(ZstreamWriter, WriteFailureIsReported)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(close(p[0]), 0);
	// A closed pipe fails with EPIPE once SIGPIPE is ignored.
	void (*old)(int) = signal(SIGPIPE, SIG_IGN);
	zs_writer w;
	zs_open(&w, p[1], false);
	errno = 0;
	EXPECT_EQ(zs_close(&w), -1);
	EXPECT_EQ(errno, EPIPE);
	signal(SIGPIPE, old);
	close(p[1]);
}
