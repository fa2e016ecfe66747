// The pool of workers that make regular files and symbolic links, and the
// publishing of their progress lines in stream order (see jobs.h).  The
// folders of its entries are in jobs_folders.cpp, taking back in
// jobs_back.cpp, the copier of large files in copier.cpp.
#include "utils/jobs.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "utils/confine.h"
#include "utils/copier.h"
#include "utils/durable.h"
#include "utils/fd_guard.h"
#include "utils/input.h"
#include "utils/jobs_back.h"
#include "utils/jobs_folders.h"
#include "utils/jobs_pool.h"
#include "utils/zirf.h"

namespace {

// Each worker names its entries as soon as their data is written; when an
// entry before them fails, they are taken back (jobs_back.h).  Naming
// in stream order by one publisher measured 2.7 times slower on 50,000
// small files.

// A worker takes at most this many entries of its queue at once.
constexpr size_t BATCH = 8;

// A folder's entries go to another worker once this many wait for its own.
constexpr size_t SPILL = 4 * BATCH;

bool running;

// Gives j's data its mode and its name and closes it; remembers which file
// it is, so that it can be told from another put there later.  false with
// nothing left behind when a call failed.
bool
give_name(job *j)
{
	struct stat st;
	unsigned mode = p.durable ? CONFINE_MODE_SET : j->f.mode;
	if (confine_data_keep(&j->data, mode, j->f.path.c_str() + j->f.base, &st) != 0) {
		confine_data_drop(&j->data);
		return false;
	}
	j->dev = st.st_dev;
	j->ino = st.st_ino;
	j->named = true;
	return true;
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

void publish(std::unique_lock<std::mutex> &lk);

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
// parked; lk holds m.  Once told, a job may be published and deleted by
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
// are, and in a durable run always, until its batch is synced; FAILED when
// the pool pauses (an entry before it is given back, and it will be too)
// or its name is taken already.
int
park(job *j, crew_member *me)
{
	if (!p.durable && j->f.end <= p.gone.load(std::memory_order_acquire)) return MADE;
	// A name taken is found now rather than once its bytes are gone, so
	// that the reader can redo the entry before it has read on, and leave
	// the input where a run without -j leaves it.
	int dir = j->dir->fd.load(std::memory_order_acquire);
	if (confine_name_taken(dir, j->f.path.c_str() + j->f.base) != 0) return FAILED;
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
	    !S_ISLNK(st.st_mode) || (p.durable && durable_note(dir) != 0)) {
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
		// Durable: its mode before the sync, and its write-back begun.
		if (written && p.durable) {
			written = fchmod(j->data.fd, f.mode & 0777) == 0;
			durable_write_back(j->data.fd);
		}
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



// What the publisher prints, gathered for one write: the lines of the
// entries of a round, in buffers of its own (only one thread publishes at
// a time), so that publishing allocates nothing.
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

// The most entries published in one round.
constexpr size_t ROUND = 256;

// Publishes the jobs at the front that are ready, one after another, printing
// their lines, unless another thread does so already; lk holds m and is
// held again on return.
void
publish(std::unique_lock<std::mutex> &lk)
{
	std::unique_ptr<job> done[ROUND];
	while (!p.publishing) {
		size_t n = 0;
		while (n < ROUND && !p.failed && !p.flight.empty() && p.flight.front()->state == READY) {
			done[n++] = pop_first();
		}
		if (n == 0) break;
		// The lines go out before any later entry's: no other
		// thread publishes meanwhile.
		p.publishing = true;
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
		p.publishing = false;
	}
	if (p.reader_waits) p.reader.notify_one();
}

// true when me holds parked jobs to name now, or to drop (the pool paused,
// or the input cannot go); m is held.  In a durable run they wait, their
// bytes gone, until the batch is full, or the reader waits for the pool
// and me has made all it was given.
bool
to_name(const crew_member *me)
{
	if (me->parked.empty()) return false;
	if (p.paused || p.cut) return true;
	if (me->parked.front()->f.end > p.gone.load(std::memory_order_relaxed)) return false;
	return !p.durable || (p.reader_waits && me->queue.empty()) || me->parked.size() >= DURABLE_BATCH;
}

// Names the parked jobs of me whose bytes are gone, or drops them all when
// the pool paused; lk holds m, and is let go of meanwhile.  In a durable
// run their files are synced first, all at once (utils/durable.h): a sync
// that fails gives them all back, and the reader's redo says why.
void
name_parked(crew_member *me, std::unique_lock<std::mutex> &lk)
{
	job *now[DURABLE_BATCH];
	bool named[DURABLE_BATCH];
	size_t n = 0;
	const size_t most = p.durable ? DURABLE_BATCH : BATCH;
	const bool drop = p.paused || p.cut;
	const off_t gone = p.gone.load(std::memory_order_relaxed);
	while (n < most && !me->parked.empty() && (drop || me->parked.front()->f.end <= gone)) {
		now[n++] = me->parked.front();
		me->parked.pop_front();
	}
	lk.unlock();
	bool synced = true;
	if (p.durable && !drop) {
		int fds[DURABLE_BATCH];
		size_t k = 0;
		for (size_t i = 0; i < n; i++) {
			if (now[i]->data.fd >= 0) fds[k++] = now[i]->data.fd;
		}
		synced = durable_sync(fds, k) == 0;
	}
	for (size_t i = 0; i < n; i++) {
		named[i] = !drop && synced && name(now[i]);
		if (!named[i] && now[i]->data.fd >= 0) confine_data_drop(&now[i]->data);
		at(JOBS_FINISHED, now[i]->f.path);
	}
	lk.lock();
	for (size_t i = 0; i < n; i++) now[i]->state = named[i] ? READY : BACK;
	p.waiting -= n;
	p.working -= n;
	publish(lk);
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
		publish(lk);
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
	// The workers' durable batches are named now, full or not.
	if (p.durable) wake_parked();
	p.reader.wait(lk);
	p.reader_waits = false;
}


// Chooses the worker that makes d, a folder to be made, and so takes its
// entries (route), unless one was chosen for it already: the least busy
// one.  lk holds m.
void
choose_maker(folder *d)
{
	if (d->maker < 0) d->maker = (int)least_busy();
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
		size_t keep = 64 + (size_t)workers + FOLDERS_MISSING_MAX;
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
	rlim_t want = p.max_jobs + FOLDERS_MISSING_MAX + 128;
	if (rl.rlim_cur != RLIM_INFINITY && want > rl.rlim_cur - 1) want = rl.rlim_cur - 1;
	int fd = fcntl(0, F_DUPFD_CLOEXEC, (int)want);
	if (fd >= 0) close(fd);
}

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



int
jobs_start(int workers, bool durable)
{
	my_assert(!running && workers > 0);
	p.durable = durable;
	p.max_jobs = jobs_bound(workers);
	p.failed = p.stop = p.paused = p.publishing = p.cut = false;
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

int
jobs_creators(long f_type, int groups)
{
	switch ((unsigned long)f_type) {
	case BTRFS_SUPER_MAGIC: return 1;
	case XFS_SUPER_MAGIC: return groups > 0 ? std::min(groups, JOBS_WORKERS_MAX) : 4;
	default: return JOBS_WORKERS_MAX;
	}
}

namespace {

// The geometry that xfs reports of itself (XFS_IOC_FSGEOMETRY_V1, the
// kernel's own record, unchanged since it was first given out): only the
// number of allocation groups is read.
struct xfs_geometry_v1 {
	u32 blocksize, rtextsize, agblocks, agcount, logblocks, sectsize, inodesize, imaxpct;
	u64 datablocks, rtblocks, rtextents, logstart;
	unsigned char uuid[16];
	u32 sunit, swidth;
	int32_t version;
	u32 flags, logsectsize, rtsectsize, dirblocksize;
};

// The allocation groups of the xfs that fd is on; 0 when it does not say.
int
xfs_groups(int fd)
{
	xfs_geometry_v1 g;
	memset(&g, 0, sizeof g);
	if (ioctl(fd, _IOR('X', 100, xfs_geometry_v1), &g) != 0) return 0;
	return g.agcount > 0 && g.agcount < 1u << 20 ? (int)g.agcount : 0;
}

}	// namespace

int
jobs_workers(int asked)
{
	int n = asked;
	if (asked == JOBS_AUTO) {
		cpu_set_t cpus;
		n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
		n = std::min(n, JOBS_AUTO_MAX);
	}
	fd_guard here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	struct statfs fs;
	if (here.fd >= 0 && fstatfs(here.fd, &fs) == 0) {
		int groups = (unsigned long)fs.f_type == XFS_SUPER_MAGIC ? xfs_groups(here.fd) : 0;
		n = std::min(n, jobs_creators((long)fs.f_type, groups));
	}
	return std::max(n, 1);
}

jobs_turn
jobs_make_room(const char *path, size_t bytes, bool large, jobs_bytes *body, jobs_file **back)
{
	std::unique_lock<std::mutex> lk(p.m);
	note_gone();
	bool clash = key_meets(p.keys, key_of(path));
	for (;;) {
		if (give_back_first(lk, back)) return JOBS_REDO;
		if (p.failed) return JOBS_FAILED;
		if (p.flight.empty() ||
		    (!clash && p.flight.size() < p.max_jobs && p.bytes + bytes <= JOBS_BYTES_MAX &&
		     (!large || p.large < std::min(p.crew.size(), (size_t)JOBS_LARGE_MAX)))) {
			if (body) reuse(bytes, body);
			return JOBS_GO_ON;
		}
		reader_wait(lk);
	}
}

int
jobs_add(int dir, jobs_file &&f)
{
	std::shared_ptr<folder> held = dir < 0 ? folders_planned() : folders_hold(dir, f.path, f.base);
	if (!held) return -1;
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

jobs_turn
jobs_drain(jobs_file **back)
{
	// The reader goes its own way now, resolving other folders.
	folders_let_go();
	std::unique_lock<std::mutex> lk(p.m);
	for (;;) {
		if (give_back_first(lk, back)) return JOBS_REDO;
		if (p.failed) return JOBS_FAILED;
		// A publisher prints the lines of what it took off the front
		// after it let go of the lock.
		if (p.flight.empty() && !p.publishing) {
			// The folders made by the workers are there now, and
			// what the reader found missing before may not be.
			folders_forget_missing();
			return JOBS_GO_ON;
		}
		reader_wait(lk);
	}
}


void
jobs_redone(int failed)
{
	first_redone(failed);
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
	folders_let_go();
	folders_forget_missing();
	running = false;
}
