// Power cuts.  A disk whose cache loses every write not yet flushed
// (support/power_cut.h) has ext4 on it; zirf extracts a tree there while the
// power is cut at many instants, and once more after it has exited 0.  What
// each cut left, once the next boot has recovered it, must obey the rules of
// -s: every name that is there holds the whole entry (a file its data and
// mode, a symbolic link its target, a hard link the file it names), and
// after exit 0 every entry is there.  Without -s zirf never syncs, and a cut
// finds files empty or missing: the control that shows the check biting.
//
// First the disk itself: that it keeps exactly what was flushed.
//
// Everything runs as root, in a child with a mount namespace of its own, so
// that no mount outlives the test however it ends.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/power_cut.h"
#include "support/race_support.h"
#include "support/support.h"
#include "zstream.h"

namespace {

// What a child exits with when the disk cannot be had here; its standard
// error says why.
constexpr int UNAVAILABLE = 77;

void
pause_ms(long ms)
{
	if (ms <= 0) return;
	struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
	while (nanosleep(&t, &t) != 0 && errno == EINTR) {
	}
}

double
seconds_since(const struct timespec &t0)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)(t.tv_sec - t0.tv_sec) + (double)(t.tv_nsec - t0.tv_nsec) / 1e9;
}

// The file at path, or "<unreadable>".
std::string
contents(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) return "<unreadable>";
	std::string s = read_all(fd);
	close(fd);
	return s;
}

// The disk up in dir, or the child ends: with UNAVAILABLE and the reason,
// or as a failure.
void
disk_up_or_end(PowerDisk *d, const std::string &dir, const DiskShape &shape)
{
	std::string why;
	int r = disk_up(d, dir, build_path("volatile_disk"), shape, &why);
	if (r == DISK_UP) return;
	disk_down(d);
	fprintf(stderr, "%s", why.c_str());
	fflush(nullptr);
	_exit(r == DISK_UNAVAILABLE ? UNAVAILABLE : 1);
}

}  // namespace

class PowerCut : public TempDir {
protected:
	void SetUp() override
	{
		TempDir::SetUp();
		std::string why = power_cut_unavailable(build_path("volatile_disk"));
		if (!why.empty()) GTEST_SKIP() << why;
	}

	// Runs f in a forked child that has mounts of its own, under an alarm
	// of limit seconds; f's failed EXPECTs fail the test.  "" or, when the
	// disk cannot be had here, why (the test then skips).
	std::string in_private_child(const std::function<void()> &f, unsigned limit)
	{
		RunResult r = in_child(
			[&] {
				std::string why = private_mounts();
				if (!why.empty()) {
					fprintf(stderr, "%s", why.c_str());
					_exit(UNAVAILABLE);
				}
				signal(SIGPIPE, SIG_IGN);
				f();
				fflush(nullptr);
				_exit(::testing::Test::HasFailure() ? 1 : 0);
			},
			limit);
		if (r.status == UNAVAILABLE) return r.err;
		EXPECT_EQ(r.status, 0) << (r.status == 128 + SIGALRM ? "ran out of time; " : "") << r.err;
		return "";
	}
};

// ---- The disk ----------------------------------------------------------------

// Blocks written to the device itself, with direct I/O: a cut keeps them
// only once fdatasync of the device (a flush request, which the loop driver
// turns into an fsync of the server's file) came after them.
TEST_F(PowerCut, TheDiskKeepsTheBlocksFlushedBeforeTheCut)
{
	std::string skip = in_private_child(
		[&] {
			PowerDisk d;
			DiskShape shape;
			shape.size_mb = 8;
			shape.ext4 = false;
			disk_up_or_end(&d, root + "/disk", shape);
			int fd = open(d.loop.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
			ASSERT_GE(fd, 0) << d.loop << ": " << strerror(errno);
			void *mem = nullptr;
			ASSERT_EQ(posix_memalign(&mem, 4096, 8192), 0);
			char *a = (char *)mem, *b = a + 4096;
			memset(a, 'A', 4096);
			memset(b, 'B', 4096);
			std::string why;
			ASSERT_EQ(pwrite(fd, a, 4096, 0), 4096);
			ASSERT_TRUE(disk_cut(&d, root + "/written", &why)) << why;
			EXPECT_GT(disk_counters(d)["volatile"], 0u);
			unsigned long flushes = disk_counters(d)["flushes"];
			ASSERT_EQ(fdatasync(fd), 0);
			EXPECT_GT(disk_counters(d)["flushes"], flushes);
			ASSERT_TRUE(disk_cut(&d, root + "/flushed", &why)) << why;
			ASSERT_EQ(pwrite(fd, b, 4096, 4096), 4096);
			ASSERT_TRUE(disk_cut(&d, root + "/then", &why)) << why;
			close(fd);
			free(mem);
			EXPECT_EQ(disk_down(&d), "");

			const std::string zeros(4096, '\0'), as(4096, 'A');
			std::string written = contents(root + "/written"), flushed = contents(root + "/flushed"),
				    then = contents(root + "/then");
			ASSERT_EQ(written.size(), 8u << 20);
			ASSERT_EQ(flushed.size(), 8u << 20);
			ASSERT_EQ(then.size(), 8u << 20);
			EXPECT_EQ(written.substr(0, 4096), zeros);
			EXPECT_EQ(flushed.substr(0, 4096), as);
			EXPECT_EQ(then.substr(0, 4096), as);
			EXPECT_EQ(then.substr(4096, 4096), zeros);
		},
		30);
	if (!skip.empty()) GTEST_SKIP() << skip;
}

// The same through ext4: a file whose data and name were synced is there
// after a cut, whole; one written without a sync is not, until syncfs.  The
// long commit interval keeps ext4's own timer out of the few milliseconds
// between the write and the cut.  The disk goes on after each cut: the
// file system on it does not notice.  Mounted with nobarrier, ext4 sends
// no flush at all, and nothing it wrote since it was mounted survives a
// cut, synced or not: what ext4 syncs reaches stable storage only through
// its flush requests, which the loop driver passes on.
TEST_F(PowerCut, TheFileSystemKeepsWhatWasSyncedBeforeTheCut)
{
	struct Row {
		const char *options;
		Tree first, second;	// what the cuts before and after syncfs keep
	};
	const Row rows[] = {
		{"commit=600", {"lost+found/", "synced"}, {"lost+found/", "synced", "unsynced"}},
		{"commit=600,nobarrier", {"lost+found/"}, {"lost+found/"}},
	};
	const std::string synced = pattern(50000, 1), unsynced = pattern(30000, 2);
	for (const Row &row : rows) {
		SCOPED_TRACE(row.options);
		const std::string dir = root + "/" + std::to_string(&row - rows);
		ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
		std::string skip = in_private_child(
			[&] {
				PowerDisk d;
				DiskShape shape;
				shape.options = row.options;
				disk_up_or_end(&d, dir + "/disk", shape);
				write_file(d.mnt + "/synced", synced);
				int fd = open((d.mnt + "/synced").c_str(), O_RDONLY | O_CLOEXEC);
				ASSERT_GE(fd, 0);
				ASSERT_EQ(fsync(fd), 0);
				close(fd);
				write_file(d.mnt + "/unsynced", unsynced);
				std::string why;
				ASSERT_TRUE(disk_cut(&d, dir + "/first", &why)) << why;
				ToolRun sync = run_tool({"sync", "-f", d.mnt});
				ASSERT_EQ(sync.status, 0) << sync.out;
				ASSERT_TRUE(disk_cut(&d, dir + "/second", &why)) << why;
				// The writes went to the disk, into its cache.
				EXPECT_GT(disk_counters(d)["writes"], 0u);
				EXPECT_EQ(read_file(d.mnt + "/unsynced"), unsynced);
				EXPECT_EQ(disk_down(&d), "");

				ASSERT_EQ(mkdir((dir + "/look").c_str(), 0755), 0);
				for (const char *cut : {"first", "second"}) {
					const Tree &want = cut[0] == 'f' ? row.first : row.second;
					EXPECT_EQ(recover_image(dir + "/" + cut, dir + "/look",
								[&](const std::string &at) {
									EXPECT_EQ(list_tree(at), want) << cut;
									if (inode_of(at + "/synced")) {
										EXPECT_EQ(contents(at + "/synced"), synced);
									}
									if (inode_of(at + "/unsynced")) {
										EXPECT_EQ(contents(at + "/unsynced"), unsynced);
									}
								}),
						  "")
						<< cut;
				}
			},
			30);
		if (!skip.empty()) GTEST_SKIP() << skip;
	}
}

// ---- zirf --------------------------------------------------------------------

namespace {

// One entry of the tree: a regular file (data, mode), a symbolic link
// (data: its target) or a hard link (target: the file it names; data and
// mode: that file's).
struct Entry {
	enum Kind { FILE, SYMLINK, HARDLINK } kind;
	std::string path;
	std::string data;
	unsigned mode;
	std::string target;
};

// 320 files of every size from empty to 700 KiB, about 7 MiB in all, in
// folders three deep, with modes; a symbolic link after every tenth file and
// a hard link to an earlier file after every sixteenth.
std::vector<Entry>
cut_tree()
{
	std::vector<Entry> e;
	const unsigned modes[] = {0644, 0600, 0755, 0444, 0640, 0700};
	std::vector<size_t> files;
	for (unsigned i = 0; i < 320; i++) {
		size_t size = i % 41 == 7	  ? 400000 + i * 997
			      : i % 9 == 4	  ? 20000 + i * 311
			      : i % 23 == 0	  ? 0
						  : (i * 2654435761u) % 6000;
		std::string dir = "d" + std::to_string(i % 5) + "/e" + std::to_string(i / 5 % 4) + "/";
		if (i % 3 == 0) dir += "f" + std::to_string(i % 2) + "/";
		if (i % 50 == 0) dir = "";
		files.push_back(e.size());
		e.push_back({Entry::FILE, dir + "file" + std::to_string(i), pattern(size, i), modes[i % 6], ""});
		if (i % 10 == 9)
			e.push_back({Entry::SYMLINK, "d" + std::to_string(i % 5) + "/link" + std::to_string(i),
				     "../e" + std::to_string(i % 4) + "/somewhere/" + std::to_string(i), 0777, ""});
		if (i % 16 == 15) {
			const Entry &f = e[files[(i * 7) % files.size()]];
			Entry h{Entry::HARDLINK, "d" + std::to_string(i % 5) + "/e" + std::to_string(i % 4) +
							 "/hard" + std::to_string(i),
				f.data, f.mode, f.path};
			e.push_back(h);
		}
	}
	return e;
}

std::string
stream_of(const std::vector<Entry> &entries)
{
	std::string s = zs_header(true);
	for (const Entry &en : entries) {
		if (en.kind == Entry::FILE) zs_file(s, en.path, en.data, true, en.mode);
		if (en.kind == Entry::SYMLINK) zs_symlink(s, en.path, en.data);
		if (en.kind == Entry::HARDLINK) zs_hardlink(s, en.path, en.target, true, en.mode);
	}
	zs_end(s);
	return s;
}

std::string
octal(unsigned mode)
{
	char buf[16];
	snprintf(buf, sizeof buf, "%04o", mode);
	return buf;
}

// What the tree at root breaks of the rules, one line each: a name there
// that the stream has not, a folder that is not one, an entry that is not
// whole (an entry missing, too, when complete).  *found: how many entries
// are there.
std::vector<std::string>
check_tree(const std::string &root, const std::vector<Entry> &entries, bool complete, size_t *found)
{
	std::map<std::string, const Entry *> by_path;
	std::set<std::string> folders;
	for (const Entry &en : entries) {
		by_path[en.path] = &en;
		for (size_t slash = en.path.find('/'); slash != std::string::npos;
		     slash = en.path.find('/', slash + 1))
			folders.insert(en.path.substr(0, slash));
	}
	std::vector<std::string> bad;
	std::set<std::string> seen;
	walk_tree(root, [&](const std::string &rel, const struct stat &st) {
		if (rel == "lost+found" || rel.compare(0, 11, "lost+found/") == 0) return;
		const std::string at = root + "/" + rel;
		if (folders.count(rel)) {
			if (!S_ISDIR(st.st_mode)) bad.push_back(rel + ": not a folder");
			return;
		}
		auto it = by_path.find(rel);
		if (it == by_path.end()) {
			bad.push_back(rel + ": not in the stream");
			return;
		}
		const Entry &en = *it->second;
		seen.insert(rel);
		if (en.kind == Entry::SYMLINK) {
			if (!S_ISLNK(st.st_mode))
				bad.push_back(rel + ": not a symbolic link");
			else if (link_of(at) != en.data)
				bad.push_back(rel + ": a link to " + link_of(at) + ", not to " + en.data);
			return;
		}
		if (!S_ISREG(st.st_mode)) {
			bad.push_back(rel + ": not a regular file");
			return;
		}
		std::string data = contents(at);
		if (data.size() != en.data.size())
			bad.push_back(rel + ": " + std::to_string(data.size()) + " bytes, not " +
				      std::to_string(en.data.size()));
		else if (data != en.data)
			bad.push_back(rel + ": other data");
		if ((st.st_mode & 07777) != en.mode)
			bad.push_back(rel + ": mode " + octal(st.st_mode & 07777) + ", not " + octal(en.mode));
		if (en.kind == Entry::HARDLINK && inode_of(root + "/" + en.target) != 0 &&
		    inode_of(root + "/" + en.target) != st.st_ino)
			bad.push_back(rel + ": not the file " + en.target);
	});
	if (complete)
		for (const Entry &en : entries)
			if (!seen.count(en.path)) bad.push_back(en.path + ": missing");
	*found = seen.size();
	return bad;
}

// A way to run zirf: its arguments after "-m -i"; the mount options of the
// ext4 it writes to, after "commit=1" (ext4 commits its journal every
// second, so that what zirf did not sync reaches the disk, in part, at
// instants of ext4's choosing during the run); then, run in the folder once
// zirf has exited 0, before that exit counts (empty: none).
struct Command {
	const char *name;
	std::vector<std::string> args;
	std::string options;
	std::vector<std::string> then;
};

// What the cuts of one run found.
struct CutReport {
	int cuts = 0;		// during the run
	int broken = 0;		// of those, the cuts that left a tree breaking the rules
	std::string found;	// how many entries each cut found, "0 12 40 ..."
	std::vector<std::string> during;	// what they broke, "cut K at N bytes: ..."
	std::vector<std::string> after;		// what the cut after exit 0 found broken
	std::string failure;	// what kept the run or a cut from being made
	double seconds = 0;
};

// The lines of bad, at most a few of them, after prefix.
void
note(std::vector<std::string> *into, const std::string &prefix, const std::vector<std::string> &bad)
{
	const size_t shown = 4;
	for (size_t i = 0; i < bad.size() && i < shown; i++) into->push_back(prefix + bad[i]);
	if (bad.size() > shown) into->push_back(prefix + "and " + std::to_string(bad.size() - shown) + " more");
}

// zirf -m -i with c's arguments extracts stream into the disk's ext4 in dir,
// fed through a pipe in steps, one every step_ms milliseconds; the power is
// cut after each step (0 to 8 ms later, while zirf is at work on what it
// took), and after zirf and c.then have exited 0.  Each cut is booted and
// checked against entries.
CutReport
cut_a_run(const Command &c, const std::vector<Entry> &entries, const std::string &stream, const std::string &dir,
	  int steps, long step_ms)
{
	struct timespec t0;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	CutReport rep;
	PowerDisk d;
	DiskShape shape;
	shape.options = "commit=1" + (c.options.empty() ? "" : "," + c.options);
	disk_up_or_end(&d, dir + "/disk", shape);
	const std::string look = dir + "/look";
	mkdir(look.c_str(), 0755);

	// Cuts the power, boots what it left and checks it; false when that
	// could not be done.
	auto cut_and_check = [&](const std::string &name, bool complete, std::vector<std::string> *bad) {
		size_t found = 0;
		const std::string image = dir + "/" + name;
		std::string why;
		if (!disk_cut(&d, image, &why)) {
			rep.failure = why;
			return false;
		}
		std::string failed = recover_image(image, look, [&](const std::string &at) {
			*bad = check_tree(at, entries, complete, &found);
		});
		rep.found += (rep.found.empty() ? "" : " ") + std::to_string(found);
		unlink(image.c_str());
		if (!failed.empty()) bad->push_back("the boot after the cut: " + failed);
		return true;
	};

	int in[2];
	if (pipe2(in, O_CLOEXEC) != 0) {
		rep.failure = std::string("pipe: ") + strerror(errno);
		return rep;
	}
	std::vector<std::string> argv{build_path("zirf"), "-m", "-i"};
	argv.insert(argv.end(), c.args.begin(), c.args.end());
	std::string why;
	pid_t zirf = start_tool(argv, d.mnt, in[0], dir + "/zirf.log", &why);
	close(in[0]);
	if (zirf < 0) {
		close(in[1]);
		rep.failure = why;
		return rep;
	}
	size_t sent = 0;
	for (int k = 1; k <= steps && rep.failure.empty(); k++) {
		struct timespec step;
		clock_gettime(CLOCK_MONOTONIC, &step);
		size_t upto = stream.size() * (size_t)k / (size_t)steps;
		if (!write_all(in[1], stream.data() + sent, upto - sent)) {
			rep.failure = std::string("feeding zirf: ") + strerror(errno);
			break;
		}
		sent = upto;
		pause_ms(k % 5 ? 1L << (k % 5) : 0);
		std::vector<std::string> bad;
		if (!cut_and_check("cut" + std::to_string(k), false, &bad)) break;
		rep.cuts++;
		if (!bad.empty()) rep.broken++;
		note(&rep.during, "cut " + std::to_string(k) + " at " + std::to_string(sent) + " bytes: ", bad);
		pause_ms(step_ms - (long)(seconds_since(step) * 1000));
	}
	close(in[1]);
	bool killed = false;
	int status = wait_tool(zirf, 30000, &killed);
	if (rep.failure.empty() && status != 0)
		rep.failure = "zirf ended with status " + std::to_string(status) + (killed ? " (killed)" : "") +
			      ": " + contents(dir + "/zirf.log").substr(0, 2000);
	if (rep.failure.empty() && !c.then.empty()) {
		ToolRun then = run_tool(c.then, d.mnt);
		if (then.status != 0) rep.failure = c.then[0] + " ended with status " + std::to_string(then.status) + ": " + then.out;
	}
	std::vector<std::string> bad;
	if (rep.failure.empty() && cut_and_check("final", true, &bad)) note(&rep.after, "after exit 0: ", bad);
	std::string down = disk_down(&d);
	if (rep.failure.empty() && !down.empty()) rep.failure = down;
	rep.seconds = seconds_since(t0);
	return rep;
}

// zirf's -s is durable: a power cut never leaves a named file without its
// whole data and mode, and one after exit 0 loses nothing.  Also where ext4
// keeps no order between data and names (data=writeback): in the default
// data=ordered a commit writes out the data of the files it names first,
// which would hide a name given before its data was synced.  Beside it, to
// show what the check takes and what it refuses: plain zirf on an ext4
// mounted sync,dirsync, where each write, mode change and link is on stable
// storage when its call returns (zirf names a file only once its data and
// mode are set), durable at every instant; plain zirf followed by syncfs,
// durable from the exit on; and plain zirf, not durable at all.
enum Expect {
	DURABLE,		// every cut keeps the rules
	DURABLE_AT_EXIT,	// the cut after exit 0 does
	NOT_DURABLE,		// some cut breaks them
};

struct CutRow {
	Command command;
	Expect expect;
	bool needs_s;	// skipped while zirf has no -s
};

void
PrintTo(const CutRow &row, std::ostream *os)
{
	*os << row.command.name;
}

}  // namespace

class ZirfPowerCut : public PowerCut, public ::testing::WithParamInterface<CutRow> {};

TEST_P(ZirfPowerCut, EveryCutKeepsTheRules)
{
	const CutRow &row = GetParam();
	if (row.needs_s) {
		std::string probe = zs_header(true);
		zs_end(probe);
		RunResult r = run_zirf({"-m", "-s", "-i"}, probe);
		if (r.status != 0) GTEST_SKIP() << "this zirf has no -s yet (zirf -m -s -i: status " << r.status << ")";
	}
	const std::vector<Entry> entries = cut_tree();
	const std::string stream = stream_of(entries);
	std::string skip = in_private_child(
		[&] {
			CutReport rep = cut_a_run(row.command, entries, stream, root, 24, 150);
			ASSERT_EQ(rep.failure, "");
			EXPECT_EQ(rep.cuts, 24);
			std::vector<std::string> none;
			if (row.expect == DURABLE) {
				EXPECT_EQ(rep.during, none);
			}
			if (row.expect != NOT_DURABLE) {
				EXPECT_EQ(rep.after, none);
			} else {
				EXPECT_FALSE(rep.during.empty() && rep.after.empty())
					<< "no cut of " << rep.cuts << " found anything broken";
			}
			printf("%s: %d cuts during the run, %d of them broke the rules; after exit 0 %s (%.1f s)\n"
			       "  entries there at each cut: %s of %zu\n",
			       row.command.name, rep.cuts, rep.broken, rep.after.empty() ? "all whole" : "broken",
			       rep.seconds, rep.found.c_str(), entries.size());
			for (size_t i = 0; i < rep.during.size() && i < 3; i++) printf("  %s\n", rep.during[i].c_str());
			for (size_t i = 0; i < rep.after.size() && i < 3; i++) printf("  %s\n", rep.after[i].c_str());
		},
		80);
	if (!skip.empty()) GTEST_SKIP() << skip;
}

INSTANTIATE_TEST_SUITE_P(
	Commands, ZirfPowerCut,
	::testing::Values(CutRow{{"Durable", {"-s"}, "", {}}, DURABLE, true},
			  CutRow{{"DurableJobs8", {"-s", "-j8"}, "", {}}, DURABLE, true},
			  CutRow{{"DurableJobs8OnDataWriteback", {"-s", "-j8"}, "data=writeback", {}}, DURABLE, true},
			  CutRow{{"PlainOnASyncMount", {}, "sync,dirsync", {}}, DURABLE, false},
			  CutRow{{"PlainJobs8OnASyncMountDataWriteback", {"-j8"}, "sync,dirsync,data=writeback", {}},
				 DURABLE, false},
			  CutRow{{"PlainThenSyncfs", {}, "", {"sync", "-f", "."}}, DURABLE_AT_EXIT, false},
			  CutRow{{"PlainJobs8ThenSyncfs", {"-j8"}, "", {"sync", "-f", "."}}, DURABLE_AT_EXIT, false},
			  CutRow{{"Plain", {}, "", {}}, NOT_DURABLE, false}),
	[](const ::testing::TestParamInfo<CutRow> &p) { return std::string(p.param.command.name); });
