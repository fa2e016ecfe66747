// A descriptor closed on every way out of a function, errno kept, for the
// tool and the programs beside it (mkzirf's stream writer), unless it is
// released to a new owner on the way that keeps it.
#ifndef UTILS_FD_GUARD_H
#define UTILS_FD_GUARD_H

#include <errno.h>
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

#endif
