// Every verdict earned: an entry counts as in place only when the very
// thing the stream describes stands at its path, read whole; what cannot be
// read, changes meanwhile or is not zirf's own is an error, never a match.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/race_support.h"
#include "support/reader.h"
#include "support/support.h"
#include "support/syscall_filter.h"
#include "utils/confine.h"
#include "utils/zirf.h"
#include "zstream.h"

namespace {

// The hidden names that zirf's own temporary objects start with.
const char *const HIDDEN_FILE = ".zirf-file.";
const char *const HIDDEN_LINK = ".zirf-link.";

// The names in the current folder that start with stem.
std::vector<std::string>
names_starting(const std::string &stem)
{
	std::vector<std::string> found;
	for (const std::string &n : list_tree(".")) {
		if (n.compare(0, stem.size(), stem) == 0) found.push_back(n);
	}
	return found;
}

}  // namespace

class ZirfVerdict : public TempDir {};

// Only a regular file can match an entry: whatever else stands at the path
// is "File exists", for an empty entry and a zero-filled one alike (their
// data sums to 0, as a failed read of anything did), and nothing is opened.
TEST_F(ZirfVerdict, OnlyARegularFileCanMatch)
{
	write_file(outside + "/empty", "");
	write_file(outside + "/zeros", std::string(3, '\0'));
	struct Row {
		const char *name;
		std::function<bool()> make;	// false: this kind cannot be made here
		mode_t kind;
	};
	const Row rows[] = {
		{"folder", [] { return mkdir("x", 0755) == 0; }, S_IFDIR},
		{"symbolic link to an empty file outside",
		 [this] { return symlink((outside + "/empty").c_str(), "x") == 0; }, S_IFLNK},
		{"symbolic link to zeros outside",
		 [this] { return symlink((outside + "/zeros").c_str(), "x") == 0; }, S_IFLNK},
		{"dangling symbolic link", [] { return symlink("nowhere", "x") == 0; }, S_IFLNK},
		{"FIFO", [] { return mkfifo("x", 0644) == 0; }, S_IFIFO},
		{"socket",
		 [] {
			 int s = socket(AF_UNIX, SOCK_STREAM, 0);
			 sockaddr_un a{};
			 a.sun_family = AF_UNIX;
			 strcpy(a.sun_path, "x");
			 bool ok = s >= 0 && bind(s, (sockaddr *)&a, sizeof a) == 0;
			 if (s >= 0) close(s);
			 return ok;
		 },
		 S_IFSOCK},
		// Needs the right to make devices: where it is missing the row
		// is skipped.
		{"character device", [] { return mknod("x", S_IFCHR | 0666, makedev(1, 3)) == 0; }, S_IFCHR},
	};
	for (const Row &r : rows) {
		for (size_t size : {0, 3}) {
			SCOPED_TRACE(std::string(r.name) + (size ? ", zero-filled entry" : ", empty entry"));
			if (!r.make()) {
				ASSERT_EQ(r.kind, (mode_t)S_IFCHR) << strerror(errno);
				continue;
			}
			std::string s = zs_header(false);
			zs_file(s, "x", std::string(size, '\0'), false);
			zs_file(s, "after", "1", false);
			zs_end(s);
			RunResult res = run_zirf({"-i"}, s);
			EXPECT_EQ(res.status, 1);
			EXPECT_TRUE(err_like(res.err, "src/zirf.cpp:@: x: File exists\n")) << res.err;
			struct stat st;
			ASSERT_EQ(lstat("x", &st), 0);
			EXPECT_EQ(st.st_mode & S_IFMT, r.kind);
			EXPECT_EQ(list_tree("."), (Tree{r.kind == S_IFDIR ? "x/" : "x"}));
			remove_tree("x");
			remove_tree("after");
		}
	}
	EXPECT_EQ(read_file(outside + "/zeros"), std::string(3, '\0'));
}

// A file of the entry's size that zirf may not read is not a match but an
// error with its cause; one it may read is compared.  An empty file has
// nothing to read: it matches an empty entry, readable or not.  Run as an
// ordinary user, for whom mode 000 means unreadable.
TEST_F(ZirfVerdict, ACompareThatCannotReadIsAnError)
{
	as_nobody([] {
		struct Row {
			const char *name;
			mode_t mode;
			std::string data;  // the entry's
			int result;
			std::string err;
			std::string have = "abc";	// the file's
		};
		const Row rows[] = {
			{"unreadable, entry of zeros", 0, std::string(3, '\0'), 1,
			 "src/zirf.cpp:@: f: Permission denied\n"},
			{"unreadable, entry of its contents", 0, "abc", 1,
			 "src/zirf.cpp:@: f: Permission denied\n"},
			{"readable, other contents", 0444, std::string(3, '\0'), 1, "f already exists.\n"},
			{"readable, same contents", 0444, "abc", 0, "f existed but contents match, skipped.\n"},
			{"unreadable and empty, an empty entry", 0, "", 0,
			 "f existed but contents match, skipped.\n", ""},
		};
		for (const Row &r : rows) {
			SCOPED_TRACE(r.name);
			write_file("f", r.have);
			ASSERT_EQ(chmod("f", r.mode), 0);
			std::string s = zs_header(false);
			zs_file(s, "f", r.data, false);
			zs_end(s);
			ReaderRun run = run_reader(s.data(), s.size(), true, ReaderOptions());
			EXPECT_EQ(run.result, r.result);
			EXPECT_TRUE(err_like(run.err, r.err)) << run.err;
			chmod("f", 0644);
			EXPECT_EQ(read_file("f"), r.have);
			unlink("f");
		}
	});
}

// The file found at the path when the entry began may be removed, cut short
// or swapped while the data streams in: the verdict is about what stands
// there once the data is verified, read whole, or it is an error.
TEST_F(ZirfVerdict, AFileChangedWhileTheDataStreamsIsNoMatch)
{
	const std::string zeros(3 * 4096 + 5, '\0');
	write_file(outside + "/zeros", zeros);
	struct Row {
		const char *name;
		std::function<void()> change;
		int status;
		std::string err;
	};
	const Row rows[] = {
		{"removed", [] { ASSERT_EQ(unlink("f"), 0); }, 1,
		 "src/zirf.cpp:@: f: No such file or directory\n"},
		{"cut short", [] { ASSERT_EQ(truncate("f", 0), 0); }, 1, "f changed while it was compared.\n"},
		{"cut short and grown back", [&] { ASSERT_EQ(truncate("f", 0), 0); ASSERT_EQ(truncate("f", (off_t)zeros.size()), 0); },
		 0, "f existed but contents match, skipped.\n"},
		{"swapped for a FIFO", [] { ASSERT_EQ(unlink("f"), 0); ASSERT_EQ(mkfifo("f", 0644), 0); }, 1,
		 "f changed while it was compared.\n"},
		{"swapped for a link to zeros outside",
		 [this] { ASSERT_EQ(unlink("f"), 0); ASSERT_EQ(symlink((outside + "/zeros").c_str(), "f"), 0); }, 1,
		 "f changed while it was compared.\n"},
		{"swapped for other contents",
		 [&] { write_file("g", std::string(zeros.size(), 'x')); ASSERT_EQ(rename("g", "f"), 0); }, 1,
		 "f already exists.\n"},
		{"swapped for an identical copy",
		 [&] { write_file("g", zeros); ASSERT_EQ(rename("g", "f"), 0); }, 0,
		 "f existed but contents match, skipped.\n"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		write_file("f", zeros);
		std::string s = zs_header(false);
		zs_file(s, "f", zeros, false);
		zs_end(s);
		// The header, the record and a first chunk of data: zirf has
		// looked at f and reads on.
		size_t cut = s.size() - 4 - 10 - zeros.size() + 4096;
		Staged z({"-i"});
		ASSERT_TRUE(z.started()) << strerror(errno);
		EXPECT_TRUE(z.send(s.substr(0, cut)));
		r.change();
		std::string err;
		EXPECT_EQ(z.finish(s.substr(cut), &err), r.status);
		EXPECT_TRUE(err_like(err, r.err)) << err;
		remove_tree("f");
		remove_tree("g");
	}
	EXPECT_EQ(read_file(outside + "/zeros"), zeros);
}

// Another process cutting the file short while it is compared must not end
// zirf with SIGBUS: the compare is an error then.  Bounded rounds, the cut
// coming at spread-out instants of the compare.
TEST_F(ZirfVerdict, AFileCutShortDuringTheCompareIsAnError)
{
	const off_t size = 256 << 20;
	std::string s = zs_header(false);
	zs_file(s, "f", std::string((size_t)size, '\0'), false);
	zs_end(s);
	const size_t trailer = 10 + 4;
	int changed = 0;
	for (int delay_ms : {0, 2, 10, 30, 60}) {
		SCOPED_TRACE(delay_ms);
		// Sparse: the identical file costs no disk.
		int fd = open("f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(ftruncate(fd, size), 0);
		close(fd);
		Staged z({"-i"});
		ASSERT_TRUE(z.started()) << strerror(errno);
		EXPECT_TRUE(z.send(s.substr(0, s.size() - trailer)));
		write_all(z.in[1], s.data() + s.size() - trailer, trailer);
		usleep((useconds_t)delay_ms * 1000);
		ASSERT_EQ(truncate("f", 4096), 0);
		std::string err;
		int st = z.finish("", &err);
		ASSERT_TRUE(st == 0 || st == 1) << "status " << st << ": " << err;
		if (st == 1) {
			EXPECT_EQ(err, "f changed while it was compared.\n");
			changed++;
		} else {
			EXPECT_EQ(err, "f existed but contents match, skipped.\n");
		}
	}
	// The compare of 256 MiB takes tens of milliseconds: most cuts land in it.
	EXPECT_GT(changed, 0);
}

namespace {

// Files, symbolic links and hard links, in the top folder and below, with
// modes: a stream whose second run meets every kind in place.
std::string
mixed_stream()
{
	std::string s = zs_header(true);
	zs_file(s, "top", "top data\n", true, 0644);
	zs_file(s, "d/e/f", pattern(9000), true, 0755);
	zs_file(s, "d/empty", "", true, 0600);
	zs_symlink(s, "d/e/link", "f");
	zs_symlink(s, "dangling", "nowhere/at/all");
	zs_hardlink(s, "d/e/second", "d/e/f", true);
	zs_hardlink(s, "top2", "top", true);
	zs_file(s, "last", pattern(5000, 3), true, 0444);
	zs_end(s);
	return s;
}

const char *const IN_PLACE =
	"top existed but contents match, skipped.\n"
	"d/e/f existed but contents match, skipped.\n"
	"d/empty existed but contents match, skipped.\n"
	"d/e/link existed but contents match, skipped.\n"
	"dangling existed but contents match, skipped.\n"
	"d/e/second existed but contents match, skipped.\n"
	"top2 existed but contents match, skipped.\n"
	"last existed but contents match, skipped.\n";

}  // namespace

// Running the same stream again changes nothing and completes: every file,
// symbolic link and hard link is found in place.  -q silences the notices;
// -e still echoes every link entry.
TEST_F(ZirfVerdict, ARerunFindsEveryEntryInPlace)
{
	const std::string s = mixed_stream();
	RunResult first = run_zirf({"-m", "-i"}, s);
	ASSERT_EQ(first.status, 0) << first.err;
	const std::string tree = describe_tree(".", TREE_EXACT);
	struct Row {
		std::vector<std::string> args;
		std::string err, out;
	};
	const Row rows[] = {
		{{"-m", "-i"}, IN_PLACE, ""},
		{{"-m", "-i", "-q"}, "", ""},
		{{"-m", "-i", "-q", "-e"}, "", "d/e/link\ndangling\nd/e/second\ntop2\n"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.args.back());
		RunResult res = run_zirf(r.args, s);
		EXPECT_EQ(res.status, 0);
		EXPECT_EQ(res.err, r.err);
		EXPECT_EQ(res.out, r.out);
		EXPECT_EQ(describe_tree(".", TREE_EXACT), tree);
	}
	// Something else at a link's path is still refused.
	ASSERT_EQ(unlink("d/e/link"), 0);
	ASSERT_EQ(symlink("g", "d/e/link"), 0);
	RunResult res = run_zirf({"-m", "-i", "-q"}, s);
	EXPECT_EQ(res.status, 1);
	EXPECT_TRUE(err_like(res.err, "src/zirf.cpp:@: d/e/link: File exists\n")) << res.err;
	EXPECT_EQ(link_of("d/e/link"), "g");
}

// A run killed at any of these points leaves a tree that a second run of the
// same stream completes, links included, into exactly the tree of one run.
TEST_F(ZirfVerdict, ARerunAfterAKillCompletes)
{
	const std::string s = mixed_stream();
	ASSERT_EQ(mkdir("whole", 0755), 0);
	ASSERT_EQ(run_zirf({"-m", "-i", "-q"}, s, {}, "whole").status, 0);
	Tree want = list_tree("whole");
	// Inside a file's data, inside a link's target, between entries.
	const std::vector<size_t> cuts = {s.find("top data") + 3, s.find("nowhere") + 2,
					  s.find("d/e/second") + 4, s.find("last") - 4, s.size() - 6};
	for (size_t cut : cuts) {
		SCOPED_TRACE(cut);
		ASSERT_EQ(mkdir("run", 0755), 0);
		ASSERT_EQ(chdir("run"), 0);
		{
			Staged z({"-m", "-i", "-q"});
			ASSERT_TRUE(z.started()) << strerror(errno);
			EXPECT_TRUE(z.send(s.substr(0, cut)));
			std::string err;
			z.kill(&err);
		}
		RunResult res = run_zirf({"-m", "-i", "-q"}, s);
		EXPECT_EQ(res.status, 0) << res.err;
		EXPECT_EQ(res.err, "");
		EXPECT_EQ(list_tree("."), want);
		for (const std::string &n : want) {
			if (n.back() == '/') continue;
			struct stat a, b;
			ASSERT_EQ(lstat(n.c_str(), &a), 0) << n;
			ASSERT_EQ(lstat(("../whole/" + n).c_str(), &b), 0) << n;
			EXPECT_EQ(a.st_mode, b.st_mode) << n;
			if (S_ISLNK(a.st_mode)) {
				EXPECT_EQ(link_of(n), link_of("../whole/" + n));
			} else {
				EXPECT_EQ(read_file(n), read_file("../whole/" + n)) << n;
			}
		}
		struct stat f, second;
		ASSERT_EQ(stat("d/e/f", &f), 0);
		ASSERT_EQ(stat("d/e/second", &second), 0);
		EXPECT_EQ(f.st_ino, second.st_ino);
		ASSERT_EQ(chdir(".."), 0);
		remove_tree("run");
	}
}

// Data whose mode cannot be set is never named: it would keep its
// temporary 0600 for good (and a rerun would take it as matching).
TEST_F(ZirfVerdict, AModeThatCannotBeSetFailsTheEntry)
{
	RunResult r = in_child([] {
		if (!fail_syscalls({{__NR_fchmod, EPERM}})) {
			fprintf(stderr, "no filter: %s", strerror(errno));
			return;
		}
		std::string s = zs_header(true);
		zs_file(s, "d/f", "data", true, 0755);
		zs_file(s, "g", "more", true, 0644);
		zs_end(s);
		ReaderOptions o;
		o.modes = true;
		ReaderRun run = run_reader(s.data(), s.size(), true, o);
		if (run.result != 1 || !err_like(run.err, "src/zirf.cpp:@: d/f: Operation not permitted\n") ||
		    list_tree(".") != Tree{"d/"}) {
			fprintf(stderr, "result %d, err [%s]", run.result, run.err.c_str());
		}
	});
	if (r.err.rfind("no filter", 0) == 0) {
		GTEST_SKIP() << no_filter_reason() << " (" << r.err << ")";
	}
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
}

// Where data is written under a hidden name first, another process that
// renames its own file over that name during the data must not get its file
// published under the entry's name.
TEST_F(ZirfVerdict, AHiddenNameTakenOverIsNotPublished)
{
	write_file("evil", "EVIL");
	const std::string data = pattern(8192);
	std::string s = zs_header(false);
	zs_file(s, "f", data, false);
	zs_file(s, "g", "after", false);
	zs_end(s);
	size_t cut = s.find(data) + 4096;
	Staged z({"-i"}, ZIRF_NO_TMPFILE);
	ASSERT_TRUE(z.started()) << strerror(errno);
	EXPECT_TRUE(z.send(s.substr(0, cut)));
	std::vector<std::string> hidden = names_starting(HIDDEN_FILE);
	ASSERT_EQ(hidden.size(), 1u);
	// Unpredictable: 16 hexadecimal digits after the stem.
	EXPECT_EQ(hidden[0].size(), strlen(HIDDEN_FILE) + 16);
	ASSERT_EQ(rename("evil", hidden[0].c_str()), 0);
	std::string err;
	EXPECT_EQ(z.finish(s.substr(cut), &err), 1);
	EXPECT_EQ(err, "f changed while it was made.\n");
	// The other process's file stays its own; nothing else is left.
	EXPECT_EQ(list_tree("."), Tree{hidden[0]});
	EXPECT_EQ(read_file(hidden[0]), "EVIL");
}

// With -f a link is made under a hidden name and renamed over what stands at
// its path: a racer that watches the folder and exchanges its own link
// (pointing outside) into that name must never see it published as an
// entry.  Bounded: one run of 300 entries against a racer under an alarm.
TEST_F(ZirfVerdict, AHiddenLinkExchangedIsNotPublished)
{
	if (!can_exchange(".")) GTEST_SKIP() << "renameat2(RENAME_EXCHANGE) is not available here";
	const int n = 300;
	std::string s = zs_header(false);
	for (int i = 0; i < n; i++) {
		write_file("l" + std::to_string(i), "old");
		zs_symlink(s, "l" + std::to_string(i), "t" + std::to_string(i));
	}
	zs_end(s);
	ASSERT_EQ(mkdir("racer", 0755), 0);
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	fflush(nullptr);
	pid_t racer = fork();
	ASSERT_GE(racer, 0);
	if (racer == 0) {
		alarm(30);
		int in = inotify_init1(0);
		if (in < 0 || inotify_add_watch(in, ".", IN_CREATE) < 0) _exit(2);
		(void)!write(ready[1], "r", 1);
		char buf[4096] __attribute__((aligned(8)));
		for (int k = 0;; k++) {
			ssize_t len = read(in, buf, sizeof buf);
			if (len <= 0) _exit(3);
			for (char *p = buf; p < buf + len;) {
				auto *ev = reinterpret_cast<inotify_event *>(p);
				p += sizeof *ev + ev->len;
				if (ev->len == 0 || strncmp(ev->name, HIDDEN_LINK, strlen(HIDDEN_LINK)) != 0) continue;
				std::string mine = "racer/e" + std::to_string(k);
				if (symlink((outside).c_str(), mine.c_str()) != 0) continue;
				syscall(SYS_renameat2, AT_FDCWD, mine.c_str(), AT_FDCWD, ev->name, 2 /* RENAME_EXCHANGE */);
			}
		}
	}
	close(ready[1]);
	char c;
	ASSERT_EQ(read(ready[0], &c, 1), 1);
	close(ready[0]);
	RunResult res = run_zirf({"-i", "-f", "-q"}, s);
	kill(racer, SIGKILL);
	waitpid(racer, nullptr, 0);
	// Every entry zirf got to is the link the stream asks for; the first
	// that a racer got at is reported and ends the run.
	int made = 0;
	for (int i = 0; i < n; i++) {
		std::string name = "l" + std::to_string(i);
		std::string target = link_of(name);
		EXPECT_NE(target, outside) << name;
		if (target == "t" + std::to_string(i)) made++;
	}
	if (res.status == 0) {
		EXPECT_EQ(made, n);
		EXPECT_EQ(res.err, "");
	} else {
		EXPECT_EQ(res.status, 1);
		EXPECT_NE(res.err.find(" changed while it was made.\n"), std::string::npos) << res.err;
	}
}

// Repeated slashes mean what they mean to the kernel, whether or not the
// folder before them is held from the entry before, in every fallback.
TEST_F(ZirfVerdict, RepeatedSlashesAreOneSeparator)
{
	for (int fallback : FALLBACKS) {
		SCOPED_TRACE(fallback);
		std::string s = zs_header(false);
		zs_file(s, "a/x", "1", false);
		zs_file(s, "a//b/f", "2", false);
		zs_file(s, "a///b//g", "3", false);
		zs_end(s);
		zirf_fallback = fallback;
		ReaderRun run = run_reader(s.data(), s.size(), true, ReaderOptions());
		zirf_fallback = 0;
		EXPECT_EQ(run.result, 0);
		EXPECT_EQ(run.err, "a/x\na//b/f\na///b//g\n");
		EXPECT_EQ(list_tree("."), (Tree{"a/", "a/b/", "a/b/f", "a/b/g", "a/x"}));
		empty_folder(".");
	}
}

// The messages say what happened: a failed read is not an early end, a
// folder replaced by a link is an unsafe path, a NUL byte is refused.
TEST_F(ZirfVerdict, MessagesNameTheRealCause)
{
	// The input is a terminal whose other side goes away mid-data: reads
	// fail with EIO.
	{
		int master, slave;
		termios raw{};
		cfmakeraw(&raw);
		ASSERT_EQ(openpty(&master, &slave, nullptr, &raw, nullptr), 0);
		std::string s = zs_header(false) + zs_len(1) + "f" + zs_datalen(100) + "part";
		ASSERT_EQ(write(master, s.data(), s.size()), (ssize_t)s.size());
		fflush(nullptr);
		int errp[2];
		ASSERT_EQ(pipe(errp), 0);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			alarm(10);
			close(master);
			close(errp[0]);
			ReaderRun run = run_reader_fd(slave, true, ReaderOptions());
			std::string line = std::to_string(run.result) + " " + run.err;
			(void)!write(errp[1], line.data(), line.size());
			_exit(0);
		}
		close(slave);
		close(errp[1]);
		// Once the child has taken what there is, the terminal hangs up.
		usleep(200000);
		close(master);
		std::string got = read_all(errp[0]);
		close(errp[0]);
		waitpid(pid, nullptr, 0);
		EXPECT_TRUE(err_like(got, "1 src/zirf.cpp:@: read: Input/output error\n")) << got;
		EXPECT_EQ(list_tree("."), Tree{});
	}
	// A folder that a link takes the place of while a link entry's body is
	// read.
	{
		std::string s = zs_header(false);
		zs_symlink(s, "d/l", "target");
		zs_end(s);
		size_t cut = s.find("target") + 2;
		Staged z({"-i"});
		ASSERT_TRUE(z.started()) << strerror(errno);
		EXPECT_TRUE(z.send(s.substr(0, cut)));
		ASSERT_EQ(symlink(outside.c_str(), "d"), 0);
		std::string err;
		EXPECT_EQ(z.finish(s.substr(cut), &err), 1);
		EXPECT_EQ(err, "Unsafe path d/l\n");
		EXPECT_EQ(list_tree(outside), Tree{});
		unlink("d");
	}
	struct Row {
		const char *name;
		std::string stream;
		std::string err;
	};
	const Row rows[] = {
		{"NUL in a path", zs_len(3) + std::string("a\0b", 3) + zs_datalen(1) + "1" + zs_sum(zs_checksum("1", 1)),
		 "Path with a NUL byte: a\n"},
		{"NUL at the end of a path",
		 zs_len(2) + std::string("a\0", 2) + zs_datalen(1) + "1" + zs_sum(zs_checksum("1", 1)),
		 "Path with a NUL byte: a\n"},
		{"NUL in a link target",
		 zs_len(1) + "l" + zs_linklen(false, 3) + std::string("x\0y", 3) +
			 zs_sum(zs_checksum("x\0y", 3)) + zs_mode(0777),
		 "Link target with a NUL byte for l\n"},
		{"NUL at the end of a link target",
		 zs_len(1) + "l" + zs_linklen(false, 2) + std::string("x\0", 2) +
			 zs_sum(zs_checksum("x\0", 2)) + zs_mode(0777),
		 "Link target with a NUL byte for l\n"},
	};
	const std::vector<std::string> ways[] = {{"-i"}, {"-p"}, {"-i", "-j8"}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		for (const std::vector<std::string> &mode : ways) {
			SCOPED_TRACE(mode.back());
			RunResult res = run_zirf(mode, zs_header(false) + r.stream + "0000");
			EXPECT_EQ(res.status, 1);
			EXPECT_EQ(res.err, r.err);
			EXPECT_EQ(list_tree("."), Tree{});
		}
	}
}

// A look at a name that fails (the file system's error, a security module's
// refusal, no memory) is reported with its own error: the name is known
// neither free nor taken, and "File exists" would send the user after the
// wrong cause.  Nothing is made, with and without -j.
TEST_F(ZirfVerdict, ALookThatFailsIsReportedWithItsOwnError)
{
#ifdef __NR_newfstatat
	const long fstatat_nr = __NR_newfstatat;
#else
	const long fstatat_nr = __NR_fstatat64;
#endif
#ifdef __NR_faccessat2
	const long faccessat_nr = __NR_faccessat2;
#else
	const long faccessat_nr = __NR_faccessat;
#endif
	struct Row {
		const char *name;
		long nr;
		int err;
		bool there;	// a regular file of the entry's size, or the link, stands there
		bool link;
		const char *message;
	};
	const Row rows[] = {
		{"faccessat EIO, file", faccessat_nr, EIO, false, false, "src/zirf.cpp:@: f: Input/output error\n"},
		{"faccessat EACCES, file", faccessat_nr, EACCES, false, false, "src/zirf.cpp:@: f: Permission denied\n"},
		{"faccessat ENOMEM, file", faccessat_nr, ENOMEM, false, false,
		 "src/zirf.cpp:@: f: Cannot allocate memory\n"},
		{"fstatat EIO, file there", fstatat_nr, EIO, true, false, "src/zirf.cpp:@: f: Input/output error\n"},
		{"fstatat EACCES, link there", fstatat_nr, EACCES, true, true, "src/zirf.cpp:@: l: Permission denied\n"},
	};
	for (const Row &row : rows) {
		for (int jobs : {0, 8}) {
			SCOPED_TRACE(std::string(row.name) + (jobs ? ", -j8" : ""));
			empty_folder(".");
			if (row.there && row.link) {
				ASSERT_EQ(symlink("target", "l"), 0);
			}
			if (row.there && !row.link) write_file("f", "same");
			std::string s = zs_header(false);
			if (row.link) {
				zs_symlink(s, "l", "target", false);
			} else {
				zs_file(s, "f", "data", false);
			}
			zs_end(s);
			Tree before = list_tree(".");
			std::vector<SyscallRule> rules = {{row.nr, row.err}};
			if (row.nr == fstatat_nr) rules = {{row.nr, row.err, 3, AT_SYMLINK_NOFOLLOW}};
			RunResult r = in_child([&] {
				if (!fail_syscalls(rules)) {
					fprintf(stderr, "no filter: %s", strerror(errno));
					return;
				}
				ReaderOptions o;
				o.jobs = jobs;
				ReaderRun run = run_reader(s.data(), s.size(), true, o);
				if (run.result != 1 || !err_like(run.err, row.message)) {
					fprintf(stderr, "result %d, err [%s]", run.result, run.err.c_str());
				}
			});
			if (r.err.rfind("no filter", 0) == 0) {
				GTEST_SKIP() << no_filter_reason() << " (" << r.err << ")";
			} else {
				EXPECT_EQ(r.status, 0);
				EXPECT_EQ(r.err, "");
				EXPECT_EQ(list_tree("."), before);
			}
		}
	}
}
