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

// Starts the program found by which(cmdname) with the argument vector av
// (neither copied nor freed).  flags: SPAWN_WAIT waits and returns the raw
// wait status (-1 when waitpid fails); SPAWN_NOWAIT returns the child's pid
// at once; SPAWN_DETACH also returns the pid, and the child calls setsid
// (unless "_NO_SETSID" is set) and closes descriptors 0 to 99.  Otherwise the
// child keeps 0 to 2 and closes 3 to 99.  spawn_preHook, when set, runs in the
// calling process just before the fork.  -1 when nothing is found (no hook
// call, no child) or fork fails, with errno from the failed call.  Prints
// nothing; a program that cannot be executed ends its child with exit code 19
// after a report on the child's standard error.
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
