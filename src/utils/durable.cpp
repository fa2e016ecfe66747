// Durable mode (see durable.h).
#include "utils/durable.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <vector>

namespace {

// One descriptor of each file system written on, held for the last sync.
struct noted_fs {
	dev_t dev;
	int fd;
};

std::mutex m;
std::vector<noted_fs> noted;	// guarded by m

// Holds a descriptor of the file system that fd (a file, or a folder, held
// O_PATH or not) is on, one that syncfs takes, unless one is held already;
// m is held.  That descriptor, or -1 with errno.
int
hold(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0) return -1;
	for (const noted_fs &n : noted) {
		if (n.dev == st.st_dev) return n.fd;
	}
	// A folder held O_PATH serves lookups only; its own "." opened reads.
	int held = S_ISDIR(st.st_mode) ? openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
				       : fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (held < 0) return -1;
	try {
		noted.push_back({st.st_dev, held});
	} catch (const std::bad_alloc &) {
		close(held);
		errno = ENOMEM;
		return -1;
	}
	return held;
}

}	// namespace

void
durable_begin(void)
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
		rl.rlim_cur = rl.rlim_max;
		(void)setrlimit(RLIMIT_NOFILE, &rl);
	}
	// The folder the tree goes into, whatever is made in it.
	int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0) {
		(void)durable_note(fd);
		close(fd);
	}
}

void
durable_write_back(int fd)
{
	(void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int
durable_sync(const int *fds, size_t n)
{
	// A batch's files are mostly on one file system; past the first few,
	// each is synced again rather than remembered (nothing is allocated
	// here: a worker calls it with no memory to spare).
	int done[16];
	size_t synced = 0;
	for (size_t i = 0; i < n; i++) {
		int held;
		{
			std::lock_guard<std::mutex> lk(m);
			held = hold(fds[i]);
		}
		if (held < 0) return -1;
		bool seen = false;
		for (size_t k = 0; k < synced; k++) seen = seen || done[k] == held;
		if (seen) continue;
		if (syncfs(held) != 0) return -1;
		if (synced < sizeof done / sizeof *done) done[synced++] = held;
	}
	return 0;
}

int
durable_note(int fd)
{
	std::lock_guard<std::mutex> lk(m);
	return hold(fd) < 0 ? -1 : 0;
}

int
durable_end(void)
{
	std::lock_guard<std::mutex> lk(m);
	int r = 0, e = 0;
	for (const noted_fs &n : noted) {
		if (syncfs(n.fd) != 0 && r == 0) {
			r = -1;
			e = errno;
		}
		close(n.fd);
	}
	noted.clear();
	if (r) errno = e;
	return r;
}
