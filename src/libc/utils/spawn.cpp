// Starting a program in a child process: the one place of the library that
// creates processes.
#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libc/system.h"

void (*spawn_preHook)(int flags, char **av) = 0;

// The child's side of zav_spawnvp: never returns.  Only async-signal-safe
// calls come before execv.  When execv fails the report goes through stdio:
// the library runs in one thread, so no stdio lock can be held at the fork,
// and _exit keeps the buffers the child inherited from being flushed twice.
[[noreturn]] static void
start_child(int detach, int new_session, const char *path, char **av)
{
	if (new_session) setsid();
	for (int fd = detach ? 0 : 3; fd < 100; fd++) close(fd);
	execv(path, av);
	syserr(path);
	_exit(19);
}

// The program is found before the fork, so that a name that cannot be found
// is told to the caller without any process being made.
pid_t
zav_spawnvp(int flags, char *cmdname, char **av)
{
	char *path = which(cmdname);
	if (!path) return -1;

	if (spawn_preHook) spawn_preHook(flags, av);
	int detach = (flags & SPAWN_DETACH) != 0;
	// Read after the hook, which may change the environment, and before the
	// fork: getenv is not async-signal-safe.
	int new_session = detach && !getenv("_NO_SETSID");

	pid_t pid = fork();
	if (pid == 0) start_child(detach, new_session, path, av);
	int e = errno;
	free(path);
	if (pid < 0) {
		errno = e;
		return -1;
	}
	if (flags & (SPAWN_NOWAIT | SPAWN_DETACH)) return pid;

	int status;
	if (waitpid(pid, &status, 0) != pid) status = -1;
	return status;
}
