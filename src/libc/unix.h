// File system and process services of the library.
#ifndef LIBC_UNIX_H
#define LIBC_UNIX_H

#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "libc/style.h"

// ---- File status predicates (utils/fileinfo) ------------------------------
// Each makes one status call (named first; two for hardlinked) and answers 0
// when the name cannot be examined; nothing is printed.  errno is changed
// only by that call: after a failed one it holds its error.

// lstat: the modification time in seconds, a link's own; 0 when unknown.
time_t mtime(const char *s);
// lstat: 1 when s can be examined; a dangling symbolic link exists.
int exists(const char *s);
// lstat: 1 for a directory; a symbolic link to one gives 0.
int isdir(const char *s);
// stat: 1 for a directory or a symbolic link that resolves to one.
int isdir_follow(const char *s);
// lstat: 1 for a regular file; a symbolic link to one gives 0.
int isreg(const char *s);
// lstat: 1 for a symbolic link.
int isSymlnk(const char *s);
// stat, stat: 1 when a and b have equal sizes and equal link counts above 1.
// Device and inode are not compared; b is not examined when a cannot be.
int hardlinked(const char *a, const char *b);
// lstat: 1 for a symbolic link, else 1 when any write bit (0222) is set.  The
// mode bits only: whether the caller may write is not asked.
int writable(const char *s);
// fstat: the size of the regular file open on fd; 0 for other kinds.
off_t fsize(int fd);
// lstat: the size of the regular file s; 0 for other kinds, links included.
off_t size(const char *s);
// stat: 1 when the file s resolves to has exactly one link.
int onelink(const char *s);

// ---- Directory creation (utils/mkdir, smartMkdir in utils/smartrename) ----
// Directories are made with mode 0777, less the umask.  0 on success, -1
// with errno from the failed call; nothing is printed.  mkdirp and mkdirf
// take a writable string, cut it in place while they work and restore it
// before returning.

// 0 without calling mkdir when dir is a directory (not a link to one);
// otherwise mkdir(dir, mode): 0, or -1 with its errno.
int smartMkdir(const char *dir, mode_t mode);
// Makes dir and its missing parents.  0 when made or when the name already
// exists (as anything: EEXIST counts as success) or resolves to a directory;
// -1 with the errno of the first creation that failed.  Parents made before
// a failure stay.  The root is never made: a leading '/' is no cut point.
int mkdirp(char *dir);
// Makes the missing directories of file's directory part.  0 when there is
// no directory part, when it resolves to a directory, or when mkdirp made
// it; otherwise mkdirp's -1 and errno.
int mkdirf(char *file);
// 0 when the nearest existing name on the way to dir (dir itself if it
// exists) is writable for the caller, by access(W_OK); -1 otherwise, with
// access's errno.  Creates nothing.  A name longer than PATH_BUF - 1
// characters (with "./" before a relative one) gives -1 with ENAMETOOLONG.
int test_mkdirp(const char *dir);

// ---- Unlink and rename with permission repair (utils/smartrename) ---------
// After a failure they give the file mode 0700 and try once more; -1 leaves
// errno as the first attempt left it.  Messages name files by full name and
// take names of any length.

// Removes file.  When unlink fails and file's directory is writable, gives
// file mode 0700 (a final symbolic link is not followed) and tries once
// more.  0 when removed; -1 otherwise.  Prints "Unable to unlink %s, dir %s
// not writable.\n" (file as given, the directory's full name) when the
// directory exists but may not be written, and "unlink: cannot unlink %s,
// errno = %d\n" (the first error) when the second attempt fails and file is
// still there; the mode stays 0700 then.
int smartUnlink(const char *file);
// Renames old to new_.  When rename fails and new_'s mode can be set to 0700
// (a final symbolic link is not followed), tries once more.  0 when renamed,
// when old and new_ are the same string or name the same full name; -1
// otherwise, quietly when new_'s mode cannot be set.  Prints "rename: cannot
// rename from %s to %s, errno=%d\n" (full names, the second attempt's error)
// when the second attempt fails.
int smartRename(const char *old, const char *new_);

// ---- Full path names (utils/fullname) -------------------------------------
// The cached current directory and the result of full_name are process-wide;
// nothing here prints.

// Puts the full name of the current directory into buf (len bytes) and
// returns buf; the empty string when the system cannot give it.  The name is
// cached; "PWD" is used only when it is a full name of at most PATH_BUF - 1
// characters, free of symbolic links, that names the current directory.
// The name must fit buf (assertion "len > strlen(pwd)").
char *fast_getcwd(char *buf, int len);
// The full, cleaned name of xfile, in a static buffer that the next call
// overwrites.  The directory part is resolved free of symbolic links when a
// link lies on the way and a directory on it can be entered; the last
// component is never resolved.  The current directory is changed for the
// length of the call only: on return it is the one the call started in.  A
// name whose cleaned or full form exceeds PATH_BUF - 1 characters gives the
// empty string with errno ENAMETOOLONG.
char *full_name(const char *xfile);

// ---- Full path names, for tests (utils/fullname) --------------------------

// Forgets the cached current directory.
void fast_getcwd_reset(void);
// 1 when a prefix of path that ends before a '/', or path itself, is a
// symbolic link; 0 otherwise, and 0 at once when a prefix does not exist
// (nothing below it can be examined).  A path of PATH_BUF characters or more
// gives 1 with errno ENAMETOOLONG.  fast_getcwd and full_name use it; it is
// declared here for the tests alone.
int hasSymlink(const char *path);

// ---- Starting a command (utils/spawn, utils/which) ------------------------
#define SPAWN_WAIT 0
#define SPAWN_NOWAIT 1
#define SPAWN_DETACH 2

// Called in the calling process before every start; NULL at start.  Set by
// the library's user.
extern void (*spawn_preHook)(int flags, char **av);

// Starts the program found by which(cmdname) with the argument vector av
// (neither copied nor freed).  flags: SPAWN_WAIT waits and returns the raw
// wait status (-1 when waitpid fails); SPAWN_NOWAIT returns the child's pid
// at once; SPAWN_DETACH also returns the pid, and the child calls setsid
// (unless "_NO_SETSID" is set) and closes descriptors 0 to 99.  Otherwise the
// child stays in the caller's session, keeps 0 to 2 and closes 3 to 99.
// Other bits are ignored.  spawn_preHook, when set, runs in the calling
// process just before the fork.  -1 when nothing is found (no hook call, no
// child) or fork fails, with errno from the failed call.  Prints nothing; a
// found program that cannot be executed ends its child with exit code 19
// after a my_perror report on the child's standard error.
pid_t zav_spawnvp(int flags, char *cmdname, char **av);
// A new heap string with the path to run for exe, owned by the caller, or
// NULL when nothing is found (or no memory is left).  A name that begins
// with "/", "./" or "../" and can be run (executable, not a directory) is
// returned as it is; any other name is tried after every element of PATH in
// turn, an empty element standing for ".".  An unset PATH means no search at
// all; a candidate longer than PATH_BUF - 1 characters is passed over.
// Prints nothing.
char *which(const char *exe);

// ---- Redirected standard streams (utils/spawnvpio) ------------------------
// Starts av[0] (found with which) with av, without waiting.  Through each
// non-null pointer fd0, fd1, fd2 the caller receives its end of a new pipe to
// the child's standard input, output or error (a NULL pointer: the child
// inherits the caller's descriptor); that end is close-on-exec.  The caller
// owns the descriptors and reaps the child.  Returns the child's pid; -1 when
// the start fails, with -1 stored through every given pointer, or when a
// pipe cannot be created ("pipe" reported with my_perror, nothing stored);
// errno is from the failed call.  The caller's descriptors 0 to 2 are as
// before on every return, and must be open (a failed assertion ends the
// process otherwise).
pid_t spawnvpio(int *fd0, int *fd1, int *fd2, char **av);

// ---- Pipelines and tracked pipe streams (utils/system) --------------------
// A command string holds words (quoted as shellSplit reads them), "|", and
// the redirections <, >, >>, D<, D> and D>&E for D in 0 to 2; it runs
// without a shell.  A malformed string ends the process in shellSplit.  The
// caller's descriptors 0 to 2 must be open; they are rewired for the length
// of a call and are as before on every return.
#define MAX_POPEN 20

// Runs cmd and waits for all its commands: 0 when every one ended with
// status 0, otherwise the raw wait status of the last one, in pipeline
// order, whose status is not 0 (-1 for a failed wait).  -1 when the pipeline
// cannot be started, with every command already started killed and reaped:
// after a report for a string with an empty command, a command of more than
// 98 words, a redirection without a file name or of a descriptor from 3 to
// 9, another operator that is not handled, a file that cannot be opened, or
// a failed pipe or dup; silently when a program is not found.
int safe_system(const char *cmd);
// The shell program to use, not to be freed by the caller: the value of
// "ZAV_SHELL" when it is set (even to ""), else the first of bash, ksh and
// sh found on PATH.  With none, the process ends with the failed assertion
// "\"No shell\" == 0".
char *shell(void);
// Opens a tracked stream on the pipeline of cmd: type 'r' reads the last
// command's standard output, 'w' writes the first command's standard input
// (only type's first character counts).  NULL after a message on standard
// error when the type is unknown ("popen: unknown type %s\n"), all MAX_POPEN
// entries are in use ("Too many popen()s.\n"), the pipe cannot be made or
// the caller's descriptor cannot be saved (my_perror), or the pipeline
// cannot be started (its report, as for safe_system, then "popen: can not
// spawn cmd \"%s\"\n"); errno is from the failed call, and nothing is left
// open or running.  The stream is closed with safe_pclose.
FILE *safe_popen(const char *cmd, const char *type);
// Opens a tracked stream on the program av[0] (found with which) run with
// av: type 'r' reads its standard output, 'w' writes its standard input; the
// whole type string is handed to fdopen.  NULL after a message on standard
// error when the type is unknown or all entries are in use (as for
// safe_popen), or when the program cannot be started ("popenvp: spawn
// failed\n").  The stream is closed with safe_pclose.
FILE *popenvp(char **av, const char *type);
// Closes a stream of safe_popen or popenvp, then waits for every process
// behind it: 0 when all ended with status 0, else the raw wait status of the
// last one (in pipeline order) whose status is not 0.  NULL gives -1 with
// errno EBADF; any other untracked stream fails the assertion
// "j != MAX_POPEN".
int safe_pclose(FILE *f);
// fclose for ordinary streams: NULL gives EOF with errno EBADF; a tracked pipe
// stream fails the assertion "j == MAX_POPEN".
int safe_fclose(FILE *f);

#endif
