// Starting a program with pipes on any of its standard streams.  The child's
// end of each pipe is put on the calling process's own standard descriptor
// for the length of the start, so the child inherits it; the saved copy goes
// back afterwards.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "libc/system.h"

// my_assert with the expression's text given, for checks made in a loop
// over the three streams.
#define assert_text(e, text) ((e) ? (void)0 : assert_failed(__FILE__, __LINE__, (text)))

// One standard stream of the call.
struct redirect {
	int *want;	// caller's pointer; NULL: the stream is left alone
	int mine;	// the caller's end of the pipe
	int old;	// saved copy of the standard descriptor, -1 until taken
};

static const char *const pipe_check[3] = {"p0[0] > 1", "p1[0] > 1", "p2[0] > 1"};
static const char *const old_check[3] = {"old0 > 0", "old1 > 0", "old2 > 0"};

// Puts the saved copy of stream i back on descriptor i and closes it.
static void
put_back(struct redirect *r, int i)
{
	int rc = dup2(r->old, i);
	assert_text(rc != -1, "rc != -1");
	close(r->old);
	r->old = -1;
}

// Creates the pipe of stream i and puts its child's end on descriptor i.
// -1 (errno set, nothing changed) when the pipe cannot be created.
static int
rewire(struct redirect *r, int i)
{
	int p[2];
	if (pipe(p) != 0) return -1;
	assert_text(p[0] > 1, pipe_check[i]);
	// Standard input reads the pipe; output and error write into it.
	int theirs = i == 0 ? p[0] : p[1];
	r->mine = i == 0 ? p[1] : p[0];
	r->old = dup(i);
	assert_text(r->old > 0, old_check[i]);
	int rc = dup2(theirs, i);
	assert_text(rc != -1, "rc != -1");
	close(theirs);
	// No program started later may hold the caller's end, or its reader
	// would never see end-of-file.
	fcntl(r->mine, F_SETFD, FD_CLOEXEC);
	return 0;
}

pid_t
spawnvpio(int *fd0, int *fd1, int *fd2, char **av)
{
	struct redirect r[3] = {{fd0, -1, -1}, {fd1, -1, -1}, {fd2, -1, -1}};

	for (int i = 0; i < 3; i++) {
		if (!r[i].want || rewire(&r[i], i) == 0) continue;
		int e = errno;
		syserr("pipe");
		for (int j = 0; j < i; j++) {
			if (!r[j].want) continue;
			put_back(&r[j], j);
			close(r[j].mine);
		}
		errno = e;
		return -1;
	}
	pid_t pid = zav_spawnvp(SPAWN_NOWAIT, av[0], av);
	int e = errno;
	for (int i = 0; i < 3; i++) {
		if (!r[i].want) continue;
		put_back(&r[i], i);
		if (pid < 0) {
			close(r[i].mine);
			r[i].mine = -1;
		}
		*r[i].want = r[i].mine;
	}
	errno = e;
	return pid;
}
