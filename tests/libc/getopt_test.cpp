// The option parser: clusters, the three argument modifiers, the end of the
// options, and the state it leaves for its caller.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libc/system.h"
#include "support/process_support.h"

namespace {

// A letter followed by ';' must have its argument attached. After ':' it may also be the next
// word, and after '|' it is optional but still only attached.
const char *const ZIRF_OPTS = "a;A;b;BefHiKlmopP;qr";
const char *const P_OPTS = "P:x|q";
// run_row compares this by address, not by text, so a row has to use this very constant.
const char *const NO_ARG = "\x01";  // myoptarg expected NULL

// One call's expected outcome: the result, myoptind after it, myoptarg (its
// text, or NO_ARG for NULL), and myoptopt when the result is '?'.
struct Step {
	int ret;
	// The index stays on a word while its cluster has letters left: "-qm" gives 1 after 'q' and 2
	// after 'm'.
	int ind;
	// A plain flag leaves myoptarg alone, so an argument from an earlier step is expected again in
	// the steps after it.
	const char *arg;
	int opt;
};

struct Row {
	const char *name;
	const char *opts;
	std::vector<std::string> args;	// after the program name
	std::vector<Step> steps;
};

// The words of a command line with the program name in front.
std::vector<std::string>
with_prog(std::vector<std::string> args)
{
	args.insert(args.begin(), "prog");
	return args;
}

// Must return void, because a failing ASSERT_NE returns from here; that ends this row only, and
// the caller goes on with the next.
void
run_row(const Row &r)
{
	SCOPED_TRACE(r.name);
	Argv v(with_prog(r.args));
	// The parser keeps its position in globals, and a row may stop in the middle of a word, so
	// each row has to start from a reset.
	getoptReset();
	for (size_t i = 0; i < r.steps.size(); i++) {
		const Step &s = r.steps[i];
		SCOPED_TRACE("call " + std::to_string(i + 1));
		int got = mygetopt(v.ac(), v.av(), r.opts);
		EXPECT_EQ(got, s.ret);
		EXPECT_EQ(myoptind, s.ind);
		if (s.arg == NO_ARG) {
			EXPECT_EQ(myoptarg, nullptr);
		} else {
			ASSERT_NE(myoptarg, nullptr);
			EXPECT_STREQ(myoptarg, s.arg);
		}
		if (s.ret == '?') {
			EXPECT_EQ(myoptopt, s.opt);
		}
	}
}

TEST(Getopt, ZirfOptionString)
{
	// In "-qafoo", 'q' leaves the index at 1 and 'a' takes "foo" and moves it to 2. A lone "-"
	// ends the options without being consumed (index 1), whereas "--" is skipped (index 2).
	const Row rows[] = {
		{"cluster", ZIRF_OPTS, {"-qm"},
		 {{'q', 1, NO_ARG, 0}, {'m', 2, NO_ARG, 0}, {-1, 2, NO_ARG, 0}}},
		{"attached", ZIRF_OPTS, {"-afoo"}, {{'a', 2, "foo", 0}, {-1, 2, "foo", 0}}},
		{"attached after a flag", ZIRF_OPTS, {"-qafoo", "-e"},
		 {{'q', 1, NO_ARG, 0}, {'a', 2, "foo", 0}, {'e', 3, "foo", 0}, {-1, 3, "foo", 0}}},
		{"';' not attached", ZIRF_OPTS, {"-a", "foo"}, {{'?', 2, NO_ARG, 'a'}}},
		{"unknown letter", ZIRF_OPTS, {"-x", "-q"},
		 {{'?', 2, NO_ARG, 'x'}, {'q', 3, NO_ARG, 0}, {-1, 3, NO_ARG, 0}}},
		{"unknown inside a cluster", ZIRF_OPTS, {"-xq"},
		 {{'?', 1, NO_ARG, 'x'}, {'q', 2, NO_ARG, 0}}},
		{"modifier as a letter", ZIRF_OPTS, {"-;"}, {{';', 2, NO_ARG, 0}, {-1, 2, NO_ARG, 0}}},
		{"lone dash", ZIRF_OPTS, {"-", "-q"}, {{-1, 1, NO_ARG, 0}}},
		{"double dash", ZIRF_OPTS, {"--", "-q"}, {{-1, 2, NO_ARG, 0}}},
		{"double dash last", ZIRF_OPTS, {"-q", "--"}, {{'q', 2, NO_ARG, 0}, {-1, 3, NO_ARG, 0}}},
		{"first operand", ZIRF_OPTS, {"-q", "file", "-m"}, {{'q', 2, NO_ARG, 0}, {-1, 2, NO_ARG, 0}}},
		{"no arguments", ZIRF_OPTS, {}, {{-1, 1, NO_ARG, 0}}},
		{"--x is no end marker", ZIRF_OPTS, {"--x"},
		 {{'?', 1, NO_ARG, '-'}, {'?', 2, NO_ARG, 'x'}}},
		{"--q with '-' in opts", "-q", {"--q"}, {{'-', 1, NO_ARG, 0}, {'q', 2, NO_ARG, 0}}},
	};
	for (const Row &r : rows) run_row(r);
}

TEST(Getopt, ColonAndBarModifiers)
{
	// A ':' letter without its argument leaves the index on its own word, 1 for "-P", while a
	// failed ';' letter moves past it. A '|' letter with nothing attached sets myoptarg to NULL,
	// unlike a flag.
	const Row rows[] = {
		{"separate argument", P_OPTS, {"-P", "dir", "-q"},
		 {{'P', 3, "dir", 0}, {'q', 4, "dir", 0}, {-1, 4, "dir", 0}}},
		{"empty separate argument", P_OPTS, {"-P", ""}, {{'P', 3, "", 0}}},
		{"attached", P_OPTS, {"-Pdir"}, {{'P', 2, "dir", 0}}},
		{"next begins with a dash", P_OPTS, {"-P", "-q"}, {{'?', 1, NO_ARG, 'P'}}},
		{"final -P", P_OPTS, {"-P"}, {{'?', 1, NO_ARG, 'P'}}},
		{"cluster then -P last", P_OPTS, {"-qP"}, {{'q', 1, NO_ARG, 0}, {'?', 1, NO_ARG, 'P'}}},
		{"optional, nothing attached", P_OPTS, {"-x", "val"}, {{'x', 2, NO_ARG, 0}, {-1, 2, NO_ARG, 0}}},
		{"optional, attached", P_OPTS, {"-xval"}, {{'x', 2, "val", 0}}},
		{"a flag keeps the last argument", P_OPTS, {"-xval", "-q"},
		 {{'x', 2, "val", 0}, {'q', 3, "val", 0}}},
		{"optional clears an earlier argument", P_OPTS, {"-Pdir", "-x"},
		 {{'P', 2, "dir", 0}, {'x', 3, NO_ARG, 0}, {-1, 3, NO_ARG, 0}}},
	};
	for (const Row &r : rows) run_row(r);
}

TEST(Getopt, ArgumentPointsIntoTheVector)
{
	Argv v(with_prog({"-qafoo", "-P", "dir"}));
	getoptReset();
	EXPECT_EQ(mygetopt(v.ac(), v.av(), ZIRF_OPTS), 'q');
	EXPECT_EQ(mygetopt(v.ac(), v.av(), ZIRF_OPTS), 'a');
	// The argument is not a copy: offset 3 in "-qafoo" is the 'f', after the dash, 'q' and 'a'.
	EXPECT_EQ(myoptarg, v.av()[1] + 3);
	getoptReset();
	// Here 'P' takes ':' so that the separate word "dir", av[3], is accepted; ZIRF_OPTS has "P;",
	// which would refuse it.
	EXPECT_EQ(mygetopt(v.ac(), v.av(), "qa;P:"), 'q');
	EXPECT_EQ(mygetopt(v.ac(), v.av(), "qa;P:"), 'a');
	EXPECT_EQ(mygetopt(v.ac(), v.av(), "qa;P:"), 'P');
	EXPECT_EQ(myoptarg, v.av()[3]);
}

TEST(Getopt, ResetStartsOver)
{
	Argv v(with_prog({"-qm", "-e"}));
	getoptReset();
	EXPECT_EQ(mygetopt(v.ac(), v.av(), ZIRF_OPTS), 'q');
	// Reset in the middle of a cluster: the next call starts at av[1]
	// with its first letter.
	getoptReset();
	// Reset leaves 0, not 1; the next call itself moves on to av[1], past the program name.
	EXPECT_EQ(myoptind, 0);
	EXPECT_EQ(myoptarg, nullptr);
	EXPECT_EQ(myoptopt, 0);
	std::string seen;
	int c;
	while ((c = mygetopt(v.ac(), v.av(), ZIRF_OPTS)) != -1) seen += (char)c;
	EXPECT_EQ(seen, "qme");
	EXPECT_EQ(myoptind, 3);
}

TEST(Getopt, LetterReturnedAsSignedChar)
{
	Argv v(with_prog({"-\xe9"}));
	getoptReset();
	// The byte 0xe9 comes back as -23, not 233, whether or not plain char is signed.
	EXPECT_EQ(mygetopt(v.ac(), v.av(), "q\xe9"), (int)(signed char)'\xe9');
}

TEST(Getopt, MovingOptindInsideAClusterFailsTheAssertion)
{
	Argv v(with_prog({"-qm", "-e"}));
	getoptReset();
	ASSERT_EQ(mygetopt(v.ac(), v.av(), ZIRF_OPTS), 'q');
	// The parser still remembers offset 2, the 'm' of "-qm". In av[2], "-e", that offset is the
	// terminating null, which the assertion catches.
	myoptind = 2;
	EXPECT_DEATH(mygetopt(v.ac(), v.av(), ZIRF_OPTS),
		     "getopt.cpp:[0-9]+: assertion failed: av\\[optind\\]\\[n\\]");
	// The death happened in a child process, so this one still holds the moved index and the
	// half-read cluster.
	getoptReset();
}

} // namespace
