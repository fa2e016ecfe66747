// The reader's input: exact reads, and the look ahead of a pipe or a regular
// file, which must hand over the same bytes and leave the input exactly
// after the last byte taken.
#include "utils/input.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>

#include "support/fs.h"
#include "support/reader.h"
#include "support/support.h"

namespace {

enum Kind { PIPE, FILE_INPUT, SOCKET };

const char *
kind_name(Kind k)
{
	return k == PIPE ? "pipe" : k == FILE_INPUT ? "regular file" : "socket";
}

// An input of one kind holding data: the descriptor to read from, and for a
// pipe or a socket the writer, a child that sends the data in pieces of
// random size with pauses between them and then closes its end.
struct Input {
	int fd = -1;
	pid_t writer = -1;

	Input(Kind kind, const std::string &data, unsigned seed)
	{
		int ends[2] = {-1, -1};
		if (kind == FILE_INPUT) {
			fd = memfd_create("input", MFD_CLOEXEC);
			if (fd < 0 || !set_input(fd, data.data(), data.size())) ADD_FAILURE() << "memfd";
			return;
		}
		int r = kind == PIPE ? pipe2(ends, O_CLOEXEC)
				     : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
		if (r != 0) {
			ADD_FAILURE() << "pipe or socketpair";
			return;
		}
		fd = ends[0];
		writer = fork();
		if (writer == 0) {
			close(ends[0]);
			alarm(30);
			signal(SIGPIPE, SIG_DFL);
			send_pieces(ends[1], data, seed);
			_exit(0);
		}
		close(ends[1]);
	}

	~Input()
	{
		if (fd >= 0) close(fd);
		if (writer > 0) {
			int st;
			waitpid(writer, &st, 0);
		}
	}

	// Pieces of 1 byte to 20 KB, each followed by a pause of up to 0.2 ms
	// now and then, so that reads meet every kind of partial packet.
	static void send_pieces(int out, const std::string &data, unsigned seed)
	{
		std::mt19937 rng(seed);
		for (size_t put = 0; put < data.size();) {
			size_t n = std::min<size_t>(data.size() - put, 1 + rng() % 20000);
			if (rng() % 4 == 0) n = 1 + rng() % 7;
			ssize_t k = write(out, data.data() + put, n);
			if (k <= 0) _exit(1);
			put += (size_t)k;
			if (rng() % 3 == 0) {
				struct timespec ts = {0, (long)(rng() % 200000)};
				nanosleep(&ts, nullptr);
			}
		}
	}
};

// Runs f with fd as descriptor 0, which is the caller's again afterwards.
template <typename F>
void
with_stdin(int fd, F f)
{
	int saved = fcntl(0, F_DUPFD_CLOEXEC, 100);
	ASSERT_EQ(dup2(fd, 0), 0);
	f();
	if (saved >= 0) {
		dup2(saved, 0);
		close(saved);
	} else {
		close(0);
	}
}

// Takes want bytes through input_read in fields of random size, as a reader
// would; what came.
std::string
take(int want, unsigned seed)
{
	std::mt19937 rng(seed);
	std::string got;
	char buf[9000];
	while ((int)got.size() < want) {
		int n = std::min<int>(want - (int)got.size(), 1 + (int)(rng() % sizeof buf));
		if (rng() % 2) n = std::min(n, 1 + (int)(rng() % 14));
		int k = input_read(buf, n);
		got.append(buf, (size_t)(k > 0 ? k : 0));
		if (k < n) break;
	}
	return got;
}

}  // namespace

// Every kind of input, with and without the look ahead, stopped at points
// around the sizes of a look and of a pipe: the bytes taken are the
// input's, and the rest is still there afterwards (a file's offset just
// after the last byte taken), whatever the pieces the writer sent.
TEST(Input, LeavesTheInputJustAfterTheLastByteTaken)
{
	const std::string data = pattern(1300000, 7);
	const int total = (int)data.size();
	const int stops[] = {0, 1, 4095, 65536, 65537, 1 << 20, (1 << 20) + 3, total - 1, total};
	for (Kind kind : {PIPE, FILE_INPUT, SOCKET}) {
		for (bool ahead : {false, true}) {
			for (int stop : stops) {
				SCOPED_TRACE(std::string(kind_name(kind)) + (ahead ? ", look ahead" : ", exact") +
					     ", stop at " + std::to_string(stop));
				Input in(kind, data, (unsigned)stop);
				Descriptors before = open_descriptors();
				with_stdin(in.fd, [&] {
					input_begin(ahead);
					int want = !ahead ? INPUT_EXACT : kind == PIPE ? INPUT_PIPE
						 : kind == FILE_INPUT ? INPUT_FILE : INPUT_EXACT;
					EXPECT_EQ(input_way(), want);
					std::string got = take(stop, (unsigned)stop + 1);
					EXPECT_EQ(input_end(), 0);
					EXPECT_EQ(input_taken(), (off_t)stop);
					EXPECT_TRUE(got == data.substr(0, (size_t)stop)) << "bytes taken differ";
				});
				EXPECT_EQ(descriptor_changes(before, open_descriptors()), "");
				if (kind == FILE_INPUT) {
					EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), (off_t)stop);
				}
				EXPECT_TRUE(read_all(in.fd) == data.substr((size_t)stop)) << "the rest differs";
			}
		}
	}
}

// A field cut by the end of the input comes back short with errno as it
// was; reading on gives nothing more, and the input is left at its end.
TEST(Input, EndOfInputCutsAFieldShort)
{
	const std::string data = pattern(70000, 3);
	for (Kind kind : {PIPE, FILE_INPUT, SOCKET}) {
		for (bool ahead : {false, true}) {
			SCOPED_TRACE(std::string(kind_name(kind)) + (ahead ? ", look ahead" : ", exact"));
			Input in(kind, data, 1);
			with_stdin(in.fd, [&] {
				input_begin(ahead);
				std::string got = take(69990, 5);
				char buf[100];
				errno = 0;
				EXPECT_EQ(input_read(buf, 100), 10);
				EXPECT_EQ(errno, 0);
				EXPECT_EQ(input_read(buf, 4), 0);
				EXPECT_EQ(errno, 0);
				EXPECT_EQ(input_end(), 0);
				EXPECT_EQ(input_taken(), (off_t)data.size());
			});
			if (kind == FILE_INPUT) {
				EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), (off_t)data.size());
			}
		}
	}
}

// A regular file is read from the offset it had, and left relative to it.
TEST(Input, FileStartsWhereItsOffsetIs)
{
	const std::string data = pattern(5000, 9);
	Input in(FILE_INPUT, data, 0);
	ASSERT_EQ(lseek(in.fd, 1000, SEEK_SET), 1000);
	with_stdin(in.fd, [&] {
		input_begin(true);
		EXPECT_TRUE(take(300, 2) == data.substr(1000, 300));
		EXPECT_EQ(input_end(), 0);
	});
	EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), 1300);
}

// A non-blocking pipe with nothing in it fails as read fails, with EAGAIN,
// rather than waiting; nothing is consumed.
TEST(Input, EmptyNonBlockingPipeFailsAsReadDoes)
{
	for (bool ahead : {false, true}) {
		SCOPED_TRACE(ahead ? "look ahead" : "exact");
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
		ASSERT_EQ(write(p[1], "abcdef", 6), 6);
		alarm(10);	// a look that waited would hang here
		with_stdin(p[0], [&] {
			input_begin(ahead);
			char buf[8];
			errno = 0;
			EXPECT_EQ(input_read(buf, 4), 4);
			EXPECT_EQ(input_read(buf, 8), 2);
			EXPECT_EQ(errno, EAGAIN);
			EXPECT_EQ(input_end(), 0);
		});
		alarm(0);
		ASSERT_EQ(write(p[1], "gh", 2), 2);
		close(p[1]);
		EXPECT_EQ(read_all(p[0]), "gh");
		close(p[0]);
	}
}

namespace {

// A pipe that holds all of data (a pipe's worth at most) and is closed at
// its other end: one look takes it all.
int
full_pipe(const std::string &data)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0) return -1;
	if (write(p[1], data.data(), data.size()) != (ssize_t)data.size()) ADD_FAILURE() << "pipe write";
	close(p[1]);
	return p[0];
}

}  // namespace

// Bytes that lie in what was looked at are handed over where they are, and
// stay as they were while held, whatever is looked at next; bytes past the
// look, and exact reads, are not viewed, and nothing is taken then.
TEST(Input, ViewsOnlyWhatWasLookedAt)
{
	const std::string data = pattern(1300000, 11);
	const std::string small = data.substr(0, 60000);
	for (Kind kind : {PIPE, FILE_INPUT}) {
		SCOPED_TRACE(kind_name(kind));
		const std::string &all = kind == PIPE ? small : data;
		// From a pipe, one look takes all it holds; from a file, a
		// look is 1 MiB.
		const int look = kind == PIPE ? (int)small.size() : 1 << 20;
		Input file(FILE_INPUT, data, 0);
		int fd = kind == PIPE ? full_pipe(small) : file.fd;
		with_stdin(fd, [&] {
			input_begin(true);
			char buf[10];
			ASSERT_EQ(input_read(buf, 10), 10);
			const char *view = nullptr;
			std::shared_ptr<const char> owner;
			EXPECT_FALSE(input_view(look - 9, &view, &owner));
			EXPECT_EQ(input_taken(), 10);
			ASSERT_TRUE(input_view(20, &view, &owner));
			ASSERT_TRUE(owner != nullptr);
			EXPECT_EQ(input_taken(), 30);
			EXPECT_EQ(std::string(view, 20), all.substr(10, 20));
			// The rest of the look and past it: the view keeps its
			// bytes.
			EXPECT_TRUE(take(look - 30 + 5000, 3) == all.substr(30, (size_t)look - 30 + 5000));
			EXPECT_EQ(std::string(view, 20), all.substr(10, 20));
			EXPECT_EQ(input_end(), 0);
			EXPECT_EQ(std::string(view, 20), all.substr(10, 20));
		});
		if (kind == PIPE) close(fd);
	}
	Input in(FILE_INPUT, data, 0);
	with_stdin(in.fd, [&] {
		input_begin(false);
		char buf[10];
		ASSERT_EQ(input_read(buf, 10), 10);
		const char *view = nullptr;
		std::shared_ptr<const char> owner;
		EXPECT_FALSE(input_view(5, &view, &owner));
		EXPECT_EQ(input_taken(), 10);
		EXPECT_EQ(input_end(), 0);
	});
	EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), 10);
}

// A regular file looked at ahead gives the offset of bytes skipped, inside
// the look or past it, and reads on after them; what the file does not
// hold now, a pipe and exact reads are refused, and nothing is taken.
TEST(Input, SkipGivesAFilesOffsetAndMovesOn)
{
	const std::string data = pattern(1300000, 13);
	const off_t total = (off_t)data.size();
	Input in(FILE_INPUT, data, 0);
	ASSERT_EQ(lseek(in.fd, 1000, SEEK_SET), 1000);
	with_stdin(in.fd, [&] {
		input_begin(true);
		EXPECT_TRUE(take(10, 1) == data.substr(1000, 10));
		EXPECT_EQ(input_skip(100), 1010);
		EXPECT_EQ(input_taken(), 110);
		EXPECT_TRUE(take(5, 2) == data.substr(1110, 5));
		EXPECT_EQ(input_skip(1 << 20), 1115);
		EXPECT_TRUE(take(5, 3) == data.substr(1115 + (1 << 20), 5));
		const off_t at = 1000 + input_taken();
		EXPECT_EQ(input_skip(total - at + 1), -1);
		EXPECT_EQ(input_taken(), at - 1000);
		EXPECT_EQ(input_skip(total - at), at);
		EXPECT_EQ(input_end(), 0);
	});
	EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), total);

	for (bool ahead : {true, false}) {
		SCOPED_TRACE(ahead ? "a pipe looked at ahead" : "a file read exactly");
		Input file(FILE_INPUT, data, 0);
		int fd = ahead ? full_pipe(data.substr(0, 5000)) : file.fd;
		with_stdin(fd, [&] {
			input_begin(ahead);
			EXPECT_EQ(input_skip(10), -1);
			EXPECT_EQ(input_taken(), 0);
			EXPECT_TRUE(take(20, 4) == data.substr(0, 20));
			EXPECT_EQ(input_end(), 0);
		});
		if (ahead) {
			EXPECT_TRUE(read_all(fd) == data.substr(20, 5000 - 20));
			close(fd);
		}
	}
}

// Bytes taken are given back: any of them from a file, whose offset
// input_end then leaves after the bytes taken since; from a pipe, back to
// the bytes consumed, exactly, and no further; none with exact reads.
TEST(Input, RewindGivesBackWhatIsNotGone)
{
	const std::string data = pattern(50000, 17);
	{
		Input in(FILE_INPUT, data, 0);
		with_stdin(in.fd, [&] {
			input_begin(true);
			take(3000, 1);
			EXPECT_EQ(input_rewind(3001), -1);
			EXPECT_EQ(input_taken(), 3000);
			EXPECT_EQ(input_rewind(1000), 0);
			EXPECT_EQ(input_taken(), 1000);
			EXPECT_TRUE(take(10, 2) == data.substr(1000, 10));
			EXPECT_EQ(input_rewind(1005), 0);
			EXPECT_EQ(input_end(), 0);
		});
		EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), 1005);
	}
	{
		int fd = full_pipe(data);
		with_stdin(fd, [&] {
			input_begin(true);
			ASSERT_EQ(input_way(), INPUT_PIPE);
			take(3000, 3);
			ASSERT_EQ(input_consume_to(1000), 0);
			EXPECT_EQ(input_consumed(), 1000);
			EXPECT_EQ(input_rewind(999), -1);
			EXPECT_EQ(input_taken(), 3000);
			EXPECT_EQ(input_rewind(1000), 0);
			EXPECT_EQ(input_taken(), 1000);
			EXPECT_TRUE(take(10, 4) == data.substr(1000, 10));
			EXPECT_EQ(input_rewind(1000), 0);
			EXPECT_EQ(input_end(), 0);
		});
		EXPECT_TRUE(read_all(fd) == data.substr(1000));
		close(fd);
	}
	{
		Input in(FILE_INPUT, data, 0);
		with_stdin(in.fd, [&] {
			input_begin(false);
			take(100, 5);
			EXPECT_EQ(input_rewind(50), -1);
			EXPECT_EQ(input_taken(), 100);
			EXPECT_EQ(input_end(), 0);
		});
		EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), 100);
	}
}
