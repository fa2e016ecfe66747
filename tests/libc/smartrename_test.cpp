// smartMkdir, and unlink and rename with permission repair.
#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "libc/system.h"
#include "support/support.h"

namespace {

class SmartRename : public TempDir {
protected:
	void SetUp() override
	{
		TempDir::SetUp();
		fast_getcwd_reset();
		char buf[PATH_MAX];
		ASSERT_NE(realpath(".", buf), nullptr);
		W = buf;
	}
	void TearDown() override
	{
		fast_getcwd_reset();
		TempDir::TearDown();
	}
	std::string W;	// the real name of work
};

struct Outcome {
	int rc, err;
	std::string msg;
};

// Runs smartUnlink or smartRename and keeps its result, errno and stderr.
template <class F>
Outcome
outcome(F f)
{
	testing::internal::CaptureStderr();
	errno = 0;
	int rc = f();
	int err = errno;
	return {rc, err, testing::internal::GetCapturedStderr()};
}

TEST_F(SmartRename, SmartMkdir)
{
	ASSERT_EQ(mkdir("d", 0755), 0);
	ASSERT_EQ(symlink("d", "ld"), 0);
	write_file("f", "x");
	// An existing folder: no mkdir, so nothing touches errno.
	errno = 0;
	EXPECT_EQ(smartMkdir("d", 0700), 0);
	EXPECT_EQ(errno, 0);
	EXPECT_EQ(mode_of("d"), 0755u);
	// A link to a folder is no folder: mkdir is called and fails.
	EXPECT_EQ(smartMkdir("ld", 0700), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(smartMkdir("f", 0700), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(smartMkdir("x/y", 0700), -1);
	EXPECT_EQ(errno, ENOENT);
	mode_t old = umask(0);
	EXPECT_EQ(smartMkdir("new", 0711), 0);
	umask(old);
	EXPECT_TRUE(isdir("new"));
	EXPECT_EQ(mode_of("new"), 0711u);
}

TEST_F(SmartRename, UnlinkInAFolderTheCallerMayNotWrite)
{
	ASSERT_EQ(mkdir("ro", 0755), 0);
	write_file("ro/f", "x", 0644);
	ASSERT_EQ(chmod("ro", 0555), 0);
	as_nobody([this] {
		Outcome o = outcome([] { return smartUnlink("ro/f"); });
		EXPECT_EQ(o.rc, -1);
		EXPECT_EQ(o.err, EACCES);
		EXPECT_EQ(o.msg, "Unable to unlink ro/f, dir " + W + "/ro not writable.\n");
		EXPECT_EQ(mode_of("ro/f"), 0644u);
		// The directory part of a bare name is ".".
		ASSERT_EQ(chdir("ro"), 0);
		o = outcome([] { return smartUnlink("f"); });
		EXPECT_EQ(o.err, EACCES);
		EXPECT_EQ(o.msg, "Unable to unlink f, dir " + W + "/ro not writable.\n");
		ASSERT_EQ(chdir(".."), 0);
	});
	EXPECT_TRUE(exists("ro/f"));
}

TEST_F(SmartRename, UnlinkQuietFailures)
{
	struct {
		const char *name;
		int err;
	} rows[] = {{"missing", ENOENT}, {"nodir/f", ENOENT}, {"", ENOENT}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		Outcome o = outcome([&] { return smartUnlink(r.name); });
		EXPECT_EQ(o.rc, -1);
		EXPECT_EQ(o.err, r.err);
		EXPECT_EQ(o.msg, "");
	}
	write_file("f", "x");
	Outcome o = outcome([] { return smartUnlink("f"); });
	EXPECT_EQ(o.rc, 0);
	EXPECT_EQ(o.msg, "");
	EXPECT_FALSE(exists("f"));
}

// A folder cannot be unlinked: the repair is made and kept, and the second
// failure is reported by full name with the first error.
TEST_F(SmartRename, UnlinkOfAFolderKeepsTheRepairedMode)
{
	ASSERT_EQ(mkdir("dir", 0755), 0);
	Outcome o = outcome([] { return smartUnlink("./dir/"); });
	EXPECT_EQ(o.rc, -1);
	const int err = o.err;
	EXPECT_TRUE(err == EISDIR || err == EPERM) << err;
	EXPECT_EQ(o.msg, "unlink: cannot unlink " + W + "/dir, errno = " + std::to_string(err) + "\n");
	EXPECT_EQ(mode_of("dir"), 0700u);

	// Longer than the 1024-byte path buffers: handled all the same, and
	// named as the caller gave it, having no full name that fits.
	std::string deep = "dir";
	while (deep.size() < 1100) {
		deep += "/" + std::string(200, 'd');
		ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
	}
	o = outcome([&] { return smartUnlink(deep.c_str()); });
	EXPECT_EQ(o.rc, -1);
	EXPECT_EQ(o.err, err);
	EXPECT_EQ(o.msg, "unlink: cannot unlink " + deep + ", errno = " + std::to_string(err) + "\n");
	EXPECT_EQ(mode_of(deep), 0700u);
	deep += "/f";
	write_file(deep, "x");
	o = outcome([&] { return smartUnlink(deep.c_str()); });
	EXPECT_EQ(o.rc, 0);
	EXPECT_FALSE(exists(deep.c_str()));
}

// A symbolic link that may not be removed (a sticky folder, another user's
// link) keeps its target's mode: the repair never goes through a link.
TEST_F(SmartRename, RepairNeverFollowsALink)
{
	if (getuid() != 0) GTEST_SKIP() << "needs a link owned by another user";
	ASSERT_EQ(mkdir("sticky", 0755), 0);
	ASSERT_EQ(chmod("sticky", 01777), 0);
	write_file("target", "x", 0644);
	ASSERT_EQ(chown("target", 65534, 65534), 0);
	ASSERT_EQ(symlink((W + "/target").c_str(), "sticky/link"), 0);
	as_nobody([this] {
		Outcome o = outcome([] { return smartUnlink("sticky/link"); });
		EXPECT_EQ(o.rc, -1);
		EXPECT_EQ(o.err, EPERM);
		EXPECT_EQ(mode_of("target"), 0644u);
		EXPECT_EQ(o.msg, "unlink: cannot unlink " + W + "/sticky/link, errno = " +
					 std::to_string(EPERM) + "\n");
	});
	EXPECT_EQ(mode_of("target"), 0644u);

	// The same for a rename onto a link.
	ASSERT_EQ(mkdir("d", 0755), 0);
	ASSERT_EQ(symlink("target", "lt"), 0);
	Outcome o = outcome([] { return smartRename("d", "lt"); });
	EXPECT_EQ(o.rc, -1);
	EXPECT_EQ(o.err, ENOTDIR);
	EXPECT_EQ(o.msg, "");
	EXPECT_EQ(mode_of("target"), 0644u);
}

TEST_F(SmartRename, RenameQuietOutcomes)
{
	write_file("f", "x");
	struct {
		const char *old, *new_;
		int rc, err;
	} rows[] = {
		{"missing", "missing", 0, 0},	 // the same string
		{"missing", "other", -1, ENOENT}, // no new to repair
		{"f", "g", 0, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(std::string(r.old) + " " + r.new_);
		Outcome o = outcome([&] { return smartRename(r.old, r.new_); });
		EXPECT_EQ(o.rc, r.rc);
		if (r.rc) {
			EXPECT_EQ(o.err, r.err);
		}
		EXPECT_EQ(o.msg, "");
	}
	EXPECT_EQ(read_file("g"), "x");
	EXPECT_FALSE(exists("f"));
	EXPECT_EQ(list_tree("."), (std::vector<std::string>{"g"}));
}

TEST_F(SmartRename, RenameWhoseSecondAttemptFails)
{
	ASSERT_EQ(mkdir("a", 0755), 0);
	ASSERT_EQ(mkdir("b", 0755), 0);
	write_file("b/keep", "x");
	Outcome o = outcome([] { return smartRename("a", "./b"); });
	EXPECT_EQ(o.rc, -1);
	EXPECT_TRUE(o.err == ENOTEMPTY || o.err == EEXIST) << o.err;
	EXPECT_EQ(o.msg, "rename: cannot rename from " + W + "/a to " + W + "/b, errno=" +
				 std::to_string(o.err) + "\n");
	EXPECT_EQ(mode_of("b"), 0700u);	// the repair on the destination stays
	EXPECT_TRUE(isdir("a"));

	// Two names of one folder: the second attempt fails, but the full
	// names agree and nothing is reported.
	o = outcome([] { return smartRename("a", "a/."); });
	EXPECT_EQ(o.rc, 0);
	EXPECT_EQ(o.msg, "");
	EXPECT_TRUE(isdir("a"));
}

}  // namespace
