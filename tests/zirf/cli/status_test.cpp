// SIGUSR1: one line of how far the read is, on standard error, and the run
// goes on as if nothing had come.
#include <signal.h>

#include <string>

#include "support/race_support.h"
#include "support/support.h"
#include "zstream.h"

class ZirfStatus : public TempDir {};

// Signalled while it waits for the rest of a large file's data, zirf says
// how many entries it has come to, the data so far, the entry it is at and
// how far into it, and the rate; the tree, the other lines and the status
// are those of a run that got no signal, with and without -j.
TEST_F(ZirfStatus, OneLineOnSigusr1AndTheRunGoesOn)
{
	const std::string big = pattern(3000000);
	std::string s = zs_header(false);
	for (const char *f : {"f1", "f2", "f3"}) zs_file(s, f, "abc", false);
	zs_file(s, "big", big, false);
	zs_end(s);
	// Up to 1,500,000 bytes of the large file's data: when it waits for
	// more, the reader has taken 366 chunks of 4096 bytes of them, or with
	// -j, which takes it from a pipe in 1 MiB pieces, one piece.
	const size_t cut = s.find(big) + 1500000;
	for (const char *jobs : {"", "-j8"}) {
		SCOPED_TRACE(jobs);
		empty_folder(".");
		std::vector<std::string> args = {"-i"};
		if (*jobs) args.push_back(jobs);
		Staged z(args);
		ASSERT_TRUE(z.started()) << strerror(errno);
		ASSERT_TRUE(z.send(s.substr(0, cut)));
		ASSERT_EQ(kill(z.child.pid, SIGUSR1), 0);
		std::string err;
		EXPECT_EQ(z.finish(s.substr(cut), &err), 0) << err;
		// The other lines, then the status line, then the rest.
		const std::string before = "f1\nf2\nf3\n";
		const std::string line = *jobs ? "zirf: 4 entries, 1.0 MB; now big (1.0 of 3.0 MB); "
					       : "zirf: 4 entries, 1.5 MB; now big (1.5 of 3.0 MB); ";
		ASSERT_EQ(err.compare(0, before.size() + line.size(), before + line), 0) << err;
		size_t rate = before.size() + line.size(), end = err.find(" MB/s\n", rate);
		ASSERT_NE(end, std::string::npos) << err;
		std::string figure = err.substr(rate, end - rate);
		EXPECT_EQ(figure.find_first_not_of("0123456789."), std::string::npos) << figure;
		EXPECT_EQ(figure.size() >= 3 ? figure[figure.size() - 2] : ' ', '.') << figure;
		EXPECT_EQ(err.substr(end + 6), "big\n");
		EXPECT_EQ(list_tree("."), (Tree{"big", "f1", "f2", "f3"}));
		EXPECT_EQ(read_file("big"), big);
	}
}
