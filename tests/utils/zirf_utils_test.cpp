#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "utils/zirf.h"
#include "zstream.h"

// A socket pair of packets: every read returns at most one packet, so readn
// has to loop to fill its buffer.  (A read shorter than the packet drops the
// rest of it, so the tests read along packet boundaries.)
struct Packets {
	int fd[2] = {-1, -1};
	Packets() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fd), 0); }
	~Packets()
	{
		for (int f : fd) {
			if (f >= 0) close(f);
		}
	}
	void send(const std::string &s) { ASSERT_EQ(write(fd[1], s.data(), s.size()), (ssize_t)s.size()); }
	void end()
	{
		close(fd[1]);
		fd[1] = -1;
	}
};

TEST(ZirfUtils, ReadnFillsFromManyReadsAndStopsAtTheEnd)
{
	Packets p;
	p.send("abc");
	p.send("de");
	p.send("f");
	p.send("ghij");
	p.end();
	char buf[16] = {0};
	EXPECT_EQ(readn(p.fd[0], buf, 6), 6);
	EXPECT_STREQ(buf, "abcdef");
	// Only what is left arrives; then the end gives 0.
	EXPECT_EQ(readn(p.fd[0], buf, 10), 4);
	EXPECT_EQ(std::string(buf, 4), "ghij");
	EXPECT_EQ(readn(p.fd[0], buf, 10), 0);
}

// A pipe that is given each piece once the one before it has been read, so
// that a read meets one piece at a time.
struct PipeFeed {
	int fd[2] = {-1, -1};
	std::thread writer;
	explicit PipeFeed(const std::vector<std::string> &pieces)
	{
		EXPECT_EQ(pipe(fd), 0);
		writer = std::thread([this, pieces] {
			for (auto &p : pieces) {
				int queued = 1;
				while (ioctl(fd[1], FIONREAD, &queued) == 0 && queued > 0) {
					struct timespec tick = {0, 100000};
					nanosleep(&tick, nullptr);
				}
				EXPECT_EQ(write(fd[1], p.data(), p.size()), (ssize_t)p.size());
			}
		});
	}
	// What is left unread once every piece is in.
	std::string rest()
	{
		writer.join();
		close(fd[1]);
		fd[1] = -1;
		return read_all(fd[0]);
	}
	~PipeFeed()
	{
		if (writer.joinable()) writer.join();
		for (int f : fd) {
			if (f >= 0) close(f);
		}
	}
};

// Each read asks only for what is left: a field never takes a byte past
// its end, however the bytes arrive.
TEST(ZirfUtils, ReadnTakesNoBytePastTheSize)
{
	alarm(20);
	PipeFeed p({"abc", "defgh"});
	char buf[16] = {0};
	EXPECT_EQ(readn(p.fd[0], buf, 6), 6);
	EXPECT_STREQ(buf, "abcdef");
	EXPECT_EQ(p.rest(), "gh");
	alarm(0);
}

TEST(ZirfUtils, ReadnOfNoBytesReadsNothing)
{
	Packets p;
	p.send("x");
	char buf[4] = {0};
	EXPECT_EQ(readn(p.fd[0], buf, 0), 0);
	EXPECT_EQ(readn(p.fd[0], buf, -3), 0);
	EXPECT_EQ(readn(p.fd[0], buf, 1), 1);
	EXPECT_EQ(buf[0], 'x');
}

TEST(ZirfUtils, TransfersLeaveErrnoOfTheFailedCall)
{
	char buf[4];
	errno = 0;
	EXPECT_EQ(readn(-1, buf, 4), 0);
	EXPECT_EQ(errno, EBADF);

	int fd[2];
	ASSERT_EQ(pipe(fd), 0);
	close(fd[0]);
	void (*old)(int) = signal(SIGPIPE, SIG_IGN);
	errno = 0;
	EXPECT_EQ(writen(fd[1], "abcd", 4), 0);
	EXPECT_EQ(errno, EPIPE);
	signal(SIGPIPE, old);
	close(fd[1]);
}

TEST(ZirfUtils, WritenWritesEverything)
{
	Packets p;
	std::string big(3000, 'q');
	EXPECT_EQ(writen(p.fd[1], big.data(), (int)big.size()), 3000);
	EXPECT_EQ(writen(p.fd[1], "z", 0), 0);
	p.end();
	char buf[4000];
	EXPECT_EQ(readn(p.fd[0], buf, sizeof buf), 3000);
}

class ZirfUtilsFiles : public TempDir {};

TEST_F(ZirfUtilsFiles, Adler32FileStartsFromZero)
{
	std::string big;
	for (int i = 0; i < 100000; i++) big += (char)(i * 7 + i / 13);
	write_file("abc", "abc");
	write_file("empty", "");
	write_file("big", big);
	ASSERT_EQ(mkdir("dir", 0755), 0);
	EXPECT_EQ(adler32_file("abc"), 38404390u);
	EXPECT_EQ(adler32_file("empty"), 0u);
	EXPECT_EQ(adler32_file("dir"), 0u);
	EXPECT_EQ(adler32_file("big"), zs_checksum(big.data(), big.size()));
	// Not there: 0, after the mapping's own report.
	testing::internal::CaptureStderr();
	EXPECT_EQ(adler32_file("missing"), 0u);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("missing: No such file"), std::string::npos);
}

TEST(ZirfUtils, ZirfSumFoldsChunksAndIgnoresNothing)
{
	EXPECT_EQ(zirf_sum(0, "abc", 3), 38404390u);
	EXPECT_EQ(zirf_sum(zirf_sum(0, "a", 1), "bc", 2), 38404390u);
	EXPECT_EQ(zirf_sum(0, nullptr, 0), 0u);
	EXPECT_EQ(zirf_sum(77, "", 0), 77u);
}

TEST(ZirfUtils, NumberFields)
{
	struct Row {
		const char *field;
		bool ok_int;
		int as_int;
		bool ok_u32;
		u32 as_u32;
		bool ok_oct;
		unsigned as_oct;
	};
	const Row rows[] = {
		{"0012", true, 12, true, 12, true, 012},
		{"  12", true, 12, true, 12, true, 012},
		{"-002", true, -2, false, 0, false, 0},
		{"  -2", true, -2, false, 0, false, 0},
		// Any white space, as the writer's formats read it.
		{"\n012", true, 12, true, 12, true, 012},
		{"\t\n 42", true, 42, true, 42, true, 042},
		{"\v\f\r-3", true, -3, false, 0, false, 0},
		{"\r\r17", true, 17, true, 17, true, 017},
		{"+7", true, 7, true, 7, true, 7},
		{"0000", true, 0, true, 0, true, 0},
		{"12ab", true, 12, true, 12, true, 012},
		{"abcd", false, 0, false, 0, false, 0},
		{"    ", false, 0, false, 0, false, 0},
		{"", false, 0, false, 0, false, 0},
		{"-", false, 0, false, 0, false, 0},
		{"4294967295", false, 0, true, 4294967295u, true, 042},
		{"4294967296", false, 0, false, 0, true, 042},
		{"9999999999", false, 0, false, 0, false, 0},
		{"755", true, 755, true, 755, true, 0755},
		{"789", true, 789, true, 789, true, 07},
		{"899", true, 899, true, 899, false, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::string("field [") + r.field + "]");
		int i = -99;
		u32 u = 99;
		unsigned o = 99;
		EXPECT_EQ(field_int(r.field, &i), r.ok_int);
		EXPECT_EQ(field_u32(r.field, &u), r.ok_u32);
		EXPECT_EQ(field_octal(r.field, &o), r.ok_oct);
		// A field without a number leaves the value alone.
		EXPECT_EQ(i, r.ok_int ? r.as_int : -99);
		EXPECT_EQ(u, r.ok_u32 ? r.as_u32 : 99u);
		EXPECT_EQ(o, r.ok_oct ? r.as_oct : 99u);
	}
}

// The link tags and the length after them, as the writer formats them; a
// type field cut short by a NUL within a tag, or with a tag of the other
// case, is a regular file's data length.
TEST(ZirfUtils, RecordKindOfTheTypeField)
{
	struct Row {
		const char *type;
		record_kind kind;
		int link_len;	// -99: left alone
	};
	const Row rows[] = {
		{"0000000012", RECORD_FILE, -99},
		{"SLNK000015", RECORD_SYMLINK, 15},
		{"HLNK000001", RECORD_HARDLINK, 1},
		{"SLNK00-003", RECORD_SYMLINK, -3},
		{"HLNK00abcd", RECORD_HARDLINK, 0},
		{"SLNK0", RECORD_FILE, -99},
		{"slnk000001", RECORD_FILE, -99},
		{"HLNK01", RECORD_FILE, -99},
		{"", RECORD_FILE, -99},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::string("type [") + r.type + "]");
		int len = -99;
		EXPECT_EQ(record_kind_of(r.type, &len), r.kind);
		EXPECT_EQ(len, r.link_len);
	}
}
