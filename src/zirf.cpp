// zirf: unpacks an archive stream from standard input.
//
// The stream is read from descriptor 0 through utils/input.h: one readn per
// field of its exact size (with -j, a small file's data and checksum at
// once), or with -j a look ahead that consumes only what was taken, so that
// nothing past the end marker is ever taken.
//
// Here are the command line, the reader loop (read_stream: a unit's length,
// a record's path and type, its handler) and the entry handlers, each of
// which makes its entry in stream order, one thread.  With -j a regular
// file or a symbolic link is first offered to the workers
// (utils/handoff.h), and with -s alone to the reader's durable batch
// (utils/batch.h); before the reader's own step meets the tree or prints,
// entries_done has every entry handed on done first (fail, for a failure
// of the read).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "utils/confine.h"
#include "utils/durable.h"
#include "utils/fd_guard.h"
#include "utils/handoff.h"
#include "utils/input.h"
#include "utils/jobs.h"
#include "utils/status.h"
#include "utils/zirf.h"

OPTS *opts;

enum { MODE_NONE, MODE_EXTRACT, MODE_WRITE, MODE_LIST };

#define CHUNK 4096	// most data bytes taken from the stream at once

static char empty_prefix[] = "";

// ---- Command line ---------------------------------------------------------

// The folder of the running program goes at the end of PATH, so that a user
// who runs zirf from a build folder that is not on PATH still sees the usage
// of the zav built beside it; a zav found earlier on PATH keeps winning.
static void
path_add_self(void)
{
	char exe[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
	if (n <= 0) return;
	exe[n] = 0;
	char *slash = strrchr(exe, '/');
	if (!slash) return;
	slash[slash == exe] = 0;	// a program in the root keeps "/"

	std::string path;
	if (const char *old = getenv("PATH")) {
		path = old;
	} else {
		// The shell would search its default list: keep it in front.
		size_t len = confstr(_CS_PATH, nullptr, 0);
		path.resize(len);
		if (len) confstr(_CS_PATH, &path[0], len);
		path.resize(len ? len - 1 : 0);
	}
	path += ':';
	path += exe;
	setenv("PATH", path.c_str(), 1);
}

// The usage path: the family's help command shows the usage, its status is
// ignored and the run is refused.  Prints nothing itself; frees opts.
// Returns 1.
static int
usage(void)
{
	path_add_self();
	int st = system("zav help -s zirf");
	(void)st;
	freeLines(opts->more, free);
	free(opts);
	opts = nullptr;
	return 1;
}

// Chooses the operation; -1 (usage) when one was chosen already.
static int
take_mode(int mode)
{
	if (opts->mode != MODE_NONE) return -1;
	opts->mode = mode;
	return 0;
}

// -jN: N worker threads, 1 to JOBS_WORKERS_MAX, the digits alone, or -j0
// for as many as zirf chooses (JOBS_AUTO); -1 (usage) for anything else.
static int
take_jobs(const char *arg)
{
	if (arg && strcmp(arg, "0") == 0) {
		opts->jobs = JOBS_AUTO;
		return 0;
	}
	int n = 0;
	if (!arg || !*arg || strspn(arg, "0123456789") != strlen(arg) || strlen(arg) > 2 ||
	    !field_int(arg, &n) || n < 1 || n > JOBS_WORKERS_MAX) {
		return -1;
	}
	opts->jobs = n;
	return 0;
}

// Applies one result of mygetopt to opts.  0, or -1 for the usage path (a
// second mode letter, '?', or anything that is not one of the letters).
static int
take_option(int c)
{
	switch (c) {
	case 'a': opts->more = addLine(opts->more, strdup(myoptarg)); break;
	case 'A': opts->more = file2Lines(opts->more, myoptarg); break;
	case 'b': opts->todo = 0; break;
	case 'B': opts->jv_tuple = 1; break;
	case 'C': opts->folder = myoptarg; break;
	case 'e': opts->echo = 1; break;
	case 'f': opts->force = 1; break;
	case 'H': opts->hardlinks = 1; break;
	case 'j': return take_jobs(myoptarg);
	case 'K': opts->key2path = 1; break;
	case 'l': opts->recurse = 0; break;
	case 'm': opts->doModes = 1; break;
	case 'P': opts->prefix = myoptarg; break;
	case 'q': opts->quiet = 1; break;
	case 'r': opts->newline = '\r'; break;
	case 's': opts->durable = 1; break;
	case 'i': return take_mode(MODE_EXTRACT);
	case 'o': return take_mode(MODE_WRITE);
	case 'p': return take_mode(MODE_LIST);
	default: return -1;
	}
	return 0;
}

// The exit status: the system keeps 8 bits, and a sender code of -256 must
// not come out as success, nor -258 as code 2.
static int
exit_status(int result)
{
	return result > 255 ? 255 : result;
}

void
opts_init(OPTS *o)
{
	memset(o, 0, sizeof *o);
	o->newline = '\n';
	o->recurse = 1;
	o->prefix = empty_prefix;
}

int
zirf_out(void)
{
	return 0;
}

int
main(int ac, char **av)
{
	// Before anything is opened: an unnamed data file on 2 would take the
	// progress lines.
	int closed = open_standard_fds();
	if (closed < 0) {
		syserr("/dev/null: open");
		return 1;
	}
	opts = static_cast<OPTS *>(calloc(1, sizeof *opts));
	my_assert(opts);
	opts_init(opts);

	for (int c; (c = mygetopt(ac, av, "a;A;b;BC;efHij;KlmopP;qrs")) != -1;) {
		if (take_option(c)) return usage();
	}
	if (getenv("ZAV_NO_ZIRF_PREFIX")) opts->prefix = empty_prefix;
	if (getenv("_ZAV_VIA_REMOTE") && !opts->jv_tuple && !opts->key2path) {
		fputs("Remote is limited to keys.\n", stderr);
		exit(1);
	}
	if (myoptind < ac && strcmp(av[myoptind], "-") == 0) myoptind++;
	if (myoptind != ac) return usage();
	if ((opts->more || opts->key2path) && opts->mode != MODE_WRITE) return usage();

	bool reads = opts->mode == MODE_EXTRACT || opts->mode == MODE_LIST;
	if (reads && (closed & (1 << STDIN_FILENO))) {
		fputs("zirf: refusing to read the stream: standard input is closed\n", stderr);
		return 1;
	}
	// A person at a terminal would wait for a stream that never comes.
	if (reads && isatty(0)) {
		fputs("zirf: refusing to read the stream from a terminal\n", stderr);
		return 1;
	}
	// Beneath that folder exactly as beneath the current one: every name
	// of the stream is resolved from the folder the read starts in.  A
	// listing makes nothing, and goes without it.
	if (opts->mode == MODE_EXTRACT && opts->folder && chdir(opts->folder) != 0) {
		fprintf(stderr, "zirf: -C%s: %s\n", opts->folder, strerror(errno));
		return 1;
	}
	switch (opts->mode) {
	case MODE_WRITE: return zirf_out();
	case MODE_EXTRACT: return exit_status(zirf_in(1));
	case MODE_LIST: return exit_status(zirf_in(0));
	default: return usage();
	}
}

// ---- Text from the stream shown to a person ------------------------------
//
// Paths, link targets and headers come from the sender and may hold terminal
// control sequences, which on a person's terminal could rewrite what it
// shows.  On a terminal their control bytes are shown as '?'; to a pipe or a
// file the text goes out byte for byte, so that programs reading it see
// exactly the names.

static bool tty_out, tty_err;	// set by zirf_in: stdout, stderr is a terminal
static bool extract_mode;	// set by zirf_in: the read creates the entries

// The length of the valid UTF-8 sequence at s (2 to 4 bytes; s[0] is not
// ASCII), with its code point in *cp; 0 when the bytes there are not one
// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF
// or cut short).
static size_t
utf8_length(const unsigned char *s, unsigned *cp)
{
	size_t n;
	unsigned min;
	if (s[0] >= 0xc2 && s[0] <= 0xdf) {
		n = 2, min = 0x80, *cp = s[0] & 0x1fu;
	} else if (s[0] >= 0xe0 && s[0] <= 0xef) {
		n = 3, min = 0x800, *cp = s[0] & 0x0fu;
	} else if (s[0] >= 0xf0 && s[0] <= 0xf4) {
		n = 4, min = 0x10000, *cp = s[0] & 0x07u;
	} else {
		return 0;
	}
	for (size_t i = 1; i < n; i++) {
		if ((s[i] & 0xc0) != 0x80) return 0;
		*cp = *cp << 6 | (s[i] & 0x3fu);
	}
	bool bad = *cp < min || *cp > 0x10ffff || (*cp >= 0xd800 && *cp <= 0xdfff);
	return bad ? 0 : n;
}

// text as it may be printed on f (stdout or stderr): text itself, unless f is
// a terminal and text holds a control character; then a copy with '?' for
// each, in one of two buffers used in turn (a message shows at most two
// texts from the stream) that hold what fits of it.  Control characters are
// C0 and DEL, the C1 range U+0080 to U+009F encoded in UTF-8, and every
// byte that is not part of valid UTF-8 (a terminal in a legacy mode reads a
// raw 0x80 to 0x9f as C1); valid UTF-8 text is left alone.  Costs nothing
// off a terminal, and keeps errno, so that the text can name the subject of
// a my_perror report.
const char *
shown(FILE *f, const char *text)
{
	if (!(f == stdout ? tty_out : tty_err)) return text;
	static char buf[2][PATH_BUF];
	static int next;
	char *out = buf[next];
	next ^= 1;
	const unsigned char *in = reinterpret_cast<const unsigned char *>(text);
	size_t o = 0;
	while (*in && o < PATH_BUF - 1) {
		unsigned cp = 0;
		size_t n = *in < 0x80 ? 1 : utf8_length(in, &cp);
		if (n == 1) {
			out[o++] = *in < 0x20 || *in == 0x7f ? '?' : (char)*in;
		} else if (n == 0 || cp <= 0x9f) {
			out[o++] = '?';
			n = n ? n : 1;
		} else if (o + n <= PATH_BUF - 1) {
			memcpy(out + o, in, n);
			o += n;
		} else {
			break;
		}
		in += n;
	}
	out[o] = 0;
	return out;
}

#define syserr_shown(name) syserr(shown(stderr, (name)))

// The messages that more than one step gives, each written once.

// A read of the stream that failed, or came short (errno as it left it).
static void
read_failed(void)
{
	syserr("read");
}

// A length field that holds no number, or a path too long for the buffer.
static void
bad_length(void)
{
	fputs("Bad length in zirf\n", stderr);
}

// An entry path that leads through a symbolic link or outside.
static void
unsafe_path_message(const char *file)
{
	fprintf(stderr, "Unsafe path %s\n", shown(stderr, file));
}

// What zirf made for file was replaced by another process's object before
// it took its place.
static void
changed_while_made(const char *file)
{
	fprintf(stderr, "%s changed while it was made.\n", shown(stderr, file));
}

// ---- The reader -----------------------------------------------------------

enum { UNIT_OK, UNIT_EOF, UNIT_BAD };

// Reads one field of exactly size bytes from the stream; true when all came.
// errno starts at 0, so that a field cut short by the end of the input is
// reported as such and not with some older error.
static bool
read_field(void *buf, int size)
{
	errno = 0;
	return input_read(buf, size) == size;
}

// true when the bytes of the stream taken so far are gone from the input,
// as they must be before an entry made of them is on disk (utils/input.h,
// input_consume_to): consumed now where they were only looked at.
static bool
consumed(void)
{
	bool gone = input_consume_to(input_taken()) == 0;
	input_before_making();
	return gone;
}

// A failure of the read itself: say tells of it once every entry handed to
// a worker (-j) is done, and not at all when one of them failed first,
// after its own message (the read ends then without another word).  1.
template <class Say>
static int
fail(Say say)
{
	if (entries_done()) say();
	return 1;
}

// The programs that undo the compressions a stream is most often found in,
// by the magic bytes their output starts with.
static const struct {
	const char *magic;
	size_t len;
	const char *name, *undo;
} compressions[] = {
	{"\x1f\x8b", 2, "gzip", "gunzip -c"},
	{"BZh", 3, "bzip2", "bunzip2 -c"},
	{"\xfd" "7zXZ\0", 6, "xz", "unxz -c"},
	{"\x28\xb5\x2f\xfd", 4, "zstd", "unzstd -c"},
	{"\x04\x22\x4d\x18", 4, "lz4", "lz4 -dc"},
	{"\x02\x21\x4c\x18", 4, "lz4", "lz4 -dc"},	// its legacy frame
	{"LZIP", 4, "lzip", "lzip -dc"},
};

// A line of advice after "Version mismatch" where the cause is plain: the
// other header variant (-m given or left out), or a compressed stream.
static void
header_hint(const char *got)
{
	const char *run = opts->doModes ? "-m -i" : "-i";
	if (!extract_mode) run = opts->doModes ? "-m -p" : "-p";
	if (memcmp(got, ZIRF_HEADER, HEADER_FIELD) == 0) {
		fputs("The stream carries no modes: run zirf without -m.\n", stderr);
		return;
	}
	if (memcmp(got, ZIRF_HEADER_MODES, HEADER_FIELD) == 0) {
		fputs("The stream carries modes: run zirf with -m.\n", stderr);
		return;
	}
	for (const auto &c : compressions) {
		if (memcmp(got, c.magic, c.len) == 0) {
			fprintf(stderr,
				"The stream is compressed with %s: decompress it first, e.g. %s file | zirf %s\n",
				c.name, c.undo, run);
			return;
		}
	}
}

// Reads and checks the 10-byte header; 0, or 1 after the message.
static int
read_header(void)
{
	char got[HEADER_FIELD + 1] = {0};

	if (!read_field(got, HEADER_FIELD)) {
		read_failed();
		return 1;
	}
	const char *want = opts->doModes ? ZIRF_HEADER_MODES : ZIRF_HEADER;
	if (memcmp(got, want, HEADER_FIELD) != 0) {
		fprintf(stderr, "Version mismatch [%s]<>[%s]\n", shown(stderr, got), want);
		header_hint(got);
		return 1;
	}
	return 0;
}

// Reads a unit's length field into *len.  UNIT_EOF when the input ends
// exactly here, UNIT_BAD after a message, else UNIT_OK.
static int
read_length(int *len)
{
	char field[LENGTH_FIELD + 1];

	// A failed read must not pass for the end of the input.
	errno = 0;
	int n = input_read(field, LENGTH_FIELD);
	if (n == 0 && errno == 0) return UNIT_EOF;
	if (n < LENGTH_FIELD) {
		fail(read_failed);
		return UNIT_BAD;
	}
	field[LENGTH_FIELD] = 0;
	if (!field_int(field, len)) {
		fail(bad_length);
		return UNIT_BAD;
	}
	return UNIT_OK;
}

// Confinement.
//
// Entry paths and hard-link targets come from the sender, who may be remote
// and hostile, and other processes may change the tree meanwhile.  Every
// entry is made relative to its folder, resolved beneath the starting folder
// by the kernel at the moment of use, following no symbolic link and no ".."
// (utils/confine.h); a name that leads through a link or outside is refused.

// 1 after "Unsafe path" when path leads through a symbolic link or outside;
// 0 otherwise (a folder still missing is made later, by the handler).
static int
unsafe_path(const char *path)
{
	const char *base;
	if (confine_parent(CONFINE_ENTRY, path, false, &base) >= 0) return 0;
	if (!confine_unsafe(errno)) return 0;
	return fail([path] { unsafe_path_message(path); });
}

// Hands a record to its handler; 0, or 1 after a message.
static int
dispatch(char *path, char *datalen, int extract)
{
	if (opts->jv_tuple) return in_jvtuple(path, datalen, extract) ? 1 : 0;
	if (extract && unsafe_path(path)) return 1;
	int pathlen = 0;
	record_kind kind = record_kind_of(datalen, &pathlen);
	u32 todo = 0;
	bool sized = kind == RECORD_FILE && field_u32(datalen, &todo);
	status_entry(shown(stderr, path), todo, sized);
	if (extract && kind == RECORD_SYMLINK) {
		offer taken = symlink_job(path, pathlen);
		if (taken != OFFER_DECLINED) return taken == OFFER_FAILED ? 1 : 0;
	}
	// Other links meet the tree in stream order, after every file before
	// them.
	if (kind != RECORD_FILE && !entries_done()) return 1;
	if (kind == RECORD_SYMLINK) return in_symlink(path, pathlen, extract) ? 1 : 0;
	if (kind == RECORD_HARDLINK) return in_hardlink(path, pathlen, extract) ? 1 : 0;
	if (!sized) {
		return fail([=] {
			fprintf(stderr, "Bad data length [%s] for %s\n", shown(stderr, datalen),
				shown(stderr, path));
		});
	}
	return in_file(path, todo, extract) ? 1 : 0;
}

// Reads the path and datalen of a record whose length field held len (> 0)
// and hands it on; 0, or 1 after a message.
static int
read_record(char *path, char *datalen, int len, int extract)
{
	if (len > PATH_BUF - 1) return fail(bad_length);
	if (!read_field(path, len)) return fail(read_failed);
	path[len] = 0;
	// Every later step would see the path end at the NUL: a different
	// name from the one the sender wrote.
	if (memchr(path, 0, (size_t)len)) {
		return fail([path] { fprintf(stderr, "Path with a NUL byte: %s\n", shown(stderr, path)); });
	}
	if (!read_field(datalen, TYPE_FIELD)) return fail(read_failed);
	datalen[TYPE_FIELD] = 0;
	return dispatch(path, datalen, extract);
}

// Ends the read at the end marker (code 0) or a sender code (negative);
// returns the code's absolute value.
static int
end_of_read(int code)
{
	static const char *const text[] = {
		"lstat failed", "readlink failed", "open failed",
		"file changed size", "JOV lookup failed",
	};
	bool cr = opts->newline == '\r' && !opts->quiet;

	if (!entries_done()) return 1;
	if (code < 0) {
		code = -code;
		if (cr) fputc('\n', stderr);
		if (code >= 2 && code <= 6) {
			fprintf(stderr, "Incomplete archive: %s\n", text[code - 2]);
		} else {
			fprintf(stderr, "Incomplete archive: unknown error %d\n", code);
		}
	}
	if (cr) fputc('\n', stderr);
	return code;
}

// The read itself, from the header to the end (see zirf_in).
static int
read_stream(char *path, char *datalen, int extract)
{
	if (read_header()) return 1;
	// Restarts loop here rather than recurse: a stream may hold any number.
	for (;;) {
		int len = 0;
		switch (read_length(&len)) {
		case UNIT_EOF: return entries_done() ? 0 : 1;
		case UNIT_BAD: return 1;
		}
		if (len > 0) {
			if (read_record(path, datalen, len, extract)) return 1;
		} else if (len == STREAM_RESTART) {
			if (!entries_done()) return 1;
			memset(path, 0, PATH_BUF);
			if (read_header()) return 1;
		} else {
			return end_of_read(len);
		}
	}
}

// The signals that end a run by default and that a user or a pipe sends:
// with a regular file looked at ahead, the handler leaves its offset just
// after the bytes taken, as a run without -j leaves it, then the run ends
// by the same signal.
static const int ending_signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

static void
leave_and_end(int sig)
{
	int e = errno;
	input_leave();
	signal(sig, SIG_DFL);
	raise(sig);	// delivered once the handler returns
	errno = e;
}

// Sets leave_and_end on each ending signal not ignored, keeping the old
// handlers in old; on = false puts them back.
static void
leave_on_signals(bool on, struct sigaction old[])
{
	for (size_t i = 0; i < sizeof ending_signals / sizeof *ending_signals; i++) {
		if (!on) {
			if (old[i].sa_handler != SIG_IGN) sigaction(ending_signals[i], &old[i], nullptr);
			continue;
		}
		sigaction(ending_signals[i], nullptr, &old[i]);
		if (old[i].sa_handler == SIG_IGN) continue;
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sa.sa_handler = leave_and_end;
		sigemptyset(&sa.sa_mask);
		sigaction(ending_signals[i], &sa, nullptr);
	}
}

int
zirf_in(int extract)
{
	char path[PATH_BUF];
	char datalen[TYPE_FIELD + 1];

	tty_out = isatty(1);
	tty_err = isatty(2);
	extract_mode = extract;
	memset(path, 0, sizeof path);
	// The folders held from an earlier read may have changed since.
	if (extract && confine_start() != 0) {
		syserr(".");
		return 1;
	}
	// With -j the input may have been looked at past the last byte taken:
	// on every way out it is left just after that byte, as exact reads
	// leave it.  Without workers (none asked for, or none could start) one
	// thread does it all.
	int workers = opts->jobs ? jobs_workers(opts->jobs) : 0;
	input_begin(workers > 0);
	struct sigaction asked;
	status_begin(&asked);
	struct sigaction old[sizeof ending_signals / sizeof *ending_signals];
	bool leave = input_way() == INPUT_FILE;
	if (leave) leave_on_signals(true, old);
	if (extract && opts->durable) durable_begin();
	if (extract && workers) (void)jobs_start(workers, opts->durable);
	int result;
	try {
		result = read_stream(path, datalen, extract);
	} catch (const std::bad_alloc &) {
		// What the pool and the look-ahead need is had or done without;
		// this is memory a run without -j would have needed too.
		(void)entries_done();
		fputs("zirf: out of memory\n", stderr);
		result = 1;
	}
	jobs_end();
	// With -s, whatever was named, and every folder and link, is on stable
	// storage before the end, whatever the end.
	if (extract && opts->durable && durable_end() != 0) {
		syserr("sync");
		if (result == 0) result = 1;
	}
	if (input_end() != 0) {
		read_failed();
		if (result == 0) result = 1;
	}
	if (leave) leave_on_signals(false, old);
	status_end(&asked);
	if (extract) confine_end();
	return result;
}

// ---- Regular files --------------------------------------------------------

int
find_place(const char *file, bool make, place *pl)
{
	pl->dir = confine_parent(CONFINE_ENTRY, file, make, &pl->base);
	pl->fresh = confine_made(CONFINE_ENTRY, pl->dir);
	return pl->dir;
}

// The report of a folder that could not be resolved, errno from
// confine_parent: "Unsafe path" when it leads through a symbolic link or
// outside (a folder replaced by a link since the path was checked), else
// my_perror naming file.
static void
place_failed(const char *file)
{
	if (confine_unsafe(errno)) {
		unsafe_path_message(file);
	} else {
		syserr_shown(file);
	}
}

// The nameless data of a new file, dropped on every way out unless it was
// given its name.  A path that was there before never gets one.
struct new_file {
	int fd = -1;
	~new_file()
	{
		if (fd >= 0) confine_drop_data(fd);
	}
};

// The hook's say on a name the system refused; -1 with errno EINVAL.
static int
reserved_name(const char *file)
{
	getMsg("reserved_name", file, '=', stderr);
	errno = EINVAL;
	return -1;
}

// true when file's folder could not be made because its own name is taken
// by something else whose folders are real: making folders succeeds then,
// as for a name that is there already, and only the file fails (errno kept).
static bool
folder_taken(const char *file)
{
	int e = errno;
	char folder[PATH_BUF];
	const char *slash = strrchr(file, '/');
	const char *base;
	bool taken = false;
	if (e == ENOTDIR && slash) {
		memcpy(folder, file, (size_t)(slash - file));
		folder[slash - file] = 0;
		int dir = confine_parent(CONFINE_OTHER, folder, false, &base);
		taken = dir >= 0 && faccessat(dir, base, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
	}
	errno = e;
	return taken;
}

// mkfile's work, with the entry's place resolved into *pl for the steps
// after it.  *reported is set when the folders could not be made and that
// was reported already (then the second attempt's failure needs no second
// report).
static int
make_data(char *file, place *pl, bool *reported)
{
	// Assume the file is not there yet, so that one look and one open do
	// it.  A symbolic link standing there counts as taken, unfollowed.  In
	// a folder this run made, only this run can have put the name there:
	// no look, and a name found taken when the file is named (an entry
	// twice in the stream) is compared then, as it would have been here.
	// A look that fails fails the file with its own error.
	if (find_place(file, false, pl) >= 0 && !pl->fresh) {
		int taken = confine_name_taken(pl->dir, pl->base);
		if (taken) {
			errno = taken;
			return -1;
		}
	}
	for (int attempt = 0;; attempt++) {
		if (pl->dir >= 0) {
			int fd = confine_new_data(pl->dir);
			if (fd >= 0) return fd;
		}
		if (errno == EINVAL) return reserved_name(file);
		if (attempt == 1) return -1;
		if (find_place(file, true, pl) < 0 && !folder_taken(file)) {
			int e = errno;
			if (!confine_unsafe(e)) fputc('\n', stderr);
			place_failed(file);
			*reported = true;
			if (e == EINVAL) return reserved_name(file);
			errno = e;
		}
		// The second attempt meets the folder as it is now, and fails
		// with what stands in the way, not with why it was not made.
		if (pl->dir < 0 && !*reported) find_place(file, false, pl);
	}
}

int
mkfile(char *file)
{
	place pl;
	bool reported = false;
	return make_data(file, &pl, &reported);
}

// 1 when base at pl is a regular file of exactly size bytes, not following
// a symbolic link: the only kind of thing an entry can match; 0 when it is
// something else, or nothing now; -1 with errno when the look failed.
static int
regular_of_size(const place *pl, u32 size)
{
	struct stat st;
	if (fstatat(pl->dir, pl->base, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
	return S_ISREG(st.st_mode) && st.st_size == (off_t)size;
}

// Creates the data file for an entry of todo bytes into *out, or finds an
// existing regular file of that size and sets *exists.  Anything else at
// the path (another size, a folder, a link, a FIFO, a device) is "File
// exists".  0, or 1 after a message.
static int
open_target(char *file, u32 todo, place *pl, new_file *out, int *exists)
{
	bool reported = false;
	int fd = make_data(file, pl, &reported);
	if (fd >= 0) {
		out->fd = fd;
		return 0;
	}
	int e = errno;
	if (e == EEXIST && pl->dir >= 0) {
		int regular = regular_of_size(pl, todo);
		if (regular > 0) {
			*exists = 1;
			return 0;
		}
		if (regular < 0) e = errno;
	}
	if (!reported) {
		errno = e;
		syserr_shown(file);
	}
	return 1;
}

// The piece in which the data of a file is taken where the input is looked
// at ahead (-j), and so taken from memory, not by a read of its own: a
// large file from a pipe goes to its file in few writes, not in 4096-byte
// ones.  Null (CHUNK then) until needed, or where it cannot be had.
static std::unique_ptr<char[]> big_piece;
constexpr int BIG_PIECE = 1 << 20;

// Takes todo data bytes from the stream, folding them into *sum and writing
// them to fd unless it is -1.  0, or 1 after a message: "Premature EOF" for
// a real end of the input, the read's own error when it failed.
static int
take_data(int fd, const char *file, u32 todo, u32 *sum)
{
	char small[CHUNK];
	char *buf = small;
	int piece = CHUNK;
	if (todo > CHUNK && input_way() != INPUT_EXACT) {
		if (!big_piece) big_piece.reset(new (std::nothrow) char[BIG_PIECE]);
		if (big_piece) {
			buf = big_piece.get();
			piece = BIG_PIECE;
		}
	}
	while (todo) {
		int want = todo < (u32)piece ? (int)todo : piece;
		errno = 0;
		int n = input_read(buf, want);
		if (n > 0) {
			todo -= (u32)n;
			count_done(n);
			*sum = zirf_sum(*sum, buf, (size_t)n);
			if (fd >= 0 && writen(fd, buf, n) < n) {
				syserr_shown(file);
				return 1;
			}
		}
		if (n < want) break;
	}
	if (todo && errno) {
		read_failed();
		return 1;
	}
	if (todo) {
		fprintf(stderr, "Premature EOF on %s\n", shown(stderr, file));
		return 1;
	}
	return 0;
}

// Reads the tail of a record whose bytes summed to sum, one field at a
// time: the checksum field, compared; a mismatch passes only when allow_env
// names a variable that is set (looked up only then).  Then, with with_mode
// and only once the checksum matched, the mode field, into *mode as
// tail_fields converts it.  0, or 1 after a message.
static int
take_tail(const char *file, u32 sum, const char *allow_env, bool with_mode, unsigned *mode)
{
	char tail[SUM_FIELD + MODE_FIELD];
	u32 sum2;

	if (!read_field(tail, SUM_FIELD)) {
		syserr("chksum read");
		return 1;
	}
	tail_fields(tail, SUM_FIELD, &sum2, mode);
	if (sum != sum2 && !(allow_env && getenv(allow_env))) {
		fprintf(stderr, "Checksum mismatch %u:%u for %s\n", sum, sum2, shown(stderr, file));
		return 1;
	}
	if (!with_mode) return 0;
	if (!read_field(tail + SUM_FIELD, MODE_FIELD)) {
		syserr("mode read");
		return 1;
	}
	tail_fields(tail, sizeof tail, &sum2, mode);
	return 0;
}

std::string
progress_line(const char *file, bool link)
{
	if (opts->quiet || (!link && opts->newline == '\r')) return std::string();
	return std::string(opts->prefix) + shown(stderr, file) + (link ? opts->newline : '\n');
}

void
count_done(long long n)
{
	opts->done += (u64)n;
	status_done(opts->done);
}

std::string
echo_line(const char *file)
{
	return opts->echo ? std::string(shown(stdout, file)) + "\n" : std::string();
}

// Prints line on f, when there is one.
static void
put_line(const std::string &line, FILE *f)
{
	if (!line.empty()) fwrite(line.data(), 1, line.size(), f);
}

// The notice for an entry found in place already, unless -q.
static void
in_place(const char *file)
{
	if (!opts->quiet) {
		fprintf(stderr, "%s existed but contents match, skipped.\n", shown(stderr, file));
	}
}

// Compares the regular file of size bytes at pl, there before, with the
// archive's copy; 0 when identical (a notice unless -q), 1 after a message
// when not, or when it could not be read whole, or changed meanwhile: only
// a compare that read the very file at the name gives a verdict.  Never
// changes it, and never follows a symbolic link standing at its path.
static int
check_existing(const char *file, const place *pl, u32 size, u32 sum)
{
	u32 have = 0;
	switch (adler32_at(pl->dir, pl->base, (off_t)size, &have)) {
	case SUM_FAILED:
		syserr_shown(file);
		return 1;
	case SUM_CHANGED:
		fprintf(stderr, "%s changed while it was compared.\n", shown(stderr, file));
		return 1;
	}
	if (have != sum) {
		fprintf(stderr, "%s already exists.\n", shown(stderr, file));
		return 1;
	}
	in_place(file);
	return 0;
}

// Gives the new file its mode, then its name at pl, and closes it for good
// (confine_keep_data).  KEPT; KEEP_FAILED after a message, with nothing
// left under the name; or KEEP_NAME_TAKEN (nothing printed, the data still
// unnamed) when the name is taken in a folder that this run made, where
// mkfile did not look.  Unnamed data keeps its 0600 otherwise, for good: a
// mode that cannot be set fails the entry.
enum { KEPT, KEEP_FAILED, KEEP_NAME_TAKEN };

static int
keep_file(new_file *out, const char *file, const place *pl, unsigned mode)
{
	int r = confine_keep_data(out->fd, pl->dir, pl->base, mode);
	if (r == 0 || r == CONFINE_UNCLOSED) out->fd = -1;
	if (r == 0) return KEPT;
	if (r == CONFINE_RACED) {
		changed_while_made(file);
		return KEEP_FAILED;
	}
	if (r == -1 && errno == EEXIST && pl->fresh) return KEEP_NAME_TAKEN;
	syserr_shown(file);
	return KEEP_FAILED;
}

// An entry whose name keep_file found taken: the file there is compared
// as open_target and check_existing would have done before the data was
// read.  0, or 1 after a message.
static int
name_taken(const char *file, const place *pl, u32 todo, u32 sum)
{
	int regular = regular_of_size(pl, todo);
	if (regular > 0) return check_existing(file, pl, todo, sum);
	if (regular == 0) errno = EEXIST;
	syserr_shown(file);
	return 1;
}

int
in_file(char *file, u32 todo, int extract)
{
	offer taken = extract ? file_job(file, todo) : OFFER_DECLINED;
	if (taken != OFFER_DECLINED) return taken == OFFER_FAILED ? 1 : 0;
	return file_here(file, todo, extract);
}

int
file_here(char *file, u32 todo, int extract)
{
	new_file out;
	place pl;
	int exists = 0;
	// A mode field without an octal number leaves the files read-only, as
	// in an archive without modes.
	unsigned mode = 0444;
	u32 sum = 0;

	if (extract && open_target(file, todo, &pl, &out, &exists)) return 1;
	if (take_data(out.fd, file, todo, &sum)) return 1;
	if (take_tail(file, sum, "_ZAV_ALLOW_BAD_CRC", opts->doModes, &mode)) return 1;
	if (exists) return check_existing(file, &pl, todo, sum);
	if (extract) {
		if (!consumed()) {
			read_failed();
			return 1;
		}
		// With -s, this file alone is made durable before its name: the
		// batches are for the files handed on.
		if (opts->durable && (fchmod(out.fd, mode & 0777) != 0 || fsync(out.fd) != 0)) {
			syserr_shown(file);
			return 1;
		}
		switch (keep_file(&out, file, &pl, opts->durable ? CONFINE_MODE_SET : mode)) {
		case KEEP_FAILED: return 1;
		case KEEP_NAME_TAKEN: return name_taken(file, &pl, todo, sum);
		}
	}
	put_line(progress_line(file, false), stderr);
	return 0;
}

// ---- Links ----------------------------------------------------------------

// Refuses a target length the target buffer cannot hold; 0 when it fits,
// 1 after a message.
static int
bad_link_length(const char *file, int pathlen)
{
	if (pathlen > 0 && pathlen < PATH_BUF) return 0;
	fprintf(stderr, "Bad link target length %d for %s\n", pathlen, shown(stderr, file));
	return 1;
}

// Reads a link record's body into target (pathlen bytes, terminated) and
// verifies it: checksum, then the mode field when with_mode.  0, or 1 after
// a message.  Nothing on disk is touched.
static int
read_link_body(char *target, int pathlen, const char *file, bool with_mode)
{
	unsigned mode = 0;	// read, but a link gets none

	if (!read_field(target, pathlen)) {
		read_failed();
		return 1;
	}
	target[pathlen] = 0;
	// A link made from it would silently stop at the NUL.
	if (memchr(target, 0, (size_t)pathlen)) {
		fprintf(stderr, "Link target with a NUL byte for %s\n", shown(stderr, file));
		return 1;
	}
	return take_tail(file, zirf_sum(0, target, (size_t)pathlen), nullptr, with_mode, &mode);
}

// The folder of a hard link's target, held in its own slot so that it
// stays open beside the entry's; -1 with errno when it cannot be resolved.
static int
target_folder(const char *target, const char **tbase)
{
	return confine_parent(CONFINE_OTHER, target, false, tbase);
}

// One attempt at making base in dir a link to target.  linkat without flags
// never follows a target that is itself a symbolic link (link() does on some
// systems), so a hard link is always a second name for the target itself.
static int
link_once(int dir, const char *base, const char *target, bool hard)
{
	if (!hard) return symlinkat(target, dir, base);
	const char *tbase;
	int tdir = target_folder(target, &tbase);
	return tdir < 0 ? -1 : linkat(tdir, tbase, dir, base, 0);
}

// 1 when base in dir is the link the record asks for, not following it: a
// symbolic link with exactly target, or for a hard link the target file
// itself (*st is then what stands at base); 0 when it is not, or nothing
// stands there now; -1 with errno when a look at base failed.
static int
link_is(int dir, const char *base, const char *target, bool hard, struct stat *st)
{
	if (fstatat(dir, base, st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
	if (hard) {
		const char *tbase;
		int tdir = target_folder(target, &tbase);
		struct stat t;
		return tdir >= 0 && fstatat(tdir, tbase, &t, AT_SYMLINK_NOFOLLOW) == 0 &&
		       t.st_dev == st->st_dev && t.st_ino == st->st_ino;
	}
	if (!S_ISLNK(st->st_mode)) return 0;
	char buf[PATH_BUF];
	ssize_t n = readlinkat(dir, base, buf, sizeof buf);
	if (n < 0) return errno == ENOENT || errno == EINVAL ? 0 : -1;
	return (size_t)n == strlen(target) && memcmp(buf, target, (size_t)n) == 0;
}

// Makes the link under a free, unpredictable name in dir and renames it
// over base, so that what stood there is replaced in one step: if the link
// cannot be made (a missing target, a full disk), the old name stays as it
// was; a folder is never replaced (EEXIST).  The temporary name is checked
// to hold the link made, and base once renamed, so that no other process's
// object takes the link's place unseen.  0; -1 with errno and nothing
// changed; or CONFINE_RACED when another process's object got in between.
static int
replace_with_link(int dir, const char *base, const char *target, bool hard)
{
	char tmp[CONFINE_HIDDEN_SIZE];
	auto make = [&](const char *name) { return link_once(dir, name, target, hard); };
	if (confine_hidden_make(tmp, sizeof tmp, ".zirf-link.", make) != 0) return -1;
	struct stat made;
	if (link_is(dir, tmp, target, hard, &made) != 1) return CONFINE_RACED;
	if (renameat(dir, tmp, dir, base) != 0) {
		// A folder at base stays, and is reported as a taken path, as a
		// link made straight at it would be.
		int e = errno == EISDIR ? EEXIST : errno;
		if (confine_is_at(dir, tmp, made)) unlinkat(dir, tmp, 0);
		errno = e;
		return -1;
	}
	if (!confine_is_at(dir, base, made)) {
		// Another process's object got into the temporary name between
		// the look and the rename: the rename put it at base, and it goes
		// again (a folder there would not, and is not zirf's doing).
		unlinkat(dir, base, 0);
		return CONFINE_RACED;
	}
	return 0;
}

enum { LINK_MADE, LINK_IN_PLACE, LINK_FAILED };

// The report of a link that could not be made, by r from replace_with_link
// or link_once and errno.
static int
link_failed(const char *file, int r)
{
	if (r == CONFINE_RACED) {
		changed_while_made(file);
	} else {
		place_failed(file);
	}
	return LINK_FAILED;
}

// LINK_MADE, for a link made in the folder dir: with -s, the folder's file
// system is noted for the sync before the end (utils/durable.h).
static int
link_made(int dir)
{
	if (opts->durable) (void)durable_note(dir);
	return LINK_MADE;
}

// Makes file a link to target, making missing folders and, with -f,
// replacing what stands at file, in the one retry.  Without -f, the very
// link the record asks for standing at file already is in place (a rerun
// of the stream).  LINK_MADE, LINK_IN_PLACE, or LINK_FAILED after a message.
static int
make_link(char *file, const char *target, bool hard)
{
	if (!consumed()) {
		read_failed();
		return LINK_FAILED;
	}
	place pl;
	if (find_place(file, false, &pl) >= 0 && link_once(pl.dir, pl.base, target, hard) == 0) {
		return link_made(pl.dir);
	}
	struct stat st;
	if (pl.dir >= 0 && errno == EEXIST && !opts->force) {
		int there = link_is(pl.dir, pl.base, target, hard, &st);
		if (there > 0) return LINK_IN_PLACE;
		if (there < 0) return link_failed(file, -1);
	}
	if (pl.dir < 0 && find_place(file, true, &pl) < 0) return link_failed(file, -1);
	int r;
	if (!opts->force) {
		r = link_once(pl.dir, pl.base, target, hard);
	} else if (hard && link_is(pl.dir, pl.base, target, true, &st) > 0) {
		// A hard link to itself is in place already.
		return LINK_MADE;
	} else {
		r = replace_with_link(pl.dir, pl.base, target, hard);
	}
	return r == 0 ? link_made(pl.dir) : link_failed(file, r);
}

// The progress line of a link made, or the notice of one in place, and the
// -e echo of every link entry.
static void
link_done(const char *file, int made)
{
	if (made == LINK_IN_PLACE) {
		in_place(file);
	} else {
		put_line(progress_line(file, true), stderr);
	}
	put_line(echo_line(file), stdout);
}

int
in_symlink(char *file, int pathlen, int extract)
{
	char target[PATH_BUF];

	if (pathlen == 0) {
		fputs("symlink with 0 length?\n", stderr);
		return 1;
	}
	if (bad_link_length(file, pathlen)) return 1;
	// Verify the whole record before anything changes: with -f a corrupt
	// record must not have removed what stood at its path.
	if (read_link_body(target, pathlen, file, true)) return 1;
	int made = extract ? make_link(file, target, false) : LINK_MADE;
	if (made == LINK_FAILED) return 1;
	link_done(file, made);
	return 0;
}

int
in_hardlink(char *file, int pathlen, int extract)
{
	char target[PATH_BUF];

	if (bad_link_length(file, pathlen)) return 1;
	if (read_link_body(target, pathlen, file, opts->doModes)) return 1;
	int made = LINK_MADE;
	if (extract) {
		const char *tbase;
		if (target_folder(target, &tbase) < 0 && confine_unsafe(errno)) {
			fprintf(stderr, "Unsafe link target %s for %s\n", shown(stderr, target),
				shown(stderr, file));
			return 1;
		}
		made = make_link(file, target, true);
		if (made == LINK_FAILED) return 1;
	}
	link_done(file, made);
	return 0;
}

int
in_jvtuple(char *keys, char *datalen, int extract)
{
	(void)keys;
	(void)datalen;
	(void)extract;
	fputs("Unsupported.\n", stderr);
	return 1;
}
