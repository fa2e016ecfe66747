#include "support/reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include "support/fs.h"

namespace {

OPTS record;

// The caller's descriptors 0, 1 and 2 while the reader has them, and the
// memory files that take its output; each kept at a number of its own, out
// of the reader's way, and -1 where there is none.
struct Redirection {
	int saved[3] = {-1, -1, -1};
	int out = -1, err = -1;
};

// A copy of fd from 100 up, close-on-exec; -1 when fd is not open.
int
keep(int fd)
{
	return fcntl(fd, F_DUPFD_CLOEXEC, 100);
}

// keep of a descriptor opened here, which is closed then.
int
move_high(int fd)
{
	if (fd < 0) return -1;
	int copy = keep(fd);
	close(fd);
	return copy;
}

// Sends standard output and error to /dev/null.  false with errno when it
// cannot be opened.
bool
discard_output(void)
{
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null < 0) return false;
	bool ok = dup2(null, 1) == 1 && dup2(null, 2) == 2;
	close(null);
	return ok;
}

// Gives the reader fd as its standard input and its standard output and
// error as output asks.  false with errno when one of them cannot be set up.
bool
redirect(Redirection *r, int fd, ReaderOutput output)
{
	fflush(stdout);
	fflush(stderr);
	for (int i = 0; i < 3; i++) r->saved[i] = keep(i);
	if (output == READER_CAPTURE) {
		r->out = move_high(memfd_create("reader-out", MFD_CLOEXEC));
		r->err = move_high(memfd_create("reader-err", MFD_CLOEXEC));
		if (r->out < 0 || r->err < 0 || dup2(r->out, 1) != 1 || dup2(r->err, 2) != 2) return false;
	} else if (output == READER_DISCARD && !discard_output()) {
		return false;
	}
	return dup2(fd, 0) == 0;
}

// What the memory file fd took, read from its start; "" for none.
std::string
taken(int fd)
{
	if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) return "";
	return read_all(fd);
}

// Gives the caller its descriptors back and collects the captured output.
void
restore(Redirection *r, ReaderRun *run)
{
	int e = errno;
	fflush(stdout);
	fflush(stderr);
	for (int i = 0; i < 3; i++) {
		if (r->saved[i] >= 0) {
			dup2(r->saved[i], i);
			close(r->saved[i]);
		} else {
			close(i);
		}
	}
	run->out = taken(r->out);
	run->err = taken(r->err);
	if (r->out >= 0) close(r->out);
	if (r->err >= 0) close(r->err);
	errno = e;
}

// opts_init's record with o on top.
void
set_options(const ReaderOptions &o)
{
	opts_init(&record);
	record.doModes = o.modes;
	record.force = o.force;
	record.echo = o.echo;
	record.quiet = o.quiet;
	if (o.cr) record.newline = '\r';
	record.jobs = o.jobs;
	opts = &record;
}

}	// namespace

ReaderRun
run_reader_fd(int fd, bool extract, const ReaderOptions &o)
{
	ReaderRun run;
	Redirection r;
	if (redirect(&r, fd, o.output)) {
		// The whole set, not the lowest free number: a descriptor left
		// open above one that the read opened first and closed last
		// would not show in that.
		Descriptors before = open_descriptors();
		set_options(o);
		errno = 0;
		run.result = zirf_in(extract ? 1 : 0);
		fflush(stdout);
		run.offset = lseek(0, 0, SEEK_CUR);
		run.done = record.done;
		opts = nullptr;
		Descriptors after = open_descriptors();
		run.fds = descriptor_changes(before, after);
	}
	restore(&r, &run);
	return run;
}

ReaderRun
run_reader(const void *data, size_t size, bool extract, const ReaderOptions &o)
{
	ReaderRun run;
	int fd = memfd_create("reader-in", MFD_CLOEXEC);
	if (fd >= 0 && set_input(fd, data, size)) run = run_reader_fd(fd, extract, o);
	if (fd >= 0) close(fd);
	return run;
}

bool
set_input(int fd, const void *data, size_t size)
{
	if (ftruncate(fd, 0) != 0) return false;
	const char *p = static_cast<const char *>(data);
	for (size_t put = 0; put < size;) {
		ssize_t n = pwrite(fd, p + put, size - put, (off_t)put);
		if (n <= 0) return false;
		put += (size_t)n;
	}
	return lseek(fd, 0, SEEK_SET) == 0;
}
