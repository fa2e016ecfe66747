#include "support/power_cut.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/fs.h"

namespace {

long
now_ms()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

void
pause_ms(long ms)
{
	struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
	while (nanosleep(&t, &t) != 0 && errno == EINTR) {
	}
}

std::string
error_text(const std::string &what, int err)
{
	return what + ": " + strerror(err);
}

// The program name found on PATH or in the folders of root's tools, which
// an ordinary user's PATH leaves out; "" when it is nowhere.
std::string
find_program(const std::string &name)
{
	if (name.find('/') != std::string::npos) return name;
	const char *env = getenv("PATH");
	std::string path = std::string(env ? env : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
	size_t start = 0;
	while (start <= path.size()) {
		size_t end = path.find(':', start);
		if (end == std::string::npos) end = path.size();
		std::string dir = path.substr(start, end - start);
		if (!dir.empty()) {
			std::string full = dir + "/" + name;
			if (access(full.c_str(), X_OK) == 0) return full;
		}
		start = end + 1;
	}
	return "";
}

// In a forked child: dies with its parent, standard input from in (or
// /dev/null), output to out, in cwd; then execs argv.  Never returns.
[[noreturn]] void
exec_child(const std::vector<std::string> &argv, const std::string &cwd, int in, int out)
{
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	signal(SIGPIPE, SIG_DFL);
	alarm(0);
	if (in < 0) in = open("/dev/null", O_RDONLY);
	if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
	if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
	std::vector<char *> av;
	for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
	av.push_back(nullptr);
	std::string prog = find_program(argv[0]);
	execv(prog.empty() ? argv[0].c_str() : prog.c_str(), av.data());
	_exit(127);
}

int
status_of(int st)
{
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// What the file at path holds; "" when it cannot be read.
std::string
file_text(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) return "";
	std::string text = read_all(fd);
	close(fd);
	return text;
}

bool
mounted_at(const std::string &path)
{
	struct stat a, b;
	if (stat(path.c_str(), &a) != 0 || stat((path + "/..").c_str(), &b) != 0) return false;
	return a.st_dev != b.st_dev;
}

// Attaches a free loop device to file (read-only, or with direct I/O when
// the kernel permits it), to be detached by the kernel once its last user
// has closed it.  The device's descriptor (its user until the caller closes
// it) and *dev; -1 with *why.
int
loop_attach(const std::string &file, bool read_only, std::string *dev, std::string *why)
{
	int backing = open(file.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
	if (backing < 0) {
		*why = error_text(file, errno);
		return -1;
	}
	int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	if (ctl < 0) {
		*why = error_text("/dev/loop-control", errno);
		close(backing);
		return -1;
	}
	int fd = -1;
	*why = "no free loop device";
	// Another process may take the free device first: then try the next.
	for (int tries = 0; tries < 20 && fd < 0; tries++) {
		int n = ioctl(ctl, LOOP_CTL_GET_FREE);
		if (n < 0) {
			*why = error_text("LOOP_CTL_GET_FREE", errno);
			break;
		}
		std::string name = "/dev/loop" + std::to_string(n);
		int lfd = -1;
		for (int wait = 0; wait < 100 && lfd < 0; wait++) {
			lfd = open(name.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
			if (lfd < 0 && errno != ENOENT) break;
			if (lfd < 0) pause_ms(10);  // the node is still being made
		}
		if (lfd < 0) {
			*why = error_text(name, errno);
			continue;
		}
		struct loop_config cfg;
		memset(&cfg, 0, sizeof cfg);
		cfg.fd = (unsigned)backing;
		cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : LO_FLAGS_DIRECT_IO);
		int r = ioctl(lfd, LOOP_CONFIGURE, &cfg);
		if (r != 0 && errno == EINVAL && !read_only) {
			cfg.info.lo_flags &= ~LO_FLAGS_DIRECT_IO;  // a kernel that refuses it
			r = ioctl(lfd, LOOP_CONFIGURE, &cfg);
		}
		if (r == 0) {
			fd = lfd;
			*dev = name;
			why->clear();
		} else {
			*why = error_text("LOOP_CONFIGURE " + name, errno);
			close(lfd);
			if (errno != EBUSY) break;
		}
	}
	close(ctl);
	close(backing);
	return fd;
}

// Waits until the loop device dev has let its file go (the last close of an
// autoclear device detaches it).
bool
loop_gone(const std::string &dev, int limit_ms)
{
	std::string file = "/sys/block/" + dev.substr(dev.rfind('/') + 1) + "/loop/backing_file";
	long deadline = now_ms() + limit_ms;
	while (access(file.c_str(), F_OK) == 0) {
		if (now_ms() > deadline) return false;
		pause_ms(5);
	}
	return true;
}

// Unmounts path, waiting a little while it is busy (a process that has just
// ended may still hold it); as a last resort detaches it.  "" or what went
// wrong.
std::string
unmount(const std::string &path)
{
	for (int tries = 0; tries < 100; tries++) {
		if (umount2(path.c_str(), 0) == 0) return "";
		if (errno != EBUSY) return error_text("umount " + path, errno);
		pause_ms(20);
	}
	umount2(path.c_str(), MNT_DETACH);
	return "umount " + path + ": busy (detached)";
}

// Loop device over image, then mount at mnt; "" or what failed.
std::string
mount_image(const std::string &image, const std::string &mnt, unsigned long flags, const std::string &data,
	    std::string *dev)
{
	std::string why;
	int lfd = loop_attach(image, flags & MS_RDONLY, dev, &why);
	if (lfd < 0) return why;
	if (mount(dev->c_str(), mnt.c_str(), "ext4", flags, data.c_str()) != 0) why = error_text("mount " + image, errno);
	close(lfd);  // the mount holds the device now; without one it detaches
	if (!why.empty()) loop_gone(*dev, 5000);
	return why;
}

}  // namespace

PowerDisk::~PowerDisk() { disk_down(this); }

std::string
power_cut_unavailable(const std::string &server)
{
#ifndef ZIRF_HAVE_FUSE3
	(void)server;
	return "built without libfuse3 (Debian: libfuse3-dev)";
#else
	if (geteuid() != 0) return "needs root, for loop devices and mounts";
	if (access(server.c_str(), X_OK) != 0) return error_text(server, errno);
	if (access("/dev/fuse", R_OK | W_OK) != 0) return error_text("/dev/fuse", errno);
	if (access("/dev/loop-control", R_OK | W_OK) != 0) return error_text("no loop devices: /dev/loop-control", errno);
	for (const char *tool : {"mkfs.ext4", "e2fsck"})
		if (find_program(tool).empty()) return std::string("no ") + tool + " (Debian: e2fsprogs)";
	return "";
#endif
}

std::string
private_mounts()
{
	if (unshare(CLONE_NEWNS) != 0) return error_text("unshare(CLONE_NEWNS)", errno);
	if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return error_text("mount --make-rprivate /", errno);
	return "";
}

ToolRun
run_tool(const std::vector<std::string> &argv, const std::string &cwd, unsigned limit)
{
	ToolRun r;
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0) {
		r.out = error_text("pipe", errno);
		return r;
	}
	pid_t pid = fork();
	if (pid == 0) exec_child(argv, cwd, -1, fds[1]);
	close(fds[1]);
	if (pid < 0) {
		r.out = error_text("fork", errno);
		close(fds[0]);
		return r;
	}
	long deadline = now_ms() + (long)limit * 1000;
	bool late = false;
	for (;;) {
		struct pollfd p = {fds[0], POLLIN, 0};
		long left = deadline - now_ms();
		if (left <= 0) {
			late = true;
			break;
		}
		if (poll(&p, 1, (int)left) < 0 && errno != EINTR) break;
		if (!(p.revents & (POLLIN | POLLHUP))) continue;
		char buf[4096];
		ssize_t n = read(fds[0], buf, sizeof buf);
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) break;
		r.out.append(buf, (size_t)n);
	}
	close(fds[0]);
	if (late) kill(pid, SIGKILL);
	int st = 0;
	if (waitpid(pid, &st, 0) == pid) r.status = status_of(st);
	if (late) r.out += "\n(killed after " + std::to_string(limit) + " s)";
	return r;
}

pid_t
start_tool(const std::vector<std::string> &argv, const std::string &cwd, int in, const std::string &out,
	   std::string *why)
{
	int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		*why = error_text(out, errno);
		return -1;
	}
	pid_t pid = fork();
	if (pid == 0) exec_child(argv, cwd, in, fd);
	if (pid < 0) *why = error_text("fork", errno);
	close(fd);
	return pid;
}

int
wait_tool(pid_t pid, int limit_ms, bool *killed)
{
	if (killed) *killed = false;
	if (pid <= 0) return -1;
	long deadline = now_ms() + limit_ms;
	int st = 0;
	for (;;) {
		pid_t w = waitpid(pid, &st, WNOHANG);
		if (w == pid) return status_of(st);
		if (w < 0 && errno != EINTR) return -1;
		if (now_ms() > deadline) break;
		pause_ms(2);
	}
	kill(pid, SIGKILL);
	if (killed) *killed = true;
	return waitpid(pid, &st, 0) == pid ? status_of(st) : -1;
}

int
disk_up(PowerDisk *d, const std::string &dir, const std::string &server, const DiskShape &shape,
	std::string *why)
{
	d->dir = dir;
	d->mnt = dir + "/mnt";
	d->ctl = dir + "/fuse/ctl";
	const std::string backing = dir + "/backing", fuse = dir + "/fuse";
	if (mkdir(dir.c_str(), 0700) != 0 || mkdir(d->mnt.c_str(), 0755) != 0 || mkdir(fuse.c_str(), 0755) != 0) {
		*why = error_text("mkdir in " + dir, errno);
		return DISK_FAILED;
	}
	int fd = open(backing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0 || ftruncate(fd, (off_t)shape.size_mb << 20) != 0) {
		*why = error_text(backing, errno);
		if (fd >= 0) close(fd);
		return DISK_FAILED;
	}
	close(fd);
	// Blocks of 4 KiB, as on a disk of usual size (mkfs.ext4 takes 1 KiB
	// for one this small); the inode tables and the journal written out
	// now, not by the kernel in the background once mounted.
	ToolRun mk;
	if (shape.ext4)
		mk = run_tool({"mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0",
			       backing});
	if (shape.ext4 && mk.status != 0) {
		*why = "mkfs.ext4 (status " + std::to_string(mk.status) + "): " + mk.out;
		return DISK_FAILED;
	}

	d->server = start_tool({server, backing, fuse}, "", -1, dir + "/server.log", why);
	if (d->server < 0) return DISK_FAILED;
	long deadline = now_ms() + 10000;
	struct stat st;
	while (!(stat((fuse + "/disk").c_str(), &st) == 0 && mounted_at(fuse))) {
		int status = 0;
		if (waitpid(d->server, &status, WNOHANG) == d->server) {
			d->server = -1;
			std::string log = file_text(dir + "/server.log");
			*why = "volatile_disk ended (status " + std::to_string(status_of(status)) + "): " + log;
			// A kernel without FUSE, or a sandbox that permits no mount.
			bool refused = log.find("No such device") != std::string::npos ||
				       log.find("Operation not permitted") != std::string::npos;
			return refused ? DISK_UNAVAILABLE : DISK_FAILED;
		}
		if (now_ms() > deadline) {
			*why = "volatile_disk did not mount " + fuse + " within 10 s";
			return DISK_FAILED;
		}
		pause_ms(5);
	}
	d->fuse_mounted = true;

	int lfd = loop_attach(fuse + "/disk", false, &d->loop, why);
	if (lfd < 0) return DISK_FAILED;
	if (!shape.ext4) {
		d->loop_fd = lfd;
		return DISK_UP;
	}
	if (mount(d->loop.c_str(), d->mnt.c_str(), "ext4", 0, shape.options.c_str()) != 0) {
		int err = errno;
		*why = error_text("mount ext4 on " + d->loop, err);
		close(lfd);
		return err == ENODEV || err == EPERM ? DISK_UNAVAILABLE : DISK_FAILED;
	}
	close(lfd);
	d->ext4_mounted = true;
	return DISK_UP;
}

bool
disk_cut(PowerDisk *d, const std::string &image, std::string *why)
{
	int fd = open(d->ctl.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0) {
		*why = error_text(d->ctl, errno);
		return false;
	}
	std::string cmd = "cut " + image + "\n";
	ssize_t n = write(fd, cmd.data(), cmd.size());
	int err = errno;
	close(fd);
	if (n != (ssize_t)cmd.size()) {
		*why = error_text("cut " + image, n < 0 ? err : EIO);
		return false;
	}
	return true;
}

std::map<std::string, unsigned long>
disk_counters(const PowerDisk &d)
{
	std::map<std::string, unsigned long> c;
	std::string text = file_text(d.ctl);
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos) end = text.size();
		std::string line = text.substr(at, end - at);
		size_t sp = line.find(' ');
		if (sp != std::string::npos) c[line.substr(0, sp)] = strtoul(line.c_str() + sp + 1, nullptr, 10);
		at = end + 1;
	}
	return c;
}

std::string
disk_down(PowerDisk *d)
{
	std::string why;
	auto note = [&why](const std::string &s) {
		if (!s.empty()) why += (why.empty() ? "" : "; ") + s;
	};
	if (d->ext4_mounted) {
		note(unmount(d->mnt));
		d->ext4_mounted = false;
	}
	if (d->loop_fd >= 0) {
		close(d->loop_fd);
		d->loop_fd = -1;
	}
	if (!d->loop.empty()) {
		if (!loop_gone(d->loop, 5000)) note(d->loop + " still attached after 5 s");
		d->loop.clear();
	}
	// Unmounted, the server ends by itself; one that does not is stopped.
	if (d->fuse_mounted) {
		note(unmount(d->dir + "/fuse"));
		d->fuse_mounted = false;
	}
	if (d->server > 0) {
		bool killed = false;
		int status = wait_tool(d->server, 5000, &killed);
		if (killed) note("volatile_disk killed after 5 s");
		else if (status != 0) note("volatile_disk ended with status " + std::to_string(status));
		d->server = -1;
	}
	return why;
}

std::string
recover_image(const std::string &image, const std::string &mnt,
	      const std::function<void(const std::string &root)> &look)
{
	std::string dev;
	std::string why = mount_image(image, mnt, 0, "", &dev);
	if (!why.empty()) return "after the cut: " + why;
	why = unmount(mnt);
	if (!loop_gone(dev, 5000)) why += dev + " still attached after 5 s";
	if (!why.empty()) return why;
	ToolRun fsck = run_tool({"e2fsck", "-fn", image});
	if (fsck.status != 0) return "e2fsck -fn (status " + std::to_string(fsck.status) + "): " + fsck.out;
	why = mount_image(image, mnt, MS_RDONLY, "", &dev);
	if (!why.empty()) return "read-only: " + why;
	look(mnt);
	why = unmount(mnt);
	loop_gone(dev, 5000);
	return why;
}
