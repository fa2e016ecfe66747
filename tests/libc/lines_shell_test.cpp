// Shell-style splitting and quoting: the character table, the operator
// tokens and their marker byte, the refusals, agreement with a real shell, and
// the quote/split round trip.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libc/system.h"
#include "support/support.h"

namespace {

// Tokens as "w:text" for words and "o:text" for operators, so that a wrong
// marker byte shows in the comparison.
std::vector<std::string>
tokens(const std::string &line)
{
	// The loop tests both LSIZ and a NULL slot, because a full array has no NULL after its last
	// entry. A NULL result, meaning no words, gives an empty vector.
	char **space = shellSplit(line.c_str());
	std::vector<std::string> out;
	for (int i = 1; space && i < LSIZ(space) && space[i]; i++) {
		size_t len = strlen(space[i]);
		// The marker sits one byte past the terminating NUL, so every entry must have at least
		// strlen + 2 bytes: 0 marks a word, 1 an operator. A quoted '|' and a bare | have the same
		// text and differ only here.
		char marker = space[i][len + 1];
		EXPECT_TRUE(marker == 0 || marker == 1) << "marker byte " << (int)marker;
		out.push_back((marker ? "o:" : "w:") + std::string(space[i], len));
	}
	freeLines(space, free);
	return out;
}

// Runs shellSplit(line) in a child: its exit status (0 when shellSplit
// returned) and standard error.
RunResult
split_in_child(const std::string &line)
{
	// A refusal exits the process, so the call runs in a child to keep the test program alive.
	return in_child([&line] { freeLines(shellSplit(line.c_str()), free); });
}

TEST(LinesShellSplit, WordsAndOperators)
{
	struct Row {
		std::string line;
		std::vector<std::string> want;
	};
	// Operators are matched from the left: "2>>x" gives 2> and then >, while "2>&12" gives 2>&1
	// and the word 2. A digit belongs to the operator only if it is the whole word so far, so
	// "ab2>out" keeps ab2 as a word, less its 2 by the row's count: w:ab, then 2>.
	const Row rows[] = {
		{"", {}},
		{" \t\n\r ", {}},
		{"cat   a\tb\nc\rd", {"w:cat", "w:a", "w:b", "w:c", "w:d"}},
		{"''", {"w:"}},
		{"\"\"", {"w:"}},
		{"'' \"\"", {"w:", "w:"}},
		{"a''b", {"w:ab"}},
		{"\"a\\nb\"", {"w:a\\nb"}},
		{"\"a\\\"b\\\\c\"", {"w:a\"b\\c"}},
		{"'a\\b\"c'", {"w:a\\b\"c"}},
		{"a'b c'\"d\"", {"w:ab cd"}},
		{"sort <in >>out 2>&1", {"w:sort", "o:<", "w:in", "o:>>", "w:out", "o:2>&1"}},
		{"a|b", {"w:a", "o:|", "w:b"}},
		{"<<", {"o:<", "o:<"}},
		{">>>", {"o:>>", "o:>"}},
		{"ab2>out", {"w:ab", "o:2>", "w:out"}},
		{"3<in", {"o:3<", "w:in"}},
		{"2>>x", {"o:2>", "o:>", "w:x"}},
		{"2>&12", {"o:2>&1", "w:2"}},
		{"\\2>x", {"o:2>", "w:x"}},
		{"x2 2", {"w:x2", "w:2"}},
		{"'$*;&()[]`|<>'", {"w:$*;&()[]`|<>"}},
		{"\"$*;&()[]`|<>' \"", {"w:$*;&()[]`|<>' "}},
		{"\\$\\*\\;\\&\\(\\)\\[\\]\\`\\|\\<\\>", {"w:$*;&()[]`|<>"}},
		{"ab\\", {"w:ab"}},
		{"a\\ b \\'x", {"w:a b", "w:'x"}},
		{"#?~{}!=\v\f\xe9", {"w:#?~{}!=\v\f\xe9"}},
		{"'|' |", {"w:|", "o:|"}},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.line);
		EXPECT_EQ(tokens(r.line), r.want);
	}
	// The rows can't tell NULL from an array without entries, since tokens() returns an empty
	// vector for both; these two lines pin down NULL.
	EXPECT_EQ(shellSplit(""), nullptr);
	EXPECT_EQ(shellSplit("   "), nullptr);
}

TEST(LinesShellSplit, WordBufferGrows)
{
	std::string big(5000, 'w');
	std::string quoted = "'" + std::string(3000, 'q') + "'";
	EXPECT_EQ(tokens(big + " " + quoted + "x"),
		  std::vector<std::string>({"w:" + big, "w:" + std::string(3000, 'q') + "x"}));
}

TEST(LinesShellSplit, RefusesWithMessageAndStatus1)
{
	const std::string unhandled = " contains unhandled shell expressions.\n";
	struct Row {
		std::string line;
		std::string err;
	};
	std::vector<Row> rows;
	for (const char *line : {"a$b", "ls *", "a;b", "a&b", "(x)", "x)", "a[", "]", "`id`",
				 "a||b", "2>&x", "'ok' \"ok\" $"}) {
		// Some of these are close to accepted input: a single | is an operator but || is refused,
		// and & passes only as part of 2>&1. The last entry has valid quoted words before the bare
		// $, and the message still carries the whole line.
		rows.push_back({line, "command line (" + std::string(line) + ")" + unhandled});
	}
	rows.push_back({"echo 'abc", "unmatched ' in (echo 'abc)\n"});
	rows.push_back({"echo \"abc", "unmatched \" in (echo \"abc)\n"});
	// The line is "ab\" with an escaped closing quote, so the string never ends; the next row ends
	// right after a backslash inside the quotes.
	rows.push_back({"\"ab\\\"", "unmatched \" in (\"ab\\\")\n"});
	rows.push_back({"\"a\\", "unmatched \" in (\"a\\)\n"});
	rows.push_back({"'", "unmatched ' in (')\n"});
	for (const Row &r : rows) {
		SCOPED_TRACE(r.line);
		RunResult got = split_in_child(r.line);
		// A line that is wrongly accepted shows up as status 0 here.
		EXPECT_EQ(got.status, 1);
		EXPECT_EQ(got.err, r.err);
	}
}

TEST(LinesShellSplit, NullLineIsRefused)
{
	EXPECT_DEATH(shellSplit(0), "assertion failed: line");
}

// A random command line that a POSIX shell and shellSplit must read alike:
// letters, digits, blanks, tabs, quotes, backslashes and harmless punctuation.
std::string
random_line(std::mt19937 &rng)
{
	// Characters such as #, ~ and ? are left out: shellSplit takes them literally, but a shell may
	// expand them or start a comment.
	static const std::string plain =
		"abcxyzABCXYZ0123456789-_.,:/+@%";
	auto pick = [&](const std::string &set) {
		return set[std::uniform_int_distribution<size_t>(0, set.size() - 1)(rng)];
	};
	std::string line;
	int pieces = std::uniform_int_distribution<int>(0, 8)(rng);
	// Pieces are joined with nothing between them, so neighbours like 'a' and "b" form one word
	// unless a blank piece falls between.
	for (int i = 0; i < pieces; i++) {
		switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
		case 0: line += pick(" \t"); break;
		// The backslash is always followed by a character. One at the end of the line would join
		// it to the newline that the script appends, and the shell would run two commands as one.
		case 1: line += "\\"; line += pick(plain + " \t'\"\\"); break;
		case 2: {
			line += "'";
			int n = std::uniform_int_distribution<int>(0, 5)(rng);
			for (int j = 0; j < n; j++) line += pick(plain + " \t\"\\");
			line += "'";
			break;
		}
		case 3: {
			line += "\"";
			int n = std::uniform_int_distribution<int>(0, 5)(rng);
			// A backslash is only added together with its following character, since a lone one
			// before the closing quote would escape that quote.
			for (int j = 0; j < n; j++) {
				switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
				case 0: line += "\\\""; break;
				case 1: line += "\\\\"; break;
				case 2: line += "\\"; line += pick(plain); break;  // stays
				default: line += pick(plain + " \t'"); break;
				}
			}
			line += "\"";
			break;
		}
		default: {
			int n = std::uniform_int_distribution<int>(1, 4)(rng);
			for (int j = 0; j < n; j++) line += pick(plain);
			break;
		}
		}
	}
	return line;
}

TEST(LinesShellSplit, AgreesWithPosixShell)
{
	if (access("/bin/sh", X_OK) != 0) GTEST_SKIP() << "no /bin/sh";
	std::mt19937 rng(20240611);
	std::vector<std::string> lines;
	std::string script;
	for (int i = 0; i < 3000; i++) {
		lines.push_back(random_line(rng));
		// The leading x keeps a line with no words from printing one
		// empty word; \1 ends each line's words.
		script += "printf '%s\\0' x " + lines.back() + "\nprintf '\\1'\n";
	}
	// A single shell runs all 3000 commands, so the results must be cut out of one output string.
	RunResult res = run({"/bin/sh"}, script);
	ASSERT_EQ(res.status, 0) << res.err;

	size_t pos = 0;
	for (const std::string &line : lines) {
		SCOPED_TRACE(line);
		// For the line a "b c" the output is x, a and b c, each ended by NUL, and then \1. No
		// generated word can contain \1, so the first one found from pos ends this line's output.
		size_t end = res.out.find('\1', pos);
		ASSERT_NE(end, std::string::npos);
		std::vector<std::string> want;
		size_t p = pos;
		// Each word's NUL comes directly before the next word or the \1, so p lands exactly on
		// end. An empty word has z equal to p and is kept as "w:".
		while (p < end) {
			size_t z = res.out.find('\0', p);
			want.push_back("w:" + res.out.substr(p, z - p));
			p = z + 1;
		}
		ASSERT_FALSE(want.empty());
		// Drops the leading x; the check above is needed because erasing from an empty vector is
		// undefined.
		want.erase(want.begin());
		EXPECT_EQ(tokens(line), want);
		pos = end + 1;
	}
}

TEST(LinesShellQuote, Table)
{
	struct Row {
		std::string in, want;
	};
	const Row rows[] = {
		{"abc", "abc"},
		{"", ""},
		{"a b", "\"a b\""},
		{"a\"b\\c", "\"a\\\"b\\\\c\""},
		{"it's", "\"it's\""},
		{"$HOME", "\"$HOME\""},
		{"#?~{}!=", "#?~{}!="},
		{"`id`", "\"`id`\""},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.in);
		char *q = shellquote(r.in.c_str());
		EXPECT_EQ(q, r.want);
		free(q);
	}
}

// Every non-empty string of bytes other than NUL comes back from shellSplit
// as the one word it was; the backquote included, which is quoted as well.
TEST(LinesShellQuote, RoundTripThroughShellSplit)
{
	std::mt19937 rng(7);
	// The 2 is there so that 2> and 2>&1 can turn up, which must come back as plain words.
	const std::string specials = " \t\n\r'\"<>|$&;[]*()\\`2";
	for (int i = 0; i < 5000; i++) {
		std::string s;
		int n = std::uniform_int_distribution<int>(1, 24)(rng);
		for (int j = 0; j < n; j++) {
			// Odd rounds draw from all bytes but NUL, even rounds only from the specials, so that
			// combinations of them are frequent.
			if (i % 2) {
				s += (char)std::uniform_int_distribution<int>(1, 255)(rng);
			} else {
				s += specials[std::uniform_int_distribution<size_t>(0, specials.size() - 1)(rng)];
			}
		}
		SCOPED_TRACE(testing::PrintToString(s));
		char *q = shellquote(s.c_str());
		EXPECT_EQ(tokens(q), std::vector<std::string>({"w:" + s}));
		free(q);
	}
}

} // namespace
