// mkzirf on small trees: what it packs, in which order, under which names,
// what it leaves out, and how it fails.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "support/process_support.h"
#include "support/race_support.h"
#include "zstream.h"

namespace {

// Runs mkzirf (the built one, or the copy at program) with args in cwd
// (empty: the current folder).
RunResult
run_mkzirf(const std::vector<std::string> &args, const std::string &input = "",
	   const std::string &cwd = "", const std::string &program = build_path("mkzirf"))
{
	std::vector<std::string> argv{program};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, input, {}, cwd);
}

// Runs mkzirf with args, standard output on a raw pseudo-terminal (out holds
// what it shows), standard error on a pipe and empty standard input.
RunResult
run_mkzirf_on_tty(const std::vector<std::string> &args)
{
	std::vector<std::string> argv{build_path("mkzirf")};
	argv.insert(argv.end(), args.begin(), args.end());
	return run_on_tty(argv, "", 1);
}

// Starts the built mkzirf with args, standard input on /dev/null, standard
// output on out and standard error on err, each descriptor of closed closed
// instead.  Its pid, or -1 with errno.
pid_t
spawn_mkzirf(const std::vector<std::string> &args, int out, int err, const std::set<int> &closed = {})
{
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&fa, out, 1);
	posix_spawn_file_actions_adddup2(&fa, err, 2);
	for (int fd : closed) posix_spawn_file_actions_addclose(&fa, fd);
	std::vector<std::string> words{build_path("mkzirf")};
	words.insert(words.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (std::string &w : words) argv.push_back(&w[0]);
	argv.push_back(nullptr);
	pid_t pid;
	int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	errno = rc;
	return rc == 0 ? pid : -1;
}

// spawn_mkzirf with standard output into a new pipe, whose read end goes
// into *out, and standard error into the file "err" here.  Its pid, or -1
// with errno.
pid_t
spawn_mkzirf_piped(const std::vector<std::string> &args, int *out)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0) return -1;
	int err = open("err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	pid_t pid = err < 0 ? -1 : spawn_mkzirf(args, p[1], err);
	int e = errno;
	close(p[1]);
	if (err >= 0) close(err);
	if (pid < 0) close(p[0]);
	*out = pid < 0 ? -1 : p[0];
	errno = e;
	return pid;
}

// Reads fd onto got until it holds want bytes or the input ends: false when
// nothing came for 20 seconds.
bool
take(int fd, std::string &got, size_t want)
{
	char buf[65536];
	while (got.size() < want) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 20000) <= 0) return false;
		ssize_t n = read(fd, buf, std::min(sizeof buf, want - got.size()));
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) return true;
		got.append(buf, static_cast<size_t>(n));
	}
	return true;
}

// A stream without modes of units, ended with the end marker.
std::string
plain_stream(std::initializer_list<std::string> units)
{
	std::string s = zs_header(false);
	for (const std::string &u : units) s += u;
	zs_end(s);
	return s;
}

// One regular-file unit without a mode.
std::string
file_unit(const std::string &name, const std::string &data)
{
	std::string s;
	zs_file(s, name, data, false);
	return s;
}

// path without its leading '/'s and with each "//" made one '/'.
std::string
relative(std::string path)
{
	path.erase(0, path.find_first_not_of('/'));
	for (size_t at; (at = path.find("//")) != std::string::npos;) path.erase(at, 1);
	return path;
}

// got is want; else where they part, with a few bytes of each, as streams
// of a whole tree are too large to be shown.
::testing::AssertionResult
same_stream(const std::string &got, const std::string &want)
{
	if (got == want) return ::testing::AssertionSuccess();
	size_t at = 0;
	while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
	size_t from = at < 20 ? 0 : at - 20;
	return ::testing::AssertionFailure()
	       << "the stream (" << got.size() << " bytes, " << want.size()
	       << " expected) differs at byte " << at << ": \"" << got.substr(from, 60)
	       << "\" for \"" << want.substr(from, 60) << "\"";
}

// A case of mkzirf's names and left-out entries, run with and without -s.
// Path arguments that give no record at all (an empty stream) exit 1
// either way.
struct NameRow {
	const char *name;
	std::vector<std::string> args;	// the paths, or none for input
	std::string input;		// the list of paths on standard input
	std::string stream;
	std::string err;
	bool left_out;		// an entry is left out: status 1 under -s
	std::string cwd = "";	// where mkzirf runs, if not in the test's folder
};

void
check_name_rows(const std::vector<NameRow> &rows)
{
	for (const NameRow &row : rows) {
		bool empty = !row.args.empty() && row.stream == plain_stream({});
		for (bool strict : {false, true}) {
			SCOPED_TRACE(std::string(row.name) + (strict ? " (-s)" : ""));
			std::vector<std::string> args{strict ? "-s" : "--"};
			args.insert(args.end(), row.args.begin(), row.args.end());
			RunResult r = run_mkzirf(args, row.input, row.cwd);
			EXPECT_EQ(r.status, empty || (strict && row.left_out) ? 1 : 0);
			EXPECT_TRUE(same_stream(r.out, row.stream));
			EXPECT_EQ(r.err, row.err);
		}
	}
}

// The notice for each leading part removed from path arguments.
std::string
removing(const std::string &part)
{
	return "mkzirf: removing leading '" + part + "' from names\n";
}

const std::string notice = removing("/");
const char all_left_out[] = "mkzirf: the stream is empty: every path was left out\n";

// A case of mkzirf's failures: the stream it writes and its messages, run
// as the caller or as an ordinary user, one who may not read what another
// user made (the tests may run as root).
struct FailRow {
	const char *name;
	std::vector<std::string> args;
	std::string input;
	bool as_user;
	int status;
	std::string out;
	std::string err;
};

}  // namespace

class Mkzirf : public TempDir {
protected:
	// t/ holds a folder, an executable, an empty file, a file larger than
	// mkzirf's 256 KiB chunks, a symbolic link and a hard link.
	void SetUp() override
	{
		TempDir::SetUp();
		big.resize(600 * 1024 + 3);
		for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 4096);
		ASSERT_EQ(mkdir("t", 0755), 0);
		ASSERT_EQ(mkdir("t/sub", 0700), 0);
		write_file("t/sub/run", "#!/bin/sh\n", 0755);
		write_file("t/empty", "", 0600);
		write_file("t/big", big, 0644);
		ASSERT_EQ(symlink("sub/run", "t/link"), 0);
		ASSERT_EQ(link("t/big", "t/same"), 0);
	}
	// The stream mkzirf must write for t, in sorted order, t named dir in
	// it ("": t's entries at the top).
	std::string expected(bool modes, const std::string &dir = "t")
	{
		std::string in = dir.empty() ? dir : dir + "/";
		std::string s = zs_header(modes);
		zs_file(s, in + "big", big, modes, 0644);
		zs_file(s, in + "empty", "", modes, 0600);
		zs_symlink(s, in + "link", "sub/run", 0777);
		zs_hardlink(s, in + "same", in + "big", modes, 0644);
		zs_file(s, in + "sub/run", "#!/bin/sh\n", modes, 0755);
		zs_end(s);
		return s;
	}

	// Runs the rows.  A child that gave up root may not reach the build
	// folder (a clone in a private home folder), so it runs a copy of
	// mkzirf in the test's own folder, its current folder, which as_nobody
	// opens up.
	void check_fail_rows(const std::vector<FailRow> &rows)
	{
		ASSERT_EQ(mkdir("bin", 0755), 0);
		write_file("bin/mkzirf", read_file(build_path("mkzirf")), 0755);
		for (const FailRow &row : rows) {
			SCOPED_TRACE(row.name);
			auto check = [&row](const std::string &program) {
				RunResult r = run_mkzirf(row.args, row.input, "", program);
				EXPECT_EQ(r.status, row.status);
				EXPECT_TRUE(same_stream(r.out, row.out));
				EXPECT_EQ(r.err, row.err);
			};
			if (row.as_user) {
				as_nobody([&check] { check("bin/mkzirf"); });
			} else {
				check(build_path("mkzirf"));
			}
		}
	}
	std::string big;
};

TEST_F(Mkzirf, PacksTreeFromArguments)
{
	for (bool modes : {true, false}) {
		SCOPED_TRACE(modes ? "-m" : "no modes");
		RunResult r = run_mkzirf(modes ? std::vector<std::string>{"-m", "t"}
					       : std::vector<std::string>{"t"});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(r.out == expected(modes)) << "stream differs";
	}
	// Two arguments: each in turn, a second name of a written file linked.
	RunResult r = run_mkzirf({"t/sub/run", "t/sub"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, plain_stream({file_unit("t/sub/run", "#!/bin/sh\n")}));
}

TEST_F(Mkzirf, PacksLinesFromStandardInput)
{
	// As find prints them: folders are listed and their entries too, so a
	// folder itself adds nothing; blank lines and a repeated name neither.
	std::string list = "t\nt/big\nt/empty\n\nt/link\nt/same\nt/sub\nt/sub/run\nt/empty\n";
	RunResult r = run_mkzirf({"-m"}, list);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.out == expected(true)) << "stream differs";
}

TEST_F(Mkzirf, NamesAreRelativeAndWrittenOnce)
{
	std::string abs_run = work + "/t/sub/run", abs_empty = work + "/t/empty";
	std::string run_unit = file_unit("t/sub/run", "#!/bin/sh\n");
	std::string empty_unit = file_unit("t/empty", "");
	std::string link_unit;
	zs_symlink(link_unit, "t/link", "sub/run");
	std::string up = "mkzirf: t/sub/../empty: name with '..' left out\n";
	ASSERT_EQ(mkdir("dots", 0755), 0);
	write_file("dots/..a", "dots");
	std::string top_link;
	zs_symlink(top_link, "link", "sub/run");
	// The absolute name of run, taken from here, is another file.
	std::string twin = relative(abs_run);
	ASSERT_EQ(run({"/bin/mkdir", "-p", twin.substr(0, twin.rfind('/'))}).status, 0);
	write_file(twin, "twin");
	std::string taken = "mkzirf: " + twin + ": name '" + twin + "' taken by another file";
	const std::vector<NameRow> rows = {
		{"absolute names, one notice", {abs_run, abs_empty}, "",
		 plain_stream({file_unit(relative(abs_run), "#!/bin/sh\n"),
			       file_unit(relative(abs_empty), "")}),
		 notice, false},
		{"absolute names on standard input", {}, "/" + abs_run + "\n" + abs_empty + "\n",
		 plain_stream({file_unit(relative(abs_run), "#!/bin/sh\n"),
			       file_unit(relative(abs_empty), "")}),
		 notice, false},
		// As tar does: up to the last '..' component, the name goes.
		{"'..' and what comes before it go", {"t/sub/../empty", "t/sub/run"}, "",
		 plain_stream({file_unit("empty", ""), run_unit}), removing("t/sub/../"), false},
		{"'../' from a folder below", {"../empty", "../link"}, "",
		 plain_stream({file_unit("empty", ""), top_link}),
		 removing("../"), false, "t/sub"},
		{"'../a/../b' from a folder below", {"../sub/../empty"}, "",
		 plain_stream({file_unit("empty", "")}), removing("../sub/../"), false, "t/sub"},
		{"a tree named from below it", {"../../t"}, "", expected(false), removing("../../"),
		 false, "t/sub"},
		{"'..' alone: the folder above, at the top", {".."}, "", expected(false, ""),
		 removing(".."), false, "t/sub"},
		{"a full name with '..'", {work + "/t/../t/empty"}, "", plain_stream({empty_unit}),
		 removing(work + "/t/../"), false},
		{"one notice for each part removed",
		 {"t/sub/../empty", "t/../t/link", "t/sub/../sub/run", abs_run, "t/sub/..//big"}, "",
		 plain_stream({file_unit("empty", ""), link_unit, file_unit("sub/run", "#!/bin/sh\n"),
			       file_unit(relative(abs_run), "#!/bin/sh\n"), file_unit("big", big)}),
		 removing("t/sub/../") + removing("t/../") + notice + removing("t/sub/..//"), false},
		{"'..a' is a name, not a '..' component", {"dots/..a"}, "",
		 plain_stream({file_unit("dots/..a", "dots")}), "", false},
		{"'..' names on standard input", {}, "t/sub/../empty\n..\n", plain_stream({}),
		 up + "mkzirf: ..: name with '..' left out\n", true},
		{"a path given twice", {"t/sub/run", "t/sub/run"}, "", plain_stream({run_unit}), "",
		 false},
		{"a link given twice", {"t/link", "t/link"}, "", plain_stream({link_unit}), "",
		 false},
		{"a folder and a file inside it", {"t/sub", "t/sub/run", "t/sub"}, "",
		 plain_stream({run_unit}), "", false},
		{"one name spelt three ways", {"t/sub/run", "./t//sub/./run", "t/sub//run"}, "",
		 plain_stream({run_unit}), "", false},
		{"another file under a name taken", {abs_run, twin}, "",
		 plain_stream({file_unit(twin, "#!/bin/sh\n")}), notice + taken + ", left out\n",
		 true},
		{"the same name twice on standard input", {},
		 "t/link\nt/empty\n./t/link\nt//empty\n", plain_stream({link_unit, empty_unit}), "",
		 false},
	};
	check_name_rows(rows);
}

TEST_F(Mkzirf, KindsTheFormatCannotCarryAreLeftOut)
{
	ASSERT_EQ(mkdir("odd", 0755), 0);
	ASSERT_EQ(mkdir("odd/hollow", 0755), 0);
	ASSERT_EQ(mkfifo("odd/fifo", 0644), 0);
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_GE(fd, 0);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, "odd/sock");
	ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
	close(fd);
	write_file("odd/plain", "abc");
	auto said = [](const std::string &path, const std::string &kind) {
		return "mkzirf: " + path + ": " + kind +
		       " left out: the format carries regular files and links only\n";
	};
	std::string plain = file_unit("odd/plain", "abc");
	std::string fifo = said("odd/fifo", "FIFO"), sock = said("odd/sock", "socket");
	std::string hollow = said("odd/hollow", "empty folder");
	const std::vector<NameRow> rows = {
		{"a folder with all of them", {"odd"}, "", plain_stream({plain}),
		 fifo + hollow + sock, true},
		{"named as arguments, each warned of once",
		 {"odd/fifo", "odd/sock", "odd/fifo", "odd/hollow", "odd/plain", "odd/hollow"}, "",
		 plain_stream({plain}), fifo + sock + hollow, true},
		{"a device", {"/dev/null"}, "", plain_stream({}),
		 notice + said("/dev/null", "character device") + all_left_out, true},
		{"only what the format cannot carry", {"odd/fifo", "odd/hollow", "odd/fifo"}, "",
		 plain_stream({}), fifo + hollow + all_left_out, true},
		{"on standard input, nothing packed is no failure", {}, "odd/fifo\nodd/hollow\n",
		 plain_stream({}), fifo + hollow, true},
		{"on standard input, only the empty folder of two", {},
		 "odd\nodd/hollow\nodd/plain\n", plain_stream({plain}), hollow, true},
		{"nothing left out", {"odd/plain", "odd/plain"}, "", plain_stream({plain}), "",
		 false},
	};
	check_name_rows(rows);
}

// An entry that cannot be read ends the stream with its code; the rows "as
// an ordinary user" run as one, so that the denials show even when the
// tests run as root.
TEST_F(Mkzirf, FailuresEndTheStreamWithTheSenderCode)
{
	write_file("ok", "abc");
	write_file("secret", "x", 0);
	ASSERT_EQ(mkdir("locked", 0), 0);
	std::string longname(1024, 'n');
	// A name over 1023 bytes inside a folder, in components the system
	// takes.
	std::string deep = "deep";
	ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
	for (int i = 0; i < 5; i++) {
		deep += "/" + std::string(200, 'd');
		ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
	}
	deep += "/" + std::string(100, 'f');
	write_file(deep, "x");
	ASSERT_EQ(symlink(std::string(1024, 't').c_str(), "longlink"), 0);
	std::string head = zs_header(false) + file_unit("ok", "abc");
	const std::vector<FailRow> rows = {
		{"a file that cannot be opened", {"ok", "secret", "ok"}, "", true, 1, head + "-004",
		 "mkzirf: secret: open: Permission denied\n"},
		{"a folder that cannot be read", {"ok", "locked", "ok"}, "", true, 1, head + "-001",
		 "mkzirf: locked: opendir: Permission denied\n"},
		{"a link target of 1024 bytes", {"ok", "longlink", "ok"}, "", false, 1,
		 head + "-003", "mkzirf: longlink: link target longer than 1023 bytes\n"},
		{"a name too long inside a folder", {"ok", "deep"}, "", false, 1, head + "-001",
		 "mkzirf: " + deep + ": name longer than 1023 bytes\n"},
		// A path on standard input is met only when the stream is under
		// way.
		{"missing, on standard input", {}, "ok\nmissing\nok\n", false, 1, head + "-002",
		 "mkzirf: missing: lstat: No such file or directory\n"},
		{"not a folder, on standard input", {}, "ok\nok/\n", false, 1, head + "-002",
		 "mkzirf: ok/: lstat: Not a directory\n"},
		{"behind a folder that cannot be searched, on standard input", {},
		 "ok\nlocked/x\nok\n", true, 1, head + "-002",
		 "mkzirf: locked/x: lstat: Permission denied\n"},
		{"a name too long, on standard input", {}, "ok\n" + longname + "\nok\n", false, 1,
		 head + "-001", "mkzirf: " + longname + ": name longer than 1023 bytes\n"},
		{"a NUL in the list", {}, std::string("ok\nbad\0name\nok\n", 16), false, 1,
		 head + "-001", "mkzirf: standard input: NUL byte in a path\n"},
	};
	check_fail_rows(rows);
}

// A file whose record cannot be made (it cannot be opened; a link target
// too long) is left out with its message, found before the record starts,
// and the rest goes on; the first one's code takes the place of the end
// marker.  Other names of a file left out are never written as hard links to
// it.  A failure that leaves the rest unknown still ends the stream where it
// is met, with its own code.  The rows run as an ordinary user; then zirf
// extracts what such a stream holds and exits with its code.
TEST_F(Mkzirf, AFileThatCannotBeReadIsLeftOutAndTheRestGoesOn)
{
	write_file("ok", "abc");
	write_file("z", "zz");
	write_file("secret", "x", 0);
	ASSERT_EQ(link("secret", "secret-link"), 0);
	ASSERT_EQ(symlink(std::string(1024, 't').c_str(), "longlink"), 0);
	ASSERT_EQ(mkdir("u", 0755), 0);
	write_file("u/a", "a");
	write_file("u/secret", "y", 0);
	ASSERT_EQ(link("u/secret", "u/secret-link"), 0);
	write_file("u/z", "z");
	auto denied = [](const std::string &path) {
		return "mkzirf: " + path + ": open: Permission denied\n";
	};
	std::string too_long = "mkzirf: longlink: link target longer than 1023 bytes\n";
	std::string head = zs_header(false), ok = file_unit("ok", "abc"), z = file_unit("z", "zz");
	const std::vector<FailRow> rows = {
		{"among other arguments", {"ok", "secret", "z"}, "", true, 1,
		 head + ok + z + "-004", denied("secret")},
		{"the first argument", {"secret", "ok"}, "", true, 1, head + ok + "-004",
		 denied("secret")},
		{"in a folder, with a hard link to it", {"u"}, "", true, 1,
		 head + file_unit("u/a", "a") + file_unit("u/z", "z") + "-004",
		 denied("u/secret") + denied("u/secret-link")},
		{"the first one's code: -4 before -3", {"secret", "longlink", "ok"}, "", true, 1,
		 head + ok + "-004", denied("secret") + too_long},
		{"the first one's code: -3 before -4", {"longlink", "secret", "ok"}, "", true, 1,
		 head + ok + "-003", too_long + denied("secret")},
		{"on standard input", {}, "secret\nok\nsecret-link\nz\n", true, 1,
		 head + ok + z + "-004", denied("secret") + denied("secret-link")},
		{"a failure that ends the stream sends its own code", {},
		 "secret\nok\nmissing\nz\n", true, 1, head + ok + "-002",
		 denied("secret") + "mkzirf: missing: lstat: No such file or directory\n"},
		{"-s changes nothing", {"-s", "secret", "ok"}, "", true, 1, head + ok + "-004",
		 denied("secret")},
	};
	check_fail_rows(rows);

	as_nobody([] {
		RunResult r = run({"bin/mkzirf", "ok", "u", "z"});
		EXPECT_EQ(r.status, 1);
		write_file("sent.zirf", r.out);
	});
	ASSERT_EQ(mkdir("dest", 0755), 0);
	RunResult r = run_zirf({"-i"}, read_file("sent.zirf"), {}, work + "/dest");
	EXPECT_EQ(r.status, 4);
	EXPECT_EQ(r.err, "ok\nu/a\nu/z\nz\nIncomplete archive: open failed\n");
	EXPECT_EQ(list_tree("dest"), (Tree{"ok", "u/", "u/a", "u/z", "z"}));
	EXPECT_EQ(read_file("dest/u/z"), "z");
}

// A file over 4294967295 bytes, the most that the data length field holds,
// is left out unread, and its hard link with it; its code (-1) takes the
// place of the end marker.  The file is sparse, so that it costs neither time
// nor space.
TEST_F(Mkzirf, AFileOverFourGiBIsLeftOutAndTheRestGoesOn)
{
	write_file("ok", "abc");
	write_file("z", "zz");
	int fd = open("huge", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0) << strerror(errno);
	int rc = ftruncate(fd, (static_cast<off_t>(1) << 32) + 1);
	int e = errno;
	struct stat st = {};
	fstat(fd, &st);
	close(fd);
	if (rc != 0) GTEST_SKIP() << "ftruncate to 4 GiB + 1 byte: " << strerror(e);
	if (st.st_blocks > 2048) GTEST_SKIP() << "the file system does not keep the file sparse";
	ASSERT_EQ(link("huge", "huge-link"), 0);
	auto too_large = [](const std::string &path) {
		return "mkzirf: " + path + ": larger than 4294967295 bytes\n";
	};
	RunResult r = run_mkzirf({"ok", "huge", "huge-link", "z"});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(same_stream(r.out, zs_header(false) + file_unit("ok", "abc") +
					       file_unit("z", "zz") + "-001"));
	EXPECT_EQ(r.err, too_large("huge") + too_large("huge-link"));

	ASSERT_EQ(mkdir("dest", 0755), 0);
	RunResult x = run_zirf({"-i"}, r.out, {}, work + "/dest");
	EXPECT_EQ(x.status, 1);
	EXPECT_EQ(x.err, "ok\nz\nIncomplete archive: unknown error 1\n");
	EXPECT_EQ(list_tree("dest"), (Tree{"ok", "z"}));
}

// Every path argument is looked at before the header goes out: one that
// cannot be found refuses the run, as a receiver that extracted half a
// stream gains nothing.
TEST_F(Mkzirf, ArgumentsAreCheckedBeforeTheHeader)
{
	write_file("ok", "abc");
	ASSERT_EQ(mkdir("locked", 0), 0);
	auto gone = [](const std::string &path, const std::string &error) {
		return "mkzirf: " + path + ": lstat: " + error + "\n";
	};
	std::string enoent = "No such file or directory";
	const std::vector<FailRow> rows = {
		{"a missing one among good ones", {"ok", "missing", "ok"}, "", false, 2, "",
		 gone("missing", enoent)},
		{"each missing one named", {"typo", "-m", "ok", "../typo"}, "", false, 2, "",
		 gone("typo", enoent) + gone("../typo", enoent)},
		{"not a folder", {"ok", "ok/"}, "", false, 2, "", gone("ok/", "Not a directory")},
		{"a name too long for the system", {"ok", std::string(300, 'n')}, "", false, 2, "",
		 gone(std::string(300, 'n'), "File name too long")},
		{"behind a folder that cannot be searched", {"ok", "locked/x"}, "", true, 2, "",
		 gone("locked/x", "Permission denied")},
	};
	check_fail_rows(rows);
}

TEST_F(Mkzirf, CommandLine)
{
	std::string help_start = "usage: mkzirf [-ms] [-C dir] [path ...]\n";
	write_file("-", "dash");
	std::string run_unit = file_unit("t/sub/run", "#!/bin/sh\n");
	std::string with_mode;
	zs_file(with_mode, "t/sub/run", "#!/bin/sh\n", true, 0755);
	struct Row {
		std::vector<std::string> args;
		int status;
		std::string out;	// '+' at the end: out starts with this
		std::string err;
	} rows[] = {
		{{"--help"}, 0, help_start + "+", ""},
		{{"-h", "t"}, 0, help_start + "+", ""},
		{{"-mh"}, 0, help_start + "+", ""},
		{{"--version"}, 0, "mkzirf " ZIRF_VERSION "\n", ""},
		{{"-x", "t"}, 2, "", "mkzirf: unknown option -x\nTry 'mkzirf --help'.\n"},
		{{"-mq", "t"}, 2, "", "mkzirf: unknown option -q\nTry 'mkzirf --help'.\n"},
		{{"--modes"}, 2, "", "mkzirf: unknown option --modes\nTry 'mkzirf --help'.\n"},
		{{"t/sub/run", "-m"}, 0, zs_header(true) + with_mode + "0000", ""},
		{{"-sm", "t/sub/run"}, 0, zs_header(true) + with_mode + "0000", ""},
		{{"--", "-m"}, 2, "", "mkzirf: -m: lstat: No such file or directory\n"},
		{{"-"}, 0, plain_stream({file_unit("-", "dash")}), ""},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.args[0]);
		RunResult r = run_mkzirf(row.args);
		EXPECT_EQ(r.status, row.status);
		if (!row.out.empty() && row.out.back() == '+') {
			size_t n = row.out.size() - 1;
			EXPECT_EQ(r.out.substr(0, n), row.out.substr(0, n));
		} else {
			EXPECT_EQ(r.out, row.out);
		}
		EXPECT_EQ(r.err, row.err);
	}
	// What is printed for a person and cannot be written fails too.
	for (const char *option : {"--help", "-h", "--version"}) {
		SCOPED_TRACE(std::string(option) + " > /dev/full");
		RunResult r = run({"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full",
				   build_path("mkzirf"), option});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "mkzirf: standard output: write: No space left on device\n");
	}
}

// -C enters a folder before anything is looked at, for the paths named and
// for the names on standard input; -0 and --null read names each ended by a
// NUL byte (find -print0), so that a name may hold a newline.
TEST_F(Mkzirf, FolderToStartInAndNulSeparatedNames)
{
	write_file("t/new\nline", "nl");
	std::string run_here = file_unit("sub/run", "#!/bin/sh\n");
	std::string run_in_t = file_unit("t/sub/run", "#!/bin/sh\n");
	std::string with_mode = zs_header(true);
	zs_file(with_mode, "sub/run", "#!/bin/sh\n", true, 0755);
	zs_end(with_mode);
	std::string usage = "\nTry 'mkzirf --help'.\n";
	// Each name with a NUL after it, an empty one giving two NULs in a row.
	auto ended = [](std::initializer_list<std::string> names) {
		std::string list;
		for (const std::string &name : names) list += name + '\0';
		return list;
	};
	struct Row {
		const char *name;
		std::vector<std::string> args;
		std::string input;
		int status;
		std::string out;
		std::string err;
	} rows[] = {
		{"-C and a path", {"-C", "t", "sub/run"}, "", 0, plain_stream({run_here}), ""},
		{"attached, after other letters", {"-mCt", "sub/run"}, "", 0, with_mode, ""},
		{"after the path", {"sub/run", "-C", "t"}, "", 0, plain_stream({run_here}), ""},
		{"twice: the second taken from the first", {"-C", "t", "-C", "sub", "run"}, "", 0,
		 plain_stream({file_unit("run", "#!/bin/sh\n")}), ""},
		{"names from there", {"-C", "t/sub", "../big"}, "", 0,
		 plain_stream({file_unit("big", big)}), removing("../")},
		{"names on standard input", {"-C", "t"}, "sub/run\nempty\n", 0,
		 plain_stream({run_here, file_unit("empty", "")}), ""},
		{"a folder that does not exist", {"-C", "missing", "sub"}, "", 2, "",
		 "mkzirf: missing: chdir: No such file or directory\n"},
		{"not a folder, names on standard input", {"-C", "t/big"}, "run\n", 2, "",
		 "mkzirf: t/big: chdir: Not a directory\n"},
		{"a path that is not in the folder", {"-C", "t", "big", "t"}, "", 2, "",
		 "mkzirf: t: lstat: No such file or directory\n"},
		{"-C without a folder", {"t", "-C"}, "", 2, "",
		 "mkzirf: option -C needs a folder" + usage},
		{"-0: a name with a newline", {"-0"},
		 ended({"t/new\nline", "t/sub/run", ""}) + "t/empty", 0,
		 plain_stream({file_unit("t/new\nline", "nl"), run_in_t, file_unit("t/empty", "")}),
		 ""},
		{"--null, from a folder", {"--null", "-C", "t"}, ended({"new\nline", "sub/run"}), 0,
		 plain_stream({file_unit("new\nline", "nl"), run_here}), ""},
		{"lines: the same name is two", {}, "t/new\nline\n", 1, zs_header(false) + "-002",
		 "mkzirf: t/new: lstat: No such file or directory\n"},
		{"-0 with a path", {"-0", "t"}, "", 2, "",
		 "mkzirf: -0 and --null read the names from standard input: give no path with "
		 "them" + usage},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		RunResult r = run_mkzirf(row.args, row.input);
		EXPECT_EQ(r.status, row.status);
		EXPECT_TRUE(same_stream(r.out, row.out));
		EXPECT_EQ(r.err, row.err);
	}
}

// A file that grows while it is copied.  mkzirf's output goes into a pipe
// that the test reads in steps: once the first bytes have come, mkzirf has
// opened the file and sends its data, and it cannot get further than the
// pipe and its buffer hold before the test reads again; the file, far
// larger than both, grows meanwhile.
TEST_F(Mkzirf, AFileThatGrowsWhileItIsCopiedEndsTheStream)
{
	std::string data = pattern(8 << 20);
	write_file("grows", data);
	int out;
	pid_t pid = spawn_mkzirf_piped({"grows"}, &out);
	ASSERT_GE(pid, 0) << strerror(errno);
	std::string got;
	bool in_time = take(out, got, 1);
	if (in_time) {
		int fd = open("grows", O_WRONLY | O_APPEND | O_CLOEXEC);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(write(fd, "more", 4), 4);
		close(fd);
		in_time = take(out, got, SIZE_MAX);
	}
	close(out);
	if (!in_time) kill(pid, SIGKILL);
	int st;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	ASSERT_TRUE(in_time) << "mkzirf sent nothing for 20 seconds";
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "status " << st;
	// The data as it was when the file was opened, then a checksum that
	// cannot match it, so that a receiver refuses the file, and the code.
	std::string want = zs_header(false) + zs_len(5) + "grows" + zs_datalen(8 << 20) + data +
			   zs_sum(zs_checksum(data.data(), data.size()) + 1) + "-005";
	EXPECT_TRUE(same_stream(got, want));
	EXPECT_EQ(read_file("err"), "mkzirf: grows: file changed while it was packed\n");
}

// A stream on a terminal is refused; what is meant for a person is not.
TEST_F(Mkzirf, RefusesToWriteTheStreamToATerminal)
{
	RunResult r = run_mkzirf_on_tty({"t"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "mkzirf: refusing to write the stream to a terminal\n"
			 "Redirect standard output to a file or a pipe: mkzirf dir > dir.zirf\n");
	r = run_mkzirf_on_tty({"--version"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "mkzirf " ZIRF_VERSION "\n");
	EXPECT_EQ(r.err, "");
}

// With standard output closed there is nowhere for the stream to go: the
// run is refused before anything is opened, so no file it names is opened
// as descriptor 1 and written into.
TEST_F(Mkzirf, RefusesToRunWithStandardOutputClosed)
{
	const char refused[] = "mkzirf: refusing to run: standard output is closed\n"
			       "Redirect standard output to a file or a pipe: mkzirf dir > dir.zirf\n";
	struct Row {
		std::vector<std::string> args;
		std::string input;
		std::set<int> closed;
		std::string err;
	} rows[] = {
		{{"t"}, "", {1}, refused},
		{{"-m", "t/big", "t/sub/run"}, "", {1}, refused},
		{{}, "t/big\nt/sub/run\n", {1}, refused},
		{{"t"}, "", {0, 1}, refused},
		{{"t"}, "", {1, 2}, ""},
		{{"--version"}, "", {1}, refused},
	};
	std::string before = describe_tree("t", TREE_EXACT);
	for (const Row &row : rows) {
		std::string name = row.args.empty() ? "(names on standard input)" : "";
		for (const std::string &a : row.args) name += "[" + a + "]";
		for (int fd : row.closed) name += " " + std::to_string(fd) + ">&-";
		SCOPED_TRACE(name);
		std::vector<std::string> argv{build_path("mkzirf")};
		argv.insert(argv.end(), row.args.begin(), row.args.end());
		RunResult r = run_closed(argv, row.closed, row.input);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.err, row.err);
		EXPECT_EQ(describe_tree("t", TREE_EXACT), before);
	}
}

// Names to be read from a closed standard input refuse the run; with paths
// as arguments a closed 0 or 2 gets /dev/null, and the stream goes out
// whole.  mkzirf sends a file larger than its buffer and the pipe together,
// so while the test reads nothing it holds the file open: no descriptor
// among 0, 1 and 2 may be that file.
TEST_F(Mkzirf, ClosedInputOrErrorIsNeverASource)
{
	RunResult r = run_closed({build_path("mkzirf")}, {0}, "t/big\n");
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "mkzirf: refusing to read the names: standard input is closed\n"
			 "Name the paths as arguments, or list them on standard input: "
			 "find dir | mkzirf > dir.zirf\n");

	std::string data = pattern(8 << 20);
	write_file("large", data);
	std::string want = zs_header(false);
	zs_file(want, "large", data, false);
	zs_end(want);
	std::string source = file_id("large"), null = file_id("/dev/null");
	for (const std::set<int> &closed : {std::set<int>{0}, std::set<int>{2}, std::set<int>{0, 2}}) {
		std::string name;
		for (int fd : closed) name += " " + std::to_string(fd) + ">&-";
		SCOPED_TRACE(name);
		int out[2];
		ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
		int err = open("err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		ASSERT_GE(err, 0);
		pid_t pid = spawn_mkzirf({"large"}, out[1], err, closed);
		close(out[1]);
		close(err);
		ASSERT_GE(pid, 0) << strerror(errno);
		std::string got;
		bool in_time = take(out[0], got, 1);
		for (int fd = 0; in_time && fd <= 2; fd++) {
			std::string at = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
			EXPECT_NE(file_id(at), source) << "descriptor " << fd;
			if (closed.count(fd)) {
				EXPECT_EQ(file_id(at), null) << "descriptor " << fd;
			}
		}
		in_time = in_time && take(out[0], got, SIZE_MAX);
		close(out[0]);
		if (!in_time) kill(pid, SIGKILL);
		int st;
		ASSERT_EQ(waitpid(pid, &st, 0), pid);
		ASSERT_TRUE(in_time) << "mkzirf sent nothing for 20 seconds";
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
		EXPECT_TRUE(same_stream(got, want));
		EXPECT_EQ(read_file("err"), "");
	}
}

// A tree named by its full path comes back, under its relative name, from
// the built zirf.
TEST_F(Mkzirf, RoundTripOfAbsoluteNames)
{
	RunResult packed = run_mkzirf({"-m", work + "/t"});
	ASSERT_EQ(packed.status, 0) << packed.err;
	EXPECT_EQ(packed.err, notice);
	ASSERT_EQ(mkdir("dest", 0755), 0);
	RunResult r = run_zirf({"-m", "-i"}, packed.out, {}, work + "/dest");
	ASSERT_EQ(r.status, 0) << r.err;
	std::string copy = "dest/" + relative(work) + "/t";
	EXPECT_EQ(list_tree(copy), list_tree("t"));
	EXPECT_TRUE(read_file(copy + "/big") == big);
	EXPECT_EQ(read_file(copy + "/sub/run"), "#!/bin/sh\n");
	EXPECT_EQ(link_of(copy + "/link"), "sub/run");
	struct stat a, b, run;
	ASSERT_EQ(lstat((copy + "/big").c_str(), &a), 0);
	ASSERT_EQ(lstat((copy + "/same").c_str(), &b), 0);
	ASSERT_EQ(lstat((copy + "/sub/run").c_str(), &run), 0);
	EXPECT_EQ(a.st_ino, b.st_ino);
	EXPECT_EQ(run.st_mode & 07777, 0755u);
	// Nothing was made beside the tree's own chain of folders.
	std::vector<std::string> top;
	for (const std::string &name : list_tree("dest")) {
		if (name.find('/') == name.size() - 1) top.push_back(name);
	}
	std::string first = relative(work);
	first.erase(first.find('/') + 1);
	EXPECT_EQ(top, std::vector<std::string>{first});
}

// A tree named from a folder below it comes back under its own name.
TEST_F(Mkzirf, RoundTripOfANameWithDotDot)
{
	RunResult packed = run_mkzirf({"-m", "../../t"}, "", "t/sub");
	ASSERT_EQ(packed.status, 0) << packed.err;
	EXPECT_EQ(packed.err, removing("../../"));
	ASSERT_EQ(mkdir("dest", 0755), 0);
	RunResult r = run_zirf({"-m", "-i"}, packed.out, {}, work + "/dest");
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(list_tree("dest"), (Tree{"t/", "t/big", "t/empty", "t/link", "t/same", "t/sub/",
					   "t/sub/run"}));
	EXPECT_TRUE(read_file("dest/t/big") == big);
	EXPECT_EQ(link_of("dest/t/link"), "sub/run");
}

// The committed sample is what its script makes from the committed tree.
TEST_F(Mkzirf, SampleIsUpToDate)
{
	RunResult r = run({"/bin/sh", source_path("examples/make-sample.sh"), ZIRF_BUILD_DIR,
			   work + "/sample.zirf"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::string made = read_file("sample.zirf");
	EXPECT_TRUE(made == read_file(source_path("examples/sample.zirf")))
		<< "run examples/make-sample.sh to refresh examples/sample.zirf";
	EXPECT_NE(made.find("HLNK00"), std::string::npos);
	EXPECT_NE(made.find("SLNK00"), std::string::npos);
}

// mkzirf beside the test, with the test's alarm and its check that no child
// or descriptor is left behind.
class MkzirfBeside : public ProcessTest {};

// SIGUSR1 asks for one line of progress on standard error, and the stream
// goes on byte for byte as without it.  mkzirf's output goes into a pipe
// that the test reads on only after sending the signal: mkzirf, held by the
// pipe, is then still in the file's data, far larger than the pipe and its
// buffer together.
TEST_F(MkzirfBeside, PrintsProgressOnSignal)
{
	std::string data = pattern(8 << 20);
	write_file("big", data);
	std::string want = zs_header(false);
	zs_file(want, "big", data, false);
	zs_end(want);
	int out;
	pid_t pid = spawn_mkzirf_piped({"big"}, &out);
	ASSERT_GE(pid, 0) << strerror(errno);
	std::string got;
	bool in_time = take(out, got, 1);
	if (in_time) {
		EXPECT_EQ(kill(pid, SIGUSR1), 0);
		in_time = take(out, got, SIZE_MAX);
	}
	close(out);
	if (!in_time) kill(pid, SIGKILL);
	int st;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	ASSERT_TRUE(in_time) << "mkzirf sent nothing for 20 seconds";
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
	EXPECT_TRUE(same_stream(got, want));
	std::string said = read_file("err");
	EXPECT_TRUE(err_like(said, "mkzirf: 1 entry, @.@ MB; now big (@.@ of 8.4 MB); @.@ MB/s\n"))
		<< said;
	// The stream so far holds the file's part and its 27 bytes before it.
	double sent = -1, copied = -1;
	ASSERT_EQ(sscanf(said.c_str(), "mkzirf: 1 entry, %lf MB; now big (%lf", &sent, &copied), 2);
	EXPECT_GT(copied, 0);
	EXPECT_LT(copied, 8.3);
	EXPECT_GE(sent, copied);
	EXPECT_LE(sent, copied + 0.1);
}

// With no path and standard input on a terminal, mkzirf says once what it
// waits for, then reads the names as from anywhere else.  The terminal's
// end of input (Ctrl-D) ends the list.
TEST_F(MkzirfBeside, SaysWhatItWaitsForOnATerminal)
{
	write_file("f", "abc");
	std::string want = zs_header(false) + file_unit("f", "abc") + zs_len(0);
	struct Row {
		std::vector<std::string> args;
		std::string typed;
		std::string err;
	} rows[] = {
		{{}, "f\n\x04",
		 "mkzirf: reading paths from standard input, one per line (end with Ctrl-D)\n"},
		{{"-0"}, std::string("f\0\x04\x04", 4),
		 "mkzirf: reading paths from standard input, each ended by a NUL byte "
		 "(end with Ctrl-D)\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.args.empty() ? "lines" : row.args[0]);
		int master, slave, out[2], err[2];
		ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0)
			<< strerror(errno);
		struct termios t;
		ASSERT_EQ(tcgetattr(slave, &t), 0);
		t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
		ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
		ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
		ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
		std::vector<std::string> words{build_path("mkzirf")};
		words.insert(words.end(), row.args.begin(), row.args.end());
		Argv argv(words);
		pid_t pid = fork();
		ASSERT_GE(pid, 0) << strerror(errno);
		if (pid == 0) {
			alarm(20);
			dup2(slave, 0);
			dup2(out[1], 1);
			dup2(err[1], 2);
			for (int fd = 3; fd < 1024; fd++) close(fd);
			execv(argv.av()[0], argv.av());
			_exit(127);
		}
		close(slave);
		close(out[1]);
		close(err[1]);
		EXPECT_EQ(write(master, row.typed.data(), row.typed.size()),
			  static_cast<ssize_t>(row.typed.size()));
		std::string said = read_all(err[0]), sent = read_all(out[0]);
		int st;
		EXPECT_EQ(waitpid(pid, &st, 0), pid);
		close(err[0]);
		close(out[0]);
		close(master);
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
		EXPECT_EQ(said, row.err);
		EXPECT_TRUE(same_stream(sent, want));
	}
}
