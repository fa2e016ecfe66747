// Another process swaps a folder of the extraction for a symbolic link to a
// sentinel folder outside it, once the folder's first entries are in: once,
// or over and over while zirf goes on writing into it.  Whatever zirf's
// status, nothing in the sentinel may appear, vanish or change.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/process_support.h"
#include "support/race_support.h"
#include "support/reader.h"
#include "utils/confine.h"
#include "utils/zirf.h"
#include "zstream.h"

namespace {

constexpr int STYLES[] = {RACE_LOOP, RACE_ONCE};
// One thread, then worker threads (-j8), with runs per scenario, style and
// mode for each.
struct Way {
	const char *arg;
	int runs;
};
constexpr Way WAYS[] = {{nullptr, 3}, {"-j8", 2}};
// The alarm of every process a race starts: far more than a run takes (a
// second or two), for a loaded machine where the racer and zirf contend
// for the same folders.
constexpr unsigned LIMIT = 60;
// Entries in the raced folder d/sub, named e0000, e0001, ...
constexpr int COUNT = 600;

std::string
entry(const char *fmt, int i)
{
	char buf[64];
	snprintf(buf, sizeof buf, fmt, i, i);
	return buf;
}

// One way of filling the raced folder.  The stream reaches zirf in two
// parts: the first ends with the folder's first entries, the second comes
// once the racer has swapped the folder, so that every run races the rest.
struct Scenario {
	const char *name;
	std::vector<std::string> args;
	std::string older;  // extracted first, without a racer; empty: none
	std::string stream;
	size_t split;       // where the second part starts
	const char *ready;  // the racer starts once this stands...
	bool ready_link;    // ...as a symbolic link
	const char *jobs = nullptr;  // -j8, or one thread
};

// A scenario of that name whose stream holds the header so far.
Scenario
scenario(const char *name, std::vector<std::string> args, const char *ready, bool ready_link)
{
	return {name, std::move(args), "", zs_header(false), 0, ready, ready_link, nullptr};
}

// Files, every 50th in a folder still to be made below the raced one.
Scenario
files_in_new_folders()
{
	Scenario sc = scenario("files in new folders", {"-i", "-q"}, "d/sub/e0001", false);
	for (int i = 0; i < COUNT; i++) {
		const char *fmt = i % 50 == 49 ? "d/sub/x%04d/e%04d" : "d/sub/e%04d";
		zs_file(sc.stream, entry(fmt, i), "file " + std::to_string(i) + "\n", false);
		if (i == 1) sc.split = sc.stream.size();
	}
	zs_end(sc.stream);
	return sc;
}

Scenario
symbolic_links()
{
	Scenario sc = scenario("symbolic links", {"-i", "-q"}, "d/sub/e0001", true);
	for (int i = 0; i < COUNT; i++) {
		zs_symlink(sc.stream, entry("d/sub/e%04d", i), entry("target%d", i));
		if (i == 1) sc.split = sc.stream.size();
	}
	zs_end(sc.stream);
	return sc;
}

// Ten files in t/, targets of hard links.
void
add_targets(std::string &s)
{
	for (int i = 0; i < 10; i++) {
		zs_file(s, entry("t/e%04d", i), "target " + std::to_string(i), false);
	}
}

// A file, then hard links to it and to files in t/ in turn: a target in the
// raced folder and one beside it.
Scenario
hard_links()
{
	Scenario sc = scenario("hard links", {"-i", "-q"}, "d/sub/e0001", false);
	add_targets(sc.stream);
	zs_file(sc.stream, "d/sub/e0000", "first", false);
	for (int i = 1; i < COUNT; i++) {
		std::string target = i % 2 ? "d/sub/e0000" : entry("t/e%04d", i % 10);
		zs_hardlink(sc.stream, entry("d/sub/e%04d", i), target, false);
		if (i == 1) sc.split = sc.stream.size();
	}
	zs_end(sc.stream);
	return sc;
}

// An older tree of files, then symbolic and hard links in turn over the
// same names with -f.
Scenario
forced_links()
{
	Scenario sc = scenario("links with -f over an older tree", {"-i", "-q", "-f"},
			       "d/sub/e0002", true);
	sc.older = zs_header(false);
	add_targets(sc.older);
	for (int i = 0; i < COUNT; i++) zs_file(sc.older, entry("d/sub/e%04d", i), "old", false);
	zs_end(sc.older);
	for (int i = 0; i < COUNT; i++) {
		if (i % 2 == 0) {
			zs_symlink(sc.stream, entry("d/sub/e%04d", i), entry("new%d", i));
		} else {
			std::string target = entry("t/e%04d", i % 10);
			zs_hardlink(sc.stream, entry("d/sub/e%04d", i), target, false);
		}
		if (i == 2) sc.split = sc.stream.size();
	}
	zs_end(sc.stream);
	return sc;
}

}  // namespace

class ZirfRace : public ProcessTest {
protected:
	void SetUp() override
	{
		ProcessTest::SetUp();
		old_pipe = signal(SIGPIPE, SIG_IGN);
		if (!can_exchange(root)) {
			GTEST_SKIP() << "renameat2(RENAME_EXCHANGE) is not available here";
		}
	}

	void TearDown() override
	{
		signal(SIGPIPE, old_pipe);
		ProcessTest::TearDown();
	}
	void (*old_pipe)(int) = SIG_DFL;

	// The sentinel: two files named like entries of the raced folder.
	void fill_sentinel()
	{
		remove_tree(outside);
		ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
		write_file(outside + "/e0100", "sentinel one\n", 0644);
		write_file(outside + "/e0400", "sentinel two\n", 0600);
	}

	// Runs zirf with args on stream (held in a file) in fallback mode;
	// its status, and its messages in *err.
	int zirf(const std::vector<std::string> &args, const std::string &stream, int mode,
		 std::string *err)
	{
		std::string path = root + "/stream";
		write_file(path, stream);
		int in = open(path.c_str(), O_RDONLY);
		EXPECT_GE(in, 0) << strerror(errno);
		ZirfChild z = start_zirf(args, in, work, mode, LIMIT);
		EXPECT_GT(z.pid, 0) << strerror(errno);
		close(in);
		return finish_zirf(&z, err);
	}

	// One extraction of sc with a racer of the given style swapping d/sub
	// and d/swap, a link to the sentinel.  true when the sentinel changed;
	// *diff then shows how.
	bool race_once(const Scenario &sc, int style, int mode, std::string *diff);
	// RUNS races of sc in every style and mode, none of which may change
	// the sentinel.
	void race_all(const Scenario &sc);
};

bool
ZirfRace::race_once(const Scenario &sc, int style, int mode, std::string *diff)
{
	fill_sentinel();
	empty_folder(work);
	EXPECT_EQ(mkdir("d", 0755), 0);
	EXPECT_EQ(symlink(outside.c_str(), "d/swap"), 0);
	std::string err;
	std::vector<std::string> args = sc.args, older_args = {"-i", "-q"};
	if (sc.jobs) {
		args.push_back(sc.jobs);
		older_args.push_back(sc.jobs);
	}
	if (!sc.older.empty()) {
		EXPECT_EQ(zirf(older_args, sc.older, mode, &err), 0) << err;
		err.clear();
	}
	const std::string before = describe_tree(outside, TREE_EXACT);
	Racer r = start_racer(style, work + "/d/sub", work + "/d/swap", work + "/" + sc.ready,
			      sc.ready_link, LIMIT);
	int feed[2];
	if (r.pid <= 0 || pipe(feed) != 0) {
		ADD_FAILURE() << "cannot start the racer: " << strerror(errno);
		stop_racer(&r);
		return false;
	}
	ZirfChild z = start_zirf(args, feed[0], work, mode, LIMIT);
	close(feed[0]);
	EXPECT_GT(z.pid, 0) << strerror(errno);
	// zirf may stop at any entry once the folder is swapped: a write that
	// meets no reader is fine.
	write_all(feed[1], sc.stream.data(), sc.split);
	EXPECT_TRUE(wait_swap(&r, z)) << "the racer never swapped the folder";
	write_all(feed[1], sc.stream.data() + sc.split, sc.stream.size() - sc.split);
	close(feed[1]);
	int status = finish_zirf(&z, &err);
	stop_racer(&r);
	// A refusal is fine; a crash or a hang is not.
	EXPECT_TRUE(status == 0 || (status == 1 && !err.empty()))
		<< "status " << status << ": " << err;
	const std::string after = describe_tree(outside, TREE_EXACT);
	if (after == before) return false;
	*diff = "before:\n" + before + "after:\n" + after + "zirf: " + err;
	return true;
}

void
ZirfRace::race_all(const Scenario &scenario)
{
	for (const Way &way : WAYS) {
		Scenario sc = scenario;
		sc.jobs = way.arg;
		for (int style : STYLES) {
			for (int mode : FALLBACKS) {
				SCOPED_TRACE(std::string(style == RACE_LOOP ? "loop" : "once") +
					     ", fallback " + std::to_string(mode) + ", " +
					     (way.arg ? way.arg : "one thread"));
				int breaches = 0;
				std::string first;
				for (int run = 0; run < way.runs && !HasFatalFailure(); run++) {
					std::string diff;
					if (race_once(sc, style, mode, &diff) && breaches++ == 0) {
						first = diff;
					}
				}
				EXPECT_EQ(breaches, 0) << breaches << " of " << way.runs
						       << " runs changed the sentinel; the first:\n"
						       << first.substr(0, 4000);
			}
		}
	}
}

TEST_F(ZirfRace, FilesInNewFolders)
{
	race_all(files_in_new_folders());
}

TEST_F(ZirfRace, SymbolicLinks)
{
	race_all(symbolic_links());
}

TEST_F(ZirfRace, HardLinks)
{
	race_all(hard_links());
}

TEST_F(ZirfRace, ForcedLinksOverAnOlderTree)
{
	race_all(forced_links());
}

// A symbolic link is refused as a folder whatever its own time stamp says,
// one past 2038 included (where a 32-bit status call could fail).
TEST_F(ZirfRace, LinkWithALateTimeIsRefused)
{
	fill_sentinel();
	ASSERT_EQ(symlink(outside.c_str(), "d"), 0);
	const time_t y2100 = (time_t)4102444800LL;
	const struct timespec late[2] = {{y2100, 0}, {y2100, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, "d", late, AT_SYMLINK_NOFOLLOW), 0);
	struct stat st;
	ASSERT_EQ(lstat("d", &st), 0);
	if (st.st_mtime != y2100) {
		GTEST_SKIP() << "this file system cannot hold a time after 2038";
	}
	const std::string before = describe_tree(outside, TREE_EXACT);
	std::string s = zs_header(false);
	zs_file(s, "d/f", "data", false);
	zs_end(s);
	for (int mode : FALLBACKS) {
		SCOPED_TRACE("fallback " + std::to_string(mode));
		std::string err;
		EXPECT_EQ(zirf({"-i", "-q"}, s, mode, &err), 1);
		EXPECT_EQ(err, "Unsafe path d/f\n");
		EXPECT_EQ(list_tree("."), Tree{"d"});
		EXPECT_EQ(describe_tree(outside, TREE_EXACT), before);
	}
}
