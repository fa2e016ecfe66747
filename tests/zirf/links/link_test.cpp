// Symbolic-link and hard-link entries.
#include <ctype.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/support.h"
#include "zstream.h"

namespace {

std::string
sum_of(const std::string &s)
{
	return zs_sum(zs_checksum(s.data(), s.size()));
}

// A link record with the length, checksum and mode fields given raw.
std::string
raw_link(const std::string &path, const std::string &datalen, const std::string &target,
	 const std::string &sum, const std::string &mode)
{
	return zs_len((int)path.size()) + path + datalen + target + sum + mode;
}

}  // namespace

class ZirfLink : public TempDir {};

TEST_F(ZirfLink, LinksAreMadeInBothHeaderVariants)
{
	for (bool modes : {false, true}) {
		SCOPED_TRACE(modes);
		std::string s = zs_header(modes);
		zs_file(s, "f", "abc", modes);
		zs_symlink(s, "dangling", "nowhere");
		zs_symlink(s, "x/y/up", "../../f");
		zs_hardlink(s, "h", "f", modes);
		zs_hardlink(s, "d/h2", "f", modes);
		zs_hardlink(s, "hs", "x/y/up", modes);
		zs_file(s, "after", "z", modes);
		zs_end(s);
		RunResult r = run_zirf({modes ? "-mie" : "-ie"}, s);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "f\ndangling\nx/y/up\nh\nd/h2\nhs\nafter\n");
		EXPECT_EQ(r.out, "dangling\nx/y/up\nh\nd/h2\nhs\n");
		EXPECT_EQ(link_of("dangling"), "nowhere");
		EXPECT_EQ(link_of("x/y/up"), "../../f");
		EXPECT_EQ(read_file("x/y/up"), "abc");
		EXPECT_EQ(inode_of("h"), inode_of("f"));
		EXPECT_EQ(inode_of("d/h2"), inode_of("f"));
		// A hard link to a symbolic link is a second name of the link.
		EXPECT_EQ(inode_of("hs"), inode_of("x/y/up"));
		EXPECT_EQ(link_of("hs"), "../../f");
		EXPECT_EQ(read_file("after"), "z");
		empty_folder(".");
	}
}

TEST_F(ZirfLink, PathAlreadyTaken)
{
	struct Row {
		const char *name;
		std::vector<std::string> args;
		bool hard;
		std::string path, target;
		bool taken_is_f;	// taken is a hard link to f, not a file of its own
		int status;
		std::string err;
	};
	const std::string skipped = " existed but contents match, skipped.\n";
	const Row rows[] = {
		{"symlink over a file", {"-i"}, false, "taken", "f", false, 1, "src/zirf.cpp:@: taken: File exists\n"},
		{"symlink over a file, -f", {"-i", "-f"}, false, "taken", "f", false, 0, "taken\n"},
		{"symlink over a link, -f", {"-i", "-f"}, false, "oldlink", "f", false, 0, "oldlink\n"},
		{"symlink over a link to another target", {"-i"}, false, "oldlink", "f", false, 1,
		 "src/zirf.cpp:@: oldlink: File exists\n"},
		// A target that starts as the one there, or that the one there
		// starts with, is another target.
		{"symlink over a link to a longer target", {"-i"}, false, "oldlink", "some", false, 1,
		 "src/zirf.cpp:@: oldlink: File exists\n"},
		{"symlink over a link to a shorter target", {"-i"}, false, "oldlink", "somewhere/else", false, 1,
		 "src/zirf.cpp:@: oldlink: File exists\n"},
		{"symlink over a link to a longer target, -j8", {"-i", "-j8"}, false, "oldlink", "some", false, 1,
		 "src/zirf.cpp:@: oldlink: File exists\n"},
		// A link in place as the record has it is the record's (with -f
		// it is made as the record says, which it is already).
		{"symlink in place already", {"-i"}, false, "oldlink", "somewhere", false, 0, "oldlink" + skipped},
		{"symlink in place already, -f", {"-i", "-f"}, false, "oldlink", "somewhere", false, 0, "oldlink\n"},
		// A hard link to its own target is another file than the link.
		{"symlink over a hard link to its target, -f", {"-i", "-f"}, false, "taken", "f", true, 0, "taken\n"},
		{"hard link over a file", {"-i"}, true, "taken", "f", false, 1, "src/zirf.cpp:@: taken: File exists\n"},
		{"hard link over a file, -f", {"-i", "-f"}, true, "taken", "f", false, 0, "taken\n"},
		{"hard link in place already", {"-i"}, true, "taken", "f", true, 0, "taken" + skipped},
		{"hard link in place already, -f", {"-i", "-f"}, true, "taken", "f", true, 0, "taken\n"},
		{"hard link to a missing file", {"-i", "-f"}, true, "new", "missing", false, 1,
		 "src/zirf.cpp:@: new: No such file or directory\n"},
		// The name is that file already: in place, as on a rerun.
		{"hard link to itself", {"-i"}, true, "f", "f", false, 0, "f" + skipped},
		// Removing the name first would lose the file.
		{"hard link to itself, -f", {"-i", "-f"}, true, "f", "f", false, 0, "f\n"},
		{"hard link to itself by another name, -f", {"-i", "-f"}, true, "f", "./f", false, 0, "f\n"},
		// A rename of a name over another name of the same file does
		// nothing: a link made under a free name would stay behind.
		{"hard link to itself where it is a symbolic link", {"-i"}, true, "oldlink", "oldlink", false, 0,
		 "oldlink" + skipped},
		{"hard link to itself where it is a symbolic link, -f", {"-i", "-f"}, true, "oldlink", "oldlink", false, 0,
		 "oldlink\n"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		write_file("f", "target");
		if (r.taken_is_f) {
			ASSERT_EQ(link("f", "taken"), 0);
		} else {
			write_file("taken", "old contents");
		}
		ASSERT_EQ(symlink("somewhere", "oldlink"), 0);
		std::string s = zs_header(false);
		if (r.hard) {
			zs_hardlink(s, r.path, r.target, false);
		} else {
			zs_symlink(s, r.path, r.target);
		}
		zs_end(s);
		RunResult res = run_zirf(r.args, s);
		EXPECT_EQ(res.status, r.status);
		EXPECT_TRUE(err_like(res.err, r.err)) << "stderr: [" << res.err << "]";
		EXPECT_EQ(read_file("f"), "target");
		if (r.status == 0 && r.hard) {
			EXPECT_EQ(inode_of(r.path), inode_of(r.target));
		}
		if (r.status == 0 && !r.hard) {
			EXPECT_EQ(link_of(r.path), r.target);
		}
		if (r.path != "oldlink" || r.target == "oldlink") {
			EXPECT_EQ(link_of("oldlink"), "somewhere");
		}
		// Nothing but the names the row began with and the entry's own.
		for (auto &n : list_tree(".")) {
			EXPECT_TRUE(n == "f" || n == "taken" || n == "oldlink" || n == r.path)
				<< n << " left behind";
		}
		if (r.status != 0 && r.path == "taken") {
			EXPECT_EQ(read_file("taken"), "old contents");
		}
		EXPECT_FALSE(access("missing", F_OK) == 0 || access("new", F_OK) == 0);
		empty_folder(".");
	}
}

// A record is verified whole before anything changes: with -f a corrupt
// record must leave what stood at its path alone.
TEST_F(ZirfLink, CorruptRecordChangesNothing)
{
	std::string slnk = zs_linklen(false, 3), hlnk = zs_linklen(true, 3);
	struct Row {
		const char *name;
		bool modes;
		std::string record;
		std::string err;
		bool allow_bad_crc;	// _ZAV_ALLOW_BAD_CRC set: it counts for regular files only
	};
	const Row rows[] = {
		{"symlink checksum", false, raw_link("p", slnk, "new", zs_sum(9), "777"),
		 "Checksum mismatch " + std::to_string(zs_checksum("new", 3)) + ":9 for p\n", false},
		{"symlink checksum cut", false, raw_link("p", slnk, "new", "0000", ""),
		 "src/zirf.cpp:@: chksum read: Success\n", false},
		{"symlink mode cut", false, raw_link("p", slnk, "new", sum_of("new"), "77"),
		 "src/zirf.cpp:@: mode read: Success\n", false},
		{"symlink target cut", false, raw_link("p", slnk, "ne", "", ""), "src/zirf.cpp:@: read: Success\n", false},
		{"hard link checksum", false, raw_link("p", hlnk, "new", zs_sum(0), ""),
		 "Checksum mismatch " + std::to_string(zs_checksum("new", 3)) + ":0 for p\n", false},
		{"hard link mode cut", true, raw_link("p", hlnk, "new", sum_of("new"), "6"),
		 "src/zirf.cpp:@: mode read: Success\n", false},
		{"symlink checksum, bad ones allowed", false, raw_link("p", slnk, "new", zs_sum(9), "777"),
		 "Checksum mismatch " + std::to_string(zs_checksum("new", 3)) + ":9 for p\n", true},
		{"hard link checksum, bad ones allowed", false, raw_link("p", hlnk, "new", zs_sum(0), ""),
		 "Checksum mismatch " + std::to_string(zs_checksum("new", 3)) + ":0 for p\n", true},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		write_file("new", "link target");
		write_file("p", "precious");
		std::map<std::string, std::string> env;
		if (r.allow_bad_crc) env["_ZAV_ALLOW_BAD_CRC"] = "";
		RunResult res = run_zirf({"-i", "-f", r.modes ? "-m" : "-q"}, zs_header(r.modes) + r.record, env);
		EXPECT_EQ(res.status, 1);
		EXPECT_TRUE(err_like(res.err, r.err)) << "stderr: [" << res.err << "]";
		EXPECT_EQ(read_file("p"), "precious");
		EXPECT_NE(inode_of("p"), inode_of("new"));
		EXPECT_EQ(list_tree("."), (Tree{"new", "p"}));
	}
}

TEST_F(ZirfLink, TargetLengths)
{
	std::string longest(1023, 't');
	struct Row {
		const char *name;
		std::string record;
		int status;
		std::string err;
	};
	const Row rows[] = {
		{"symlink of length 0", raw_link("l", "SLNK000000", "", zs_sum(0), "777"), 1, "symlink with 0 length?\n"},
		{"symlink length of letters", raw_link("l", "SLNK00abcd", "", zs_sum(0), "777"), 1,
		 "symlink with 0 length?\n"},
		{"symlink above 1023", raw_link("l", "SLNK001024", std::string(1024, 't'), zs_sum(0), "777"), 1,
		 "Bad link target length 1024 for l\n"},
		{"symlink of negative length", raw_link("l", "SLNK00-001", "", "", ""), 1,
		 "Bad link target length -1 for l\n"},
		{"hard link of length 0", raw_link("h", "HLNK000000", "", zs_sum(0), ""), 1,
		 "Bad link target length 0 for h\n"},
		{"hard link of negative length", raw_link("h", "HLNK00  -5", "", "", ""), 1,
		 "Bad link target length -5 for h\n"},
		{"hard link above 1023", raw_link("h", "HLNK009999", "", "", ""), 1,
		 "Bad link target length 9999 for h\n"},
		{"symlink of 1023", raw_link("l", "SLNK001023", longest, sum_of(longest), "777"), 0, "l\n"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		RunResult res = run_zirf({"-i"}, zs_header(false) + r.record + "0000");
		EXPECT_EQ(res.status, r.status);
		EXPECT_EQ(res.err, r.err);
		if (r.status == 0) {
			EXPECT_EQ(link_of("l"), longest);
			remove_tree("l");
		}
		EXPECT_TRUE(list_tree(".").empty());
	}
}

TEST_F(ZirfLink, ListModeAndOutputOptions)
{
	std::string s = zs_header(false);
	zs_file(s, "f", "abc", false);
	zs_symlink(s, "l", "f");
	zs_hardlink(s, "h", "missing", false);
	zs_end(s);
	struct Row {
		std::vector<std::string> args;
		std::string err, out;
	};
	const Row rows[] = {
		{{"-p"}, "f\nl\nh\n", ""},
		{{"-p", "-e"}, "f\nl\nh\n", "l\nh\n"},
		{{"-p", "-e", "-r"}, "l\rh\r\n", "l\nh\n"},
		{{"-p", "-e", "-q"}, "", "l\nh\n"},
		{{"-p", "-Pz:"}, "z:f\nz:l\nz:h\n", ""},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.args.back());
		RunResult res = run_zirf(r.args, s);
		EXPECT_EQ(res.status, 0);
		EXPECT_EQ(res.err, r.err);
		EXPECT_EQ(res.out, r.out);
	}
	// The target is verified in list mode too.
	std::string bad = raw_link("l", zs_linklen(false, 1), "f", zs_sum(5), "777");
	RunResult res = run_zirf({"-p"}, zs_header(false) + bad);
	EXPECT_EQ(res.status, 1);
	EXPECT_EQ(res.err, "Checksum mismatch 6684774:5 for l\n");
	EXPECT_TRUE(list_tree(".").empty());
}
