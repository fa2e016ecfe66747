// The library's option parser.  Its state is process-wide, as its callers
// read the letter's argument and the operands' index from the globals.
#include <string.h>

#include "libc/system.h"

int myoptind;
char *myoptarg;
int myoptopt;

// Position of the next letter inside av[myoptind].
static int n = 1;

static int
is_modifier(char c)
{
	return c == ':' || c == ';' || c == '|';
}

// Moves to the next argument, at its first letter.
static void
next_word(void)
{
	myoptind++;
	n = 1;
}

// Steps past the letter at n of arg: to the next letter of a cluster, or to
// the next argument.
static void
next_letter(const char *arg)
{
	if (arg[n + 1]) {
		n++;
	} else {
		next_word();
	}
}

// The letter c at n of av[myoptind] takes an argument (modifier mod);
// returns c, or '?' when the argument is missing.
static int
take_argument(int ac, char **av, char c, char mod)
{
	char *arg = av[myoptind];

	if (arg[n + 1]) {
		myoptarg = &arg[n + 1];
		next_word();
		return c;
	}
	switch (mod) {
	case '|':
		myoptarg = 0;
		next_word();
		return c;
	case ';':
		myoptarg = 0;
		myoptind++;
		myoptopt = c;
		return '?';
	default:  // ':'
		if (myoptind + 1 == ac || av[myoptind + 1][0] == '-') {
			myoptopt = c;
			return '?';
		}
		myoptarg = av[myoptind + 1];
		myoptind += 2;
		n = 1;
		return c;
	}
}

int
mygetopt(int ac, char **av, const char *opts)
{
	if (myoptind == 0) {
		myoptind = 1;
		n = 1;
	}
	if (myoptind >= ac) return -1;

	const char *arg = av[myoptind];
	if (arg[0] != '-' || arg[1] == 0) return -1;
	if (n == 1 && strcmp(arg, "--") == 0) {
		next_word();
		return -1;
	}
	// Fails only when the caller moved myoptind inside a cluster.
	const int optind = myoptind;
	my_assert(av[optind][n]);

	char c = arg[n];
	// Every character of opts is compared, the modifiers included: "-;"
	// matches the ';' after 'a' in "a;A;...".
	const char *p = strchr(opts, c);
	if (p == 0) {
		myoptopt = c;
		next_letter(arg);
		return '?';
	}
	if (is_modifier(p[1])) return take_argument(ac, av, c, p[1]);
	next_letter(arg);
	return c;
}

void
getoptReset(void)
{
	myoptind = 0;
	myoptopt = 0;
	myoptarg = 0;
	n = 1;
}
