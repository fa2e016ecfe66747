// The reader's half of -j (see handoff.h).
#include "utils/handoff.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "utils/batch.h"
#include "utils/confine.h"
#include "utils/input.h"
#include "utils/jobs.h"
#include "utils/jobs_folders.h"
#include "utils/zirf.h"

namespace {

// Does f over here, the one-thread way: its record's body, read already,
// is taken again (f->body, or the data where it lies), then the stream if
// it ends short; ended, err: the stream was found to end after it, with
// errno err.  0, or 1 after a message; the read ends with a failure, and
// the input is then left where a run without -j leaves it.
int
redo(jobs_file *f, bool ended = false, int err = 0)
{
	input_again a;
	a.from = f->from;
	a.file_at = f->at;
	a.file_len = f->src >= 0 ? f->todo : 0;
	a.view = f->view;
	a.view_len = f->view ? f->todo : 0;
	a.mem = f->body.data();
	a.mem_len = f->body.size();
	a.ended = ended;
	a.err = err;
	input_take_again(a);
	int r = f->symlink ? in_symlink(&f->path[0], (int)f->todo, 1) : file_here(&f->path[0], f->todo, 1);
	input_again_end(r != 0);
	return r;
}

// An entry handed on that came back (the pool gave it back, or the batch
// could not name it): done over, its data bytes counted once more as they
// are taken again.  0, or 1 after its message.
int
redo_handed_on(jobs_file *f)
{
	if (!f->symlink) count_done(-(long long)f->todo);
	return redo(f);
}

// Waits for room for an entry path with a body of bytes (jobs_make_room),
// doing over meanwhile the entries given back whose turn it is.  false when
// an entry before failed, after its message.
bool
room_for(const char *path, size_t bytes, bool large, jobs_bytes *body)
{
	for (;;) {
		jobs_file *back = nullptr;
		switch (jobs_make_room(path, bytes, large, body, &back)) {
		case JOBS_GO_ON: return true;
		case JOBS_FAILED: return false;
		case JOBS_REDO: jobs_redone(redo_handed_on(back)); break;
		}
	}
}

// Makes room in the batch for the entry path of bytes, naming what waits in
// it when it is full or holds path or a folder on its way.  false when one
// of them failed, after its message.
bool
batch_room(const char *path, size_t bytes)
{
	return (!batch_full(bytes) && !batch_clashes(path)) || entries_done();
}

// For the batch: resolves file's folder into *pl, making the folders that
// are missing, as the one-thread way makes them, and notes those made in
// *made (outermost first).  The descriptor, or -1 with errno.
int
make_place(const char *file, place *pl, std::vector<std::string> *made)
{
	if (find_place(file, false, pl) >= 0 || errno != ENOENT) return pl->dir;
	// The missing ones, from the entry's own folder up to one there is.
	const char *slash = strrchr(file, '/');
	std::string dir(file, slash ? (size_t)(slash - file) : 0);
	std::vector<std::string> missing;
	while (!dir.empty()) {
		if (confine_folder(CONFINE_OTHER, dir.c_str()) >= 0 || errno != ENOENT) break;
		missing.push_back(dir);
		size_t up = dir.rfind('/');
		dir.resize(up == std::string::npos ? 0 : up);
	}
	if (find_place(file, true, pl) < 0) return -1;
	made->assign(missing.rbegin(), missing.rend());
	return pl->dir;
}

enum { BODY_WHOLE, BODY_SHORT, BODY_BAD, BODY_NO_ROOM };

// Reads the rest of f's record, never a byte past what in_file takes: the
// data into f->body, or for a large file (large) of a stream read from a
// regular file, taken without being read (see jobs_file); then the checksum
// and mode fields, from which f->sum and f->mode are set.  The worker
// checks the data against f->sum before the file gets its name, so that
// the reader does not spend its time summing: should the data not match,
// the reader's redo reports it in its turn and leaves the input as a
// one-thread run leaves it.  Where the input is read exactly (a socket, a
// terminal) and so cannot be given back, the reader checks the sum itself
// before it reads on.  BODY_WHOLE; BODY_SHORT when the stream ended (errno
// as the read left it), f->body holding what was read; BODY_BAD when the
// reader's check failed (the mode field still unread); BODY_NO_ROOM,
// nothing taken, when the memory for it cannot be had or the input file
// does not hold all of a large file's data now.
int
read_body(jobs_file *f, bool large)
{
	// The data in body, unless it is left in the input file or can be
	// pointed at where the reader looked at it (no copy then).  Room for
	// it is had before anything is taken: without, the reader makes the
	// file itself, in pieces.
	size_t data = f->todo;
	const size_t fields = SUM_FIELD + (opts->doModes ? MODE_FIELD : 0);
	if (!f->body.resize((large ? 0 : data) + fields)) return BODY_NO_ROOM;
	if (large) {
		f->at = input_skip(f->todo);
		if (f->at < 0) return BODY_NO_ROOM;
		f->src = 0;
		data = 0;
	} else if (input_view((int)f->todo, &f->view, &f->view_owner)) {
		data = 0;
	}
	const size_t data_sum = data + SUM_FIELD;
	f->body.resize(data + fields);
	errno = 0;
	size_t n = (size_t)input_read(&f->body[0], (int)data_sum);
	if (n == data_sum) {
		tail_fields(&f->body[data], SUM_FIELD, &f->sum, &f->mode);
		// (Exact reads are never viewed: the data is in body.)
		if (input_way() == INPUT_EXACT && zirf_sum(0, f->body.data(), data) != f->sum) {
			f->body.resize(n);
			return BODY_BAD;
		}
		if (opts->doModes) n += (size_t)input_read(&f->body[data_sum], MODE_FIELD);
	}
	if (n < f->body.size()) {
		f->body.resize(n);
		return BODY_SHORT;
	}
	tail_fields(&f->body[data], fields, &f->sum, &f->mode);
	return BODY_WHOLE;
}

// Where an entry handed on goes, into *pl: its folder resolved, or, when
// missing, planned to be made by the worker it goes to (pl->dir -1; nothing
// is in a folder made in this run but what this run put there); for the
// batch, made by the reader now, as the one-thread way makes it.  false
// when the one-thread way is to make it: a folder that cannot be resolved,
// made or planned, a name already taken (looked for as mkfile looks, and
// in the same folders).
bool
job_place(const char *file, place *pl, std::vector<std::string> *made)
{
	if (!jobs_running()) {
		return make_place(file, pl, made) >= 0 &&
		       (pl->fresh || confine_name_taken(pl->dir, pl->base) == 0);
	}
	bool to_make = jobs_folder_missing(file);
	if (!to_make && find_place(file, false, pl) < 0 && errno == ENOENT) to_make = true;
	if (to_make) {
		if (!jobs_plan_folder(file)) return false;
		const char *slash = strrchr(file, '/');
		pl->base = slash ? slash + 1 : file;
		pl->dir = -1;
		return true;
	}
	return pl->dir >= 0 && (pl->fresh || confine_name_taken(pl->dir, pl->base) == 0);
}

// The offer of an entry done here at once, by its result r: 0, or 1 after
// its message.
offer
offered(int r)
{
	return r ? OFFER_FAILED : OFFER_HANDED;
}

// An offer declined once every entry before it is done; OFFER_FAILED when
// one of them failed (after its message).
offer
declined(void)
{
	return entries_done() ? OFFER_DECLINED : OFFER_FAILED;
}

// f, read but not handed on, done here once every entry before it is done.
offer
done_here(jobs_file *f, bool ended = false, int err = 0)
{
	return entries_done() ? offered(redo(f, ended, err)) : OFFER_FAILED;
}

// Hands f on in folder dir, to the pool (see jobs_add) or to the batch, or
// does it here when they cannot take it; its data bytes were counted.
offer
hand_on(int dir, jobs_file &f)
{
	if (jobs_running() ? jobs_add(dir, std::move(f)) == 0 : batch_add(dir, f)) return OFFER_HANDED;
	// Out of descriptors, or no data file could be made: this one the
	// reader's way.
	if (!f.symlink) count_done(-(long long)f.todo);
	return done_here(&f);
}

}	// namespace

bool
entries_done(void)
{
	for (bool pool = jobs_running(); pool;) {
		jobs_file *back = nullptr;
		switch (jobs_drain(&back)) {
		case JOBS_GO_ON: pool = false; break;
		case JOBS_FAILED: return false;
		case JOBS_REDO: jobs_redone(redo_handed_on(back)); break;
		}
	}
	for (;;) {
		jobs_file *back = nullptr;
		switch (batch_name_all(&back)) {
		case BATCH_DONE: return true;
		case BATCH_FAILED: return false;
		case BATCH_REDO: {
			bool failed = redo_handed_on(back) != 0;
			batch_redone(failed);
			if (failed) return false;
			break;
		}
		}
	}
}

offer
file_job(char *file, u32 todo)
{
	bool pool = jobs_running();
	if (!pool && !batch_wanted()) return OFFER_DECLINED;
	bool large = todo > JOBS_FILE_MAX;
	if (large && (!pool || input_way() != INPUT_FILE)) return declined();
	size_t held = (large ? 0 : (size_t)todo) + SUM_FIELD + MODE_FIELD;
	jobs_file f;
	if (pool ? !room_for(file, held, large, &f.body) : !batch_room(file, todo)) return OFFER_FAILED;
	place pl;
	if (!job_place(file, &pl, &f.made)) return declined();
	f.path = file;
	f.base = (size_t)(pl.base - file);
	f.todo = todo;
	f.mode = 0444;
	f.from = input_taken();
	int body = read_body(&f, large);
	if (body == BODY_NO_ROOM) return declined();
	if (body != BODY_WHOLE) return done_here(&f, body == BODY_SHORT, errno);
	f.line = progress_line(file, false);
	f.end = input_taken();
	count_done(todo);
	return hand_on(pl.dir, f);
}

offer
symlink_job(char *file, int pathlen)
{
	bool pool = jobs_running();
	if ((!pool && !batch_wanted()) || opts->force || pathlen <= 0 || pathlen >= PATH_BUF) {
		return OFFER_DECLINED;
	}
	size_t held = (size_t)pathlen + SUM_FIELD + MODE_FIELD;
	if (pool ? !room_for(file, held, false, nullptr) : !batch_room(file, 0)) return OFFER_FAILED;
	jobs_file f;
	f.symlink = true;
	f.path = file;
	f.todo = (u32)pathlen;
	f.from = input_taken();
	// The target and checksum, verified, then the mode field, as
	// in_symlink takes them.
	const size_t target_sum = (size_t)pathlen + SUM_FIELD;
	if (!f.body.resize(target_sum + MODE_FIELD)) return declined();
	errno = 0;
	size_t n = (size_t)input_read(&f.body[0], (int)target_sum);
	bool verified = false;
	if (n == target_sum) {
		std::string target(f.body.data(), (size_t)pathlen);
		u32 sum;
		tail_fields(&f.body[(size_t)pathlen], SUM_FIELD, &sum, &f.mode);
		verified = target.find('\0') == std::string::npos &&
			   zirf_sum(0, target.data(), target.size()) == sum;
	}
	if (verified) n += (size_t)input_read(&f.body[target_sum], MODE_FIELD);
	if (n < f.body.size() && (verified || n < target_sum)) {
		int e = errno;
		f.body.resize(n);
		return done_here(&f, true, e);
	}
	place pl;
	if (!verified || !job_place(file, &pl, &f.made)) {
		f.body.resize(n);
		return done_here(&f);
	}
	f.base = (size_t)(pl.base - file);
	f.end = input_taken();
	f.line = progress_line(file, true);
	f.echo = echo_line(file);
	return hand_on(pl.dir, f);
}
