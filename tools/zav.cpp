// zav: a stand-in for the product family's command-line front end.  Only
// "zav help -s zirf" is known: it prints zirf's usage on standard output.
#include <stdio.h>
#include <string.h>

#include "utils/stream.h"

#ifndef ZIRF_VERSION
// Used when the build does not define the version. It must be a string literal, since it is joined
// to its neighbours in the usage text; mkzirf.cpp has the same fallback, so change both together.
#define ZIRF_VERSION "1.4.0"
#endif

// Adjacent literals are joined at compile time into one string. The header shown under -m comes
// from ZIRF_HEADER_MODES, so it follows the format's definition, while the rest is plain text to
// be kept in step by hand.
static const char zirf_usage[] =
	"zirf " ZIRF_VERSION ": unpacks an archive stream read from standard input\n"
	"usage: zirf -i|-p|-o [-efHlmqrs] [-jN] [-CDIR] [-Ptext] [-btext] [-aname] [-Afile] [-B] [-K] [-]\n"
	"\n"
	"The stream comes on standard input, never from a file named as an argument.\n"
	"The path of each entry, and every message, goes to standard error:\n"
	"  zirf -m -i < archive               extract beneath the current folder\n"
	"  zirf -m -i -Cdest < archive        extract beneath the folder dest\n"
	"  zirf -m -p < archive 2>&1 | less   list and verify, creating nothing\n"
	"  mkzirf -m dir | zirf -m -i -j8     copy a tree, with 8 worker threads\n"
	"\n"
	"Options:\n"
	"  -i       extract: create the entries under the current directory\n"
	"  -p       list: read and verify every entry, create nothing\n"
	"  -o       write: accepted, does nothing, exits 0\n"
	"  -aname   add name to the extra names (only with -o)\n"
	"  -Afile   add each line of file to the extra names (only with -o)\n"
	"  -btext   accepted and ignored\n"
	"  -CDIR    with -i, extract beneath the folder DIR instead (-p ignores it)\n"
	"  -B       key-tuple records (refused as unsupported)\n"
	"  -e       echo the path of each link entry on standard output\n"
	"  -f       a link replaces the file or link that stands at its path\n"
	"  -H       accepted and ignored\n"
	"  -jN      make regular files on N worker threads (1 to 64); -j0: zirf\n"
	"           chooses, by the processors and the file system\n"
	"  -K       key paths (only with -o)\n"
	"  -l       accepted and ignored\n"
	"  -m       the archive carries permission modes (header \"" ZIRF_HEADER_MODES "\")\n"
	"  -Ptext   print text before the path in each progress line\n"
	"  -q       quiet: no progress lines\n"
	"  -r       end progress lines with a carriage return\n"
	"  -s       durable: name each file only once it is on stable storage, and\n"
	"           exit 0 only once all that was made is (-p ignores it)\n"
	"\n"
	"On SIGUSR1 zirf prints one line of how far it is to standard error.\n"
	"\n"
	"Environment:\n"
	"  ZAV_NO_ZIRF_PREFIX   when set, -P has no effect\n"
	"  _ZAV_VIA_REMOTE      when set, only -B or -K runs are allowed\n"
	"  _ZAV_ALLOW_BAD_CRC   when set, a file checksum mismatch is let through\n"
	"\n"
	"Exit status:\n"
	"  0        the stream ended cleanly\n"
	"  1        a failure, or bad usage\n"
	"  n        the sender reported error -n (at most 255)\n"
	"\n"
	"See zirf(1).\n";

int
main(int argc, char **argv)
{
	// The count is tested first, so argv[1] to argv[3] are read only when they exist. The match is
	// exact: "zav help zirf" or an additional word falls through to the usage line.
	if (argc == 4 && strcmp(argv[1], "help") == 0 && strcmp(argv[2], "-s") == 0 &&
	    strcmp(argv[3], "zirf") == 0) {
		fputs(zirf_usage, stdout);
		// Output to a file or pipe is buffered, so a failed write, on a full disk for example, may
		// show up only at the flush. Without this check the status could be 0 for text that never
		// arrived.
		return fflush(stdout) == 0 ? 0 : 1;
	}
	// Goes to standard error, so a caller capturing standard output gets nothing and sees status
	// 1.
	fputs("usage: zav help -s zirf\n", stderr);
	return 1;
}
