// Command pipelines without a shell, and tracked pipe streams.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libc/system.h"

// Tracked pipe streams.  An entry is free when pids is NULL; both searches run
// from entry 0 upward.  Filled only by safe_popen and popenvp, emptied only by
// safe_pclose.
static struct {
	FILE *pf;
	char **pids;
} child[MAX_POPEN];

int
safe_fclose(FILE *f)
{
	if (!f) {
		errno = EBADF;
		return EOF;
	}
	int j;
	for (j = 0; j < MAX_POPEN; j++) {
		if (child[j].pf == f) break;
	}
	// A tracked stream is closed with safe_pclose, which reaps its processes.
	my_assert(j == MAX_POPEN);
	return fclose(f);
}

// ---- Pipelines ------------------------------------------------------------

// A command has at most 98 words: the vector also holds the NULL that ends
// them, and fewer than all of its 100 entries may be in use.
static constexpr int max_words = 98;

// Working state of one spawn_pipeline call.
struct pipeline {
	const char *cmd;	// the whole command string, for messages
	char **tokens;		// shellSplit(cmd); av points into it
	char *av[100];		// words of the command being collected
	int ac;			// number of words in av
	int savefd[3];		// the caller's descriptors 0 to 2
	char **pids;		// started commands, in pipeline order
};

enum op_kind { OP_PIPE, OP_IN, OP_OUT, OP_APPEND, OP_DUP, OP_UNKNOWN };

struct op {
	op_kind kind;
	int target;	// descriptor redirected
	int source;	// for OP_DUP: the descriptor copied
};

static int
is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// The meaning of operator token t.  Redirections of descriptors 3 to 9 are
// not handled: no started program would see them, and the caller's own
// descriptor would be replaced behind its back.
static op
classify(const char *t)
{
	if (strcmp(t, "|") == 0) return {OP_PIPE, -1, -1};
	if (strcmp(t, "<") == 0) return {OP_IN, 0, -1};
	if (strcmp(t, ">") == 0) return {OP_OUT, 1, -1};
	if (strcmp(t, ">>") == 0) return {OP_APPEND, 1, -1};
	if (!is_digit(t[0]) || t[0] > '2') return {OP_UNKNOWN, -1, -1};
	int d = t[0] - '0';
	if (t[1] == '<' && !t[2]) return {OP_IN, d, -1};
	if (t[1] == '>' && !t[2]) return {OP_OUT, d, -1};
	if (t[1] == '>' && t[2] == '&' && is_digit(t[3]) && !t[4]) return {OP_DUP, d, t[3] - '0'};
	return {OP_UNKNOWN, -1, -1};
}

// The marker byte after the text tells an operator from a quoted word.
static int
is_operator(const char *tok)
{
	return tok[strlen(tok) + 1] != 0;
}

static int
add_word(pipeline *pl, char *word)
{
	if (pl->ac == max_words) {
		fprintf(stderr, "Too many words in (%s)\n", pl->cmd);
		return -1;
	}
	pl->av[pl->ac++] = word;
	return 0;
}

// A command string with no word, with a "|" at either end, or with two "|"
// and no word between them is refused like an operator that is not handled.
static int
refuse_empty(pipeline *pl)
{
	fprintf(stderr, "Empty command in (%s)\n", pl->cmd);
	return -1;
}

// Starts the collected command (at least one word) on the descriptors as
// they stand; its pid, or -1 when it cannot be started.
static pid_t
start_command(pipeline *pl)
{
	my_assert(pl->ac > 0);
	pl->av[pl->ac] = 0;
	pl->ac = 0;
	return zav_spawnvp(SPAWN_NOWAIT, pl->av[0], pl->av);
}

static void
add_pid(pipeline *pl, pid_t pid)
{
	pl->pids = addLine(pl->pids, (char *)(intptr_t)pid);
}

// At "|": starts the collected command writing into a new pipe, and makes
// the pipe the next command's standard input.  0, or -1 to abandon.
static int
start_piped(pipeline *pl)
{
	if (pl->ac == 0) return refuse_empty(pl);
	int p[2];
	if (pipe(p) != 0) {
		syserr("pipe");
		return -1;
	}
	dup2(p[1], 1);
	close(p[1]);
	fcntl(p[0], F_SETFD, FD_CLOEXEC);
	pid_t pid = start_command(pl);
	if (pid < 0) {
		close(p[0]);
		return -1;
	}
	add_pid(pl, pid);
	dup2(p[0], 0);
	close(p[0]);
	dup2(pl->savefd[1], 1);
	return 0;
}

// Opens file for redirection o (token tok) onto its target descriptor.
// 0, or -1 after a report.
static int
redirect_file(pipeline *pl, op o, const char *tok, const char *file)
{
	if (!file) {
		fprintf(stderr, "Missing file name after (%s) in (%s)\n", tok, pl->cmd);
		return -1;
	}
	// Opened before the target is given up, so that a failure leaves the
	// target alone and its report can reach a standard error of 2>.
	int fd;
	if (o.kind == OP_IN) {
		fd = open(file, O_RDONLY);
	} else {
		int how = o.kind == OP_APPEND ? O_APPEND : O_TRUNC;
		fd = open(file, O_WRONLY | O_CREAT | how, 0664);
	}
	if (fd < 0) {
		syserr(file);
		return -1;
	}
	if (fd != o.target) {
		dup2(fd, o.target);
		close(fd);
	}
	if (o.kind != OP_IN) lseek(o.target, 0, SEEK_END);
	return 0;
}

// Handles operator token t[i]; a redirection consumes the next token as its
// file name, whatever it is.  0, or -1 to abandon.
static int
do_operator(pipeline *pl, int *i)
{
	char **t = pl->tokens;
	const char *tok = t[*i];
	op o = classify(tok);

	switch (o.kind) {
	case OP_PIPE:
		return start_piped(pl);
	case OP_IN:
	case OP_OUT:
	case OP_APPEND: {
		const char *file = *i + 1 < LSIZ(t) ? t[*i + 1] : 0;
		if (file) ++*i;
		return redirect_file(pl, o, tok, file);
	}
	case OP_DUP:
		dup2(o.source, o.target);
		return 0;
	default:
		fprintf(stderr, "Unknown shell function (%s) in (%s)\n", tok, pl->cmd);
		return -1;
	}
}

// Walks the tokens and starts every command.  0 when the last command has
// started, -1 when the pipeline is abandoned.
static int
walk(pipeline *pl)
{
	char **t = pl->tokens;

	for (int i = 1; t && i < LSIZ(t) && t[i]; i++) {
		int rc = is_operator(t[i]) ? do_operator(pl, &i) : add_word(pl, t[i]);
		if (rc < 0) return -1;
	}
	if (pl->ac == 0) return refuse_empty(pl);
	pid_t pid = start_command(pl);
	add_pid(pl, pid);
	return pid < 0 ? -1 : 0;
}

// Kills every started command of an abandoned pipeline and reaps it, so
// that nothing is left running and no zombie waits for a caller who never
// learns its pid.
static void
kill_all(char **pids)
{
	int n = nLines(pids);

	for (int i = 1; i <= n; i++) {
		pid_t pid = (pid_t)(intptr_t)pids[i];
		if (pid != -1) kill(pid, SIGKILL);
	}
	for (int i = 1; i <= n; i++) {
		pid_t pid = (pid_t)(intptr_t)pids[i];
		int status;
		if (pid == -1) continue;
		while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {}
	}
}

// Copies the caller's descriptors 0 to 2 into savefd.  0, or -1 with dup's
// errno and no copy kept: a descriptor rewired without its copy could never
// be put back, and the caller's stream would stay on a pipe or a file.
static int
save_std(int savefd[3])
{
	for (int i = 0; i < 3; i++) {
		savefd[i] = dup(i);
		if (savefd[i] >= 0) continue;
		int e = errno;
		while (i-- > 0) close(savefd[i]);
		errno = e;
		return -1;
	}
	return 0;
}

// Starts the command string cmd as a pipeline, with its redirections, and
// returns the pid list of the started commands (owned by the caller, freed
// with freeLines and no release function) without waiting for any.  NULL
// when the string cannot be run: a report is printed (none when a program
// is not found), and every command already started is killed and reaped.
// The caller's descriptors 0 to 2 are as before on every return.
static char **
spawn_pipeline(const char *cmd)
{
	pipeline pl;
	pl.cmd = cmd;
	pl.tokens = shellSplit(cmd);
	pl.ac = 0;
	pl.pids = 0;
	if (save_std(pl.savefd) < 0) {
		int e = errno;
		syserr("dup");
		freeLines(pl.tokens, free);
		errno = e;
		return 0;
	}

	int rc = walk(&pl);
	int e = errno;
	freeLines(pl.tokens, free);
	for (int i = 0; i < 3; i++) {
		dup2(pl.savefd[i], i);
		close(pl.savefd[i]);
	}
	if (rc < 0) {
		kill_all(pl.pids);
		freeLines(pl.pids, 0);
		errno = e;
		return 0;
	}
	return pl.pids;
}

// Waits for every pid of the list in order: 0 when all ended with status 0,
// else the raw status of the last one whose status is not 0 (-1 for a
// failed wait).
static int
wait_all(char **pids)
{
	int n = nLines(pids);
	int result = 0;

	for (int i = 1; i <= n; i++) {
		pid_t pid = (pid_t)(intptr_t)pids[i];
		int status;
		if (waitpid(pid, &status, 0) != pid) status = -1;
		if (status != 0) result = status;
	}
	return result;
}

int
safe_system(const char *cmd)
{
	char **pids = spawn_pipeline(cmd);
	if (!pids) return -1;
	int result = wait_all(pids);
	freeLines(pids, 0);
	return result;
}

char *
shell(void)
{
	char *s = getenv("ZAV_SHELL");
	if (s) return s;

	static const char *const names[] = {"bash", "ksh", "sh"};
	for (const char *name : names) {
		if ((s = which(name))) return s;
	}
	assert_failed(__FILE__, __LINE__, "\"No shell\" == 0");
}

// ---- Tracked pipe streams -------------------------------------------------

// 1 when the first character of type is 'r' or 'w'; else prints the
// refusal and answers 0.
static int
known_type(const char *type)
{
	if (type[0] == 'r' || type[0] == 'w') return 1;
	fprintf(stderr, "popen: unknown type %s\n", type);
	return 0;
}

// The lowest free entry of child, or -1 after a message.
static int
free_entry(void)
{
	for (int j = 0; j < MAX_POPEN; j++) {
		if (!child[j].pids) return j;
	}
	fputs("Too many popen()s.\n", stderr);
	return -1;
}

// spawn_pipeline(cmd) with the caller's descriptor fd on theirs, which is
// closed; fd is put back afterwards.  The pipeline inherits the pipe on the
// caller's own descriptor.  When fd cannot be saved, nothing is started:
// NULL after a report, with dup's errno and fd untouched.
static char **
spawn_on(int fd, int theirs, const char *cmd)
{
	int saved = dup(fd);
	if (saved < 0) {
		int e = errno;
		syserr("dup");
		close(theirs);
		errno = e;
		return 0;
	}
	dup2(theirs, fd);
	close(theirs);
	char **pids = spawn_pipeline(cmd);
	int e = errno;
	dup2(saved, fd);
	close(saved);
	errno = e;
	return pids;
}

// The caller keeps no descriptor of the command's end of the pipe, so that
// the reader sees end-of-file once the last command has ended, and the first
// command sees it once the stream is closed.
FILE *
safe_popen(const char *cmd, const char *type)
{
	if (!known_type(type)) return 0;
	int j = free_entry();
	if (j < 0) return 0;
	int p[2];
	if (pipe(p) != 0) {
		syserr("pipe");
		return 0;
	}
	int reading = type[0] == 'r';
	int mine = reading ? p[0] : p[1];
	fcntl(mine, F_SETFD, FD_CLOEXEC);
	char **pids = spawn_on(reading ? 1 : 0, reading ? p[1] : p[0], cmd);
	if (!pids) {
		int e = errno;
		fprintf(stderr, "popen: can not spawn cmd \"%s\"\n", cmd);
		close(mine);
		errno = e;
		return 0;
	}
	FILE *f = fdopen(mine, reading ? "r" : "w");
	my_assert(f);
	child[j].pf = f;
	child[j].pids = pids;
	return f;
}

FILE *
popenvp(char **av, const char *type)
{
	if (!known_type(type)) return 0;
	int j = free_entry();
	if (j < 0) return 0;

	int fd = -1;
	pid_t pid = type[0] == 'r' ? spawnvpio(0, &fd, 0, av) : spawnvpio(&fd, 0, 0, av);
	if (pid <= 0) {
		fputs("popenvp: spawn failed\n", stderr);
		return 0;
	}
	my_assert(fd >= 0);
	FILE *ret = fdopen(fd, type);
	my_assert(ret);
	child[j].pf = ret;
	child[j].pids = addLine(0, (char *)(intptr_t)pid);
	return ret;
}

int
safe_pclose(FILE *f)
{
	if (!f) {
		errno = EBADF;
		return -1;
	}
	int j;
	for (j = 0; j < MAX_POPEN; j++) {
		if (child[j].pf == f) break;
	}
	my_assert(j != MAX_POPEN);
	// Closed before the wait: a command reading its input to the end can
	// only finish once the stream is gone.
	fclose(f);
	int result = wait_all(child[j].pids);
	freeLines(child[j].pids, 0);
	child[j].pf = 0;
	child[j].pids = 0;
	return result;
}
