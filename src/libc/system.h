// The support library's umbrella header.
#ifndef LIBC_SYSTEM_H
#define LIBC_SYSTEM_H

#include "libc/style.h"
#include "libc/lines.h"
#include "libc/mmap.h"
#include "libc/string.h"
#include "libc/unix.h"

// ---- Option parser (utils/getopt) -----------------------------------------
// Written by mygetopt, read by its caller.
extern int myoptind;	// index of the argument being parsed; 0: not started
extern char *myoptarg;	// argument of the last letter that takes one
extern int myoptopt;	// letter that caused the last '?'

// The next option letter, '?' for an unknown letter or a missing argument,
// -1 at the end.  Modifiers: ':' argument attached or next word, ';' attached
// only, '|' optional attached.  Prints nothing.
int mygetopt(int ac, char **av, const char *opts);
void getoptReset(void);

// ---- Diagnostics (utils/utils) --------------------------------------------
// "<file>:<line>: <msg>: <strerror(errno)>\n" on standard error.
void my_perror(const char *file, int line, const char *msg);
// my_perror at the caller's source location.
#define syserr(msg) my_perror(__FILE__, __LINE__, (msg))

#endif
