// Folders resolved beneath the starting folder, in both ways of resolving,
// and nameless data named only on request, in both ways of making it.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/syscall_filter.h"
#include "support/reader.h"
#include "support/support.h"
#include "utils/confine.h"
#include "utils/zirf.h"
#include "zstream.h"

namespace {

class Confine : public TempDir {
protected:
	void TearDown() override
	{
		confine_end();
		zirf_fallback = 0;
		TempDir::TearDown();
	}
	// Starts a confined run in the current folder under fallback mode.
	void start(int mode)
	{
		zirf_fallback = mode;
		ASSERT_EQ(confine_start(), 0);
	}
};

// The failures the current test has had so far.
int
failures(void)
{
	const ::testing::TestResult *r =
		::testing::UnitTest::GetInstance()->current_test_info()->result();
	int n = 0;
	for (int i = 0; i < r->total_part_count(); i++) n += r->GetTestPartResult(i).failed();
	return n;
}

// Exit status of a child whose filter could not be installed.
constexpr int NO_FILTER = 77;

// Runs f in a forked child under a seccomp filter that refuses the calls
// given, with the counts at zero.  f's failed EXPECTs fail the test through
// the child's status; false when the kernel or the sandbox takes no filter
// (the caller skips then).
bool
filtered(const std::vector<SyscallRule> &refusals, const std::function<void()> &f)
{
	RunResult r = in_child(
		[&] {
			if (!fail_syscalls(refusals)) _exit(NO_FILTER);
			int before = failures();
			confine_seen = confine_counts{};
			f();
			confine_end();
			fflush(nullptr);
			_exit(failures() > before ? 1 : 0);
		},
		60);
	if (r.status == NO_FILTER) return false;
	EXPECT_EQ(r.status, 0) << "the filtered child: " << r.err;
	return true;
}

// linkat(..., AT_EMPTY_PATH) refused as the kernel refuses it to a caller
// without the privilege: ENOENT.
const SyscallRule NO_EMPTY_PATH = {SYS_linkat, ENOENT, 4, AT_EMPTY_PATH};
// O_TMPFILE refused as by a file system without it (the kernel's own bit,
// without the O_DIRECTORY that the C library adds to it).
const SyscallRule NO_TMPFILE_OPEN = {SYS_openat, EOPNOTSUPP, 2, 020000000};

// true when fd is the folder at path.
bool
is_folder(int fd, const char *path)
{
	struct stat a, b;
	return fd >= 0 && fstat(fd, &a) == 0 && stat(path, &b) == 0 && S_ISDIR(a.st_mode) &&
	       a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}	// namespace

TEST_F(Confine, ResolvesBeneathAndRefusesWhatLeadsOut)
{
	ASSERT_EQ(mkdir("a", 0755), 0);
	ASSERT_EQ(mkdir("a/b", 0755), 0);
	write_file("file", "x");
	ASSERT_EQ(symlink(outside.c_str(), "out"), 0);
	ASSERT_EQ(symlink("b", "a/inner"), 0);	// leads nowhere outside, still refused
	struct Row {
		const char *name;
		bool make;
		const char *folder;	// what the descriptor must be; null: -1
		int err;		// errno when -1
		bool unsafe;
	};
	const Row rows[] = {
		{"f", false, ".", 0, false},
		{"a/b/f", false, "a/b", 0, false},
		{"./a//b/f", false, "a/b", 0, false},
		{"m/n/f", false, nullptr, ENOENT, false},
		{"out/f", false, nullptr, ELOOP, true},
		{"out/new/f", true, nullptr, ELOOP, true},
		{"a/inner/f", false, nullptr, ELOOP, true},
		{"file/f", true, nullptr, ENOTDIR, false},
		{"/tmp/f", false, nullptr, EXDEV, true},
		{"../f", false, nullptr, EXDEV, true},
		{"a/../../f", true, nullptr, EXDEV, true},
		{"a/..", false, nullptr, EXDEV, true},
		{"a/b/c/d/f", true, "a/b/c/d", 0, false},
	};
	for (int mode : ALL_FALLBACKS) {
		start(mode);
		for (const Row &r : rows) {
			SCOPED_TRACE(std::string(r.name) + " mode " + std::to_string(mode));
			const char *base = nullptr;
			errno = 0;
			int fd = confine_parent(CONFINE_ENTRY, r.name, r.make, &base);
			if (r.folder) {
				EXPECT_TRUE(is_folder(fd, r.folder));
				EXPECT_STREQ(base, strrchr(r.name, '/') ? strrchr(r.name, '/') + 1 : r.name);
			} else {
				EXPECT_EQ(fd, -1);
				EXPECT_EQ(errno, r.err);
				EXPECT_EQ(confine_unsafe(errno), r.unsafe);
			}
		}
		EXPECT_EQ(list_tree(outside), Tree{});
		remove_tree("a/b/c");
	}
}

// A folder resolved by its own path is the folder of a name inside it, held
// in the slot the same way, and refused the same way where it leads out.
TEST_F(Confine, FolderByItsOwnPath)
{
	ASSERT_EQ(mkdir("a", 0755), 0);
	ASSERT_EQ(mkdir("a/b", 0755), 0);
	ASSERT_EQ(symlink(outside.c_str(), "out"), 0);
	for (int mode : ALL_FALLBACKS) {
		SCOPED_TRACE("mode " + std::to_string(mode));
		start(mode);
		EXPECT_TRUE(is_folder(confine_folder(CONFINE_OTHER, ""), "."));
		EXPECT_TRUE(is_folder(confine_folder(CONFINE_OTHER, "a/b"), "a/b"));
		const char *base;
		EXPECT_EQ(confine_parent(CONFINE_OTHER, "a/b/f", false, &base),
			  confine_folder(CONFINE_OTHER, "a/b"));
		EXPECT_EQ(confine_folder(CONFINE_OTHER, "m"), -1);
		EXPECT_EQ(errno, ENOENT);
		EXPECT_EQ(confine_folder(CONFINE_OTHER, "out"), -1);
		EXPECT_EQ(errno, ELOOP);
		EXPECT_EQ(confine_folder(CONFINE_OTHER, "a/.."), -1);
		EXPECT_EQ(errno, EXDEV);
		confine_end();
	}
}

// Consecutive names in one folder cost no further lookup, in either slot and
// whichever way folders are resolved; a new start looks again.
TEST_F(Confine, HeldFolderIsReusedAndForgottenAtTheNextStart)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	const char *base;
	for (int mode : ALL_FALLBACKS) {
		SCOPED_TRACE("mode " + std::to_string(mode));
		start(mode);
		confine_seen = confine_counts{};
		int fd = confine_parent(CONFINE_ENTRY, "d/f", false, &base);
		ASSERT_TRUE(is_folder(fd, "d"));
		EXPECT_EQ(confine_seen.resolutions, 1u);
		EXPECT_TRUE(is_folder(confine_parent(CONFINE_ENTRY, "d/g", false, &base), "d"));
		EXPECT_STREQ(base, "g");
		// A slot of its own: resolving a target leaves the entry's folder
		// held.
		EXPECT_TRUE(is_folder(confine_parent(CONFINE_OTHER, "d/h", false, &base), "d"));
		EXPECT_TRUE(is_folder(confine_parent(CONFINE_OTHER, "d/i", false, &base), "d"));
		EXPECT_TRUE(is_folder(confine_parent(CONFINE_ENTRY, "d/j", false, &base), "d"));
		EXPECT_EQ(confine_seen.resolutions, 2u);
		// A folder made for one name serves the next ones too.
		EXPECT_TRUE(is_folder(confine_parent(CONFINE_ENTRY, "n/m/f", true, &base), "n/m"));
		unsigned made = confine_seen.resolutions;
		for (const char *name : {"n/m/g", "n/m/h", "n/m/i"}) {
			EXPECT_TRUE(is_folder(confine_parent(CONFINE_ENTRY, name, false, &base),
					      "n/m"));
		}
		EXPECT_EQ(confine_seen.resolutions, made);
		remove_tree("n");
	}

	// d replaced by a link to the outside: a new start looks again.
	ASSERT_EQ(rename("d", "d.old"), 0);
	ASSERT_EQ(symlink(outside.c_str(), "d"), 0);
	start(0);
	EXPECT_EQ(confine_parent(CONFINE_ENTRY, "d/f", true, &base), -1);
	EXPECT_EQ(errno, ELOOP);
	EXPECT_EQ(list_tree(outside), Tree{});
}

// Sequences of lookups in both slots that only a held folder can get wrong:
// a folder found missing and made since (by either slot), a name that
// starts with the held folder's name, names that lead out of it.
TEST_F(Confine, HeldFoldersMeetTheTreeAsItIsNow)
{
	struct Step {
		int slot;
		const char *name;
		bool make;
		const char *folder;	// what the descriptor must be; null: -1
		int err;		// errno when -1
	};
	struct Row {
		const char *name;
		std::vector<Step> steps;
	};
	const Row rows[] = {
		{"a target's folder missing, made for an entry, then the target again",
		 {{CONFINE_OTHER, "t/f", false, nullptr, ENOENT},
		  {CONFINE_ENTRY, "t/x", true, "t", 0},
		  {CONFINE_OTHER, "t/f", false, "t", 0}}},
		{"an entry's folder missing, made for a target, then the entry again",
		 {{CONFINE_ENTRY, "m/f", false, nullptr, ENOENT},
		  {CONFINE_OTHER, "m/g", true, "m", 0},
		  {CONFINE_ENTRY, "m/f", false, "m", 0}}},
		{"missing twice, then made in the same slot",
		 {{CONFINE_ENTRY, "u/v/f", false, nullptr, ENOENT},
		  {CONFINE_ENTRY, "u/v/f", false, nullptr, ENOENT},
		  {CONFINE_ENTRY, "u/v/f", true, "u/v", 0},
		  {CONFINE_ENTRY, "u/v/g", false, "u/v", 0}}},
		{"a folder below a missing one, made in the other slot",
		 {{CONFINE_ENTRY, "p/q/f", false, nullptr, ENOENT},
		  {CONFINE_OTHER, "p/f", true, "p", 0},
		  {CONFINE_ENTRY, "p/q/f", false, nullptr, ENOENT},
		  {CONFINE_OTHER, "p/q/f", true, "p/q", 0},
		  {CONFINE_ENTRY, "p/q/f", false, "p/q", 0}}},
		{"a name that starts with the held folder's name",
		 {{CONFINE_ENTRY, "a/b/f", true, "a/b", 0},
		  {CONFINE_ENTRY, "a/bc/f", false, nullptr, ENOENT},
		  {CONFINE_ENTRY, "a/bc/f", true, "a/bc", 0},
		  {CONFINE_ENTRY, "a/b/f", false, "a/b", 0}}},
		{"a name that starts with the held folder's, where both folders are there",
		 {{CONFINE_ENTRY, "a/b/c/f", true, "a/b/c", 0},
		  {CONFINE_ENTRY, "a/bc/f", true, "a/bc", 0},
		  {CONFINE_ENTRY, "a/b/f", false, "a/b", 0},
		  {CONFINE_ENTRY, "a/bc/f", false, "a/bc", 0},
		  {CONFINE_OTHER, "a/b/f", false, "a/b", 0},
		  {CONFINE_OTHER, "a/bc/f", false, "a/bc", 0}}},
		{"a folder below the held one, and its parent",
		 {{CONFINE_ENTRY, "a/b/f", true, "a/b", 0},
		  {CONFINE_ENTRY, "a/b/c/f", true, "a/b/c", 0},
		  {CONFINE_ENTRY, "a/f", false, "a", 0},
		  {CONFINE_ENTRY, "a//b/f", false, "a/b", 0},
		  {CONFINE_ENTRY, "a/./b/c/f", false, "a/b/c", 0}}},
		{"out of a held folder",
		 {{CONFINE_ENTRY, "a/f", true, "a", 0},
		  {CONFINE_ENTRY, "a/..", false, nullptr, EXDEV},
		  {CONFINE_ENTRY, "a/../f", false, nullptr, EXDEV},
		  {CONFINE_ENTRY, "a/../../f", true, nullptr, EXDEV},
		  {CONFINE_ENTRY, "a/b/../f", true, nullptr, EXDEV},
		  {CONFINE_ENTRY, "a/f", false, "a", 0}}},
	};
	for (int mode : ALL_FALLBACKS) {
		for (const Row &r : rows) {
			SCOPED_TRACE(std::string(r.name) + ", mode " + std::to_string(mode));
			start(mode);
			int k = 0;
			for (const Step &st : r.steps) {
				SCOPED_TRACE("step " + std::to_string(k++) + " " + st.name);
				const char *base = nullptr;
				errno = 0;
				int fd = confine_parent(st.slot, st.name, st.make, &base);
				if (st.folder) {
					EXPECT_TRUE(is_folder(fd, st.folder));
					EXPECT_STREQ(base, strrchr(st.name, '/') + 1);
				} else {
					EXPECT_EQ(fd, -1);
					EXPECT_EQ(errno, st.err);
				}
			}
			confine_end();
			empty_folder(".");
		}
	}
}

// A folder this run made, on the way or at the end, holds nothing but what
// this run put there: it is known so in either slot and when resolved
// again after others, as is one made by other means and noted.  A new
// start, as for a second read in the same process, knows none of them.
TEST_F(Confine, FoldersMadeByThisRunAreKnownUntilTheNextStart)
{
	ASSERT_EQ(mkdir("old", 0755), 0);
	struct Step {
		int slot;
		const char *name;
		bool make;
		bool made;	// confine_made, this start
	};
	const Step steps[] = {
		{CONFINE_ENTRY, "old/f", false, false},
		{CONFINE_ENTRY, "n/m/f", true, true},
		{CONFINE_ENTRY, "old/f", false, false},
		{CONFINE_ENTRY, "n/m/g", false, true},
		{CONFINE_ENTRY, "n/f", false, true},
		{CONFINE_OTHER, "n/m/h", false, true},
		{CONFINE_ENTRY, "old/o/f", true, true},
		{CONFINE_ENTRY, "old/f", false, false},
		{CONFINE_ENTRY, "w/f", false, false},
		{CONFINE_ENTRY, "old/f", false, false},
		{CONFINE_ENTRY, "w/f", false, true},
	};
	for (int mode : ALL_FALLBACKS) {
		SCOPED_TRACE("mode " + std::to_string(mode));
		ASSERT_EQ(mkdir("w", 0755), 0);
		start(mode);
		for (const Step &st : steps) {
			SCOPED_TRACE(st.name);
			const char *base;
			int dir = confine_parent(st.slot, st.name, st.make, &base);
			ASSERT_GE(dir, 0) << strerror(errno);
			EXPECT_EQ(confine_made(st.slot, dir), st.made);
			// w is made by another thread, as the workers make folders.
			if (strcmp(st.name, "w/f") == 0 && !st.made) confine_note_made(dir);
		}
		start(mode);
		for (const Step &st : steps) {
			SCOPED_TRACE(std::string("again: ") + st.name);
			const char *base;
			int dir = confine_parent(st.slot, st.name, false, &base);
			ASSERT_GE(dir, 0) << strerror(errno);
			EXPECT_FALSE(confine_made(st.slot, dir));
		}
		confine_end();
		remove_tree("n");
		remove_tree("old/o");
		remove_tree("w");
	}
}

// The reader's side of it: a thousand files in one folder cost the lookups
// that one file costs.
TEST_F(Confine, EntriesInOneFolderCostNoFurtherLookup)
{
	ASSERT_EQ(mkdir("old", 0755), 0);
	auto lookups = [](int files, const char *folder) {
		std::string s = zs_header(false);
		for (int i = 0; i < files; i++) {
			zs_file(s, std::string(folder) + "/f" + std::to_string(i), "x", false);
		}
		zs_end(s);
		ReaderOptions o;
		o.quiet = true;
		confine_seen = confine_counts{};
		ReaderRun r = run_reader(s.data(), s.size(), true, o);
		EXPECT_EQ(r.result, 0) << r.err;
		return confine_seen.resolutions;
	};
	EXPECT_EQ(lookups(1000, "old"), lookups(1, "old"));
	EXPECT_EQ(lookups(1000, "new/a"), lookups(1, "new2/a"));
	EXPECT_EQ(folder_names("old").size(), 1000u);
	EXPECT_EQ(folder_names("new/a").size(), 1000u);
}

TEST_F(Confine, DataHasNoNameUntilNamedAndNeverReplaces)
{
	for (int mode : ALL_FALLBACKS) {
		SCOPED_TRACE("mode " + std::to_string(mode));
		ASSERT_EQ(mkdir("d", 0755), 0);
		start(mode);
		const char *base;
		int dir = confine_parent(CONFINE_ENTRY, "d/f", false, &base);
		ASSERT_GE(dir, 0);

		int fd = confine_new_data(dir);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, "abc", 3), 3);
		if (!(mode & ZIRF_NO_TMPFILE)) {
			EXPECT_EQ(list_tree("d"), Tree{});
		}
		ASSERT_EQ(confine_name_data(fd, dir, "f"), 0);
		EXPECT_EQ(close(fd), 0);
		EXPECT_EQ(list_tree("d"), Tree{"f"});
		EXPECT_EQ(read_file("d/f"), "abc");

		// A name taken meanwhile stays as it was.
		fd = confine_new_data(dir);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, "new", 3), 3);
		EXPECT_EQ(confine_name_data(fd, dir, "f"), -1);
		EXPECT_EQ(errno, EEXIST);
		confine_drop_data(fd);
		EXPECT_EQ(read_file("d/f"), "abc");

		// Dropped data leaves nothing, hidden or not.
		fd = confine_new_data(dir);
		ASSERT_GE(fd, 0);
		confine_drop_data(fd);
		EXPECT_EQ(list_tree("d"), Tree{"f"});
		confine_end();
		remove_tree("d");
	}
}

// A hidden name that an earlier process left behind (a kill can leave one,
// and a process id comes round again) is never reused, written or
// followed: new data gets a name of its own.
TEST_F(Confine, LeftoverHiddenNamesAreNeverReused)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	write_file(outside + "/target", "outside", 0644);
	start(ZIRF_NO_TMPFILE);
	const char *base;
	int dir = confine_parent(CONFINE_ENTRY, "d/f", false, &base);
	ASSERT_GE(dir, 0);
	// The name new data would take next, left behind as a file, then as a
	// symbolic link to a file outside.
	std::vector<std::string> left;
	for (int kind = 0; kind < 2; kind++) {
		int fd = confine_new_data(dir);
		ASSERT_GE(fd, 0);
		std::vector<std::string> names = folder_names("d");
		for (auto &n : left) {
			names.erase(std::remove(names.begin(), names.end(), n), names.end());
		}
		ASSERT_EQ(names.size(), 1u);
		confine_drop_data(fd);
		std::string path = "d/" + names[0];
		ASSERT_NE(access(path.c_str(), F_OK), 0) << "dropped data left its name";
		if (kind == 0) {
			write_file(path, "earlier", 0600);
			struct timeval past[2] = {{1000000, 0}, {1000000, 0}};
			ASSERT_EQ(utimes(path.c_str(), past), 0);
		} else {
			ASSERT_EQ(symlink((outside + "/target").c_str(), path.c_str()), 0);
		}
		left.push_back(names[0]);
	}
	for (const char *name : {"f", "g"}) {
		int fd = confine_new_data(dir);
		ASSERT_GE(fd, 0) << strerror(errno);
		ASSERT_EQ(write(fd, name, 1), 1);
		ASSERT_EQ(confine_name_data(fd, dir, name), 0) << strerror(errno);
		close(fd);
		EXPECT_EQ(read_file(std::string("d/") + name), name);
	}
	confine_end();
	std::vector<std::string> want = left;
	want.push_back("f");
	want.push_back("g");
	std::sort(want.begin(), want.end());
	EXPECT_EQ(folder_names("d"), want);
	EXPECT_EQ(read_file("d/" + left[0]), "earlier");
	struct stat st;
	ASSERT_EQ(lstat(("d/" + left[0]).c_str(), &st), 0);
	EXPECT_EQ(st.st_mtime, 1000000);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(link_of("d/" + left[1]), outside + "/target");
	EXPECT_EQ(read_file(outside + "/target"), "outside");
	EXPECT_EQ(list_tree(outside), Tree{"target"});
}

// Data under a hidden name is published by name: what another process
// renamed over the hidden name meanwhile is never published in its place.
TEST_F(Confine, AHiddenNameTakenOverIsNotPublished)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	start(ZIRF_NO_TMPFILE);
	const char *base;
	int dir = confine_parent(CONFINE_ENTRY, "d/f", false, &base);
	int fd = confine_new_data(dir);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "ours", 4), 4);
	std::vector<std::string> names = folder_names("d");
	ASSERT_EQ(names.size(), 1u);
	write_file("planted", "theirs", 0644);
	ASSERT_EQ(rename("planted", ("d/" + names[0]).c_str()), 0);
	EXPECT_EQ(confine_name_data(fd, dir, "f"), CONFINE_RACED);
	confine_drop_data(fd);
	confine_end();
	EXPECT_NE(access("d/f", F_OK), 0) << "the other process's file was published";
}

// Data named under a hidden name, then a new start in the usual way: the
// module keeps nothing of the hidden name that the new data could be taken
// for.
TEST_F(Confine, HiddenNamingThenTheUsualWay)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	const char *base;
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		start(ZIRF_NO_TMPFILE);
		int dir = confine_parent(CONFINE_ENTRY, "d/f", false, &base);
		int fd = confine_new_data(dir);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, "hidden", 6), 6);
		ASSERT_EQ(confine_name_data(fd, dir, round ? "h1" : "h0"), 0);
		close(fd);
		confine_end();

		start(0);
		dir = confine_parent(CONFINE_ENTRY, "d/f", false, &base);
		fd = confine_new_data(dir);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, "usual", 5), 5);
		EXPECT_EQ(confine_name_data(fd, dir, round ? "u1" : "u0"), 0) << strerror(errno);
		confine_drop_data(fd);
		confine_end();
	}
	EXPECT_EQ(folder_names("d"), (std::vector<std::string>{"h0", "h1", "u0", "u1"}));
	EXPECT_EQ(read_file("d/h1"), "hidden");
	EXPECT_EQ(read_file("d/u1"), "usual");
}

// Without the privilege that linkat(AT_EMPTY_PATH) needs, the name is given
// through /proc; a start as another user must not trust an earlier probe.
TEST_F(Confine, DataIsNamedWithoutPrivilegeToo)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	ASSERT_EQ(chmod("d", 0777), 0);
	start(0);
	const char *base;
	int dir = confine_parent(CONFINE_ENTRY, "d/f", false, &base);
	int fd = confine_new_data(dir);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(confine_name_data(fd, dir, "first"), 0);
	close(fd);
	as_nobody([] {
		ASSERT_EQ(confine_start(), 0);
		const char *b;
		int d = confine_parent(CONFINE_ENTRY, "d/f", false, &b);
		int f = confine_new_data(d);
		ASSERT_GE(f, 0);
		ASSERT_EQ(write(f, "abc", 3), 3);
		EXPECT_EQ(confine_name_data(f, d, b), 0) << strerror(errno);
		close(f);
		confine_end();
	});
	EXPECT_EQ(read_file("d/f"), "abc");
}

// Where the kernel lacks openat2, or a filter refuses it, folders are walked
// one component at a time; where the file system refuses O_TMPFILE, data
// gets a hidden name.  The conditions are made for real, by a filter, and
// the counts show which way was taken, with the test switches on and off.
TEST_F(Confine, EveryFallbackIsTakenWhenTheKernelSaysNo)
{
	struct Row {
		const char *name;
		int openat2_err;	// 0: openat2 left alone
		bool tmpfile_refused;
		int mode;		// zirf_fallback
		bool walked;		// folders resolved by the walk
		int openat2_calls;	// how many, -1: some
		bool hidden;		// data under a hidden name
	};
	const Row rows[] = {
		{"the kernel as it is", 0, false, 0, false, -1, false},
		{"switch: no openat2", 0, false, ZIRF_NO_OPENAT2, true, 0, false},
		{"switch: no O_TMPFILE", 0, false, ZIRF_NO_TMPFILE, false, -1, true},
		{"openat2 unknown (ENOSYS)", ENOSYS, false, 0, true, 1, false},
		{"openat2 refused as unknown (EPERM)", EPERM, false, 0, true, 1, false},
		// A sandbox's answer: the walk gets through, so openat2 is left.
		{"openat2 refused (EACCES)", EACCES, false, 0, true, 1, false},
		{"openat2 unknown, switch on too", ENOSYS, false, ZIRF_NO_OPENAT2, true, 0, false},
		{"O_TMPFILE unsupported", 0, true, 0, false, -1, true},
		{"O_TMPFILE unsupported, switch on too", 0, true, ZIRF_NO_TMPFILE, false, -1, true},
		{"both refused", ENOSYS, true, 0, true, 1, true},
		{"both refused, both switches", ENOSYS, true, ZIRF_NO_OPENAT2 | ZIRF_NO_TMPFILE, true, 0, true},
	};
	int n = 0;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		std::string dir = work + "/row" + std::to_string(n++);
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
		std::vector<SyscallRule> refusals;
		if (r.openat2_err) refusals.push_back({SYS_openat2, r.openat2_err});
		if (r.tmpfile_refused) refusals.push_back(NO_TMPFILE_OPEN);
		const std::string out = outside;
		bool ok = filtered(refusals, [&r, &dir, &out] {
			ASSERT_EQ(chdir(dir.c_str()), 0);
			ASSERT_EQ(mkdir("pre", 0755), 0);
			ASSERT_EQ(mkdir("pre/q", 0755), 0);
			ASSERT_EQ(symlink(out.c_str(), "pre/link"), 0);
			zirf_fallback = r.mode;
			ASSERT_EQ(confine_start(), 0);
			const char *base;
			EXPECT_TRUE(is_folder(
				confine_parent(CONFINE_ENTRY, "pre/q/f", false, &base), "pre/q"));
			int dir_fd = confine_parent(CONFINE_ENTRY, "a/b/c/f", true, &base);
			EXPECT_TRUE(is_folder(dir_fd, "a/b/c"));
			EXPECT_TRUE(is_folder(confine_parent(CONFINE_OTHER, "a/b/f", false, &base),
					      "a/b"));
			EXPECT_EQ(confine_parent(CONFINE_OTHER, "pre/link/f", true, &base), -1);
			EXPECT_EQ(errno, ELOOP);
			EXPECT_EQ(confine_parent(CONFINE_OTHER, "pre/link/x/f", true, &base), -1);
			EXPECT_EQ(errno, ELOOP);
			EXPECT_EQ(confine_parent(CONFINE_OTHER, "m/n/f", false, &base), -1);
			EXPECT_EQ(errno, ENOENT);

			int fd = confine_new_data(dir_fd);
			ASSERT_GE(fd, 0) << strerror(errno);
			ASSERT_EQ(write(fd, "abc", 3), 3);
			EXPECT_EQ(confine_name_data(fd, dir_fd, "f"), 0) << strerror(errno);
			close(fd);
			fd = confine_new_data(dir_fd);
			ASSERT_GE(fd, 0) << strerror(errno);
			confine_drop_data(fd);
			confine_end();
			EXPECT_EQ(read_file("a/b/c/f"), "abc");
			EXPECT_EQ(list_tree("."), (Tree{"a/", "a/b/", "a/b/c/", "a/b/c/f", "pre/",
							"pre/link", "pre/q/"}));

			confine_counts seen = confine_seen;
			EXPECT_EQ(seen.walks > 0, r.walked) << seen.walks << " walks";
			if (r.openat2_calls >= 0) {
				EXPECT_EQ(seen.openat2_calls, (unsigned)r.openat2_calls);
			} else {
				EXPECT_GT(seen.openat2_calls, 0u);
			}
			EXPECT_EQ(seen.hidden_names, r.hidden ? 2u : 0u);
			EXPECT_EQ(seen.tmpfiles, r.hidden ? 0u : 2u);

			// The whole reader, in the same process: the same results.
			std::string s = zs_header(false);
			zs_file(s, "x/y/f", "data", false);
			zs_symlink(s, "x/l", "y/f");
			zs_hardlink(s, "x/h", "x/y/f", false);
			zs_file(s, "pre/link/z", "escape", false);
			zs_end(s);
			ReaderOptions o;
			o.quiet = true;
			ReaderRun run = run_reader(s.data(), s.size(), true, o);
			EXPECT_EQ(run.result, 1);
			EXPECT_EQ(run.err, "Unsafe path pre/link/z\n");
			EXPECT_EQ(run.fds, "");
			EXPECT_EQ(read_file("x/y/f"), "data");
			EXPECT_EQ(read_file("x/h"), "data");
			EXPECT_EQ(link_of("x/l"), "y/f");
			EXPECT_EQ(folder_names("x"), (std::vector<std::string>{"h", "l", "y"}));
			EXPECT_EQ(list_tree(out), Tree{});
			if (r.openat2_calls >= 0) {
				EXPECT_EQ(confine_seen.openat2_calls, (unsigned)r.openat2_calls);
			}
			EXPECT_EQ(confine_seen.walks > seen.walks, r.walked);
			EXPECT_EQ(confine_seen.hidden_names > seen.hidden_names, r.hidden);
		});
		if (!ok) GTEST_SKIP() << no_filter_reason();
		zirf_fallback = 0;
	}
}

// Where linkat(AT_EMPTY_PATH) is refused, as a kernel refuses it to a caller
// without the privilege (ENOENT) or a security module may (EPERM, EACCES),
// the data is named through /proc/self/fd.
TEST_F(Confine, DataIsNamedThroughProcWhenAnEmptyPathIsRefused)
{
	for (int err : {ENOENT, EPERM, EACCES}) {
		SCOPED_TRACE(strerror(err));
		const std::string d = "d" + std::to_string(err);
		ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
		bool ok = filtered({{SYS_linkat, err, 4, AT_EMPTY_PATH}}, [&d] {
			ASSERT_EQ(confine_start(), 0);
			const char *base;
			int dir = confine_parent(CONFINE_ENTRY, (d + "/f").c_str(), false, &base);
			for (const char *name : {"f", "g"}) {
				SCOPED_TRACE(name);
				int fd = confine_new_data(dir);
				ASSERT_GE(fd, 0) << strerror(errno);
				ASSERT_EQ(write(fd, name, 1), 1);
				EXPECT_EQ(confine_name_data(fd, dir, name), 0) << strerror(errno);
				close(fd);
				EXPECT_EQ(read_file(d + "/" + name), name);
			}
			EXPECT_EQ(confine_seen.tmpfiles, 2u);
			EXPECT_EQ(confine_seen.proc_namings, 2u);
			EXPECT_EQ(confine_seen.empty_path_namings, 0u);
			EXPECT_EQ(folder_names(d), (std::vector<std::string>{"f", "g"}));
		});
		if (!ok) GTEST_SKIP() << no_filter_reason();
	}
}

// A name given through /proc/self/fd is looked at once linked: where it
// does not hold the data (another process's file stands there, as when it
// took the name between the link and the look), that is a race and not a
// success, and the other file stays as it was.  A filter makes the link do
// nothing and answer success.
TEST_F(Confine, ANameGivenThroughProcIsCheckedToHoldTheData)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	write_file("d/theirs", "theirs");
	bool ok = filtered({NO_EMPTY_PATH, {SYS_linkat, 0, 4, AT_SYMLINK_FOLLOW}}, [] {
		ASSERT_EQ(confine_start(), 0);
		const char *base;
		int dir = confine_parent(CONFINE_ENTRY, "d/f", false, &base);
		for (const char *name : {"f", "theirs"}) {
			SCOPED_TRACE(name);
			int fd = confine_new_data(dir);
			ASSERT_GE(fd, 0) << strerror(errno);
			ASSERT_EQ(write(fd, "ours", 4), 4);
			EXPECT_EQ(confine_name_data(fd, dir, name), CONFINE_RACED);
			confine_drop_data(fd);
		}
		EXPECT_EQ(confine_seen.proc_namings, 2u);
	});
	if (!ok) GTEST_SKIP() << no_filter_reason();
	EXPECT_EQ(folder_names("d"), std::vector<std::string>{"theirs"});
	EXPECT_EQ(read_file("d/theirs"), "theirs");
}

// The kernel's own refusal: a caller whose credentials are no longer those
// that opened the data may not link it by AT_EMPTY_PATH without the
// privilege, whatever the kernel's version; /proc/self/fd names it then.
TEST_F(Confine, DataIsNamedThroughProcWithoutPrivilege)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	ASSERT_EQ(chmod("d", 0777), 0);
	int seen_proc = -1;
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	as_nobody([&fds] {
		ASSERT_EQ(confine_start(), 0);
		confine_seen = confine_counts{};
		const char *b;
		int d = confine_parent(CONFINE_ENTRY, "d/f", false, &b);
		int f = confine_new_data(d);
		ASSERT_GE(f, 0);
		ASSERT_EQ(write(f, "abc", 3), 3);
		// New credentials, the same user: the data was opened by others.
		ASSERT_EQ(setuid(getuid()), 0);
		prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
		EXPECT_EQ(confine_name_data(f, d, b), 0) << strerror(errno);
		close(f);
		confine_end();
		char c = (char)('0' + confine_seen.proc_namings);
		EXPECT_EQ(write(fds[1], &c, 1), 1);
	});
	close(fds[1]);
	char c = 0;
	if (read(fds[0], &c, 1) == 1) seen_proc = c - '0';
	close(fds[0]);
	EXPECT_EQ(read_file("d/f"), "abc");
	if (seen_proc == 0) {
		GTEST_SKIP() << "this kernel links the data by AT_EMPTY_PATH for its owner";
	}
	EXPECT_EQ(seen_proc, 1);
}

// A /proc that is not procfs is never used to name data: a tmpfs over it
// can hold links of its own at /proc/self/fd/N.  The data is still named
// (another way), and what such a link points to is left alone.
TEST_F(Confine, AProcThatIsNotProcfsIsNotTrusted)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	write_file(outside + "/planted", "planted", 0644);
	const std::string planted = outside + "/planted";
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	RunResult r = in_child([&fds, &planted] {
		close(fds[0]);
		char why = 0;
		if (unshare(CLONE_NEWNS) != 0) why = 'n';
		if (!why && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
			why = 'p';
		}
		if (!why && mount("fake", "/proc", "tmpfs", 0, nullptr) != 0) why = 'm';
		if (!why && !fail_syscalls({NO_EMPTY_PATH})) why = 'f';
		if (why) {
			(void)!write(fds[1], &why, 1);
			_exit(0);
		}
		mkdir("/proc/self", 0755);
		mkdir("/proc/self/fd", 0755);
		for (int n = 0; n < 256; n++) {
			(void)!symlink(planted.c_str(),
				       ("/proc/self/fd/" + std::to_string(n)).c_str());
		}
		confine_seen = confine_counts{};
		if (confine_start() != 0) _exit(3);
		const char *base;
		int dir = confine_parent(CONFINE_ENTRY, "d/f", false, &base);
		int fd = confine_new_data(dir);
		if (fd < 0) _exit(4);
		if (write(fd, "abc", 3) != 3) _exit(5);
		if (confine_name_data(fd, dir, "f") != 0) _exit(6);
		close(fd);
		confine_end();
		_exit(confine_seen.proc_namings == 0 ? 0 : 7);
	});
	close(fds[1]);
	char why = 0;
	bool skipped = read(fds[0], &why, 1) == 1;
	close(fds[0]);
	if (skipped) {
		GTEST_SKIP() << (why == 'f' ? no_filter_reason()
					    : "no private mount namespace with a tmpfs over /proc "
					      "here (needs root)");
	}
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file("d/f"), "abc");
	EXPECT_EQ(read_file(planted), "planted");
	struct stat st;
	ASSERT_EQ(stat(planted.c_str(), &st), 0);
	EXPECT_EQ(st.st_nlink, 1u);
	EXPECT_EQ(folder_names("d"), std::vector<std::string>{"f"});
}
