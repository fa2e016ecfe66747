// Text helpers of the library: path names (modules utils/cleanpath,
// utils/concat_path, utils/dirname) and formatted strings (utils/utils,
// utils/aprintf).  None of these looks at the file system.
#ifndef LIBC_STRING_H
#define LIBC_STRING_H

// Lexical clean-up of path into the buffer cleanPath (which may be path):
// "." dropped, ".." cancels the component before it, runs of '/' become one.
// The result holds at most 1023 characters: a longer one is refused with the
// empty string and errno ENAMETOOLONG.
void cleanPath(const char *path, char *cleanPath);
// Pointer into s at its last component.
char *basenm(char *s);
// buf = first '/' second, with one '/' at the seam.  buf may be first.
void concat_path(char *buf, const char *first, const char *second);
// The directory part of path, cut in place, or the shared constants "." or
// "/" (never write into those).
char *dirname(char *path);
// A new heap string with the directory part; path is unchanged.  NULL with
// errno ENOMEM when memory runs out.
char *dirname_alloc(const char *path);

// Removes trailing '\n' and '\r' in place; 1 when anything was removed.
int chomp(char *s);
// printf into a new heap string owned by the caller, with at least one spare
// byte after its NUL.  Ends the process with a failed assertion when memory
// runs out or when the C library cannot format the text at all (vsnprintf
// keeps failing up to a 1 MiB buffer).
char *aprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
