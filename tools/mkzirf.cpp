// mkzirf [-m] [path ...]: writes a zirf archive stream of the paths named on
// the command line (directories descended into, in sorted order), or of the
// paths read one per line from standard input (each one alone, as find
// prints them), to standard output.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zstream.h"

// The usage line on standard error; status 2.
static int
usage(void)
{
	fputs("usage: mkzirf [-m] [path ...]\n", stderr);
	return 2;
}

// Adds every line of standard input as one entry; 0 or -1 as zs_add_one.
static int
add_lines(zs_writer *w)
{
	char *line = nullptr;
	size_t cap = 0;
	ssize_t n;
	int result = 0;
	while (w->error == 0 && w->code == 0 && (n = getline(&line, &cap, stdin)) >= 0) {
		if (n > 0 && line[n - 1] == '\n')
			line[--n] = 0;
		// A name holding a NUL cannot be a path; refuse it rather than cut it.
		if (strlen(line) != static_cast<size_t>(n)) {
			fputs("mkzirf: NUL byte in a path on standard input\n", stderr);
			result = -1;
			break;
		}
		if (n > 0 && zs_add_one(w, line) < 0)
			result = -1;
	}
	free(line);
	return result;
}

int
main(int argc, char **argv)
{
	bool modes = false;
	int c;
	opterr = 0;
	while ((c = getopt(argc, argv, "m")) != -1) {
		if (c != 'm')
			return usage();
		modes = true;
	}
	zs_writer w;
	zs_open(&w, STDOUT_FILENO, modes);
	int failed = 0;
	if (optind == argc) {
		failed |= add_lines(&w);
	} else {
		for (int i = optind; i < argc && w.error == 0 && w.code == 0; i++)
			failed |= zs_add_path(&w, argv[i]);
	}
	if (zs_close(&w) < 0) {
		if (w.error)
			perror("mkzirf: write");
		failed = -1;
	}
	return failed ? 1 : 0;
}
