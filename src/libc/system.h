// The support library's umbrella header.
#ifndef LIBC_SYSTEM_H
#define LIBC_SYSTEM_H

#include "libc/style.h"
#include "libc/lines.h"
#include "libc/mmap.h"
#include "libc/string.h"
#include "libc/unix.h"

// ---- Option parser (utils/getopt) -----------------------------------------
// Written by mygetopt and getoptReset, read by their caller.
extern int myoptind;	// index of the argument being parsed; 0: not started
extern char *myoptarg;	// argument of the last letter that takes one
extern int myoptopt;	// letter that caused the last '?'

// Reads the next option letter of av (ac arguments, av[0] never parsed) as
// opts describes it, and returns it as the signed character taken from opts.
// A letter of opts may carry one modifier: ':' an argument attached (-Pdir)
// or the whole next argument unless that begins with '-'; ';' an attached
// argument only; '|' an optional attached argument, NULL when nothing is
// attached.  myoptarg points into av and is set only for a letter with a
// modifier; a flag leaves it as it was.  '?' with the letter in myoptopt for
// a letter that opts does not hold or a missing argument; -1 when the
// options end: at the first operand or a lone "-" (myoptind on it), or after
// "--" (myoptind past it).  Callers stop at the first -1 or '?' and do not
// move myoptind between calls: moving it inside a cluster of letters fails
// the assertion "av[optind][n]".  Prints nothing.
int mygetopt(int ac, char **av, const char *opts);
// Sets myoptind and myoptopt to 0 and myoptarg to NULL, so that the next
// mygetopt starts over at av[1], at its first letter.  Call it before
// parsing a second vector.
void getoptReset(void);

#endif
