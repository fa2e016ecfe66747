// A small program for the process tests.  It runs its arguments as a list of
// steps, in order:
//   to FILE     standard output goes to FILE (created or truncated) from now on
//   fds         prints "N DEV:INO" for every open descriptor N below 1024
//   cat         copies standard input to standard output until end-of-file
//   out TEXT    prints TEXT and a newline on standard output
//   err TEXT    prints TEXT and a newline on standard error
//   args ...    prints the number of the remaining arguments, then each on its
//               own line, and stops
//   sid         prints "sid 1" when the program leads its own session, else
//               "sid 0"
//   env NAME    prints the value of NAME, or "(unset)"
//   sleep N     sleeps N seconds
//   exit N      ends with exit code N
//   kill SIG    sends itself signal number SIG
// With no step left it ends with exit code 0; a bad step ends it with 100.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

static void
put(int fd, const std::string &s)
{
	size_t done = 0;
	while (done < s.size()) {
		ssize_t n = write(fd, s.data() + done, s.size() - done);
		if (n <= 0) exit(101);
		done += (size_t)n;
	}
}

static void
to(const char *file)
{
	int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0) exit(102);
	if (fd != 1) {
		dup2(fd, 1);
		close(fd);
	}
}

static void
fds()
{
	std::string text;
	for (int fd = 0; fd < 1024; fd++) {
		struct stat st;
		if (fstat(fd, &st) != 0) continue;
		text += std::to_string(fd) + " " + std::to_string((unsigned long)st.st_dev) + ":" +
			std::to_string((unsigned long)st.st_ino) + "\n";
	}
	put(1, text);
}

static void
cat()
{
	char buf[4096];
	ssize_t n;
	while ((n = read(0, buf, sizeof buf)) > 0) put(1, std::string(buf, (size_t)n));
}

static void
args(int ac, char **av, int i)
{
	std::string text = std::to_string(ac - i) + "\n";
	for (; i < ac; i++) text += std::string(av[i]) + "\n";
	put(1, text);
}

// Runs a step that takes one argument; -1 for an unknown step.
static int
step_with_arg(const std::string &step, const char *arg)
{
	if (step == "to") {
		to(arg);
	} else if (step == "out" || step == "err") {
		put(step == "out" ? 1 : 2, std::string(arg) + "\n");
	} else if (step == "env") {
		const char *v = getenv(arg);
		put(1, std::string(v ? v : "(unset)") + "\n");
	} else if (step == "sleep") {
		sleep((unsigned)atoi(arg));
	} else if (step == "exit") {
		exit(atoi(arg));
	} else if (step == "kill") {
		kill(getpid(), atoi(arg));
	} else {
		return -1;
	}
	return 0;
}

int
main(int ac, char **av)
{
	for (int i = 1; i < ac; i++) {
		std::string step = av[i];
		if (step == "fds") {
			fds();
		} else if (step == "cat") {
			cat();
		} else if (step == "sid") {
			put(1, getsid(0) == getpid() ? "sid 1\n" : "sid 0\n");
		} else if (step == "args") {
			args(ac, av, i + 1);
			return 0;
		} else if (i + 1 >= ac || step_with_arg(step, av[i + 1]) != 0) {
			return 100;
		} else {
			i++;
		}
	}
	return 0;
}
