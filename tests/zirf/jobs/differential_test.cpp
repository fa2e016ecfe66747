// -j against one thread, row by row.  Everything a user can observe of a
// run with workers (the status, standard error, standard output of -e, the
// tree made and what is left of the input) is that of the run without -j,
// whatever the stream, the tree that stands before, and the limits the run
// is under.  Each row is run without -j and with -j1, -j2, -j8 and -j64,
// from a regular file and from a pipe, by the built zirf; a second table
// forces interleavings of the pool's threads (utils/jobs.h, jobs_hook) and
// runs the reader in this process.
//
// A new row is a name, a stream, the names that stand before (if any) and a
// condition (if any).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/differ.h"
#include "support/jobs_gate.h"
#include "support/race_support.h"
#include "support/reader.h"
#include "support/streams.h"
#include "support/support.h"
#include "utils/jobs.h"
#include "utils/zirf.h"
#include "zstream.h"

// A sanitizer's shadow memory is reserved at start-up, far beyond an
// address-space limit that a plain build keeps within.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif
#ifndef UNDER_SANITIZER
#define UNDER_SANITIZER 0
#endif

namespace {

const int JOBS[] = {1, 2, 8, 64};

enum Input { FROM_FILE, FROM_PIPE };

const char *
input_name(Input in)
{
	return in == FROM_FILE ? "from a regular file" : "from a pipe";
}

// A name that stands in the run's folder before zirf starts: a folder
// ('d'), a regular file ('f', data its contents) or a symbolic link ('l',
// data its target).
struct Stand {
	char kind;
	std::string path, data;
};

// What every run of a row is under, set in zirf's process before it starts.
struct Condition {
	int resource = -1;	// a limit lowered (RLIMIT_*), or -1
	rlim_t limit = 0;
	// Standard output and error: closed, or pipes that no one reads
	// (SIGPIPE as a shell leaves it, to its default).
	enum { OPEN, CLOSED, BROKEN } outputs = OPEN;
	// The run without -j must succeed: the condition alone does not fail
	// a run.
	bool must_succeed = false;
	bool sanitized_too = true;	// meaningful in a sanitizer's build
};

struct Row {
	Row(const char *n, std::function<std::string()> s, std::vector<Stand> b = {}, Condition c = {})
		: name(n), stream(std::move(s)), before(std::move(b)), cond(c)
	{
	}
	const char *name;
	std::function<std::string()> stream;	// built when the row runs
	std::vector<Stand> before;
	Condition cond;
};

Condition
descriptors(rlim_t n)
{
	Condition c;
	c.resource = RLIMIT_NOFILE;
	c.limit = n;
	return c;
}

// ---- Streams ------------------------------------------------------------

// The end of the archive and, after it, bytes that are no part of it: what
// is left of the input shows a run that took more than the archive.
std::string
ended(std::string s)
{
	zs_end(s);
	return s + "not part of the archive\n" + pattern(3000, 77);
}

// Hundreds of small files in new folders, failure, hundreds more: the
// entries after the failure are in flight when it is found.
std::string
failing(const std::string &failure)
{
	return ended(among_files(failure));
}

// The stream up to and with unit, cut cut bytes before the unit's end.
std::string
cut_in(const std::string &unit, size_t cut)
{
	std::string s = zs_header(true);
	add_files(s, "before", 300, 4);
	s += unit;
	s.resize(s.size() - cut);
	return s;
}

// count files of size bytes, in folders of per files each below top.
void
add_sized(std::string &s, const std::string &top, int count, int per, size_t size)
{
	for (int i = 0; i < count; i++) {
		zs_file(s, top + "/d" + std::to_string(i / per) + "/f" + std::to_string(i),
			pattern(size, (unsigned)i), true);
	}
}

std::string
paths_that_meet(void)
{
	std::string s = zs_header(true);
	add_files(s, "before", 200, 4);
	const std::string same = pattern(700, 3);
	zs_file(s, "m/a/b", same, true);
	add_files(s, "between", 40, 6);
	zs_file(s, "m/a//b", same, true);
	zs_file(s, "./m/c", same, true);
	zs_file(s, "m/c", same, true);
	zs_file(s, "m/./d", same, true);
	add_files(s, "between2", 40, 7);
	zs_file(s, "m//d", same, true);
	zs_file(s, "./top", same, true);
	zs_file(s, "top", same, true);
	add_files(s, "after", 200, 5);
	return ended(s);
}

// Files, and hard and symbolic links to them while they are in flight;
// the last hard link is to a large file.
std::string
links_in_flight(void)
{
	std::string s = zs_header(true);
	add_files(s, "before", 100, 4);
	for (int i = 0; i < 60; i++) {
		std::string t = "links/t" + std::to_string(i);
		zs_file(s, t, pattern(300 + (size_t)i, (unsigned)i), true);
		if (i % 2) zs_symlink(s, "links/s" + std::to_string(i), "t" + std::to_string(i));
		if (i % 3 == 0) zs_hardlink(s, "links/h" + std::to_string(i), t, true);
		add_files(s, "mid" + std::to_string(i), 3, (unsigned)i);
	}
	zs_file(s, "links/big", pattern(JOBS_FILE_MAX + 4096, 9), true);
	zs_hardlink(s, "links/big-again", "links/big", true);
	add_files(s, "after", 100, 5);
	return ended(s);
}

std::string
links_in_new_folders(void)
{
	std::string s = zs_header(true);
	add_files(s, "before", 200, 4);
	zs_file(s, "base/t", "the target\n", true);
	zs_symlink(s, "new1/deep/l", "../../base/t");
	zs_hardlink(s, "new2/deeper/h", "base/t", true);
	zs_symlink(s, "new1/deep/er/l2", "x");
	add_files(s, "after", 100, 5);
	return ended(s);
}

std::string
at_the_large_bound(void)
{
	std::string s = zs_header(true);
	add_files(s, "before", 100, 4);
	zs_file(s, "edge/exactly", pattern(JOBS_FILE_MAX, 1), true);
	add_files(s, "mid", 50, 6);
	zs_file(s, "edge/one-more", pattern(JOBS_FILE_MAX + 1, 2), true);
	add_files(s, "after", 100, 5);
	return ended(s);
}

// Small files (half the large bound each) past the bytes bound of the
// bodies in flight, then a failure with as many again behind it.
std::string
past_the_bytes_bound(void)
{
	std::string s = zs_header(true);
	const int count = 2 * (int)(JOBS_BYTES_MAX / JOBS_FILE_MAX) + 4;
	add_sized(s, "half", count, 10, JOBS_FILE_MAX / 2);
	s += bad_file("half/bad", pattern(JOBS_FILE_MAX / 2, 99));
	add_sized(s, "behind", count, 10, JOBS_FILE_MAX / 2);
	return ended(s);
}

// More entries than JOBS_PER_WORKER for each of the most workers, in many
// folders.
std::string
past_the_entries_bound(void)
{
	std::string s = zs_header(true);
	const int count = JOBS_PER_WORKER * 64 + 1;
	for (int i = 0; i < count; i++) {
		zs_file(s, "many/d" + std::to_string(i % 97) + "/f" + std::to_string(i),
			pattern((size_t)(i % 41), (unsigned)i), true);
	}
	return ended(s);
}

std::string
large_among_small(void)
{
	std::string s = zs_header(true);
	add_files(s, "a", 100, 4);
	zs_file(s, "large/three", pattern(3 * JOBS_FILE_MAX + 7, 3), true, 0600);
	add_files(s, "b", 100, 5);
	zs_file(s, "large/one", pattern(JOBS_FILE_MAX + 4096, 4), true);
	zs_file(s, "b/large", pattern(2 * JOBS_FILE_MAX, 5), true, 0755);
	add_files(s, "c", 100, 6);
	return ended(s);
}

std::string
there_before(void)
{
	std::string s = zs_header(true);
	add_files(s, "x", 200, 4);
	zs_file(s, "pre/same", "same\n", true);
	add_files(s, "y", 100, 5);
	zs_file(s, "pre/other", "new\n", true);
	add_files(s, "z", 100, 6);
	return ended(s);
}

// The file at the end of the c-th chain of new folders.
std::string
chain_file(int c)
{
	std::string path = "chain" + std::to_string(c);
	for (int d = 0; d < 12; d++) path += "/l" + std::to_string(d);
	return path + "/f";
}

// A large file with one byte flipped after its checksum was taken, then
// chains of twelve new folders with a file at the end of each: entries
// whose folders hold descriptors, in flight behind a failure.
std::string
flipped_then_chains(void)
{
	std::string s = zs_header(true);
	std::string data = pattern(12u << 20, 12);
	zs_file(s, "big/flipped", data, true);
	s[s.size() - SUM_FIELD - MODE_FIELD - data.size() / 2] ^= 1;
	for (int c = 0; c < 60; c++) zs_file(s, chain_file(c), pattern(100, (unsigned)c), true);
	return ended(s);
}

std::string
alternating(void)
{
	std::string s = zs_header(true);
	for (int i = 0; i < 3000; i++) {
		zs_file(s, std::string(i % 2 ? "b" : "a") + "/f" + std::to_string(i), pattern((size_t)(i % 200), (unsigned)i),
			true);
	}
	return ended(s);
}

// ---- The table ----------------------------------------------------------

std::vector<Row>
make_rows(void)
{
	std::vector<Row> r;
	r.push_back({"ChecksumFailureAmongSmallFiles", [] { return failing(bad_file("before/d3/bad", "bad data")); }});
	r.push_back({"LargeFileFailure", [] {
			     std::string s = zs_header(true);
			     add_files(s, "before", 100, 4);
			     s += bad_file("big/bad", pattern(JOBS_FILE_MAX + 5000, 11));
			     add_files(s, "after", 300, 5);
			     return ended(s);
		     }});
	r.push_back({"CutInsideAFilesData", [] { return cut_in(file_unit("cut/f", pattern(200000, 3)), 100000); }});
	r.push_back({"CutInsideALargeFilesData",
		     [] { return cut_in(file_unit("cut/big", pattern(3 * JOBS_FILE_MAX, 3)), JOBS_FILE_MAX); }});
	r.push_back({"BadUnitLength", [] { return failing("00x1"); }});
	r.push_back({"BadDataLength", [] { return failing("0001x0000000zzz"); }});
	r.push_back({"SenderCodeAfterFiles", [] {
			     std::string s = zs_header(true);
			     add_files(s, "before", 300, 4);
			     zs_code(s, -2);
			     add_files(s, "after", 20, 5);
			     return ended(s);
		     }});
	r.push_back({"PathsThatMeet", paths_that_meet});
	r.push_back({"OnePathTwiceOtherContents", [] {
			     std::string s = file_unit("m/d", pattern(700, 1));
			     add_files(s, "between", 60, 6);
			     return failing(s + file_unit("m/./d", pattern(700, 2)));
		     }});
	r.push_back({"AFileWhereAFolderIs", [] {
			     std::string s = file_unit("k/f", "in k\n");
			     add_files(s, "between", 60, 6);
			     return failing(s + file_unit("k", "k as a file\n"));
		     }});
	r.push_back({"AFolderWhereAFileIs", [] {
			     std::string s = file_unit("k", "k as a file\n");
			     add_files(s, "between", 60, 6);
			     return failing(s + file_unit("k/f", "in k\n"));
		     }});
	r.push_back({"LinksToEntriesInFlight", links_in_flight});
	r.push_back({"LinksInNewFolders", links_in_new_folders});
	r.push_back({"AtTheLargeFileBound", at_the_large_bound});
	r.push_back({"PastTheBytesBound", past_the_bytes_bound});
	r.push_back({"PastTheEntriesBound", past_the_entries_bound});
	r.push_back({"LargeFilesAmongSmall", large_among_small});
	r.push_back({"IdenticalAndDifferentFilesThereBefore", there_before,
		     {{'d', "pre", ""}, {'f', "pre/same", "same\n"}, {'f', "pre/other", "old\n"}}});
	r.push_back({"AFolderOfTheStreamIsAFileThere", [] { return failing(file_unit("blocker/f", "x")); },
		     {{'f', "blocker", "a file\n"}}});
	r.push_back({"ASymbolicLinkThereBefore", [] { return failing(file_unit("pre/l/f", "x")); },
		     {{'d', "pre", ""}, {'l', "pre/l", "."}}});
	r.push_back({"DescriptorLimit64", flipped_then_chains, {}, descriptors(64)});
	r.push_back({"DescriptorLimit400", flipped_then_chains, {}, descriptors(400)});
	Condition memory;
	memory.resource = RLIMIT_AS;
	memory.limit = 64u << 20;
	memory.must_succeed = true;
	memory.sanitized_too = false;
	r.push_back({"AddressSpaceLimit64MiB", [] {
			     std::string s = zs_header(true);
			     add_sized(s, "mib", 17, 4, JOBS_FILE_MAX);
			     return ended(s);
		     },
		     {}, memory});
	Condition closed;
	closed.outputs = Condition::CLOSED;
	r.push_back({"OutputsClosed", alternating, {}, closed});
	Condition broken;
	broken.outputs = Condition::BROKEN;
	r.push_back({"OutputsToPipesNoOneReads", alternating, {}, broken});
	return r;
}

const std::vector<Row> &
rows(void)
{
	static const std::vector<Row> table = make_rows();
	return table;
}

// The paths of the records of stream (modes carried) that end at or before
// offset: those a reader after zirf does not get again.
std::vector<std::string>
records_before(const std::string &stream, size_t offset)
{
	std::vector<std::string> paths;
	size_t at = HEADER_FIELD;
	for (;;) {
		int len = atoi(stream.substr(at, LENGTH_FIELD).c_str());
		if (len <= 0) break;
		std::string path = stream.substr(at + LENGTH_FIELD, (size_t)len);
		std::string type = stream.substr(at + LENGTH_FIELD + (size_t)len, TYPE_FIELD);
		size_t body = type.compare(0, LINK_TAG, "SLNK00") == 0 || type.compare(0, LINK_TAG, "HLNK00") == 0
				      ? (size_t)atoi(type.c_str() + LINK_TAG)
				      : (size_t)strtoul(type.c_str(), nullptr, 10);
		at += LENGTH_FIELD + (size_t)len + TYPE_FIELD + body + SUM_FIELD + MODE_FIELD;
		if (at > offset) break;
		paths.push_back(path);
	}
	return paths;
}

// What a run ended by a signal may leave: every entry on disk is one whose
// record is gone from the input (a regular file's offset is after it, or a
// pipe no longer holds it), so that a reader after zirf never gets an entry
// that is there already.  The names that break that, or "".
std::string
named_but_left(const std::string &stream, const std::string &tree, const std::string &left)
{
	size_t offset = stream.size() - left.size();
	if (left.compare(0, 7, "offset ") == 0) offset = (size_t)atol(left.c_str() + 7);
	std::vector<std::string> gone = records_before(stream, offset);
	std::string bad;
	for (size_t at = 0; at < tree.size();) {
		size_t nl = tree.find('\n', at);
		std::string line = tree.substr(at, nl - at);
		at = nl + 1;
		std::string name = line.substr(0, line.find(' '));
		bool folder = line.find(" 040") != std::string::npos;
		if (!folder && std::find(gone.begin(), gone.end(), name) == gone.end()) bad += name + "\n";
	}
	return bad;
}

// From a pipe, the bytes of entries read ahead after a failing one may be
// gone already when the failure is found (zirf(1), WORKER THREADS): after
// a failure, less may be left than without -j, never more, and never
// other bytes.  Such a run's left is taken as the one-thread run's.
void
allow_read_ahead(const Outcome &one, Outcome *many)
{
	if (one.status != 0 && many->left.size() < one.left.size() &&
	    one.left.compare(one.left.size() - many->left.size(), many->left.size(), many->left) == 0) {
		many->left = one.left;
	}
}

// With -s the entries of a batch are read before the first of them is
// named, so that after a failure the input may be left further on than
// without -s (zirf(1), -s): from a file, at a later offset; from a pipe,
// with less left.  Such a run's left is taken as the run's without -s.
void
allow_batch_read_ahead(const Outcome &one, Outcome *durable)
{
	if (one.status == 0) return;
	if (one.left.compare(0, 7, "offset ") == 0 && durable->left.compare(0, 7, "offset ") == 0) {
		if (atoll(durable->left.c_str() + 7) >= atoll(one.left.c_str() + 7)) durable->left = one.left;
		return;
	}
	allow_read_ahead(one, durable);
}

// Makes the names that stand before, in the current folder.
void
make_stands(const std::vector<Stand> &stands)
{
	for (const Stand &s : stands) {
		switch (s.kind) {
		case 'd': ASSERT_EQ(mkdir(s.path.c_str(), 0755), 0) << s.path; break;
		case 'f': write_file(s.path, s.data); break;
		case 'l': ASSERT_EQ(symlink(s.data.c_str(), s.path.c_str()), 0) << s.path; break;
		default: FAIL() << "no kind " << s.kind;
		}
	}
}

}	// namespace

class Differential : public TempDir, public ::testing::WithParamInterface<size_t> {
protected:
	void SetUp() override
	{
		TempDir::SetUp();
		folder = work + "/run";
	}

	// A fresh run folder with before in it, entered.
	void enter(const std::vector<Stand> &before)
	{
		remove_tree(folder);
		ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
		ASSERT_EQ(chdir(folder.c_str()), 0);
		make_stands(before);
	}

	// The tree made, and the work folder entered again.
	std::string leave(void)
	{
		EXPECT_EQ(chdir(work.c_str()), 0);
		return describe_tree(folder, TREE_SHAPE);
	}

	// One run of the built zirf with jobs workers (0: without -j), durable
	// or not (-s), on stream from input, in a fresh folder.
	Outcome run_row(const Row &row, const std::string &stream, int input_fd, int jobs, bool durable = false)
	{
		Outcome o;
		enter(row.before);
		std::vector<std::string> argv{build_path("zirf"), "-i", "-m", "-e"};
		if (jobs) argv.push_back("-j" + std::to_string(jobs));
		if (durable) argv.push_back("-s");
		RunSetup setup;
		setup.input_fd = input_fd;
		setup.keep_rest = input_fd < 0;
		const Condition cond = row.cond;
		setup.before_exec = [cond] {
			if (cond.resource >= 0) {
				struct rlimit rl;
				if (getrlimit(cond.resource, &rl) != 0) _exit(124);
				rl.rlim_cur = rl.rlim_max != RLIM_INFINITY && rl.rlim_max < cond.limit ? rl.rlim_max : cond.limit;
				if (setrlimit(cond.resource, &rl) != 0) _exit(124);
			}
			int broken[2];
			if (cond.outputs == Condition::CLOSED) {
				close(1);
				close(2);
			} else if (cond.outputs == Condition::BROKEN) {
				if (pipe(broken) != 0 || dup2(broken[1], 1) != 1 || dup2(broken[1], 2) != 2) _exit(124);
				close(broken[0]);
				close(broken[1]);
				signal(SIGPIPE, SIG_DFL);
			}
		};
		if (input_fd >= 0) {
			EXPECT_EQ(lseek(input_fd, 0, SEEK_SET), 0);
		}
		RunResult r = run_setup(argv, input_fd >= 0 ? "" : stream, setup);
		o.status = r.status;
		o.err = r.err;
		o.out = r.out;
		o.left = input_fd >= 0 ? "offset " + std::to_string(lseek(input_fd, 0, SEEK_CUR)) : r.rest;
		o.tree = leave();
		return o;
	}

	std::string folder;
};

TEST_P(Differential, SameAsOneThread)
{
	const Row &row = rows()[GetParam()];
	if (UNDER_SANITIZER && !row.cond.sanitized_too) {
		GTEST_SKIP() << "a sanitizer's shadow memory does not fit under this limit";
	}
	const std::string stream = row.stream();
	std::string file = root + "/stream";
	write_file(file, stream);
	int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	for (Input in : {FROM_FILE, FROM_PIPE}) {
		int input_fd = in == FROM_FILE ? fd : -1;
		Outcome one = run_row(row, stream, input_fd, 0);
		if (row.cond.must_succeed) {
			EXPECT_EQ(one.status, 0) << row.name << ", without -j, " << input_name(in)
						 << ": the condition alone fails the run\n"
						 << one.err.substr(0, 2000);
		}
		for (int jobs : JOBS) {
			Outcome many = run_row(row, stream, input_fd, jobs);
			if (row.cond.outputs == Condition::BROKEN) {
				// Ended by SIGPIPE at its first line, as without -j,
				// but with entries read ahead made meanwhile: none of
				// them may be left in the input.
				EXPECT_EQ(many.status, one.status) << row.name << ", -j" << jobs << ", " << input_name(in);
				EXPECT_EQ(named_but_left(stream, many.tree, many.left), "")
					<< row.name << ", -j" << jobs << ", " << input_name(in)
					<< ": named, yet still in the input (" << many.left.substr(0, 40) << ")";
				continue;
			}
			if (in == FROM_PIPE) allow_read_ahead(one, &many);
			std::string diff = outcome_diff(one, many, row.cond.outputs == Condition::OPEN);
			if (!diff.empty()) {
				ADD_FAILURE() << row.name << ", -j" << jobs << ", " << input_name(in)
					      << ", against the run without -j:\n" << diff;
			}
		}
		// -s changes nothing of what a user sees but when each entry
		// gets its name, with or without workers.
		for (int jobs : {0, 8}) {
			Outcome durable = run_row(row, stream, input_fd, jobs, true);
			if (row.cond.outputs == Condition::BROKEN) {
				EXPECT_EQ(durable.status, one.status) << row.name << ", -s -j" << jobs << ", " << input_name(in);
				continue;
			}
			allow_batch_read_ahead(one, &durable);
			std::string diff = outcome_diff(one, durable, row.cond.outputs == Condition::OPEN);
			if (!diff.empty()) {
				ADD_FAILURE() << row.name << ", -s -j" << jobs << ", " << input_name(in)
					      << ", against the run without -s and -j:\n" << diff;
			}
		}
	}
	close(fd);
}

INSTANTIATE_TEST_SUITE_P(Rows, Differential, ::testing::Range((size_t)0, rows().size()),
			 [](const ::testing::TestParamInfo<size_t> &info) { return std::string(rows()[info.param].name); });

// ---- Forced interleavings ------------------------------------------------

namespace {

struct Interleaving {
	Interleaving(const char *n, std::function<std::string()> s, std::vector<GateRule> r, bool p = true)
		: name(n), stream(std::move(s)), rules(std::move(r)), from_pipe(p)
	{
	}
	const char *name;
	std::function<std::string()> stream;
	std::vector<GateRule> rules;
	// A large file read from a pipe is the reader's own, not a copier's.
	bool from_pipe;
	int jobs = 8;
	rlim_t descriptors = 0;	// the descriptor limit of both runs, if any
	// The held point may never come: under a low descriptor limit the
	// entry can fail before its first piece, which is compared all the
	// same.  A rule that times out still fails.
	bool may_not_come = false;
};

std::vector<Interleaving>
make_interleavings(void)
{
	std::vector<Interleaving> r;
	// A later entry named first, then the earlier one fails.  From a
	// pipe, a later entry waits for the bytes of the earlier one to go
	// before it is named: written first, then.  Nothing before them, so
	// that the two go to workers of their own (the idle ones take turns).
	auto bad_then_g = [] {
		std::string s = zs_header(true);
		s += bad_file("a/bad", "bad data") + file_unit("b/g", "g\n");
		add_files(s, "after", 200, 5);
		return ended(s);
	};
	r.push_back({"FailingEntryHeldUntilALaterOneFinished", bad_then_g,
		     {{JOBS_TAKEN, "a/bad", JOBS_FINISHED, "b/g"}}, false});
	r.push_back({"FailingEntryHeldUntilALaterOneWritten", bad_then_g,
		     {{JOBS_TAKEN, "a/bad", JOBS_WRITTEN, "b/g"}}});
	// A symbolic link made by the reader while an earlier entry fails.
	r.push_back({"FailingEntryHeldUntilALaterLinkIsMade",
		     [] {
			     std::string s = zs_header(true);
			     s += bad_file("a/bad", "bad data") + file_unit("b/g", "g\n") + symlink_unit("c/l", "../b/g");
			     add_files(s, "after", 200, 5);
			     return ended(s);
		     },
		     {{JOBS_TAKEN, "a/bad", JOBS_HANDED, "c/l"}}});
	// The first entry's line waits while a later entry fails: the
	// publisher is the worker of the first entry, the failing one goes
	// to the next worker.
	r.push_back({"PublisherHeldWhileALaterEntryFails",
		     [] {
			     std::string s = zs_header(true);
			     s += file_unit("e0", "first\n") + bad_file("f/bad", "bad data");
			     add_files(s, "after", 200, 5);
			     return ended(s);
		     },
		     {{JOBS_PRINTING, "e0", JOBS_FINISHED, "f/bad"}}});
	// A large file whose data does not match, held after its first piece
	// while small files after it are made.
	r.push_back({"CopierHeldWhileLaterFilesFinish",
		     [] {
			     std::string s = zs_header(true);
			     add_files(s, "before", 20, 4);
			     s += bad_file("big/bad", pattern(3 * JOBS_FILE_MAX, 11)) + file_unit("s/after", "s\n");
			     add_files(s, "after", 200, 5);
			     return ended(s);
		     },
		     {{JOBS_PIECE, "big/bad", JOBS_FINISHED, "s/after"}},
		     false});
	// A file written but not named while a symbolic link to it is made
	// and handed on, and a hard link to it follows.
	r.push_back({"WrittenFileHeldWhileALinkToItIsHanded",
		     [] {
			     std::string s = zs_header(true);
			     s += file_unit("t/file", pattern(5000, 1)) + symlink_unit("t/link", "file") +
				  hardlink_unit("t/hard", "t/file");
			     add_files(s, "after", 100, 5);
			     return ended(s);
		     },
		     {{JOBS_WRITTEN, "t/file", JOBS_HANDED, "t/link"}}});
	// Two entries whose paths meet, handed on one right after the other
	// once the first is written: a file, then an entry that needs it as a
	// folder; one path spelt two ways, the second of another size, which
	// fails before its data.  From a pipe, the second's bytes stay in the
	// input as one thread leaves them.
	r.push_back({"AFileWrittenWhereTheNextEntryNeedsAFolder",
		     [] {
			     std::string s = zs_header(true);
			     s += file_unit("x/y", "y\n") + file_unit("x/y/z", "z\n");
			     add_files(s, "after", 200, 5);
			     return ended(s);
		     },
		     {{JOBS_HANDED, "x/y", JOBS_WRITTEN, "x/y"}}});
	r.push_back({"OnePathSpeltTwoWaysTheFirstWritten",
		     [] {
			     std::string s = zs_header(true);
			     s += file_unit("./same", "first\n") + file_unit("same", "the second, longer\n");
			     add_files(s, "after", 200, 5);
			     return ended(s);
		     },
		     {{JOBS_HANDED, "./same", JOBS_WRITTEN, "./same"}}});
	// The known bad case of a low descriptor limit, made certain: the
	// chains are all in flight while the large file is copied.
	Interleaving few("DescriptorLimit400WhileALargeFileIsCopied", flipped_then_chains,
			 {{JOBS_PIECE, "big/flipped", JOBS_FINISHED, chain_file(8)}}, false);
	few.descriptors = 400;
	few.may_not_come = true;
	r.push_back(few);
	return r;
}

const std::vector<Interleaving> &
interleavings(void)
{
	static const std::vector<Interleaving> table = make_interleavings();
	return table;
}

}	// namespace

class DifferentialInterleaving : public Differential {
protected:
	// One run of the reader in this process, with the gate open on rules
	// when given, from a memory file or a pipe.
	Outcome run_here(const std::string &stream, Input in, int jobs, const std::vector<GateRule> *rules)
	{
		Outcome o;
		enter({});
		ReaderOptions opt;
		opt.modes = true;
		opt.echo = true;
		opt.jobs = jobs;
		ReaderRun r;
		if (rules) jobs_gate_open(*rules);
		if (in == FROM_FILE) {
			int fd = memfd_create("stream", MFD_CLOEXEC);
			EXPECT_TRUE(fd >= 0 && set_input(fd, stream.data(), stream.size())) << strerror(errno);
			r = run_reader_fd(fd, true, opt);
			o.left = "offset " + std::to_string(r.offset);
			close(fd);
		} else {
			int fds[2];
			EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
			std::thread writer([&] {
				write_all(fds[1], stream.data(), stream.size());
				close(fds[1]);
			});
			r = run_reader_fd(fds[0], true, opt);
			o.left = read_all(fds[0]);
			writer.join();
			close(fds[0]);
		}
		if (rules) jobs_gate_close();
		o.status = r.result;
		o.err = r.err;
		o.out = r.out;
		o.tree = leave();
		return o;
	}

	// The reader runs in this process: a pool that hangs outside the
	// gate's bounded holds ends the test by the alarm.
	void SetUp() override
	{
		Differential::SetUp();
		alarm(60);
	}

	// run_here in a child under a descriptor limit of n (with the gate's
	// faults, which the child cannot report itself, in *faults), or here
	// when n is 0.
	Outcome run_limited(rlim_t n, const std::string &stream, Input in, int jobs,
			    const std::vector<GateRule> *rules, std::string *faults)
	{
		if (!n) {
			Outcome o = run_here(stream, in, jobs, rules);
			*faults = rules ? jobs_gate_faults() : "";
			return o;
		}
		const std::string at = root + "/outcome.";
		RunResult child = in_child([&] {
			struct rlimit rl;
			if (getrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
			rl.rlim_cur = n;
			if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
			Outcome o = run_here(stream, in, jobs, rules);
			write_file(at + "status", std::to_string(o.status));
			write_file(at + "err", o.err);
			write_file(at + "out", o.out);
			write_file(at + "tree", o.tree);
			write_file(at + "left", o.left);
			write_file(at + "faults", rules ? jobs_gate_faults() : "");
		});
		EXPECT_EQ(child.status, 0) << child.err;
		Outcome o;
		o.status = atoi(read_file(at + "status").c_str());
		o.err = read_file(at + "err");
		o.out = read_file(at + "out");
		o.tree = read_file(at + "tree");
		o.left = read_file(at + "left");
		*faults = read_file(at + "faults");
		return o;
	}

	void TearDown() override
	{
		alarm(0);
		jobs_gate_close();
		Differential::TearDown();
	}
};

TEST_P(DifferentialInterleaving, SameAsOneThread)
{
	const Interleaving &row = interleavings()[GetParam()];
	const std::string stream = row.stream();
	for (Input in : {FROM_FILE, FROM_PIPE}) {
		if (in == FROM_PIPE && !row.from_pipe) continue;
		std::string faults;
		Outcome one = run_limited(row.descriptors, stream, in, 0, nullptr, &faults);
		Outcome many = run_limited(row.descriptors, stream, in, row.jobs, &row.rules, &faults);
		if (row.may_not_come && faults.compare(0, 14, "never reached:") == 0 &&
		    faults.find('\n') == faults.size() - 1) {
			faults.clear();
		}
		EXPECT_EQ(faults, "") << row.name << ", " << input_name(in) << ": the interleaving did not happen";
		if (in == FROM_PIPE) allow_read_ahead(one, &many);
		std::string diff = outcome_diff(one, many);
		if (!diff.empty()) {
			ADD_FAILURE() << row.name << ", -j" << row.jobs << ", " << input_name(in)
				      << ", against the run without -j:\n" << diff;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Gated, DifferentialInterleaving, ::testing::Range((size_t)0, interleavings().size()),
			 [](const ::testing::TestParamInfo<size_t> &info) {
				 return std::string(interleavings()[info.param].name);
			 });

// ---- Ended by a signal ---------------------------------------------------
//
// A run ended by SIGHUP, SIGINT or SIGTERM while workers have entries in
// flight leaves nothing on disk that a reader after zirf gets from the input
// again: a regular file's offset is just after what was taken, and no
// entry is made of bytes still in a pipe.  The signal comes from a worker
// at a chosen point (jobs_hook, inherited by the forked run), so that it
// always finds later entries read ahead; the run ends by that signal.

namespace {

const char *kill_at;	// the entry whose worker sends the signal
int kill_signal;

void
kill_hook(int point, const char *path)
{
	if (point == JOBS_WRITTEN && strcmp(path, kill_at) == 0) raise(kill_signal);
}

}	// namespace

class DifferentialKilled : public Differential {};

TEST_F(DifferentialKilled, NothingMadeIsLeftInTheInput)
{
	// Small enough to be all in a pipe at once, so that the bytes left
	// in it can be read afterwards.
	std::string stream = zs_header(true);
	add_files(stream, "k", 300, 9);
	ended(stream);
	ASSERT_LT(stream.size(), 900u * 1024);
	kill_at = "k/d21/f151";
	signal(SIGPIPE, SIG_IGN);
	for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
		for (Input in : {FROM_FILE, FROM_PIPE}) {
			SCOPED_TRACE(std::string(strsignal(sig)) + ", " + input_name(in));
			enter({});
			int fd = -1, ends[2] = {-1, -1};
			if (in == FROM_FILE) {
				write_file(root + "/stream", stream);
				fd = open((root + "/stream").c_str(), O_RDONLY | O_CLOEXEC);
			} else {
				ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
				fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
				ASSERT_TRUE(write_all(ends[1], stream.data(), stream.size()));
				close(ends[1]);
				fd = ends[0];
			}
			ASSERT_GE(fd, 0);
			kill_signal = sig;
			jobs_hook = kill_hook;
			ZirfChild c = start_zirf({"-m", "-i", "-j8"}, fd, ".", 0);
			jobs_hook = nullptr;
			std::string err;
			int status = finish_zirf(&c, &err);
			EXPECT_EQ(status, 128 + sig) << err;
			std::string left;
			if (in == FROM_FILE) {
				left = "offset " + std::to_string(lseek(fd, 0, SEEK_CUR));
			} else {
				fcntl(fd, F_SETFL, O_NONBLOCK);
				char buf[65536];
				for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) left.append(buf, (size_t)n);
			}
			close(fd);
			std::string tree = leave();
			EXPECT_EQ(named_but_left(stream, tree, left), "") << "named, yet still in the input";
		}
	}
}
