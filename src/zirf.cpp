// zirf: unpacks an archive stream from standard input.
#include "utils/zirf.h"

OPTS *opts;

int
main(int ac, char **av)
{
	(void)ac;
	(void)av;
	return 1;
}
