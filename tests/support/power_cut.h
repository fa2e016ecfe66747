// A disk whose power a test cuts, for the tests of what stays on stable
// storage.  No GoogleTest here: every helper reports through its result.
//
// The stack, from the bottom:
//
//   BACKING      a regular file under the test's folder: the disk's stable
//                storage (mkfs.ext4 makes the file system on it first)
//   volatile_disk  a FUSE server of the tests' own (volatile_disk.cpp) that
//                shows BACKING as the file fuse/disk; what is written there
//                stays in a volatile cache in the server until a flush
//                (fsync, fdatasync, or a close) moves it to BACKING
//   loop device  over fuse/disk, with direct I/O: the block device.  The
//                loop driver turns the block layer's flush requests (a file
//                system's cache flushes, and the flushes that stand in for
//                FUA writes, which loop does not offer) into fsync of
//                fuse/disk, that is into the server's flush
//   ext4         mounted at mnt, where the program under test writes
//
// A cut (disk_cut) copies BACKING, between two requests of the server, to
// an image file: exactly what the disk holds on stable storage at that
// instant; every write not yet flushed is missing from it, as from a disk
// whose cache lost its power.  The disk itself goes on, so one run can be
// cut at many instants.  recover_image then does with the image what the
// next boot would: mounts it (the journal is replayed, the orphan inodes of
// unnamed files are freed), unmounts it, checks it with e2fsck, and shows it
// mounted read-only.
//
// Everything needs root.  Run it in a child of its own that has called
// private_mounts: the mounts then vanish with the child however it ends;
// the loop devices detach themselves once unmounted (autoclear), and every
// process started here dies with its parent (PR_SET_PDEATHSIG).
#ifndef TESTS_SUPPORT_POWER_CUT_H
#define TESTS_SUPPORT_POWER_CUT_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// Why the disk cannot be made here: not root, no /dev/fuse, no loop
// devices, no mkfs.ext4 or e2fsck, a build without libfuse3 or without the
// server program; "" when nothing is missing as far as can be seen without
// mounting.
std::string power_cut_unavailable(const std::string &server);

// Gives the calling process a mount namespace of its own, in which no mount
// is shared with the parent's.  "" or why not.
std::string private_mounts();

// A program that ran to its end: its exit code, or 128 + the signal that
// ended it (-1 when it could not be started), and what it wrote on its
// standard output and error, together.
struct ToolRun {
	int status = -1;
	std::string out;
};

// Runs argv (argv[0] a path, or a name found on PATH, /usr/sbin or /sbin)
// in cwd (empty: the current folder) with standard input from /dev/null;
// kills it after limit seconds.
ToolRun run_tool(const std::vector<std::string> &argv, const std::string &cwd = "", unsigned limit = 20);

// Starts argv in cwd with standard input from in and standard output and
// error into the file out (created or truncated); it dies with the caller.
// The pid, or -1 with *why.
pid_t start_tool(const std::vector<std::string> &argv, const std::string &cwd, int in, const std::string &out,
		 std::string *why);

// Waits up to limit_ms milliseconds for pid to end, then kills it (SIGKILL)
// and reaps it.  Its status as for ToolRun; *killed tells whether it had to
// be killed.
int wait_tool(pid_t pid, int limit_ms, bool *killed = nullptr);

// The disk: its folder holds BACKING ("backing"), the FUSE mount ("fuse"),
// the ext4 mount ("mnt") and the server's messages ("server.log").  The
// destructor takes everything down that is still up (disk_down).
struct PowerDisk {
	PowerDisk() = default;
	~PowerDisk();
	PowerDisk(const PowerDisk &) = delete;
	PowerDisk &operator=(const PowerDisk &) = delete;

	std::string dir;
	std::string mnt;	// where the ext4 is mounted
	std::string ctl;	// the server's control file
	pid_t server = -1;
	std::string loop;	// the loop device over fuse/disk while it is attached
	int loop_fd = -1;	// without an ext4: the device, open
	bool fuse_mounted = false;
	bool ext4_mounted = false;
};

// What disk_up gives: the disk is up; it cannot be had here (a kernel
// without ext4 or FUSE, mounts not permitted); or it failed.
enum { DISK_UP = 0, DISK_UNAVAILABLE = 1, DISK_FAILED = -1 };

// The disk to make.
struct DiskShape {
	unsigned size_mb = 64;
	bool ext4 = true;	// false: the loop device alone, d->loop, for blocks
	std::string options;	// the ext4's mount options, "" for the defaults
};

// Makes the disk in dir (a new folder, made here) with the server program server,
// and mounts its ext4 at d->mnt.  DISK_UP, or the other two with *why.
int disk_up(PowerDisk *d, const std::string &dir, const std::string &server, const DiskShape &shape,
	    std::string *why);

// Cuts the power now: image, a new file, receives what the disk holds on
// stable storage.  false with *why.
bool disk_cut(PowerDisk *d, const std::string &image, std::string *why);

// The server's counters (writes, flushes, blocks_flushed, volatile, cuts);
// empty when they cannot be read.
std::map<std::string, unsigned long> disk_counters(const PowerDisk &d);

// Unmounts the ext4 (whatever still runs in it must have ended), waits for
// the loop device to detach, stops the server and removes the FUSE mount.
// Does what is left to do; "" or what went wrong (all of it tried all the
// same).
std::string disk_down(PowerDisk *d);

// Boots image, which a cut left, as the machine would once the power is
// back (mount, unmount, e2fsck -fn), then mounts it read-only at mnt (an
// empty folder), calls look(mnt) and unmounts it.  The image is changed (the
// journal replayed).  "" when look ran; else what failed: a mount, or
// e2fsck's report of an inconsistent file system.
std::string recover_image(const std::string &image, const std::string &mnt,
			  const std::function<void(const std::string &root)> &look);

#endif
