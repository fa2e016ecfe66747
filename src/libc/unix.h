// File system and process services of the library.
#ifndef LIBC_UNIX_H
#define LIBC_UNIX_H

#include <stdio.h>
#include <sys/types.h>
#include <time.h>

// ---- File status predicates (utils/fileinfo) ------------------------------
// Each makes one status call (named below) and answers 0 when the name cannot
// be examined.  errno is changed only by that call.
time_t mtime(const char *s);		// lstat
int exists(const char *s);		// lstat
int isdir(const char *s);		// lstat
int isdir_follow(const char *s);	// stat
int isreg(const char *s);		// lstat
int isSymlnk(const char *s);		// lstat
int hardlinked(const char *a, const char *b);	// stat, stat
int writable(const char *s);		// lstat
off_t fsize(int fd);			// fstat
off_t size(const char *s);		// lstat
int onelink(const char *s);		// stat

// ---- Directory creation (utils/mkdir, smartMkdir in utils/smartrename) ----
// 0 on success, -1 with errno from the failed call.  mkdirp and mkdirf cut
// their argument in place while they work and restore it before returning.
int smartMkdir(const char *dir, mode_t mode);
int mkdirp(char *dir);
int mkdirf(char *file);
// 0 when the nearest existing name on the way to dir is writable (access);
// -1 otherwise.  Creates nothing.  A name longer than 1023 characters (with
// "./" before a relative one) gives -1 with errno ENAMETOOLONG.
int test_mkdirp(const char *dir);

// ---- Unlink and rename with permission repair (utils/smartrename) ---------
// After a failure they give the file mode 0700 and try once more; a second
// failure is reported on standard error by full names.  -1 leaves errno as
// the first attempt left it.
int smartUnlink(const char *file);
int smartRename(const char *old, const char *new_);

// ---- Full path names (utils/fullname) -------------------------------------
// buf (len bytes) with the full name of the current directory, or the empty
// string when it cannot be found.  Cached; "PWD" is used when it names the
// current directory by a full name free of symbolic links.
char *fast_getcwd(char *buf, int len);
// The full, cleaned name of xfile in a static buffer the next call overwrites;
// the empty string with errno ENAMETOOLONG when it exceeds 1023 characters.
// Changes the current directory for the length of the call only.
char *full_name(const char *xfile);
// Forgets the cached current directory (for tests).
void fast_getcwd_reset(void);

// ---- Starting a command (utils/spawn, utils/which) ------------------------
#define SPAWN_WAIT 0
#define SPAWN_NOWAIT 1
#define SPAWN_DETACH 2

// Called in the calling process before every start; NULL at start.  Set by
// the library's user.
extern void (*spawn_preHook)(int flags, char **av);

// The child's pid; with SPAWN_WAIT its raw wait status; -1 on failure.  A
// found program that cannot be executed ends the child with exit code 19.
pid_t zav_spawnvp(int flags, char *cmdname, char **av);
// A new heap string with the path to run, or NULL.  An unset PATH searches
// nothing; a candidate longer than 1023 characters is passed over.
char *which(const char *exe);

// ---- Redirected standard streams (utils/spawnvpio) ------------------------
pid_t spawnvpio(int *fd0, int *fd1, int *fd2, char **av);

// ---- Pipelines and tracked pipe streams (utils/system) --------------------
#define MAX_POPEN 20

// 0, or the raw status of the last command whose status is not 0; -1 when
// the pipeline cannot start, among other cases (after a report) for a string
// with an empty command, a command of more than 98 words, a redirection
// without a file name, or a redirection of a descriptor from 3 to 9.
int safe_system(const char *cmd);
char *shell(void);
FILE *safe_popen(const char *cmd, const char *type);
FILE *popenvp(char **av, const char *type);
int safe_pclose(FILE *f);
// fclose for ordinary streams: NULL gives EOF with errno EBADF; a tracked pipe
// stream fails the assertion "j == MAX_POPEN".
int safe_fclose(FILE *f);

#endif
