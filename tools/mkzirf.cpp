// mkzirf: writes a zirf archive stream of the paths named on the command line
// (folders descended into, in sorted order), or of the paths read one per
// line (or NUL-separated) from standard input (each one alone, as find prints
// them), to standard output.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "utils/fd_guard.h"
#include "zstream.h"

#ifndef ZIRF_VERSION
#define ZIRF_VERSION "1.4.0"
#endif

static const char help_text[] =
	"usage: mkzirf [-ms] [-C dir] [path ...]\n"
	"       mkzirf [-ms] [-C dir] -0 | --null < names\n"
	"       mkzirf -h | --help | --version\n"
	"\n"
	"Writes a zirf archive stream of the paths to standard output.  Folders\n"
	"named as arguments are descended into, in sorted order; without paths, the\n"
	"paths are read one per line from standard input (as find prints them) and\n"
	"each is taken alone.  zirf -i extracts the stream (zirf -m -i with -m).\n"
	"\n"
	"Options:\n"
	"  -m           carry permission modes (header \"" ZIRF_HEADER_MODES "\")\n"
	"  -s           strict: exit with status 1 if an entry was left out\n"
	"  -C dir       enter dir first: the paths and names are taken from there\n"
	"  -0, --null   read the names from standard input separated by NUL bytes\n"
	"               (find -print0), not by lines\n"
	"  -h, --help   print this help and exit\n"
	"  --version    print the version and exit\n"
	"  --           end of the options: every later argument is a path\n"
	"\n"
	"The stream carries regular files, symbolic links and hard links, under\n"
	"relative names: from a path argument, everything up to its last '..'\n"
	"component and any leading '/' are removed, with a notice; a name read\n"
	"from standard input with a '..' component is left out.  Empty folders,\n"
	"FIFOs, sockets and devices are left out with a warning; owners and times\n"
	"are not carried.  Every path argument must exist, or nothing is written.\n"
	"A file that cannot be read or is over 4 GiB is left out with a message and\n"
	"the rest goes on; the stream then ends with the first such file's error\n"
	"code in place of its end marker, so that zirf extracts the rest and exits\n"
	"with that code.  Any other read failure, or a file that changes while it\n"
	"is copied, ends the stream there with its code.  On SIGUSR1, mkzirf prints\n"
	"a line of progress on standard error and goes on.\n"
	"\n"
	"Exit status:\n"
	"  0  the stream is complete (entries left out are warned of, without -s)\n"
	"  1  a file could not be read (left out, or the stream ends there with its\n"
	"     code), a write failed, every path argument was left out, or, with\n"
	"     -s, an entry was left out\n"
	"  2  bad usage, a path argument that cannot be found, a -C folder that\n"
	"     cannot be entered, standard output closed or a terminal, or standard\n"
	"     input closed with no path given: nothing is written\n";

struct options {
	bool modes = false;
	bool strict = false;
	bool nul = false;                // names on standard input end with NUL, not a newline
	std::vector<const char *> dirs;  // -C, entered in turn
	std::vector<const char *> paths;
};

// Prints text on standard output; the status for it, 0 or 1.
static int
print(const char *text)
{
	fputs(text, stdout);
	if (fflush(stdout) == 0 && !ferror(stdout)) return 0;
	fprintf(stderr, "mkzirf: standard output: write: %s\n", strerror(errno));
	return 1;
}

// "mkzirf: unknown option <option>" and the hint on standard error; status 2.
static int
unknown_option(const char *option)
{
	fprintf(stderr, "mkzirf: unknown option %s\nTry 'mkzirf --help'.\n", option);
	return 2;
}

// "mkzirf: <what>" and the hint on standard error; status 2.
static int
usage_error(const char *what)
{
	fprintf(stderr, "mkzirf: %s\nTry 'mkzirf --help'.\n", what);
	return 2;
}

// One word of clustered letters after its '-'; next is the word after it
// (null if none), which -C takes when nothing follows the C in this word,
// setting *took.  -1 to go on, else the exit status.
static int
take_letters(const char *letters, const char *next, bool *took, options *o)
{
	for (const char *c = letters; *c; c++) {
		switch (*c) {
		case 'm': o->modes = true; break;
		case 's': o->strict = true; break;
		case '0': o->nul = true; break;
		case 'C':
			// As getopt takes an argument: the rest of the word, or the
			// next word whatever it holds.
			if (c[1]) {
				o->dirs.push_back(c + 1);
			} else if (next) {
				o->dirs.push_back(next);
				*took = true;
			} else {
				return usage_error("option -C needs a folder");
			}
			return -1;
		case 'h': return print(help_text);
		default: {
			char option[] = {'-', *c, 0};
			return unknown_option(option);
		}
		}
	}
	return -1;
}

// Sorts the arguments into options and paths (options may come anywhere
// before "--"; a lone "-" is a path).  -1 to go on with the paths, else the
// exit status, after the help, the version or the usage error.
static int
parse_args(int argc, char **argv, options *o)
{
	bool options_end = false;
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		if (options_end || a[0] != '-' || a[1] == 0) {
			o->paths.push_back(a);
		} else if (strcmp(a, "--") == 0) {
			options_end = true;
		} else if (strcmp(a, "--help") == 0) {
			return print(help_text);
		} else if (strcmp(a, "--version") == 0) {
			return print("mkzirf " ZIRF_VERSION "\n");
		} else if (strcmp(a, "--null") == 0) {
			o->nul = true;
		} else if (a[1] == '-') {
			return unknown_option(a);
		} else {
			bool took = false;
			int status =
				take_letters(a + 1, i + 1 < argc ? argv[i + 1] : nullptr, &took, o);
			if (status >= 0) return status;
			if (took) i++;
		}
	}
	// The names come from one place: paths given with -0 would leave the
	// list meant for standard input unread.
	if (o->nul && !o->paths.empty()) {
		return usage_error("-0 and --null read the names from standard input: "
				   "give no path with them");
	}
	return -1;
}

// Adds every name on standard input as one entry, until the input or the
// stream ends: lines, or with nul names each ended by a NUL byte, empty ones
// passed over.  A line holding a NUL cannot be a path, and a failed read
// leaves the rest unknown: either ends the stream with a sender code.
static void
add_names(zs_writer *w, bool nul)
{
	int end = nul ? 0 : '\n';
	char *line = nullptr;
	size_t cap = 0;
	ssize_t n;
	while ((n = getdelim(&line, &cap, end, stdin)) >= 0) {
		if (n > 0 && line[n - 1] == end) line[--n] = 0;
		if (strlen(line) != static_cast<size_t>(n)) {
			fputs("mkzirf: standard input: NUL byte in a path\n", stderr);
			zs_abort(w, ZS_EOTHER);
			break;
		}
		if (n > 0 && zs_add_one(w, line) < 0) break;
	}
	if (ferror(stdin)) {
		fprintf(stderr, "mkzirf: standard input: read: %s\n", strerror(errno));
		zs_abort(w, ZS_EOTHER);
	}
	free(line);
}

// The length of path's leading part that its stream name drops: everything
// up to its last ".." component (such a name could only be extracted
// outside the folder it is extracted in), then any '/'s.  0 when the name is
// kept whole.
static size_t
prefix_length(const char *path)
{
	size_t cut = 0;
	for (const char *p = path; *p;) {
		size_t n = strcspn(p, "/");
		if (n == 2 && p[0] == '.' && p[1] == '.') cut = static_cast<size_t>(p + 2 - path);
		p += n;
		if (*p) p++;
	}
	while (path[cut] == '/') cut++;
	return cut;
}

// Every path argument exists (lstat), so that a mistyped one refuses the
// whole run before the header goes out, rather than ending a stream that
// the receiver has half extracted.  False after one message for each that
// does not.
static bool
check_paths(const options &o)
{
	bool good = true;
	for (const char *path : o.paths) {
		struct stat st;
		if (lstat(path, &st) < 0) {
			fprintf(stderr, "mkzirf: %s: lstat: %s\n", path, strerror(errno));
			good = false;
		}
	}
	return good;
}

// Adds each path argument under its name without the leading part that
// prefix_length gives, with the notice "mkzirf: removing leading '<part>'
// from names" the first time each part is met.
static void
add_paths(zs_writer *w, const options &o)
{
	std::set<std::string> told;
	for (const char *path : o.paths) {
		size_t cut = prefix_length(path);
		if (cut > 0 && told.emplace(path, cut).second) {
			fprintf(stderr, "mkzirf: removing leading '%.*s' from names\n",
				static_cast<int>(cut), path);
		}
		if (zs_add_path_as(w, path, path + cut) < 0) break;
	}
}

// ---- Progress on demand ---------------------------------------------------
//
// SIGUSR1 asks for one line of progress.  The handler only raises a flag;
// the writer's tick, called before each entry and between the blocks of a
// copy, prints the line, where nothing is half written and stdio is safe.

static volatile sig_atomic_t progress_wanted = 0;
static struct timespec started;

static void
want_progress(int)
{
	progress_wanted = 1;
}

static double
seconds_since(const struct timespec &t)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec - t.tv_sec) +
	       static_cast<double>(now.tv_nsec - t.tv_nsec) / 1e9;
}

static double
megabytes(uint64_t bytes)
{
	return static_cast<double>(bytes) / 1e6;
}

// "mkzirf: <n> entries, <MB>; now <path> (<MB> of <MB>); <MB>/s", the part
// in brackets only while a file's data is copied, the part from "now" only
// within an entry.  MB are 10^6 bytes; the rate is since the stream began.
static void
report_progress(const zs_writer *w)
{
	if (!progress_wanted) return;
	progress_wanted = 0;
	fprintf(stderr, "mkzirf: %d %s, %.1f MB", w->written, w->written == 1 ? "entry" : "entries",
		megabytes(w->sent));
	if (w->current) {
		fprintf(stderr, "; now %s", w->current);
		if (w->copying) {
			fprintf(stderr, " (%.1f of %.1f MB)", megabytes(w->copied),
				megabytes(w->size));
		}
	}
	double s = seconds_since(started);
	fprintf(stderr, "; %.1f MB/s\n", s > 0 ? megabytes(w->sent) / s : 0.0);
}

// SA_RESTART, so that no read or write of the stream is cut short by the
// signal.
static void
catch_progress_signal(void)
{
	struct sigaction sa = {};
	sa.sa_handler = want_progress;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	sigaction(SIGUSR1, &sa, nullptr);
}

// Enters each -C folder in turn; false after the message for the first that
// cannot be entered.
static bool
enter_dirs(const options &o)
{
	for (const char *dir : o.dirs) {
		if (chdir(dir) < 0) {
			fprintf(stderr, "mkzirf: %s: chdir: %s\n", dir, strerror(errno));
			return false;
		}
	}
	return true;
}

// The stream of o's paths, or of standard input's names, on standard
// output; the exit status.
static int
write_stream(const options &o)
{
	catch_progress_signal();
	if (!enter_dirs(o) || !check_paths(o)) return 2;
	clock_gettime(CLOCK_MONOTONIC, &started);
	zs_writer w;
	zs_open(&w, STDOUT_FILENO, o.modes);
	w.tick = report_progress;
	if (o.paths.empty()) {
		// Someone typing the names would otherwise face a silent wait.
		if (isatty(STDIN_FILENO)) {
			fprintf(stderr,
				"mkzirf: reading paths from standard input, %s (end with Ctrl-D)\n",
				o.nul ? "each ended by a NUL byte" : "one per line");
		}
		add_names(&w, o.nul);
	}
	add_paths(&w, o);
	int skipped = w.skipped, written = w.written;
	if (zs_close(&w) < 0) {
		if (w.error) {
			fprintf(stderr, "mkzirf: standard output: write: %s\n", strerror(w.error));
		}
		return 1;
	}
	// Paths named that gave nothing at all are a mistake more often than a
	// wish; a list on standard input may well select nothing.
	if (!o.paths.empty() && written == 0) {
		fputs("mkzirf: the stream is empty: every path was left out\n", stderr);
		return 1;
	}
	return o.strict && skipped > 0 ? 1 : 0;
}

int
main(int argc, char **argv)
{
	// Before anything is opened, so that no file or folder packed is ever
	// read as standard input or written into as standard output.
	int closed = open_standard_fds();
	if (closed < 0) {
		fprintf(stderr, "mkzirf: /dev/null: open: %s\n", strerror(errno));
		return 2;
	}
	// With standard output closed the stream, the help or the version would
	// go nowhere, and status 0 would say that it went out.
	if (closed & (1 << STDOUT_FILENO)) {
		fputs("mkzirf: refusing to run: standard output is closed\n"
		      "Redirect standard output to a file or a pipe: mkzirf dir > dir.zirf\n",
		      stderr);
		return 2;
	}
	options o;
	int status = parse_args(argc, argv, &o);
	if (status >= 0) return status;
	// The stream is binary and of any size: on a terminal it is only noise,
	// and a mistake (a redirection forgotten) more often than a wish.
	if (isatty(STDOUT_FILENO)) {
		fputs("mkzirf: refusing to write the stream to a terminal\n"
		      "Redirect standard output to a file or a pipe: mkzirf dir > dir.zirf\n",
		      stderr);
		return 2;
	}
	if (o.paths.empty() && (closed & (1 << STDIN_FILENO))) {
		fputs("mkzirf: refusing to read the names: standard input is closed\n"
		      "Name the paths as arguments, or list them on standard input: "
		      "find dir | mkzirf > dir.zirf\n",
		      stderr);
		return 2;
	}
	return write_stream(o);
}
