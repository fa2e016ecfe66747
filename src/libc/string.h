// Text helpers of the library: path names (modules utils/cleanpath,
// utils/concat_path, utils/dirname), diagnostics (utils/utils) and formatted
// strings (utils/aprintf).  None of these looks at the file system.
#ifndef LIBC_STRING_H
#define LIBC_STRING_H

#include "libc/style.h"

// ---- Path names (utils/cleanpath, utils/concat_path, utils/dirname) -------
// Purely textual: '/' is the only separator.  Nothing here prints.

// Writes the cleaned form of path to the buffer cleanPath (which may be
// path): "." components dropped, each ".." cancelling the nearest ordinary
// component to its left, runs of '/' made one, trailing '/' dropped; a
// relative name keeps its unmatched "..", a full name drops them (nothing
// climbs above the root, so "/.." and "/a/../.." give "/"); an empty result
// is ".".  A drive prefix (second character ':') goes unchanged to the
// front, and alone gets a '/'.  The input may be of any length; the output
// buffer holds PATH_BUF bytes.  A cleaned form longer than PATH_BUF - 1
// characters is refused: the output is the empty string and errno is
// ENAMETOOLONG.
void cleanPath(const char *path, char *cleanPath);
// Pointer into s just after its last '/', or s itself when it has none; a
// name that ends in '/' gives the empty string at its end.
char *basenm(char *s);
// buf = first, a '/', second.  An empty or NULL part gives the other one
// alone (second must then be a string); a final "/." of first loses its
// '.', one leading '/' of second is dropped, and the '/' is added only when
// first does not end in one.  buf may be first but must not overlap second;
// the caller sizes it.
void concat_path(char *buf, const char *first, const char *second);
// Cuts path in place to its directory part and returns it, or returns one of
// the shared constants "." (no '/' before the last component, or an empty
// name) and "/" (a name of slashes only, left unchanged, or a single
// component under the root, which leaves path empty); never write into
// those.  Trailing slashes are ignored.
char *dirname(char *path);
// A new heap string, owned by the caller, with the directory part of path,
// which is not changed; never one of the shared constants.  NULL with errno
// ENOMEM when memory runs out.
char *dirname_alloc(const char *path);

// ---- Diagnostics (utils/utils) --------------------------------------------

// The one report of a failed system call: "<file>:<line>: " on standard
// error, then, as perror does, "<msg>: <the text of errno>\n", with errno as
// the caller left it.  The caller decides how to go on.
void my_perror(const char *file, int line, const char *msg);
// my_perror at the caller's source location.
#define syserr(msg) my_perror(__FILE__, __LINE__, (msg))

// Removes every trailing '\n' and '\r' of s in place; 1 when anything was
// removed, else 0.  s must not be NULL (assertion "s").
int chomp(char *s);

// Assertions guard callers' contracts only, never bad input or a failed system
// call.  They stay on in every build: the library's contract says a broken
// promise ends the process, so NDEBUG must not silence them.  The report
// carries the source file, the line and the expression's own text.
#define my_assert(e) ((e) ? (void)0 : assert_failed(__FILE__, __LINE__, #e))

// Prints "<file>:<line>: assertion failed: <expr>\n" on standard error and
// aborts.
[[noreturn]] void assert_failed(const char *file, int line, const char *expr);

// ---- Formatted strings (utils/aprintf) ------------------------------------

// printf into a new heap string owned by the caller, with at least one spare
// byte after its NUL.  Ends the process with a failed assertion when memory
// runs out or when the C library cannot format the text at all (vsnprintf
// keeps failing up to a 1 MiB buffer).
char *aprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
