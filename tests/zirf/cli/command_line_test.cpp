// The command line: options, environment, the usage path and dispatch.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "support/support.h"
#include "zstream.h"

namespace {

typedef std::map<std::string, std::string> Env;

// A stream of one regular file f and one symbolic link l.
std::string
sample(bool modes = false)
{
	std::string s = zs_header(modes);
	zs_file(s, "f", "abc", modes, 0640);
	zs_symlink(s, "l", "f");
	zs_end(s);
	return s;
}

}  // namespace

// Every test puts a zav of its own first on PATH, which says how it was run.
class ZirfCommandLine : public TempDir {
protected:
	void SetUp() override
	{
		TempDir::SetUp();
		bin = root + "/bin";
		ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
		write_file(bin + "/zav", "#!/bin/sh\necho \"fake zav $*\"\n", 0755);
		write_file(root + "/oneline", "name\n");
		write_file(root + "/empty", "");
		path = bin + ":/usr/bin:/bin";
	}
	std::string bin, path;
};

TEST_F(ZirfCommandLine, BadUsageRunsTheHelpCommand)
{
	const std::vector<std::vector<std::string>> rows = {
		{},
		{"-i", "-p"},
		{"-p", "-o"},
		{"-i", "-i"},
		{"-o", "-i"},
		{"-m"},
		{"-i", "-", "-"},
		{"-i", "name"},
		{"-i", "--", "x"},
		{"-P"},
		{"-P", "abc", "-i"},
		{"-i", "-P"},
		{"-b"},
		{"-b", "-i"},
		{"-ax", "-i"},
		{"-ax", "-p"},
		{"-i", "-A" + root + "/oneline"},
		{"-K", "-p"},
		{"-K", "-i"},
		{"-x"},
		{"-i", "-x"},
		{"-iqx"},
		{"-;", "-i"},
		{"-j", "-i"},
		{"-i", "-j"},
		{"-j00", "-i"},
		{"-j65", "-i"},
		{"-j008", "-i"},
		{"-jx", "-i"},
		{"-j8x", "-i"},
		{"-j-1", "-i"},
		// -C takes its folder attached.
		{"-C", "-i"},
		{"-i", "-C"},
	};
	for (const auto &args : rows) {
		std::string name;
		for (auto &a : args) name += "[" + a + "]";
		SCOPED_TRACE(name);
		RunResult r = run_then_cat(args, sample(), {{"PATH", path}});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "");
		// Standard input is left alone.
		EXPECT_EQ(r.out, sample());
		r = run_zirf(args, sample(), {{"PATH", path}});
		EXPECT_EQ(r.out, "fake zav help -s zirf\n");
	}
	EXPECT_TRUE(list_tree(".").empty());
}

TEST_F(ZirfCommandLine, UsageFindsTheZavBuiltBesideIt)
{
	RunResult want = run({build_path("zav"), "help", "-s", "zirf"});
	ASSERT_EQ(want.status, 0);
	ASSERT_NE(want.out, "");
	for (const Env &env : {Env{{"PATH", "/usr/bin:/bin"}}, Env{{"PATH", "\x01unset"}}}) {
		SCOPED_TRACE(env.at("PATH"));
		RunResult r = run_zirf({"-x"}, "", env);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, want.out);
	}
}

TEST_F(ZirfCommandLine, AcceptedForms)
{
	struct Row {
		std::vector<std::string> args;
		Env env;
		std::string err;
	};
	const Row rows[] = {
		{{"-p"}, {}, "f\nl\n"},
		{{"-p", "-"}, {}, "f\nl\n"},
		{{"-p", "--", "-"}, {}, "f\nl\n"},
		{{"-p", "--"}, {}, "f\nl\n"},
		{{"-pq"}, {}, ""},
		{{"-qp"}, {}, ""},
		{{"-p", "-b123", "-l", "-H"}, {}, "f\nl\n"},
		{{"-Pabc", "-p"}, {}, "abcf\nabcl\n"},
		{{"-p", "-P>> "}, {}, ">> f\n>> l\n"},
		{{"-Pabc", "-p"}, {{"ZAV_NO_ZIRF_PREFIX", ""}}, "f\nl\n"},
		{{"-p", "-Amissing-file"}, {}, "f\nl\n"},
		{{"-p", "-A" + root + "/empty"}, {}, "f\nl\n"},
		{{"-p", "-r"}, {}, "l\r\n"},
		{{"-p", "-j1"}, {}, "f\nl\n"},
		{{"-p", "-j64"}, {}, "f\nl\n"},
		{{"-p", "-j0"}, {}, "f\nl\n"},
		{{"-K", "-B", "-o"}, {{"_ZAV_VIA_REMOTE", ""}}, ""},
	};
	for (const Row &r : rows) {
		std::string name;
		for (auto &a : r.args) name += "[" + a + "]";
		SCOPED_TRACE(name);
		Env env = r.env;
		env["PATH"] = path;
		RunResult res = run_zirf(r.args, sample(), env);
		EXPECT_EQ(res.status, 0);
		EXPECT_EQ(res.err, r.err);
		EXPECT_EQ(res.out, "");
	}
	EXPECT_TRUE(list_tree(".").empty());
}

TEST_F(ZirfCommandLine, ExtractAndModes)
{
	RunResult r = run_zirf({"-iq", "-A" + root + "/empty"}, sample());
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file("f"), "abc");
	remove_tree("f");
	remove_tree("l");

	r = run_zirf({"-mi"}, sample(true));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "f\nl\n");
	struct stat st;
	ASSERT_EQ(lstat("f", &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ZirfCommandLine, WriteModeDoesNothing)
{
	const std::vector<std::vector<std::string>> rows = {
		{"-o"}, {"-ax", "-o"}, {"-o", "-Kq"}, {"-A" + root + "/oneline", "-o", "-"}};
	for (const auto &args : rows) {
		SCOPED_TRACE(args[0]);
		RunResult r = run_then_cat(args, "not an archive", {{"PATH", path}});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, "not an archive");
	}
}

TEST_F(ZirfCommandLine, RemoteIsLimitedToKeys)
{
	Env remote{{"PATH", path}, {"_ZAV_VIA_REMOTE", ""}};
	RunResult r = run_then_cat({"-i"}, sample(), remote);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Remote is limited to keys.\n");
	EXPECT_EQ(r.out, sample());
	r = run_zirf({"-p"}, sample(), remote);
	EXPECT_EQ(r.out, "");

	// Options are parsed first: a bad letter still shows the usage.
	r = run_zirf({"-x"}, sample(), remote);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "fake zav help -s zirf\n");
	EXPECT_EQ(r.err, "");

	r = run_zirf({"-B", "-i"}, sample(), remote);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Unsupported.\n");
	EXPECT_TRUE(list_tree(".").empty());
}

// -CDIR: the entries are made beneath DIR exactly as beneath the current
// folder, every name confined to it; a DIR that cannot be entered fails the
// run before a byte is read, with its name; a listing makes nothing and
// goes without it.
TEST_F(ZirfCommandLine, FolderToExtractBeneath)
{
	std::string s = zs_header(false);
	zs_file(s, "a/f", "abc", false);
	zs_symlink(s, "a/l", "f");
	zs_hardlink(s, "h", "a/f", false);
	zs_end(s);
	std::string outside = zs_header(false);
	zs_file(outside, "../escaped", "x", false);
	zs_end(outside);
	// In a folder of its own, beside this fixture's.
	const std::string w = root + "/w";
	ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
	for (const char *jobs : {"", "-j8"}) {
		SCOPED_TRACE(jobs);
		empty_folder(w);
		ASSERT_EQ(mkdir((w + "/dest").c_str(), 0755), 0);
		std::vector<std::string> args = {"-i", "-Cdest"};
		if (*jobs) args.push_back(jobs);
		RunResult r = run_zirf(args, s, {}, w);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "a/f\na/l\nh\n");
		const Tree made = {"dest/", "dest/a/", "dest/a/f", "dest/a/l", "dest/h"};
		EXPECT_EQ(list_tree(w), made);
		EXPECT_EQ(read_file(w + "/dest/h"), "abc");
		// A name that leads out of the folder is refused there.
		r = run_zirf(args, outside, {}, w);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "Unsafe path ../escaped\n");
		EXPECT_EQ(list_tree(w), made);
	}
	empty_folder(w);
	write_file(w + "/plain", "");
	const std::vector<std::pair<std::string, std::string>> refused = {
		{"-Cmissing", "zirf: -Cmissing: No such file or directory\n"},
		{"-Cplain", "zirf: -Cplain: Not a directory\n"},
	};
	for (const auto &row : refused) {
		SCOPED_TRACE(row.first);
		RunResult r = run_then_cat({"-i", row.first}, s, {}, w);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, row.second);
		EXPECT_EQ(r.out, s);	// not a byte read
	}
	RunResult r = run_zirf({"-p", "-Cmissing"}, s, {}, w);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "a/f\na/l\nh\n");
	EXPECT_EQ(list_tree(w), Tree{"plain"});
}
