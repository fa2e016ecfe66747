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
