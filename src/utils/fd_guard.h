// A descriptor closed on every way out of a function, errno kept, unless it
// is released to a new owner on the way that keeps it; and the standard
// descriptors made sure of at start.  For the tool and the programs beside
// it (mkzirf and its stream writer).
#ifndef UTILS_FD_GUARD_H
#define UTILS_FD_GUARD_H

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

struct fd_guard {
	int fd;
	explicit fd_guard(int f) : fd(f) {}
	~fd_guard()
	{
		if (fd >= 0) {
			int e = errno;
			close(fd);
			errno = e;
		}
	}
	// The descriptor, no longer closed here: the caller owns it now.
	int release()
	{
		int f = fd;
		fd = -1;
		return f;
	}
	fd_guard(const fd_guard &) = delete;
	fd_guard &operator=(const fd_guard &) = delete;
};

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, before
// a program opens anything: a file or folder opened later would take the
// lowest free number, and be read as standard input or written into as
// standard output or error.  A bit (1 << fd) for each that was closed; -1
// with errno when /dev/null cannot be opened.
inline int
open_standard_fds(void)
{
	int closed = 0;
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
		// Those below fd are open, so the lowest free number is fd.
		int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
		if (got >= 0 && got != fd) {
			int moved = dup2(got, fd);
			int e = errno;
			close(got);
			errno = e;
			got = moved;
		}
		if (got < 0) return -1;
		closed |= 1 << fd;
	}
	return closed;
}

#endif
