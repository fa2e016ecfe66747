// Names from the stream on a person's terminal: their control bytes are
// shown as '?', so that a hostile name cannot drive the terminal; through a
// pipe the same output is byte-exact.
#include <pty.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/streams.h"
#include "support/support.h"
#include "zstream.h"

namespace {

struct Row {
	const char *name;
	std::vector<std::string> args;
	std::function<void()> setup;	// in the empty work folder
	std::string stream;
	int status;
	int tty_fd;		// the descriptor on the terminal
	std::string tty_text;	// what the terminal shows ('@': a line number)
	std::string exact;	// the same output through a pipe
	std::string other;	// the other descriptor, a pipe in both runs
};

}  // namespace

class ZirfTty : public TempDir {};

TEST_F(ZirfTty, ControlBytesShowAsQuestionMarksOnATerminal)
{
	std::string progress = zs_header(false);
	zs_file(progress, "f\x1b[31m", "x", false);
	zs_symlink(progress, "l\x07", "t\x01");
	zs_file(progress, "/abs\x7f", "x", false);
	std::string echo = zs_header(false);
	zs_symlink(echo, "e\x1b]0;x\x07", "t");
	// The checksum of "x" is 7864440.
	std::string bad_sum = zs_header(false) + zs_len(3) + "n\nl" + zs_datalen(1) + "x" + zs_sum(0);
	std::string hard = zs_header(false);
	zs_hardlink(hard, "h\x1b", "/t\x1b", false);
	std::string existing = zs_header(false);
	zs_file(existing, "p\x01", "abc", false);
	std::string same_size = zs_header(false);
	zs_file(same_size, "q\x7f", "abc", false);
	// C1 controls, encoded (the first, the last and one between) or as raw
	// bytes, and bytes that are not UTF-8 at all; valid UTF-8 text, from
	// U+00A0 on, is shown as it is.
	std::string c1 = zs_header(false);
	for (const char *name : {"a\xc2\x9b" "1m", "b\x9b", "c\xc3\xa9\xe2\x82\xac", "d\xff\xfe", "e\xc0\xaf",
				 "f\xed\xa0\x80", "g\xe2\x82", "h\xc2\xa0", "i\xc2\x80", "j\xc2\x9f"}) {
		zs_file(c1, name, "", false);
	}
	auto none = [] {};
	const Row rows[] = {
		{"progress lines and an unsafe path", {"-i", "-e"}, none, with_end(progress), 1, 2,
		 "f?[31m\nl?\nUnsafe path /abs?\n", "f\x1b[31m\nl\x07\nUnsafe path /abs\x7f\n", "l\x07\n"},
		{"carriage-return progress", {"-p", "-r"}, none, with_end(echo), 0, 2, "e?]0;x?\r\n",
		 "e\x1b]0;x\x07\r\n", ""},
		{"the -e echo", {"-i", "-e", "-q"}, none, with_end(echo), 0, 1, "e?]0;x?\n", "e\x1b]0;x\x07\n", ""},
		{"a header from the stream", {"-p"}, none, "\x1b[2JZIRF v0000", 1, 2,
		 "Version mismatch [?[2JZIRF v]<>[ZIRF v 1.4]\n", "Version mismatch [\x1b[2JZIRF v]<>[ZIRF v 1.4]\n",
		 ""},
		{"a checksum mismatch", {"-p"}, none, bad_sum, 1, 2, "Checksum mismatch 7864440:0 for n?l\n",
		 "Checksum mismatch 7864440:0 for n\nl\n", ""},
		{"an unsafe link target", {"-i"}, none, with_end(hard), 1, 2, "Unsafe link target /t? for h?\n",
		 "Unsafe link target /t\x1b for h\x1b\n", ""},
		{"the subject of a system error", {"-i"}, [] { write_file("p\x01", "other size"); },
		 with_end(existing), 1, 2, "src/zirf.cpp:@: p?: File exists\n", "src/zirf.cpp:@: p\x01: File exists\n",
		 ""},
		{"an existing file", {"-i"}, [] { write_file("q\x7f", "zzz"); }, with_end(same_size), 1, 2,
		 "q? already exists.\n", "q\x7f already exists.\n", ""},
		{"C1 controls and bytes that are not UTF-8", {"-p"}, none, with_end(c1), 0, 2,
		 "a?1m\nb?\nc\xc3\xa9\xe2\x82\xac\nd??\ne??\nf???\ng??\nh\xc2\xa0\ni?\nj?\n",
		 "a\xc2\x9b" "1m\nb\x9b\nc\xc3\xa9\xe2\x82\xac\nd\xff\xfe\ne\xc0\xaf\nf\xed\xa0\x80\ng\xe2\x82\nh\xc2\xa0\n"
		 "i\xc2\x80\nj\xc2\x9f\n",
		 ""},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		r.setup();
		RunResult tty = run_on_tty(zirf_argv(r.args), r.stream, r.tty_fd);
		EXPECT_EQ(tty.status, r.status);
		const std::string &shown = r.tty_fd == 1 ? tty.out : tty.err;
		const std::string &other = r.tty_fd == 1 ? tty.err : tty.out;
		EXPECT_TRUE(err_like(shown, r.tty_text)) << "terminal: [" << shown << "]";
		EXPECT_EQ(other, r.other);
		empty_folder(".");

		r.setup();
		RunResult piped = run_zirf(r.args, r.stream);
		EXPECT_EQ(piped.status, r.status);
		const std::string &exact = r.tty_fd == 1 ? piped.out : piped.err;
		EXPECT_TRUE(err_like(exact, r.exact)) << "pipe: [" << exact << "]";
		EXPECT_EQ(r.tty_fd == 1 ? piped.err : piped.out, r.other);
		empty_folder(".");
	}
}

// A person who forgets the redirection is told at once, instead of zirf
// waiting for a stream from the keyboard.
TEST_F(ZirfTty, ATerminalOnStandardInputIsRefused)
{
	for (const char *mode : {"-i", "-p"}) {
		SCOPED_TRACE(mode);
		const std::string zirf = build_path("zirf");
		RunResult r = in_child([&] {
			int master, slave;
			if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || dup2(slave, 0) < 0) _exit(3);
			execl(zirf.c_str(), "zirf", mode, (char *)nullptr);
			_exit(127);
		});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "zirf: refusing to read the stream from a terminal\n");
		EXPECT_EQ(list_tree("."), Tree{});
	}
}
