// Line arrays: growth, the count cache, removal, ordering, and the text file
// round trip.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libc/system.h"
#include "support/support.h"

namespace {

// The container's invariants, and that it holds exactly want: slot 0 is a
// sane LSIZ, the entries are contiguous from slot 1, every later slot is NULL,
// and both the count cache (when it names this array) and nLines agree with a
// walk.
void
check_lines(char **space, const std::vector<std::string> &want)
{
	if (!space) {
		EXPECT_TRUE(want.empty());
		EXPECT_EQ(nLines(space), 0);
		return;
	}
	int lsiz = LSIZ(space);
	ASSERT_GT(lsiz, 1);
	int count = 0;
	while (count + 1 < lsiz && space[count + 1]) count++;
	for (int j = count + 1; j < lsiz; j++) {
		EXPECT_EQ(space[j], nullptr) << "slot " << j << " after the last entry";
	}
	if (addLine_lastp == space) {
		EXPECT_EQ(addLine_lasti, count) << "stale count cache";
	}
	EXPECT_EQ(nLines(space), count);
	ASSERT_EQ(count, (int)want.size());
	for (int i = 1; i <= count; i++) EXPECT_STREQ(space[i], want[i - 1].c_str()) << "slot " << i;
}

// An array of heap copies of the given strings.
char **
make_lines(const std::vector<std::string> &items)
{
	char **space = 0;
	for (const auto &s : items) space = addLine(space, strdup(s.c_str()));
	return space;
}

// A freep that records what it is given, then releases it.
std::vector<std::string> dropped;
void
drop(void *p)
{
	dropped.push_back(p ? (const char *)p : "(null)");
	free(p);
}

class LinesArray : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Start every test with no array cached.
		freeLines(allocLines(2), 0);
		dropped.clear();
	}
};

TEST_F(LinesArray, AddLineCreatesAndGrowsByDoubling)
{
	char **space = addLine(0, 0);
	ASSERT_NE(space, nullptr);
	EXPECT_EQ(LSIZ(space), 16);
	check_lines(space, {});
	freeLines(space, 0);

	// allocLines(16) takes 15 entries in place; the 16th moves it to 32
	// slots with the old entries in the same slots.
	space = allocLines(16);
	char **first = space;
	std::vector<std::string> want;
	for (int i = 1; i <= 15; i++) {
		want.push_back("e" + std::to_string(i));
		space = addLine(space, strdup(want.back().c_str()));
		ASSERT_EQ(space, first) << "moved before it was full, at entry " << i;
		check_lines(space, want);
	}
	EXPECT_EQ(space[15], want.back()) << "the last slot is filled, no NULL after it";
	want.push_back("e16");
	space = addLine(space, strdup("e16"));
	EXPECT_EQ(LSIZ(space), 32);
	check_lines(space, want);

	// Past 31 entries again, then a NULL entry on a full array only grows it.
	for (int i = 17; i <= 31; i++) {
		want.push_back("e" + std::to_string(i));
		space = addLine(space, strdup(want.back().c_str()));
	}
	EXPECT_EQ(LSIZ(space), 32);
	space = addLine(space, 0);
	EXPECT_EQ(LSIZ(space), 64);
	check_lines(space, want);
	freeLines(space, free);
}

TEST_F(LinesArray, CountCacheFollowsTheLastArray)
{
	char **a = make_lines({"a1"});
	char **b = make_lines({"b1", "b2"});
	a = addLine(a, strdup("a2"));
	check_lines(a, {"a1", "a2"});
	b = addLine(b, strdup("b3"));
	a = addLine(a, strdup("a3"));
	check_lines(a, {"a1", "a2", "a3"});
	check_lines(b, {"b1", "b2", "b3"});

	// nLines of another array walks without taking the cache over.
	EXPECT_EQ(nLines(b), 3);
	EXPECT_EQ(addLine_lastp, a);
	freeLines(b, free);

	// A block freed while cached and handed out again at the same address
	// (malloc's usual reuse) is counted afresh, not as the old array.
	size_t bytes = LSIZ(a) * sizeof(char *);
	freeLines(a, free);
	char **again = (char **)calloc(1, bytes);
	again[0] = (char *)(intptr_t)(bytes / sizeof(char *));
	EXPECT_EQ(nLines(again), 0);
	again = addLine(again, strdup("x"));
	check_lines(again, {"x"});
	freeLines(again, free);
}

// Forgets the cached array, so that the next operation must walk.
void
forget_cache()
{
	freeLines(allocLines(2), 0);
}

TEST_F(LinesArray, PopLine)
{
	EXPECT_EQ(popLine(0), nullptr);
	char **space = allocLines(4);
	EXPECT_EQ(popLine(space), nullptr);
	check_lines(space, {});

	// A full array (no NULL slot), first popped without the cache.
	freeLines(space, 0);
	std::vector<std::string> want = {"a", "b", "c"};
	char **full = allocLines(4);
	for (const auto &w : want) full = addLine(full, strdup(w.c_str()));
	ASSERT_EQ(LSIZ(full), 4);
	forget_cache();
	while (!want.empty()) {
		char *got = popLine(full);
		ASSERT_NE(got, nullptr);
		EXPECT_EQ(got, want.back());
		free(got);
		want.pop_back();
		check_lines(full, want);
	}
	EXPECT_EQ(popLine(full), nullptr);
	check_lines(full, {});
	// Appending after popping reuses the freed slots.
	full = addLine(full, strdup("d"));
	check_lines(full, {"d"});
	freeLines(full, free);
}

TEST_F(LinesArray, RemoveLine)
{
	EXPECT_EQ(removeLine(0, "x", drop), 0);
	char **space = make_lines({"x", "y", "x", "x"});
	EXPECT_EQ(removeLine(space, "x", drop), 3);
	EXPECT_EQ(dropped, std::vector<std::string>({"x", "x", "x"}));
	check_lines(space, {"y"});
	EXPECT_EQ(removeLine(space, "z", drop), 0);
	check_lines(space, {"y"});
	freeLines(space, free);

	// On a full array the last slot is cleared too.
	space = allocLines(4);
	for (const char *e : {"p", "q", "p"}) space = addLine(space, strdup(e));
	EXPECT_EQ(removeLine(space, "p", free), 2);
	check_lines(space, {"q"});
	space = addLine(space, strdup("r"));
	check_lines(space, {"q", "r"});
	freeLines(space, free);
}

TEST_F(LinesArray, RemoveLineN)
{
	char **space = make_lines({"a", "b", "c"});
	removeLineN(space, 1, drop);
	check_lines(space, {"b", "c"});
	EXPECT_EQ(space[3], nullptr);
	// Past the last entry freep is handed the NULL slot.
	removeLineN(space, 5, drop);
	EXPECT_EQ(dropped, std::vector<std::string>({"a", "(null)"}));
	check_lines(space, {"b", "c"});
	freeLines(space, free);

	char **full = allocLines(4);
	for (const char *e : {"a", "b", "c"}) full = addLine(full, strdup(e));
	removeLineN(full, 3, free);
	check_lines(full, {"a", "b"});
	removeLineN(full, 1, free);
	check_lines(full, {"b"});
	freeLines(full, free);
}

TEST_F(LinesArray, FreeLinesReleasesEntriesInOrder)
{
	freeLines(0, drop);
	EXPECT_TRUE(dropped.empty());
	freeLines(make_lines({"1", "2", "3"}), drop);
	EXPECT_EQ(dropped, std::vector<std::string>({"1", "2", "3"}));
}

// The orderings take a NULL array as an empty one: nothing to change,
// nothing dropped, and the count cache of the array last appended to is
// left as it was.  Any other array may leave the cache aside, but never
// wrong.
struct OrderRow {
	const char *name;
	bool null;			// the array is NULL
	std::vector<std::string> in, want;
	std::vector<std::string> dropped;	// uniqLines: what freep got, sorted
};

// Runs order on each row's array, with another array last appended to.
void
check_orders(const std::vector<OrderRow> &rows, const std::function<void(char **)> &order)
{
	for (const OrderRow &r : rows) {
		SCOPED_TRACE(r.name);
		dropped.clear();
		char **space = r.null ? nullptr : r.in.empty() ? allocLines(2) : make_lines(r.in);
		char **other = make_lines({"x", "y", "z"});
		order(space);
		check_lines(space, r.want);
		if (r.null) {
			EXPECT_EQ(addLine_lastp, other) << "the count cache moved";
		}
		check_lines(other, {"x", "y", "z"});
		std::sort(dropped.begin(), dropped.end());
		EXPECT_EQ(dropped, r.dropped);
		freeLines(space, free);
		freeLines(other, free);
	}
}

TEST_F(LinesArray, ReverseLines)
{
	check_orders({{"NULL", true, {}, {}, {}},
		      {"empty", false, {}, {}, {}},
		      {"one", false, {"a"}, {"a"}, {}},
		      {"two", false, {"a", "b"}, {"b", "a"}, {}},
		      {"three", false, {"a", "b", "c"}, {"c", "b", "a"}, {}},
		      {"four", false, {"a", "b", "c", "d"}, {"d", "c", "b", "a"}, {}}},
		     reverseLines);
}

TEST_F(LinesArray, SortLines)
{
	check_orders({{"NULL", true, {}, {}, {}},
		      {"empty", false, {}, {}, {}},
		      {"bytes", false, {"b", "B", "a", "ab"}, {"B", "a", "ab", "b"}, {}}},
		     [](char **space) { sortLines(space, 0); });
	// x reads as 0; equal numbers fall back to byte order.
	check_orders({{"NULL, by number", true, {}, {}, {}},
		      {"by number", false, {"10", "9", "x", "-1", " 9", "09"}, {"-1", "x", " 9", "09", "9", "10"}, {}}},
		     [](char **space) { sortLines(space, number_sort); });
}

TEST_F(LinesArray, UniqLines)
{
	check_orders({{"NULL", true, {}, {}, {}},
		      {"empty", false, {}, {}, {}},
		      {"repeats", false, {"b", "a", "b", "a", "c"}, {"a", "b", "c"}, {"a", "b"}},
		      {"one string four times", false, {"z", "z", "z", "z"}, {"z"}, {"z", "z", "z"}},
		      {"none repeated", false, {"c", "a", "b"}, {"a", "b", "c"}, {}}},
		     [](char **space) { uniqLines(space, drop); });
}

TEST_F(LinesArray, SameLines)
{
	struct Row {
		const char *name;
		std::vector<std::string> p, p2;
		bool pnull, p2null;
		int want;
	};
	const Row rows[] = {
		{"two NULL arrays", {}, {}, true, true, 0},
		{"NULL and empty", {}, {}, true, false, 0},
		{"two empty arrays", {}, {}, false, false, 1},
		{"same", {"a", "b"}, {"a", "b"}, false, false, 1},
		{"other order", {"a", "b"}, {"b", "a"}, false, false, 0},
		{"prefix", {"a"}, {"a", "b"}, false, false, 0},
		{"longer", {"a", "b"}, {"a"}, false, false, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		char **p = r.pnull ? 0 : r.p.empty() ? allocLines(4) : make_lines(r.p);
		char **p2 = r.p2null ? 0 : r.p2.empty() ? allocLines(8) : make_lines(r.p2);
		EXPECT_EQ(sameLines(p, p2), r.want);
		freeLines(p, free);
		freeLines(p2, free);
	}
}

TEST(LinesArrayDeath, ContractAssertions)
{
	EXPECT_DEATH(allocLines(1), "lines.cpp:[0-9]+: assertion failed: n > 1");
	char **space = make_lines({"a"});
	EXPECT_DEATH(removeLineN(space, 0, 0), "assertion failed: rm > 0");
	EXPECT_DEATH(removeLineN(space, LSIZ(space), 0),
		     "assertion failed: rm < \\(int\\)\\(long\\)space\\[0\\]");
	freeLines(space, free);
}

// ---- Text files -----------------------------------------------------------

class LinesFile : public TempDir {
protected:
	void SetUp() override
	{
		TempDir::SetUp();
		forget_cache();
	}
};

TEST_F(LinesFile, File2LinesLineEnds)
{
	const std::string longline(5000, 'L');
	struct Row {
		const char *name;
		std::string data;
		std::vector<std::string> want;
	};
	const Row rows[] = {
		{"CR LF", "a\r\nb\r\n", {"a", "b"}},
		{"only a newline", "\n", {""}},
		{"two CRs", "a\r\r\n", {"a"}},
		{"mixed ends", "a\n\r\nb\n", {"a", "", "b"}},
		{"no final newline", "x\nlast", {"x", "last"}},
		{"final CR, no newline", "x\nlast\r", {"x", "last"}},
		{"empty file", "", {}},
		{"line longer than 2046", longline + "\nnext\n", {longline, "next"}},
		{"long last line", "a\n" + longline, {"a", longline}},
		{"NUL inside a line", std::string("ab\0cd\nef\n", 9), {"ab", "ef"}},
		{"inner CR kept", "a\rb\n", {"a\rb"}},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		write_file("in", r.data);
		char **space = file2Lines(0, "in");
		check_lines(space, r.want);
		freeLines(space, free);
	}
}

TEST_F(LinesFile, File2LinesAppendsOrLeavesAlone)
{
	EXPECT_EQ(file2Lines(0, 0), nullptr);
	EXPECT_EQ(file2Lines(0, "missing"), nullptr);
	char **space = make_lines({"old"});
	char **same = file2Lines(space, "missing");
	EXPECT_EQ(same, space);
	EXPECT_EQ(file2Lines(space, 0), space);
	check_lines(space, {"old"});

	// Many lines: the array grows across several doublings.
	std::string data;
	std::vector<std::string> want = {"old"};
	for (int i = 0; i < 100; i++) {
		want.push_back("line " + std::to_string(i));
		data += want.back() + "\n";
	}
	write_file("in", data);
	space = file2Lines(space, "in");
	check_lines(space, want);
	EXPECT_EQ(LSIZ(space), 128);
	freeLines(space, free);
}

TEST_F(LinesFile, Lines2File)
{
	EXPECT_EQ(lines2File(0, 0), -1);
	EXPECT_EQ(lines2File(0, "empty"), 0);
	EXPECT_EQ(read_file("empty"), "");
	char **none = allocLines(4);
	write_file("was", "old text\n");
	EXPECT_EQ(lines2File(none, "was"), 0);
	EXPECT_EQ(read_file("was"), "") << "an existing file is truncated";
	freeLines(none, 0);

	char **space = make_lines({"a", "", "b c"});
	EXPECT_EQ(lines2File(space, "out"), 0);
	EXPECT_EQ(read_file("out"), "a\n\nb c\n");
	char **back = file2Lines(0, "out");
	EXPECT_EQ(sameLines(space, back), 1);
	freeLines(back, free);

	EXPECT_EQ(lines2File(space, "nodir/out"), -1);
	EXPECT_NE(access("nodir", F_OK), 0);
	// A write the device refuses is a failure, not a success.
	if (access("/dev/full", W_OK) == 0) {
		EXPECT_EQ(lines2File(space, "/dev/full"), -1);
	}
	freeLines(space, free);
}

void
on_alarm(int)
{
}

// A write that fails half-way while later ones succeed: the writer fills a
// FIFO that nobody reads yet, an alarm interrupts the blocked write, then
// the reader drains the rest.  The bytes lost to the interrupted write must
// make lines2File fail although its final close succeeds.
TEST_F(LinesFile, Lines2FileReportsAWriteLostOnTheWay)
{
	ASSERT_EQ(mkfifo("fifo", 0600), 0);
	pid_t reader = fork();
	if (reader == 0) {
		alarm(20);
		int fd = open("fifo", O_RDONLY);
		usleep(600 * 1000);
		char buf[4096];
		while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
		}
		_exit(0);
	}
	pid_t writer = fork();
	if (writer == 0) {
		alarm(20);
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sa.sa_handler = on_alarm;  // no SA_RESTART: the write fails
		sigaction(SIGALRM, &sa, 0);
		char **space = 0;
		std::string line(1000, 'w');
		for (int i = 0; i < 300; i++) space = addLine(space, strdup(line.c_str()));
		struct itimerval it = {{0, 0}, {0, 200 * 1000}};
		setitimer(ITIMER_REAL, &it, 0);
		_exit(lines2File(space, "fifo") == -1 ? 0 : 1);
	}
	int st;
	ASSERT_EQ(waitpid(writer, &st, 0), writer);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "lost bytes reported as success";
	ASSERT_EQ(waitpid(reader, &st, 0), reader);
}

} // namespace
