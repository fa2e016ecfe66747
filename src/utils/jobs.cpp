// The pool of workers that make regular files and symbolic links, and the
// ordered commit of their progress lines.
#include "utils/jobs.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "utils/confine.h"
#include "utils/copier.h"
#include "utils/fd_guard.h"
#include "utils/input.h"
#include "utils/zirf.h"

void (*jobs_hook)(int point, const char *path);

namespace {

// Calls the test's hook, where one is set.
inline void
at(int point, const std::string &path)
{
	if (jobs_hook) jobs_hook(point, path.c_str());
}

// Each worker names its entries as soon as their data is written; when an
// entry before them fails, the names are taken away again (undo).  Naming
// in stream order by one committer measured 2.7 times slower on 50,000
// small files.

// A worker takes at most this many entries of its queue at once.
constexpr size_t BATCH = 8;

// A folder's entries go to another worker once this many wait for its own.
constexpr size_t SPILL = 4 * BATCH;

// The bodies of the entries done that are kept for the next ones, in bytes
// at most.
constexpr size_t SPARE_MAX = 4u << 20;

// The folders to be made by workers that are kept at most (each holds a
// descriptor once made): beyond, those made and with nothing in flight are
// forgotten, and found in the tree again like any other.
constexpr size_t MISSING_MAX = 256;

// A descriptor of a folder of the tree, shared by the entries in flight in
// it and closed with the last of them.  While entries in it are in flight
// they all go to one worker: workers that create in one folder at once
// contend in the kernel for its locks and for its inode group.
//
// A folder missing from the tree is made by a worker too, by the one its
// entries go to, before the first of them: making folders was a fifth of
// the reader's time.  Until then fd is -1, and parent and name say where it
// goes; its entries, and those of the missing folders below it, all go to
// that worker (maker), which so makes each folder before it is used.
struct folder {
	// Set by the worker that makes it, and read then by the reader and
	// other workers.
	std::atomic<int> fd;
	int worker = -1;	// the worker its small entries go to
	size_t inflight = 0;	// its entries in flight
	std::shared_ptr<folder> parent;	// for one to be made
	std::string name;	// its last component, for one to be made
	std::string path;	// and its path, for the record of what was made
	int maker = -1;		// the worker that makes it; -1 once there
	std::atomic<bool> made{false};	// a worker made it (and did not find it there)
	explicit folder(int f) : fd(f) {}
	~folder()
	{
		if (fd >= 0) close(fd);
	}
	folder(const folder &) = delete;
	folder &operator=(const folder &) = delete;
};

// What has become of an entry in flight.  WAITING: its worker made it,
// unnamed, and holds it until its bytes are gone from the input (pool.gone).
enum { QUEUED, WORKING, WAITING, READY, BACK };

struct job {
	jobs_file f;
	std::string key;	// the path without empty and "." components
	std::shared_ptr<folder> dir;
	confine_data data = {-1, -1, 0, 0, {0}};
	bool named = false;	// it has its name
	dev_t dev = 0;		// the named file's, to tell it from another
	ino_t ino = 0;
	int state = QUEUED;
	size_t worker = 0;	// the one it went to
};

struct crew_member {
	std::condition_variable wake;	// jobs in its queue, or the end
	std::deque<job *> queue;	// its jobs not taken yet, in stream order
	// Its jobs made but for the name, in stream order, until their bytes
	// are gone from the input; it holds them meanwhile, and goes on with
	// the next ones.
	std::deque<job *> parked;
	size_t held = 0;		// the jobs it took and is still at
	size_t large = 0;		// its large files (jobs_file.src) in flight
	bool waits = false;
};

// Everything below is guarded by m, but for what a thread does with the
// jobs it holds: a worker with those it took, the committer with those it
// took off the front.
struct pool {
	std::mutex m;
	std::condition_variable reader;	// a job finished, named or given back, or waits
	// The bytes of the stream gone from the input (input_consumed), as the
	// reader last saw them: an entry gets its name only once its bytes
	// are, so that a run killed at any instant leaves nothing on disk that
	// a reader after it would get from the input again.  Written under m.
	std::atomic<off_t> gone{0};
	bool cut = false;	// what was looked at cannot be consumed: nothing waits
	std::vector<pthread_t> threads;
	std::vector<std::unique_ptr<crew_member>> crew;
	jobs_redo redo = nullptr;
	// In stream order; the first is the next to be committed.  The pool's
	// own: a job leaves it by pop_first, or is dropped by jobs_end; the
	// queues and batches only point at the jobs they hold.
	std::deque<job *> flight;
	size_t working = 0;	// jobs a worker holds
	size_t bytes = 0;	// the bodies in flight
	size_t large = 0;	// the large files in flight, read from the input
	std::multimap<size_t, jobs_bytes> spare;	// bodies kept, by capacity
	size_t spare_bytes = 0;
	std::unordered_multiset<std::string> keys;	// their paths
	size_t max_jobs = 1;
	size_t last_worker = 0;	// the last one a folder went to
	bool committing = false;	// a thread commits the first in flight
	size_t waiting = 0;	// jobs WAITING
	bool paused = false;	// no worker takes a job
	bool reader_waits = false;
	bool failed = false;
	bool stop = false;
	// The folder of the last entry handed on, for the next in the same
	// one: the reader's held descriptor, its path and the pool's copy.
	int last_fd = -1;
	std::string last_name;
	std::shared_ptr<folder> last_dir;
	// The folders to be made by workers, by path (key_of); the reader's
	// alone, forgotten whenever nothing is in flight (jobs_drain) or the
	// jobs in flight are given back.
	std::unordered_map<std::string, std::shared_ptr<folder>> missing;
	std::shared_ptr<folder> planned;	// jobs_plan_folder's, for jobs_add
};

pool p;
bool running;

// path without empty and "." components, so that "a//b" and "./a/b" meet
// "a/b".
std::string
key_of(const std::string &path)
{
	std::string key;
	for (size_t at = 0; at <= path.size();) {
		size_t end = path.find('/', at);
		if (end == std::string::npos) end = path.size();
		size_t n = end - at;
		if (n && !(n == 1 && path[at] == '.')) {
			if (!key.empty()) key += '/';
			key.append(path, at, n);
		}
		at = end + 1;
	}
	return key;
}

// true when key, or a folder on its way, is the path of an entry in flight.
bool
clashes(const std::string &key)
{
	if (p.keys.empty()) return false;
	if (p.keys.count(key)) return true;
	for (size_t i = key.find('/'); i != std::string::npos; i = key.find('/', i + 1)) {
		if (p.keys.count(key.substr(0, i))) return true;
	}
	return false;
}

// Gives j's data its mode and its name and closes it; remembers which file
// it is, so that it can be told from another put there later.  false with
// nothing left behind when a call failed.
bool
give_name(job *j)
{
	struct stat st;
	if (confine_data_keep(&j->data, j->f.mode, j->f.path.c_str() + j->f.base, &st) != 0) {
		confine_data_drop(&j->data);
		return false;
	}
	j->dev = st.st_dev;
	j->ino = st.st_ino;
	j->named = true;
	return true;
}

// Undoes what a job left on disk before its turn came: its unnamed data,
// or the name it was given if that still names its file.
void
undo(job *j)
{
	if (j->data.fd >= 0) confine_data_drop(&j->data);
	if (!j->named) return;
	const char *base = j->f.path.c_str() + j->f.base;
	struct stat st;
	st.st_dev = j->dev;
	st.st_ino = j->ino;
	if (confine_is_at(j->dir->fd, base, st)) unlinkat(j->dir->fd, base, 0);
	j->named = false;
}

// Starts run(arg) on a thread of its own.  false with errno when no thread
// can be had.  (Threads are started with pthread_create, whose failure
// leaves nothing half made behind.)
bool
start_thread(pthread_t *t, void *(*run)(void *), void *arg)
{
	int e = pthread_create(t, nullptr, run, arg);
	if (e != 0) errno = e;
	return e == 0;
}

// Makes d, and the missing folders above it, where they are still to be
// made, noting in *made the ones made (outermost first).  Each is made in
// the descriptor of its parent and opened without following a link, so
// nothing leads out of the tree.  false with errno when one cannot be made
// or opened: the reader's redo then says why.
// Two workers may make one folder at once (the entries of its subfolders
// go to others): one of them makes it, and both open it; the first
// descriptor set is the one kept.
bool
make_folder(folder *d, std::vector<std::string> *made)
{
	if (d->fd.load(std::memory_order_acquire) >= 0) return true;
	if (!d->parent || !make_folder(d->parent.get(), made)) return false;
	int parent = d->parent->fd.load(std::memory_order_acquire);
	bool mk = mkdirat(parent, d->name.c_str(), 0777) == 0;
	if (!mk && errno != EEXIST) return false;
	// Noted as made before it is opened: one made but not opened is
	// removed again all the same when its entries are dropped.
	if (mk) made->push_back(d->path);
	int fd = openat(parent, d->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) return false;
	if (mk) d->made = true;
	int none = -1;
	if (!d->fd.compare_exchange_strong(none, fd, std::memory_order_acq_rel)) close(fd);
	return true;
}

void commit(std::unique_lock<std::mutex> &lk);

// What make did with a job: made and named, failed (nothing left behind),
// or parked, made but for its name (crew_member.parked).
enum { MADE, FAILED, PARKED };

// The jobs a worker took at once, in stream order, what it did with each,
// the first it has not told of yet (their state set), and the one it is at.
struct batch {
	job *jobs[BATCH];
	int did[BATCH];
	size_t told = 0, at = 0;
};

// Sets the state of the jobs of b before the one it is at, but for those
// parked; lk holds m.  Once told, a job may be committed and deleted by
// another thread.
void
tell(batch *b)
{
	for (; b->told < b->at; b->told++) {
		if (b->did[b->told] != PARKED) b->jobs[b->told]->state = b->did[b->told] == MADE ? READY : BACK;
	}
}

// j is made but for its name: MADE when its bytes are gone from the input
// (it is to be named now), else PARKED, held by its worker me until they
// are; FAILED when the pool pauses (an entry before it is given back, and
// it will be too) or its name is taken already.
int
park(job *j, crew_member *me)
{
	if (j->f.end <= p.gone.load(std::memory_order_acquire)) return MADE;
	// A name taken is found now rather than once its bytes are gone, so
	// that the reader can redo the entry before it has read on, and leave
	// the input where a run without -j leaves it.
	int dir = j->dir->fd.load(std::memory_order_acquire);
	if (faccessat(dir, j->f.path.c_str() + j->f.base, F_OK, AT_SYMLINK_NOFOLLOW) == 0) return FAILED;
	std::lock_guard<std::mutex> lk(p.m);
	if (p.paused || p.cut) return FAILED;
	me->parked.push_back(j);
	j->state = WAITING;
	p.waiting++;
	// The reader may be waiting for this very entry.
	if (p.reader_waits) p.reader.notify_one();
	return PARKED;
}

// A symbolic link's name: the link itself, made in its folder, and known
// by what stands there then.  The reader checked its record.
bool
name_link(job *j)
{
	char target[PATH_BUF];
	memcpy(target, j->f.body.data(), j->f.todo);
	target[j->f.todo] = 0;
	const char *base = j->f.path.c_str() + j->f.base;
	int dir = j->dir->fd.load(std::memory_order_acquire);
	struct stat st;
	if (symlinkat(target, dir, base) != 0 || fstatat(dir, base, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
	    !S_ISLNK(st.st_mode)) {
		return false;
	}
	j->dev = st.st_dev;
	j->ino = st.st_ino;
	j->named = true;
	return true;
}

// The last step of a job made, once its bytes are gone: its mode and its
// name.
bool
name(job *j)
{
	input_before_making();
	return j->f.symlink ? name_link(j) : give_name(j);
}

// The worker's part: the data, unnamed and written, then its mode and its
// name once its bytes are gone (park).  FAILED with nothing left behind
// when a call failed, or when the data is not what its record's checksum
// says (the reader's redo says why).
int
make(job *j, crew_member *me)
{
	const jobs_file &f = j->f;
	if (!make_folder(j->dir.get(), &j->f.made)) return FAILED;
	if (!f.symlink) {
		if (confine_data_new(&j->data, j->dir->fd) < 0) return FAILED;
		const char *data = f.view ? f.view : f.body.data();
		bool written = f.src >= 0 ? copy_checked(f, j->data.fd)
					  : zirf_sum(0, data, f.todo) == f.sum &&
						    writen(j->data.fd, data, (int)f.todo) == (int)f.todo;
		if (!written) {
			confine_data_drop(&j->data);
			return FAILED;
		}
		at(JOBS_WRITTEN, f.path);
	}
	int r = park(j, me);
	if (r == MADE) r = name(j) ? MADE : FAILED;
	if (r == FAILED && j->data.fd >= 0) confine_data_drop(&j->data);
	return r;
}

// make, where memory that cannot be had gives the entry back as any other
// failure does (the reader's redo needs none of the pool's).
int
make_caught(job *j, crew_member *me)
{
	try {
		return make(j, me);
	} catch (const std::bad_alloc &) {
		if (j->data.fd >= 0) confine_data_drop(&j->data);
		return FAILED;
	}
}

// The bytes of f's record held in memory.
size_t
held_bytes(const jobs_file &f)
{
	return f.body.size() + (f.view ? f.todo : 0);
}

// Takes the first job in flight out of the pool, to the caller, who lets go
// of it with the lock let go of (deleting a job closes descriptors).
std::unique_ptr<job>
pop_first(void)
{
	std::unique_ptr<job> j(p.flight.front());
	p.flight.pop_front();
	p.bytes -= held_bytes(j->f);
	j->f.view_owner.reset();
	size_t cap = j->f.body.capacity();
	if (cap && p.spare_bytes + cap <= SPARE_MAX) {
		try {
			p.spare.emplace(cap, std::move(j->f.body));
			p.spare_bytes += cap;
		} catch (const std::bad_alloc &) {
			// Then it is not kept.
		}
	}
	p.keys.erase(p.keys.find(j->key));
	if (j->dir) j->dir->inflight--;
	if (j->f.src >= 0) {
		p.large--;
		p.crew[j->worker]->large--;
	}
	return j;
}

// What the committer prints, gathered for one write: the lines of the
// entries of a round, in buffers of its own (only one thread commits at a
// time), so that committing allocates nothing.
struct printed {
	FILE *to;
	char buf[32 * 1024];
	size_t len = 0;
	explicit printed(FILE *f) : to(f) {}
	void flush()
	{
		if (len) fwrite(buf, 1, len, to);
		len = 0;
	}
	void put(const std::string &s)
	{
		if (len + s.size() > sizeof buf) flush();
		if (s.size() > sizeof buf) {
			fwrite(s.data(), 1, s.size(), to);
		} else {
			memcpy(buf + len, s.data(), s.size());
			len += s.size();
		}
	}
};
printed err_lines(stderr), out_lines(stdout);

// The most entries committed in one round.
constexpr size_t ROUND = 256;

// Commits the jobs at the front that are ready, one after another, printing
// their lines, unless another thread does so already; lk holds m and is
// held again on return.
void
commit(std::unique_lock<std::mutex> &lk)
{
	std::unique_ptr<job> done[ROUND];
	while (!p.committing) {
		size_t n = 0;
		while (n < ROUND && !p.failed && !p.flight.empty() && p.flight.front()->state == READY) {
			done[n++] = pop_first();
		}
		if (n == 0) break;
		// The lines go out before any later entry's: no other
		// thread commits meanwhile.
		p.committing = true;
		lk.unlock();
		for (size_t i = 0; i < n; i++) {
			at(JOBS_PRINTING, done[i]->f.path);
			err_lines.put(done[i]->f.line);
			out_lines.put(done[i]->f.echo);
			done[i].reset();
		}
		err_lines.flush();
		out_lines.flush();
		lk.lock();
		p.committing = false;
	}
	if (p.reader_waits) p.reader.notify_one();
}

// true when me holds parked jobs to name now, or to drop (the pool paused,
// or the input cannot go); m is held.
bool
to_name(const crew_member *me)
{
	return !me->parked.empty() &&
	       (p.paused || p.cut || me->parked.front()->f.end <= p.gone.load(std::memory_order_relaxed));
}

// Names the parked jobs of me whose bytes are gone, or drops them all when
// the pool paused; lk holds m, and is let go of meanwhile.
void
name_parked(crew_member *me, std::unique_lock<std::mutex> &lk)
{
	job *now[BATCH];
	bool named[BATCH];
	size_t n = 0;
	const bool drop = p.paused || p.cut;
	const off_t gone = p.gone.load(std::memory_order_relaxed);
	while (n < BATCH && !me->parked.empty() && (drop || me->parked.front()->f.end <= gone)) {
		now[n++] = me->parked.front();
		me->parked.pop_front();
	}
	lk.unlock();
	for (size_t i = 0; i < n; i++) {
		named[i] = !drop && name(now[i]);
		if (!named[i] && now[i]->data.fd >= 0) confine_data_drop(&now[i]->data);
		at(JOBS_FINISHED, now[i]->f.path);
	}
	lk.lock();
	for (size_t i = 0; i < n; i++) now[i]->state = named[i] ? READY : BACK;
	p.waiting -= n;
	p.working -= n;
	commit(lk);
}

void
work(crew_member *me)
{
	batch b;
	job **mine = b.jobs;
	std::unique_lock<std::mutex> lk(p.m);
	for (;;) {
		me->waits = true;
		me->wake.wait(lk, [me] { return p.stop || to_name(me) || (!p.paused && !me->queue.empty()); });
		me->waits = false;
		if (p.stop) return;
		if (to_name(me)) {
			name_parked(me, lk);
			continue;
		}
		size_t n = std::min(BATCH, me->queue.size());
		for (size_t i = 0; i < n; i++) {
			mine[i] = me->queue.front();
			me->queue.pop_front();
			mine[i]->state = WORKING;
		}
		p.working += n;
		me->held = n;
		bool skip = p.failed;
		lk.unlock();
		b.told = 0;
		size_t parked = 0;
		for (b.at = 0; b.at < n; b.at++) {
			job *j = mine[b.at];
			at(JOBS_TAKEN, j->f.path);
			b.did[b.at] = skip ? FAILED : make_caught(j, me);
			if (b.did[b.at] == PARKED) {
				parked++;
			} else {
				at(JOBS_FINISHED, j->f.path);
			}
		}
		lk.lock();
		tell(&b);
		p.working -= n - parked;
		me->held = 0;
		commit(lk);
	}
}

// The least busy worker: the fewest large files first, then the fewest
// jobs.  The search starts after the last one chosen, so that idle workers
// take turns.
size_t
least_busy(void)
{
	size_t n = p.crew.size(), best = (p.last_worker + 1) % n;
	auto load = [](size_t i) {
		return std::make_pair(p.crew[i]->large, p.crew[i]->queue.size() + p.crew[i]->held);
	};
	for (size_t k = 1; k < n; k++) {
		size_t i = (p.last_worker + 1 + k) % n;
		if (load(i) < load(best)) best = i;
	}
	p.last_worker = best;
	return best;
}

// Puts j in the queue of its folder's worker, or of the least busy one
// when none of its folder's entries is in flight.  A large file goes to
// the least busy one: it keeps its worker long, and the files of one
// folder are then written side by side.  The worker to wake, or null: it is
// woken once m is let go, so that it does not wake only to wait for m.
crew_member *
route(job *j)
{
	folder *d = j->dir.get();
	if (j->f.src >= 0) {
		// It keeps its worker long: the large files of one folder are
		// written side by side, and whichever worker comes first makes
		// their folder.
		j->worker = least_busy();
	} else if (d->maker >= 0 && d->fd.load(std::memory_order_acquire) < 0) {
		// Its folder is made by that worker first.
		j->worker = (size_t)d->maker;
		d->worker = d->maker;
	} else {
		if (d->worker < 0 || d->inflight == 0 || p.crew[(size_t)d->worker]->queue.size() >= SPILL) {
			d->worker = (int)least_busy();
		}
		j->worker = (size_t)d->worker;
	}
	if (j->f.src >= 0) {
		p.crew[j->worker]->large++;
		p.large++;
	}
	crew_member *w = p.crew[j->worker].get();
	w->queue.push_back(j);
	return w->waits ? w : nullptr;
}

// Wakes the workers that hold parked jobs, to name or drop them; m is held.
void
wake_parked(void)
{
	for (auto &w : p.crew) {
		if (w->waits && !w->parked.empty()) w->wake.notify_one();
	}
}

// Notes that the input is gone up to gone, and wakes the workers that hold
// jobs waiting for that; m is held.
void
gone_to(off_t gone)
{
	if (gone <= p.gone.load(std::memory_order_relaxed)) return;
	p.gone.store(gone, std::memory_order_release);
	if (p.waiting) wake_parked();
}

// The same for what input_consumed says now.
void
note_gone(void)
{
	gone_to(input_consumed());
}

// input_gone_hook: the reader consumed bytes, and may wait for more input
// next.
void
input_went(off_t gone)
{
	std::lock_guard<std::mutex> lk(p.m);
	gone_to(gone);
}

// Before the reader waits for the entries in flight: consumes the bytes of
// those at the front whose workers made them and parked them (WAITING), so
// that they can be named, and no further: the next one may yet fail, and the
// input is then left where a run without -j leaves it.  lk holds m, and
// is let go of meanwhile when it returns true.
bool
let_waiting_go(std::unique_lock<std::mutex> &lk)
{
	// (One whose bytes are gone already may still fail, but the input
	// cannot be left before it then anyway.)
	const off_t gone = p.gone.load(std::memory_order_relaxed);
	off_t upto = 0;
	for (job *j : p.flight) {
		if (j->state != WAITING && j->f.end > gone) break;
		upto = j->f.end;
	}
	if (upto <= gone) return false;
	lk.unlock();
	bool ok = input_consume_to(upto) == 0;
	lk.lock();
	if (!ok) {
		// The redo of the first says why.
		p.cut = true;
		wake_parked();
	}
	note_gone();
	return true;
}

// Waits on the reader's condition, or returns at once when the entries at
// the front were let go (what the caller waits for may have come
// meanwhile); lk holds m.
void
reader_wait(std::unique_lock<std::mutex> &lk)
{
	if (let_waiting_go(lk)) return;
	p.reader_waits = true;
	p.reader.wait(lk);
	p.reader_waits = false;
}

// Removes the folders in made, the deepest first, where they are empty
// (another process may have put something there).  Each is looked up by
// its path: call it once the pool has let go of the descriptors it can,
// so that the lookups are not refused for want of one.
void
unmake_folders(std::vector<std::string> made)
{
	// A folder may have been made for a later entry than one put in it,
	// or hold a folder made for an earlier one: the deepest go first.
	auto depth = [](const std::string &f) { return std::count(f.begin(), f.end(), '/'); };
	std::stable_sort(made.begin(), made.end(),
			 [&](const std::string &a, const std::string &b) { return depth(a) > depth(b); });
	for (const std::string &f : made) {
		const char *base;
		int dir = confine_parent(CONFINE_OTHER, f.c_str(), false, &base);
		if (dir >= 0) unlinkat(dir, base, AT_REMOVEDIR);
	}
}

// The folders made for jobs, taken out of them.
std::vector<std::string>
made_for(const std::vector<job *> &jobs)
{
	std::vector<std::string> made;
	for (job *j : jobs) {
		for (std::string &f : j->f.made) made.push_back(std::move(f));
		j->f.made.clear();
	}
	return made;
}

// Lets go of the folders the reader holds, which may be among those just
// removed: an open folder keeps its inode taken.
void
forget_held(void)
{
	confine_forget(CONFINE_ENTRY);
	confine_forget(CONFINE_OTHER);
}

// Forgets the folders to be made by workers, once no worker is at a job:
// those made, but for those about to be removed (gone), are known to the
// confinement module as made by this run from then on, as those the reader
// makes are.
void
forget_missing(const std::vector<std::string> &gone = {})
{
	for (auto &m : p.missing) {
		if (m.second->made && std::find(gone.begin(), gone.end(), m.second->path) == gone.end()) {
			confine_note_made(m.second->fd);
		}
	}
	p.missing.clear();
}

// Lets go of the pool's descriptors of the folders of jobs, and of those
// kept for the next entries, before folders are removed by path.
void
let_go_of_folders(const std::vector<job *> &jobs)
{
	for (job *j : jobs) {
		if (!j->dir) continue;	// given back before
		j->dir->inflight--;
		j->dir.reset();
	}
	p.planned.reset();
	p.last_fd = -1;
	p.last_dir.reset();
}

// Takes back what jobs (in stream order) left on disk, the last first:
// their unnamed data, their names while they still name their files, and
// the folders made for them while empty; they are BACK then.  The pool
// lets go of their folders and of those to be made first, as an open
// folder keeps its inode taken (a disk out of inodes would fail a redo),
// and so that the folders can be looked up to be removed.  The one way
// back, after a failure and at the end; no worker holds a job.
void
take_back(const std::vector<job *> &jobs)
{
	// What the reader found missing may have been made by a worker since.
	forget_held();
	for (auto j = jobs.rbegin(); j != jobs.rend(); ++j) {
		undo(*j);
		(*j)->state = BACK;
	}
	std::vector<std::string> made = made_for(jobs);
	let_go_of_folders(jobs);
	forget_missing(made);
	unmake_folders(std::move(made));
	forget_held();
}

// Takes back what the jobs after the first left on disk, names and the
// folders made for them, the last first, and gives them all back: the
// reader does them over in turn.  lk holds m; no worker holds a job.
void
give_back_later(void)
{
	for (auto &w : p.crew) w->queue.clear();
	take_back(std::vector<job *>(p.flight.begin() + 1, p.flight.end()));
}

// Chooses the worker that makes d, a folder to be made, and so takes its
// entries: that of its parent while the parent is still to be made too,
// else the least busy one.  lk holds m.
void
choose_maker(folder *d)
{
	if (d->maker < 0) d->maker = (int)least_busy();
}

// Redoes the first job in flight when a worker gave it back.  Whatever the
// jobs after it made is taken back first, and they are done over after it,
// so that the redo meets the tree (and the disk's free space) as a
// one-thread run would.  true when it did; lk holds m throughout but for
// the redo itself.
bool
redo_first(std::unique_lock<std::mutex> &lk)
{
	if (p.failed || p.committing || p.flight.empty() || p.flight.front()->state != BACK) {
		return false;
	}
	p.paused = true;
	wake_parked();
	while (p.working) {
		p.reader_waits = true;
		p.reader.wait(lk);
		p.reader_waits = false;
	}
	give_back_later();
	job *j = p.flight.front();
	p.committing = true;
	// (The redo resolves folders the reader's way: the held descriptor
	// of the last folder, let go of above, may not be that folder's any
	// more.)
	lk.unlock();
	at(JOBS_REDOING, j->f.path);
	int r = p.redo(&j->f);
	lk.lock();
	p.committing = false;
	p.paused = false;
	std::unique_ptr<job> done = pop_first();
	if (r) p.failed = true;
	lk.unlock();
	done.reset();
	lk.lock();
	return true;
}

// The entries in flight at most: a worker's share each, but never more than
// the descriptors allow: each may hold its folder open, and its data until
// it is named.
size_t
jobs_bound(int workers)
{
	size_t n = (size_t)workers * JOBS_PER_WORKER;
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
		size_t keep = 64 + (size_t)workers + MISSING_MAX;
		size_t spare = rl.rlim_cur > keep ? (size_t)rl.rlim_cur - keep : 1;
		n = std::min(n, std::max(spare, (size_t)1));
	}
	return n;
}

// Grows the process's table of descriptors to what the entries in flight
// may hold, while one thread runs: grown later, with the workers running,
// each growth waits for the kernel's readers of the old table to finish
// (an RCU grace period, milliseconds), and the table doubles several times
// on a set of many folders.
void
grow_descriptor_table(void)
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
	rlim_t want = p.max_jobs + MISSING_MAX + 128;
	if (rl.rlim_cur != RLIM_INFINITY && want > rl.rlim_cur - 1) want = rl.rlim_cur - 1;
	int fd = fcntl(0, F_DUPFD_CLOEXEC, (int)want);
	if (fd >= 0) close(fd);
}

}	// namespace

int
jobs_start(int workers, jobs_redo redo)
{
	my_assert(!running && workers > 0 && redo);
	p.redo = redo;
	p.max_jobs = jobs_bound(workers);
	p.failed = p.stop = p.paused = p.committing = p.cut = false;
	p.working = p.waiting = 0;
	p.gone.store(0, std::memory_order_relaxed);
	grow_descriptor_table();
	// As many workers as there are threads and memory for: fewer change
	// nothing but the time the run takes, and none leave it to the reader.
	int err = 0;
	try {
		p.crew.reserve((size_t)workers);
		p.threads.reserve((size_t)workers);
		for (int i = 0; i < workers; i++) p.crew.emplace_back(new crew_member);
	} catch (const std::bad_alloc &) {
		p.crew.clear();
		errno = ENOMEM;
		return -1;
	}
	auto run = [](void *arg) -> void * {
		work(static_cast<crew_member *>(arg));
		return nullptr;
	};
	for (int i = 0; i < workers; i++) {
		pthread_t t;
		if (!start_thread(&t, run, p.crew[(size_t)i].get())) {
			err = errno;
			break;
		}
		p.threads.push_back(t);
	}
	if (p.threads.empty()) {
		p.crew.clear();
		errno = err;
		return -1;
	}
	if (p.threads.size() < p.crew.size()) {
		// Jobs go only to the workers that run.
		std::lock_guard<std::mutex> lk(p.m);
		p.crew.resize(p.threads.size());
	}
	input_gone_hook = input_went;
	running = true;
	return 0;
}

bool
jobs_running(void)
{
	return running;
}

namespace {

// Gives body a spare buffer of bytes to twice as many (and a page), if
// there is one; lk holds m.
void
reuse(size_t bytes, jobs_bytes *body)
{
	auto fit = p.spare.lower_bound(bytes);
	if (fit == p.spare.end() || fit->first > 2 * bytes + 4096) return;
	p.spare_bytes -= fit->first;
	*body = std::move(fit->second);
	p.spare.erase(fit);
}

}	// namespace

int
jobs_make_room(const char *path, size_t bytes, bool large, jobs_bytes *body)
{
	std::unique_lock<std::mutex> lk(p.m);
	note_gone();
	bool clash = clashes(key_of(path));
	for (;;) {
		if (redo_first(lk)) continue;
		if (p.failed) return 1;
		if (p.flight.empty() ||
		    (!clash && p.flight.size() < p.max_jobs && p.bytes + bytes <= JOBS_BYTES_MAX &&
		     (!large || p.large < std::min(p.crew.size(), (size_t)JOBS_LARGE_MAX)))) {
			if (body) reuse(bytes, body);
			return 0;
		}
		reader_wait(lk);
	}
}

namespace {

// The pool's own descriptor of the folder dir, a copy; null with errno when
// none can be had.
std::shared_ptr<folder>
folder_copy(int dir)
{
	fd_guard fd(fcntl(dir, F_DUPFD_CLOEXEC, 0));
	if (fd.fd < 0) return nullptr;
	auto held = std::make_shared<folder>(fd.fd);
	fd.release();
	return held;
}

// The pool's descriptor of dir, the folder of entries named path with its
// last component at base: the last one's again for the next entry in the
// same folder, else a copy of dir.  Null when no copy can be had.
std::shared_ptr<folder>
hold(int dir, const std::string &path, size_t base)
{
	std::string folder_name = path.substr(0, base);
	if (p.last_dir && p.last_fd == dir && p.last_name == folder_name) return p.last_dir;
	std::shared_ptr<folder> held = folder_copy(dir);
	if (!held) return nullptr;
	p.last_dir = std::move(held);
	p.last_fd = dir;
	p.last_name = folder_name;
	return p.last_dir;
}

// A job for f in folder dir.
job *
new_job(jobs_file &&f, std::shared_ptr<folder> &&dir)
{
	job *j = new job;
	j->key = key_of(f.path);
	j->f = std::move(f);
	j->dir = std::move(dir);
	return j;
}

// Puts j in flight, last; lk holds m.
void
enter(job *j)
{
	p.flight.push_back(j);
	p.bytes += held_bytes(j->f);
	p.keys.insert(j->key);
	j->dir->inflight++;
}

}	// namespace

bool
jobs_folder_missing(const char *path)
{
	if (p.missing.empty()) return false;
	std::string key = key_of(path);
	size_t slash = key.rfind('/');
	return slash != std::string::npos && p.missing.count(key.substr(0, slash));
}

namespace {

// Forgets the folders made by workers that nothing in flight is in, once
// there are MISSING_MAX of them; the reader's held folders go too, as what
// it found missing may be there now.
void
prune_missing(void)
{
	if (p.missing.size() < MISSING_MAX) return;
	std::lock_guard<std::mutex> lk(p.m);
	for (auto m = p.missing.begin(); m != p.missing.end();) {
		folder *d = m->second.get();
		int fd = d->fd.load(std::memory_order_acquire);
		if (fd >= 0 && d->inflight == 0) {
			if (d->made) confine_note_made(fd);
			m = p.missing.erase(m);
		} else {
			++m;
		}
	}
	forget_held();
}

}	// namespace

bool
jobs_plan_folder(const char *path)
{
	prune_missing();
	std::string key = key_of(path);
	size_t slash = key.rfind('/');
	if (slash == std::string::npos) return false;
	std::string dir = key.substr(0, slash);
	std::vector<std::string> chain;	// the folders to be made, innermost first
	std::shared_ptr<folder> there;
	for (bool first = true;; first = false) {
		auto known = p.missing.find(dir);
		if (known != p.missing.end()) {
			there = known->second;
			break;
		}
		// The entry's own folder was just found missing.
		if (!first) {
			int fd = confine_folder(CONFINE_OTHER, dir.c_str());
			if (fd < 0 && errno != ENOENT) return false;
			if (fd >= 0) {
				there = folder_copy(fd);
				if (!there) return false;
				break;
			}
		}
		chain.push_back(dir);
		slash = dir.rfind('/');
		if (slash == std::string::npos) {
			// The starting folder.
			there = folder_copy(confine_folder(CONFINE_OTHER, ""));
			if (!there) return false;
			break;
		}
		dir.resize(slash);
	}
	for (auto d = chain.rbegin(); d != chain.rend(); ++d) {
		auto made = std::make_shared<folder>(-1);
		made->parent = std::move(there);
		size_t last = d->rfind('/');
		made->name = last == std::string::npos ? *d : d->substr(last + 1);
		made->path = *d;
		p.missing[*d] = made;
		there = std::move(made);
	}
	p.planned = std::move(there);
	return true;
}

int
jobs_add(int dir, jobs_file &&f)
{
	std::shared_ptr<folder> held = dir < 0 ? std::move(p.planned) : hold(dir, f.path, f.base);
	if (!held) {
		// Out of descriptors: this one the reader's way, with every
		// entry before it committed first.
		if (jobs_drain()) return 1;
		return p.redo(&f);
	}
	std::string path = jobs_hook ? f.path : std::string();
	job *j = new_job(std::move(f), std::move(held));
	crew_member *idle;
	{
		std::lock_guard<std::mutex> lk(p.m);
		note_gone();
		if (dir < 0) choose_maker(j->dir.get());
		idle = route(j);
		enter(j);
	}
	// The worker cannot go away meanwhile: only jobs_end stops it.
	if (idle) idle->wake.notify_one();
	at(JOBS_HANDED, path);
	return 0;
}

int
jobs_drain(void)
{
	std::unique_lock<std::mutex> lk(p.m);
	// The reader goes on its own way now, resolving other folders.
	p.last_fd = -1;
	p.last_dir.reset();
	for (;;) {
		if (redo_first(lk)) continue;
		if (p.failed) return 1;
		// A committer prints the lines of what it took off the front
		// after it let go of the lock.
		if (p.flight.empty() && !p.committing) {
			// The folders made by the workers are there now, and
			// what the reader found missing before may not be.
			if (!p.missing.empty()) {
				forget_missing();
				forget_held();
			}
			return 0;
		}
		reader_wait(lk);
	}
}

void
jobs_end(void)
{
	if (!running) return;
	{
		std::lock_guard<std::mutex> lk(p.m);
		p.stop = true;
		for (auto &w : p.crew) w->wake.notify_one();
	}
	for (pthread_t t : p.threads) pthread_join(t, nullptr);
	p.threads.clear();
	input_gone_hook = nullptr;
	p.crew.clear();
	// Whatever is still in flight comes after a failure.
	std::vector<job *> left(p.flight.begin(), p.flight.end());
	take_back(left);
	for (job *j : left) delete j;
	p.flight.clear();
	p.keys.clear();
	p.bytes = 0;
	p.large = 0;
	p.spare.clear();
	p.spare_bytes = 0;
	copier_end();
	p.last_fd = -1;
	p.last_dir.reset();
	p.missing.clear();
	p.planned.reset();
	running = false;
}
