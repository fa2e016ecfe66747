// mkzirf on small trees: what it packs, in which order, and how it fails.
#include <sys/stat.h>
#include <unistd.h>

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
	std::string s = zs_header(false);
	zs_file(s, "t/sub/run", "#!/bin/sh\n", false);
	zs_end(s);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, s);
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

TEST_F(Mkzirf, FailuresEndTheStreamWithTheSenderCode)
{
	ASSERT_EQ(mkfifo("t/fifo", 0644), 0);
	std::string longname(1024, 'n');
	write_file("ok", "abc");
	struct Row {
		const char *name;
		std::vector<std::string> args;
		std::string tail;	// the stream after the first record
		std::string err;
	} rows[] = {
		{"missing", {"ok", "missing", "ok"}, "-002",
		 "tools/zstream.cpp:@: missing: No such file or directory\n"},
		{"path too long", {"ok", longname}, "-001",
		 longname + ": path longer than 1023 bytes\n"},
		{"fifo left out", {"ok", "t/fifo"}, "0000",
		 "t/fifo: not a regular file, symbolic link or directory; left out\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		RunResult r = run_mkzirf(row.args);
		std::string s = zs_header(false);
		zs_file(s, "ok", "abc", false);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, s + row.tail);
		std::string err = r.err;
		size_t at = err.find(':');
		if (row.err.find('@') != std::string::npos && at != std::string::npos)
			err.replace(at + 1, err.find(':', at + 1) - at - 1, "@");
		EXPECT_EQ(err, row.err);
	}
}

TEST_F(Mkzirf, UnreadableFileSendsOpenFailed)
{
	if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
	write_file("secret", "x", 0);
	RunResult r = run_mkzirf({"secret"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, zs_header(false) + "-004");
	EXPECT_NE(r.err.find("secret: Permission denied\n"), std::string::npos) << r.err;
}

TEST_F(Mkzirf, BadOptionPrintsUsage)
{
	for (const char *opt : {"-x", "-mq"}) {
		SCOPED_TRACE(opt);
		RunResult r = run_mkzirf({opt, "t"});
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "usage: mkzirf [-m] [path ...]\n");
	}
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
