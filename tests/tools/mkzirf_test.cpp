// mkzirf on small trees: what it packs, in which order, under which names,
// what it leaves out, and how it fails.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "support/support.h"
#include "zstream.h"

namespace {

RunResult
run_mkzirf(const std::vector<std::string> &args, const std::string &input = "")
{
	std::vector<std::string> argv{build_path("mkzirf")};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, input);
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

// A case of mkzirf's names and left-out entries, run with and without -s.
struct NameRow {
	const char *name;
	std::vector<std::string> args;	// the paths, or none for input
	std::string input;		// the list of paths on standard input
	std::string stream;
	std::string err;
	bool left_out;	// an entry is left out: status 1 under -s
};

void
check_name_rows(const std::vector<NameRow> &rows)
{
	for (const NameRow &row : rows) {
		for (bool strict : {false, true}) {
			SCOPED_TRACE(std::string(row.name) + (strict ? " (-s)" : ""));
			std::vector<std::string> args{strict ? "-s" : "--"};
			args.insert(args.end(), row.args.begin(), row.args.end());
			RunResult r = run_mkzirf(args, row.input);
			EXPECT_EQ(r.status, strict && row.left_out ? 1 : 0);
			EXPECT_EQ(r.out, row.stream);
			EXPECT_EQ(r.err, row.err);
		}
	}
}

const char notice[] = "mkzirf: removing leading '/' from names\n";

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
	// The stream mkzirf must write for t, in sorted order.
	std::string expected(bool modes, const std::string &dir = "t")
	{
		std::string s = zs_header(modes);
		zs_file(s, dir + "/big", big, modes, 0644);
		zs_file(s, dir + "/empty", "", modes, 0600);
		zs_symlink(s, dir + "/link", "sub/run", 0777);
		zs_hardlink(s, dir + "/same", dir + "/big", modes, 0644);
		zs_file(s, dir + "/sub/run", "#!/bin/sh\n", modes, 0755);
		zs_end(s);
		return s;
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
		{"a '..' name is left out, the stream goes on", {"t/sub/../empty", "t/sub/run"}, "",
		 plain_stream({run_unit}), up, true},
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
		 notice + said("/dev/null", "character device"), true},
		{"on standard input, only the empty folder of two", {},
		 "odd\nodd/hollow\nodd/plain\n", plain_stream({plain}), hollow, true},
		{"nothing left out", {"odd/plain", "odd/plain"}, "", plain_stream({plain}), "",
		 false},
	};
	check_name_rows(rows);
}

TEST_F(Mkzirf, FailuresEndTheStreamWithTheSenderCode)
{
	std::string longname(1024, 'n');
	write_file("ok", "abc");
	struct Row {
		const char *name;
		std::vector<std::string> args;
		std::string input;
		std::string tail;	// the stream after the first record
		std::string err;
	} rows[] = {
		{"missing", {"ok", "missing", "ok"}, "", "-002",
		 "mkzirf: missing: lstat: No such file or directory\n"},
		{"not a folder", {"ok", "ok/"}, "", "-002",
		 "mkzirf: ok/: lstat: Not a directory\n"},
		{"name too long", {"ok", longname}, "", "-001",
		 "mkzirf: " + longname + ": name longer than 1023 bytes\n"},
		{"a NUL in the list", {}, std::string("ok\nbad\0name\nok\n", 16), "-001",
		 "mkzirf: standard input: NUL byte in a path\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		RunResult r = run_mkzirf(row.args, row.input);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, zs_header(false) + file_unit("ok", "abc") + row.tail);
		EXPECT_EQ(r.err, row.err);
	}
}

// Run as a user who may not read what root made: the denials show even when
// the tests run as root.
TEST_F(Mkzirf, UnreadableEntriesSendTheirCodes)
{
	write_file("ok", "abc");
	write_file("secret", "x", 0);
	ASSERT_EQ(mkdir("locked", 0), 0);
	struct Row {
		const char *path;
		std::string tail;
		std::string err;
	} rows[] = {
		{"secret", "-004", "mkzirf: secret: open: Permission denied\n"},
		{"locked", "-001", "mkzirf: locked: opendir: Permission denied\n"},
		{"locked/x", "-002", "mkzirf: locked/x: lstat: Permission denied\n"},
	};
	as_nobody([&rows] {
		for (const Row &row : rows) {
			SCOPED_TRACE(row.path);
			RunResult r = run_mkzirf({"ok", row.path, "ok"});
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, zs_header(false) + file_unit("ok", "abc") + row.tail);
			EXPECT_EQ(r.err, row.err);
		}
	});
}

TEST_F(Mkzirf, CommandLine)
{
	std::string help_start = "usage: mkzirf [-ms] [path ...]\n";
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
		{{"--", "-m"}, 1, zs_header(false) + "-002",
		 "mkzirf: -m: lstat: No such file or directory\n"},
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
