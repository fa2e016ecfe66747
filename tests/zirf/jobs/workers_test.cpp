// How many workers -jN and -j0 start: never more than the file system
// gains from, whatever was asked.
#include <linux/magic.h>
#include <sched.h>
#include <sys/statfs.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "utils/jobs.h"

TEST(JobsWorkers, BoundedByWhatTheFileSystemGainsFrom)
{
	const struct {
		unsigned long type;	// as statfs gives it (a long, negative on 32 bits)
		int groups;
		int most;
	} rows[] = {
		{BTRFS_SUPER_MAGIC, 0, 1},
		{XFS_SUPER_MAGIC, 0, 4},
		{XFS_SUPER_MAGIC, 16, 16},
		{XFS_SUPER_MAGIC, 1000, JOBS_WORKERS_MAX},
		{EXT4_SUPER_MAGIC, 0, JOBS_WORKERS_MAX},
		{TMPFS_MAGIC, 0, JOBS_WORKERS_MAX},
		{0x12345678, 0, JOBS_WORKERS_MAX},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(jobs_creators((long)r.type, r.groups), r.most) << std::hex << r.type << " " << r.groups;
	}

	// Here, on the current folder's file system (not xfs on this
	// machine's test folders, whose groups are not looked at here).
	struct statfs fs;
	ASSERT_EQ(statfs(".", &fs), 0);
	if ((unsigned long)fs.f_type == XFS_SUPER_MAGIC) GTEST_SKIP() << "the test folder is on xfs";
	const int here = jobs_creators((long)fs.f_type, 0);
	cpu_set_t cpus;
	ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
	const int mine = CPU_COUNT(&cpus);
	EXPECT_EQ(jobs_workers(JOBS_AUTO), std::max(1, std::min({mine, JOBS_AUTO_MAX, here})));
	for (int asked : {1, 2, 8, 64}) EXPECT_EQ(jobs_workers(asked), std::min(asked, here)) << asked;
}
