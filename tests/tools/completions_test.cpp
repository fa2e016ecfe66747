// The bash completions of zirf and mkzirf (tools/completions/), run by bash
// itself as it runs them on a TAB: the words of the line in COMP_WORDS, the
// current one in COMP_CWORD, and what the function leaves in COMPREPLY.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

// The bash on PATH, or "" when there is none.
std::string
find_bash()
{
	const char *path = getenv("PATH");
	std::stringstream dirs(path ? path : "/usr/bin:/bin");
	for (std::string dir; std::getline(dirs, dir, ':');) {
		std::string bash = (dir.empty() ? "." : dir) + "/bash";
		if (access(bash.c_str(), X_OK) == 0) return bash;
	}
	return "";
}

// Sources the completion of program and calls the function that complete
// registered for it with words as the line, the last word the one under the
// cursor.
const char COMPLETE[] = R"(source "$1" || exit 3
prog=$2 COMP_CWORD=$3
shift 3
COMP_WORDS=("$@") COMP_LINE="$*" COMP_POINT=${#COMP_LINE}
[[ $(complete -p "$prog") =~ -F\ ([^ ]+) ]] || exit 4
"${BASH_REMATCH[1]}" "$prog" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

std::vector<std::string>
split(const std::string &text, char sep)
{
	std::vector<std::string> words;
	std::stringstream in(text);
	for (std::string w; std::getline(in, w, sep);) words.push_back(w);
	return words;
}

// A line, and what its completion offers for the last word: words with
// one space between ("" leaves it to bash, which completes file names).
struct Row {
	const char *line;
	const char *offered;
};

class Completions : public TempDir {
protected:
	void SetUp() override
	{
		TempDir::SetUp();
		bash = find_bash();
		if (bash.empty()) GTEST_SKIP() << "no bash on PATH to run the completions";
		ASSERT_EQ(mkdir("data", 0755), 0);
		ASSERT_EQ(mkdir("dest", 0755), 0);
		write_file("data.zirf", "");
		write_file("sample.zirf", "");
	}

	// What the completion of the line's first word offers for its last
	// word (a line that ends in a space completes an empty word), sorted.
	std::vector<std::string> complete(const std::string &line)
	{
		std::vector<std::string> words = split(line, ' ');
		if (line.back() == ' ') words.push_back("");
		std::vector<std::string> argv{bash, "-c", COMPLETE, "bash",
					      source_path("tools/completions/" + words[0]), words[0],
					      std::to_string(words.size() - 1)};
		argv.insert(argv.end(), words.begin(), words.end());
		RunResult r = run(argv, "", {{"BASH_ENV", "\x01unset"}, {"LC_ALL", "C"}});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		std::vector<std::string> offered = split(r.out, '\n');
		offered.erase(std::remove(offered.begin(), offered.end(), ""), offered.end());
		std::sort(offered.begin(), offered.end());
		return offered;
	}

	void check(const std::vector<Row> &rows)
	{
		for (const Row &row : rows) {
			SCOPED_TRACE(std::string("[") + row.line + "]");
			std::vector<std::string> want = split(row.offered, ' ');
			std::sort(want.begin(), want.end());
			EXPECT_EQ(complete(row.line), want);
		}
	}

	std::string bash;
};

}	// namespace

// Each mode, once given, leaves only its own options; an option given before
// the mode leaves only the modes it goes with; what is attached to -C, and
// the word after a redirection, names a folder or a file.
TEST_F(Completions, Zirf)
{
	check(
		{
			{"zirf -", "-A -B -C -H -K -P -a -b -e -f -i -j -l -m -o -p -q -r -s"},
			{"zirf ", "-A -B -C -H -K -P -a -b -e -f -i -j -l -m -o -p -q -r -s"},
			{"zirf -i -", "-B -C -H -P -b -e -f -j -l -m -q -r -s"},
			{"zirf -m -i -", "-B -C -H -P -b -e -f -j -l -q -r -s"},
			{"zirf -iqm -", "-B -C -H -P -b -e -f -j -l -r -s"},
			{"zirf -i -p", ""},
			{"zirf -p -", "-P -e -j -m -q -r"},
			{"zirf -o -", "-A -K -a"},
			{"zirf -o -Ax -aname -", "-A -K -a"},
			// The argument of -a and -P is no option letter.
			{"zirf -ai -", "-A -K -a -o"},
			{"zirf -Pio -", "-B -C -H -b -e -f -i -j -l -m -p -q -r -s"},
			{"zirf -K -", "-A -a -o"},
			{"zirf -f -", "-B -C -H -P -b -e -i -j -l -m -q -r -s"},
			{"zirf -q -", "-B -C -H -P -b -e -f -i -j -l -m -p -r -s"},
			{"zirf -i -Cdest -", "-B -H -P -b -e -f -j -l -m -q -r -s"},
			{"zirf -i -- -", ""},
			{"zirf -i - -", ""},
			{"zirf -m -i < sam", "sample.zirf"},
			{"zirf -m -i < ", "data data.zirf dest sample.zirf"},
			{"zirf -i 2 > d", "data data.zirf dest"},
			{"zirf -i < sample.zirf -", "-B -C -H -P -b -e -f -j -l -m -q -r -s"},
			{"zirf -i -Cd", "-Cdata/ -Cdest/"},
			{"zirf -o -Ad", "-Adata.zirf -Adata/ -Adest/"},
			{"zirf -i -j", "-j0 -j16 -j2 -j4 -j8"},
			{"zirf -i -j8 -", "-B -C -H -P -b -e -f -l -m -q -r -s"},
			{"zirf -i -Pdir/", ""},
		});
}

// The help and the version stand alone; every other option is offered until
// it is given, and after "--" every word is a path.
TEST_F(Completions, Mkzirf)
{
	check(
		{
			{"mkzirf -", "--help --null --version -- -0 -C -h -m -s"},
			{"mkzirf --", "--help --null --version --"},
			{"mkzirf -m -", "--null -- -0 -C -s"},
			{"mkzirf -ms -", "--null -- -0 -C"},
			{"mkzirf --null -", "-- -C -m -s"},
			{"mkzirf -0 dir -", "-- -C -m -s"},
			{"mkzirf dir -", "--null -- -0 -C -m -s"},
			{"mkzirf -C ", "data dest"},
			{"mkzirf -mC d", "data dest"},
			{"mkzirf -C dest -", "--null -- -0 -m -s"},
			{"mkzirf -Csrc -", "--null -- -0 -m -s"},
			{"mkzirf -m data > s", "sample.zirf"},
			{"mkzirf -- -", ""},
			{"mkzirf --help -", ""},
			{"mkzirf -h ", ""},
			{"mkzirf -m d", ""},
		});
}

// Where the function offers nothing (a path to pack, a name after "<" that
// it cannot tell), bash completes file names: both are registered so.
TEST_F(Completions, FallBackToFileNames)
{
	for (const char *program : {"zirf", "mkzirf"}) {
		SCOPED_TRACE(program);
		std::string file = source_path(std::string("tools/completions/") + program);
		RunResult r = run({bash, "-c", "source \"$1\" && complete -p \"$2\"", "bash", file,
				   program},
				  "", {{"BASH_ENV", "\x01unset"}});
		std::string want = std::string("complete -o bashdefault -o default -F _") + program;
		EXPECT_EQ(r.out, want + " " + program + "\n") << r.err;
	}
}
