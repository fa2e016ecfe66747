// Mapped file access: mopen/mrange/mclose, reading and line comparison.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "libc/system.h"
#include "support/support.h"

namespace {

using MmapFile = TempDir;

// The access mode a record's descriptor was opened with.
int
accmode(const MMAP *m)
{
	// F_GETFL also returns status flags such as O_NONBLOCK, so the mask is needed before
	// comparing. The access mode is a value, not a bit to test: O_RDONLY is 0.
	return fcntl(m->fd, F_GETFL) & O_ACCMODE;
}

TEST_F(MmapFile, MapsTheWholeFile)
{
	write_file("f", "line one\nline two\n");
	MMAP *m = mopen("f", "b");
	ASSERT_NE(m, nullptr);
	// Two lines of 9 bytes each, line ends included.
	EXPECT_EQ(msize(m), 18u);
	EXPECT_EQ(m->size, 18u);
	EXPECT_EQ(std::string(m->mmap, m->size), "line one\nline two\n");
	EXPECT_EQ(m->where, m->mmap);
	EXPECT_EQ(m->end, m->mmap + 18);
	EXPECT_EQ(m->flags, MMAP_MAPPED | MMAP_BINARY);
	// Copied out first, since the record may not be read after mclose.
	int fd = m->fd;
	EXPECT_GE(fd, 0);
	mclose(m);
	// The descriptor went with the record.
	errno = 0;
	EXPECT_EQ(fcntl(fd, F_GETFD), -1);
	EXPECT_EQ(errno, EBADF);
	// A null record is accepted here, unlike in mpeekc, mseekto, mtell and mcmp, which assert.
	mclose(nullptr);
}

TEST_F(MmapFile, ModeStrings)
{
	write_file("f", "abc");
	// 'w' counts only as the first character ("bw" stays read-only), while 'b' counts in second
	// place too ("xb" is binary).
	struct Row {
		const char *mode;
		int acc, binary;
	} rows[] = {
		{"b", O_RDONLY, 1}, {"bw", O_RDONLY, 1}, {"wb", O_RDWR, 1}, {"w", O_RDWR, 0},
		{"", O_RDONLY, 0},  {"r", O_RDONLY, 0},	 {"xb", O_RDONLY, 1},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.mode);
		MMAP *m = mopen("f", r.mode);
		ASSERT_NE(m, nullptr);
		EXPECT_EQ(accmode(m), r.acc);
		EXPECT_EQ(m->flags, MMAP_MAPPED | (r.binary ? MMAP_BINARY : 0));
		mclose(m);
	}
	// A read-write mapping is shared with the file.
	MMAP *m = mopen("f", "w");
	ASSERT_NE(m, nullptr);
	m->mmap[1] = 'X';
	mclose(m);
	// A private mapping would have left "abc" in the file.
	EXPECT_EQ(read_file("f"), "aXc");
}

// Empty files and files that are not regular give an empty record that
// holds no descriptor; a FIFO without a writer must not block the open.
TEST_F(MmapFile, EmptyRecords)
{
	write_file("e", "");
	ASSERT_EQ(mkdir("d", 0755), 0);
	ASSERT_EQ(mkfifo("p", 0644), 0);
	// If an open did block on the FIFO, SIGALRM would end the process instead of leaving the test
	// hanging.
	alarm(10);
	for (const char *name : {"e", "d", "p", "/dev/null"}) {
		SCOPED_TRACE(name);
		MMAP *m = mopen(name, "b");
		ASSERT_NE(m, nullptr);
		EXPECT_EQ(m->mmap, nullptr);
		EXPECT_EQ(m->where, nullptr);
		EXPECT_EQ(m->end, nullptr);
		EXPECT_EQ(m->size, 0u);
		EXPECT_EQ(m->fd, -1);
		// MMAP_MAPPED is absent because nothing was mapped, yet the mode's 'b' is still recorded.
		EXPECT_EQ(m->flags, MMAP_BINARY);
		EXPECT_EQ(mpeekc(m), -1);
		EXPECT_EQ(mtell(m), 0);
		EXPECT_EQ(mcmp(m, ""), 4);
		EXPECT_EQ(mcmp(m, "x\n"), 6);
		mclose(m);
	}
	// Opened for writing, the FIFO still gives an empty record at once.
	MMAP *m = mopen("p", "w");
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->size, 0u);
	mclose(m);
	alarm(0);
}

TEST_F(MmapFile, FailuresAreReportedAndGiveNull)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	struct Row {
		const char *name, *mode;
		int err;
	} rows[] = {{"missing", "b", ENOENT}, {"d", "w", EISDIR}, {"d", "wb", EISDIR}};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::string(r.name) + " " + r.mode);
		testing::internal::CaptureStderr();
		errno = 0;
		MMAP *m = mopen(r.name, r.mode);
		// Saved at once, because fetching the captured text does I/O of its own that may change
		// errno.
		int err = errno;
		std::string out = testing::internal::GetCapturedStderr();
		EXPECT_EQ(m, nullptr);
		EXPECT_EQ(err, r.err);
		// The full match also proves that one line is all that was printed; only the source line
		// number is left open.
		EXPECT_TRUE(testing::internal::RE::FullMatch(
			out, "src/libc/utils/mmap\\.cpp:[0-9]+: " + std::string(r.name) + ": " +
				     strerror(r.err) + "\n"))
			<< out;
	}
}

TEST(MmapRange, RecordsOverCallersMemory)
{
	char buf[] = "abc";
	MMAP *m = mrange(buf, buf, "b");
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->mmap, nullptr);
	EXPECT_EQ(m->size, 0u);
	EXPECT_EQ(m->flags, MMAP_BINARY);
	EXPECT_EQ(mpeekc(m), -1);
	mclose(m);

	// For mrange 'b' counts only in first place: "xb" gives no MMAP_BINARY here, though mopen
	// accepts it.
	m = mrange(buf, buf + 3, "xb");
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->mmap, buf);
	EXPECT_EQ(m->where, buf);
	EXPECT_EQ(m->end, buf + 3);
	EXPECT_EQ(msize(m), 3u);
	EXPECT_EQ(m->flags, 0);
	EXPECT_EQ(m->fd, -1);
	mclose(m);
	EXPECT_STREQ(buf, "abc");
}

TEST(MmapRange, PeekSeekTell)
{
	char buf[] = "\x41\x80\xff";
	MMAP *m = mrange(buf, buf + 3, "");
	ASSERT_NE(m, nullptr);
	// Bytes come back as signed chars: 0x80 is -128 and 0xff is -1, the same value as at the end.
	// Only the position tells offset 2 from the end at 3.
	const int want[] = {65, -128, -1, -1};
	for (off_t i = 0; i <= 3; i++) {
		SCOPED_TRACE(i);
		mseekto(m, i);
		EXPECT_EQ(mtell(m), i);
		EXPECT_EQ(mpeekc(m), want[i]);
		EXPECT_EQ(mpeekc(m), want[i]);	// the position stays
		EXPECT_EQ(mtell(m), i);
	}
	mclose(m);

	char ten[] = "0123456789";
	m = mrange(ten, ten + 10, "b");
	mseekto(m, 7);
	EXPECT_EQ(mtell(m), 7);
	EXPECT_EQ(mpeekc(m), '7');
	mclose(m);
}

TEST(MmapCompare, LineEnds)
{
	// Results: 1 equal, 2 equal but the data end without a line end, 3 different, 5 no line given
	// while data remain. Results 1 and 2 advance the position; 3 and 5 leave it. Every '\r' before
	// '\n' belongs to the line end, so "abc\r\r\n" moves 6, but a '\r' with no '\n' after it is a
	// difference.
	struct Row {
		const char *data, *line;
		int want;
		off_t moved;
	} rows[] = {
		{"abc\r\n", "abc\n", 1, 5},
		{"abc\n", "abc\r\n", 1, 4},
		{"abc\r\r\n", "abc\r\n", 1, 6},
		{"abc\n", "abc\n", 1, 4},
		{"abc\nxyz\n", "abc\r\r\n", 1, 4},
		{"abc", "abc\n", 2, 3},
		{"abc", "abc\r\n", 2, 3},
		{"abc", "abcd\n", 3, 0},
		{"abc\r", "abc\n", 3, 0},
		{"abc\rx\n", "abc\n", 3, 0},
		{"abd\n", "abc\n", 3, 0},
		{"ab\n", "abc\n", 3, 0},
		{"abc\n", "ab\n", 3, 0},
		{"abc\n", "", 5, 0},
		{"abc\n", nullptr, 5, 0},
		{"\n", "\n", 1, 1},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::string(r.data) + "|" + (r.line ? r.line : "(null)"));
		// The record points into this string, which must therefore outlive it.
		std::string data = r.data;
		MMAP *m = mrange(&data[0], &data[0] + data.size(), "b");
		EXPECT_EQ(mcmp(m, r.line), r.want);
		EXPECT_EQ(mtell(m), r.moved);
		mclose(m);
	}
}

TEST(MmapCompare, SuccessiveLines)
{
	char data[] = "abc\nxyz\n";
	MMAP *m = mrange(data, data + 8, "");
	EXPECT_EQ(mcmp(m, "abc\n"), 1);
	// The mismatch leaves the position at 4, so the next call can still match "xyz\n" and reach 8.
	// From there a line gives 6, and an empty or null one gives 4.
	EXPECT_EQ(mcmp(m, "abc\n"), 3);
	EXPECT_EQ(mcmp(m, "xyz\n"), 1);
	EXPECT_EQ(mtell(m), 8);
	EXPECT_EQ(mcmp(m, "xyz\n"), 6);
	EXPECT_EQ(mcmp(m, ""), 4);
	EXPECT_EQ(mcmp(m, nullptr), 4);
	mclose(m);
}

TEST(MmapDeathTest, ContractViolationsEndTheProcess)
{
	// Each statement runs in a child process. The patterns quote the asserted expressions, so
	// rewording an assertion breaks them.
	EXPECT_DEATH(mpeekc(nullptr), "assertion failed: m\n");
	EXPECT_DEATH(mseekto(nullptr, 0), "assertion failed: m\n");
	EXPECT_DEATH(mtell(nullptr), "assertion failed: m\n");
	EXPECT_DEATH(mcmp(nullptr, "x\n"), "assertion failed: gf\n");
	// After the matching 'a' the data hold a zero byte, which trips the assertion instead of
	// counting as a difference from 'b'.
	char nul[] = {'a', 0, 'c', '\n'};
	EXPECT_DEATH(
		{
			MMAP *m = mrange(nul, nul + 4, "");
			mcmp(m, "abc\n");
		},
		"assertion failed: \\*g && \\*s\n");
	// A line without its line end while data remain.
	char abc[] = "abcdef\n";
	// "abc" matches, then the line runs out while 'd' is next. An empty line would have returned
	// 5, so only a line that has begun must carry its line end.
	EXPECT_DEATH(
		{
			MMAP *m = mrange(abc, abc + 7, "");
			mcmp(m, "abc");
		},
		"assertion failed: \\*g && \\*s\n");
}

}  // namespace
