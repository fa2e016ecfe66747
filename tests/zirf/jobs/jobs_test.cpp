// -j: regular files made on worker threads.  Whatever the stream, a run
// with workers gives the status, the tree and the output (standard error
// and standard output, byte for byte) of the run without them: entries in
// many folders, one path twice, a path that is another entry's folder, hard
// links to files still in flight, large files between small ones, and a
// failure in the middle, after which nothing more is named or printed.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/differ.h"
#include "support/reader.h"
#include "support/streams.h"
#include "support/support.h"
#include "utils/confine.h"
#include "utils/jobs.h"
#include "utils/zirf.h"
#include "zstream.h"

namespace {

// One stream to extract both ways.  The stream has modes; before (if set)
// prepares each run's folder.
struct Case {
	const char *name;
	std::string stream;
	std::function<void()> before;
};

// Everything that must come out as it does on one thread, without a
// failure.
std::string
varied_stream(void)
{
	std::string s = zs_header(true);
	add_files(s, "many", 600, 1);
	// One path twice with the same data (the second is compared), also
	// spelt otherwise; then many files in one folder.
	zs_file(s, "dup/same", "twice\n", true);
	zs_file(s, "dup//same", "twice\n", true);
	zs_file(s, "./dup/same", "twice\n", true);
	for (int i = 0; i < 150; i++) zs_file(s, "flat/f" + std::to_string(i), pattern(100, (unsigned)i), true);
	// The same right after, spelt otherwise, in folders of their own.
	for (int i = 0; i < 20; i++) {
		std::string pair = "pair" + std::to_string(i) + "/f";
		zs_file(s, pair, pattern(10, (unsigned)i), true);
		zs_file(s, "./" + pair, pattern(10, (unsigned)i), true);
	}
	// Hard links to files still in flight, and symbolic links among them.
	for (int i = 0; i < 40; i++) {
		std::string t = "links/t" + std::to_string(i);
		zs_file(s, t, pattern(500 + (size_t)i, (unsigned)i), true);
		zs_hardlink(s, "links/h" + std::to_string(i), t, true);
		if (i % 4 == 0) zs_symlink(s, "links/s" + std::to_string(i), "t" + std::to_string(i));
	}
	// Files too large for a worker between small ones.
	zs_file(s, "large/one", pattern(JOBS_FILE_MAX + 1, 7), true, 0640);
	add_files(s, "after-large", 50, 2);
	zs_file(s, "large/two", pattern(JOBS_FILE_MAX + 4096, 8), true);
	// A new header in the middle, then entries beside and below a folder
	// made for a file still in flight.
	zs_restart(s, true);
	zs_file(s, "nest/a", "a", true);
	zs_file(s, "nest/a2/b", "b", true);
	zs_file(s, "nest/a3", "", true);
	zs_file(s, "nest/a2/c/d", "d", true);
	add_files(s, "last", 200, 3);
	zs_end(s);
	return s;
}

// A stream with failing in the middle of hundreds of files in new folders.
std::string
failing(const std::string &failure)
{
	std::string s = among_files(failure);
	zs_end(s);
	return s;
}

std::vector<Case>
cases(void)
{
	std::vector<Case> c;
	c.push_back({"varied", varied_stream(), nullptr});
	c.push_back({"checksum mismatch", failing(bad_file("before/d3/bad", "bad data")), nullptr});
	// The same path in a folder this run made, with other data of the
	// same size: compared only once the first is named.
	c.push_back({"one path, other data",
		     failing(file_unit("before/d5/f35", pattern((35 * 331 + 4) % 3001, 99))), nullptr});
	// A file, then an entry below it as if it were a folder.
	c.push_back({"a file as a folder", failing(file_unit("before/d2/f14/below", "x")), nullptr});
	// A folder, then a file of its name in a folder this run made: the
	// name is found taken only when the file is named.
	c.push_back({"a folder as a file", failing(file_unit("before/d4", "not a folder")), nullptr});
	// One path again with other data, far behind in a folder this run
	// made: found taken only when a worker names it, behind a long queue
	// of files in that folder, while the files after it are made (and
	// must be taken away again).
	std::string queue = zs_header(true);
	for (int i = 0; i < 600; i++) zs_file(queue, "flat/f" + std::to_string(i), pattern(50, (unsigned)i), true);
	zs_file(queue, "flat/f0", pattern(50, 999), true);
	add_files(queue, "after", 300, 5);
	zs_end(queue);
	c.push_back({"one path, other data, behind a queue", queue, nullptr});
	// A file, and right after it an entry below it.
	c.push_back({"a file as a folder at once", failing(file_unit("x/y", "y") + file_unit("x/y/z", "z")),
		     nullptr});
	c.push_back({"a file there before", failing(file_unit("pre/f", "new!")),
		     [] { ASSERT_EQ(mkdir("pre", 0755), 0); write_file("pre/f", "old!"); }});
	c.push_back({"an unsafe path", failing(file_unit("../escape", "x")), nullptr});
	std::string code = zs_header(true);
	add_files(code, "before", 300, 4);
	zs_code(code, -5);
	c.push_back({"a sender code", code, nullptr});
	std::string cut = failing("");
	c.push_back({"cut inside a file", cut.substr(0, cut.size() / 2), nullptr});
	std::string badlen = zs_header(true);
	add_files(badlen, "before", 300, 4);
	badlen += "0001x0000000zzz";
	c.push_back({"a bad data length", badlen, nullptr});
	std::string link = zs_header(true);
	add_files(link, "before", 300, 4);
	zs_hardlink(link, "before/missing-target", "nowhere/at/all", true);
	add_files(link, "after", 300, 5);
	c.push_back({"a hard link to nothing", link, nullptr});
	// Large files, which a worker reads from the input file itself and
	// checks as it writes them: one whose checksum does not match, one
	// whose name is taken, and streams cut inside their data and inside
	// the fields after it.
	std::string big = pattern(JOBS_FILE_MAX + 5000, 11);
	c.push_back({"a large file's checksum mismatch",
		     failing(file_unit("before/big1", big) + bad_file("before/d3/big", big) + file_unit("before/big2", big)),
		     nullptr});
	c.push_back({"a large file there before", failing(file_unit("pre/big", big)), [big] {
			     ASSERT_EQ(mkdir("pre", 0755), 0);
			     write_file("pre/big", std::string(big.size(), 'x'));
		     }});
	// Symbolic links, which the reader makes while the files before them
	// are still in flight: one whose checksum does not match, one at the
	// path of a file still in flight, one that a file is then put below,
	// and one there before (in place) and one there before that differs.
	c.push_back({"a symbolic link's checksum mismatch", failing(bad_symlink("before/d3/l", "f3")), nullptr});
	c.push_back({"a symbolic link at a file's path",
		     failing(file_unit("sl/f", "x") + symlink_unit("sl/f", "elsewhere")), nullptr});
	c.push_back({"a file below a symbolic link",
		     failing(symlink_unit("sl/l", ".") + file_unit("sl/l/f", "x")), nullptr});
	c.push_back({"a symbolic link there before", failing(symlink_unit("pre/l", "t") + symlink_unit("pre/m", "u")),
		     [] {
			     ASSERT_EQ(mkdir("pre", 0755), 0);
			     ASSERT_EQ(symlink("t", "pre/l"), 0);
			     ASSERT_EQ(symlink("not u", "pre/m"), 0);
		     }});
	std::string large_cut = failing(file_unit("before/big1", big) + file_unit("before/big2", big));
	size_t data_end = large_cut.find(big.substr(0, 64)) + big.size();
	c.push_back({"cut inside a large file", large_cut.substr(0, data_end - 100), nullptr});
	c.push_back({"cut in a large file's checksum", large_cut.substr(0, data_end + 4), nullptr});
	c.push_back({"cut in a large file's mode", large_cut.substr(0, data_end + SUM_FIELD + 1), nullptr});
	return c;
}

}  // namespace

class ZirfJobs : public TempDir {
protected:
	void TearDown() override
	{
		zirf_fallback = 0;
		TempDir::TearDown();
	}

	// Extracts stream in a fresh folder dir under the work folder with
	// o; the run, and the tree in *tree.
	ReaderRun extract(const Case &c, const std::string &dir, const ReaderOptions &o,
			  std::string *tree)
	{
		remove_tree(work + "/" + dir);
		EXPECT_EQ(mkdir((work + "/" + dir).c_str(), 0755), 0);
		EXPECT_EQ(chdir((work + "/" + dir).c_str()), 0);
		if (c.before) c.before();
		ReaderRun r = run_reader(c.stream.data(), c.stream.size(), true, o);
		EXPECT_EQ(chdir(work.c_str()), 0);
		*tree = describe_tree(work + "/" + dir, TREE_SHAPE);
		return r;
	}

	// c extracted with jobs workers and without gives the same.
	void expect_same(const Case &c, ReaderOptions o, int jobs)
	{
		std::string one_tree, many_tree;
		o.jobs = 0;
		ReaderRun one = extract(c, "one", o, &one_tree);
		o.jobs = jobs;
		ReaderRun many = extract(c, "many", o, &many_tree);
		EXPECT_EQ(many.result, one.result);
		EXPECT_EQ(many.err, one.err);
		EXPECT_EQ(many.out, one.out);
		// Read from a file, the input is left where one thread leaves it,
		// the entries read ahead given back.
		EXPECT_EQ(many.offset, one.offset);
		// After a failure, the entries read ahead are counted too.
		if (one.result == 0) {
			EXPECT_EQ(many.done, one.done);
		} else {
			EXPECT_GE(many.done, one.done);
		}
		EXPECT_EQ(many.fds, "") << "descriptors changed";
		EXPECT_TRUE(many_tree == one_tree) << "with -j" << jobs << ":\n"
						   << many_tree.substr(0, 3000) << "\nwithout:\n"
						   << one_tree.substr(0, 3000);
	}
};

TEST_F(ZirfJobs, SameTreeAndOutputAsOneThread)
{
	for (const Case &c : cases()) {
		for (int fallback : FALLBACKS) {
			SCOPED_TRACE(std::string(c.name) + ", fallback " + std::to_string(fallback));
			zirf_fallback = fallback;
			ReaderOptions o;
			o.modes = true;
			o.echo = true;
			expect_same(c, o, 8);
		}
	}
}

// The progress lines are the part of the output that the workers' entries
// print; each form of them, and -j1, comes out as on one thread.
TEST_F(ZirfJobs, EveryFormOfProgressLine)
{
	const Case c = cases()[0];
	struct Row {
		const char *name;
		bool quiet, cr;
		int jobs;
	} rows[] = {
		{"plain, -j1", false, false, 1},
		{"-q", true, false, 8},
		{"-r", false, true, 8},
		{"-j64", false, false, 64},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		ReaderOptions o;
		o.modes = true;
		o.quiet = row.quiet;
		o.cr = row.cr;
		expect_same(c, o, row.jobs);
	}
}

// A folder that the workers cannot write in: the first file there fails as
// on one thread, and the folders made for the files after it are gone.
TEST_F(ZirfJobs, FolderRefusingTheDataFailsAsOnOneThread)
{
	const Case c = {"a folder refusing the data", failing(file_unit("ro/f", "data")),
			[] { ASSERT_EQ(mkdir("ro", 0555), 0); }};
	as_nobody([&] {
		ReaderOptions o;
		o.modes = true;
		expect_same(c, o, 8);
	});
}

// A checksum that does not match, let through by _ZAV_ALLOW_BAD_CRC: the
// reader hands nothing on that it has not verified, and the one-thread way
// keeps the file and reads on.
TEST_F(ZirfJobs, ABadChecksumLetThroughAsOnOneThread)
{
	const Case c = {"a bad checksum let through", failing(bad_file("before/d3/bad", "bad data")),
			nullptr};
	setenv("_ZAV_ALLOW_BAD_CRC", "", 1);
	ReaderOptions o;
	o.modes = true;
	expect_same(c, o, 8);
	unsetenv("_ZAV_ALLOW_BAD_CRC");
	EXPECT_EQ(read_file(work + "/many/before/d3/bad"), "bad data");
}

namespace {

// The folder outside that link_new_folder points the folder n to.
std::string link_to;

// jobs_hook: once a worker has taken n/f, the first file of the folder n
// that it is to make, a symbolic link to a folder outside takes n's place.
void
link_new_folder(int point, const char *path)
{
	if (point == JOBS_TAKEN && strcmp(path, "n/f") == 0 && symlink(link_to.c_str(), "n") != 0) {
		ADD_FAILURE() << "symlink: " << strerror(errno);
	}
}

}  // namespace

// A folder that a worker is about to make is taken meanwhile by a symbolic
// link to a folder outside: nothing is made through it, and the entry fails
// as on one thread where the link stood before.
TEST_F(ZirfJobs, ALinkInPlaceOfANewFolderIsNotFollowed)
{
	std::string s = zs_header(true);
	add_files(s, "before", 100, 4);
	s += file_unit("n/f", "data\n");
	add_files(s, "after", 100, 5);
	zs_end(s);
	const std::string out = outside;
	ReaderOptions o;
	o.modes = true;
	std::string one_tree, many_tree;
	ReaderRun one = extract({"the link there before", s, [out] { ASSERT_EQ(symlink(out.c_str(), "n"), 0); }},
				"one", o, &one_tree);
	EXPECT_EQ(one.result, 1);
	link_to = outside;
	jobs_hook = link_new_folder;
	o.jobs = 8;
	ReaderRun many = extract({"the link put there meanwhile", s, nullptr}, "many", o, &many_tree);
	jobs_hook = nullptr;
	EXPECT_EQ(list_tree(outside), Tree{});
	EXPECT_EQ(many.result, one.result);
	EXPECT_EQ(many.err, one.err);
	EXPECT_EQ(many.offset, one.offset);
	EXPECT_TRUE(many_tree == one_tree) << many_tree.substr(0, 3000) << "\nwithout -j:\n" << one_tree.substr(0, 3000);
}

// A file's mode is on its data before it has its name, with workers as on
// one thread: a watch on the folder sees no change of attributes of an
// entry once it is named, neither by its name nor by the "#inode" name
// under which the kernel reports a change of unnamed data.
TEST_F(ZirfJobs, AFilesModeIsSetBeforeItIsNamed)
{
	std::string s = zs_header(true);
	for (int i = 0; i < 40; i++) zs_file(s, "w/f" + std::to_string(i), pattern(100, (unsigned)i), true, 0640 + i % 8);
	zs_end(s);
	for (int jobs : {0, 8}) {
		SCOPED_TRACE("-j" + std::to_string(jobs));
		remove_tree("w");
		ASSERT_EQ(mkdir("w", 0755), 0);
		int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
		ASSERT_GE(in, 0);
		ASSERT_GE(inotify_add_watch(in, "w", IN_ATTRIB | IN_CREATE), 0);
		ReaderOptions o;
		o.modes = true;
		o.quiet = true;
		o.jobs = jobs;
		ReaderRun r = run_reader(s.data(), s.size(), true, o);
		EXPECT_EQ(r.result, 0) << r.err;
		std::set<std::string> named;
		std::string late;
		alignas(inotify_event) char buf[65536];
		for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
			for (char *p = buf; p < buf + n;) {
				auto *ev = reinterpret_cast<inotify_event *>(p);
				p += sizeof *ev + ev->len;
				std::string name = ev->len ? ev->name : "";
				EXPECT_FALSE(ev->mask & IN_Q_OVERFLOW) << "events lost";
				struct stat st;
				if ((ev->mask & IN_CREATE) && lstat(("w/" + name).c_str(), &st) == 0) {
					named.insert(name);
					named.insert("#" + std::to_string(st.st_ino));
				} else if ((ev->mask & IN_ATTRIB) && named.count(name)) {
					late += name + "\n";
				}
			}
		}
		close(in);
		EXPECT_EQ(late, "") << "attributes changed once named";
		EXPECT_EQ(folder_names("w").size(), 40u);
	}
}
