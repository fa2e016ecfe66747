// The pool's own records (-j), and what more than one of its parts does
// with them: the pool and its in-order publishing (jobs.cpp) and taking
// back (jobs_back.h) use them.  Not for the reader: it sees utils/jobs.h.
#ifndef UTILS_JOBS_POOL_H
#define UTILS_JOBS_POOL_H

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "utils/confine.h"
#include "utils/jobs_entry.h"
#include "utils/jobs_folders.h"

// What has become of an entry in flight: in its worker's queue; taken by
// it; WAITING, made but for its name, held (parked) by its worker until its
// bytes are gone from the input; READY, made and named, to be published;
// BACK, given back or taken back, unnamed.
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
// jobs it holds: a worker with those it took, the publisher with those it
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
	// In stream order; the first is the next to be published.  The pool's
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
	bool publishing = false;	// a thread publishes the first in flight
	size_t waiting = 0;	// jobs WAITING
	bool paused = false;	// no worker takes a job
	bool reader_waits = false;
	bool failed = false;
	bool stop = false;
	bool durable = false;	// -s: names wait for their batch's sync (name_parked)
};

extern pool p;

// The bytes of f's record held in memory.
inline size_t
held_bytes(const jobs_file &f)
{
	return f.body.size() + (f.view ? f.todo : 0);
}

// Takes the first job in flight out of the pool, to the caller, who lets go
// of it with the lock let go of (deleting a job closes descriptors); its
// body may be kept for a later one.  m is held.
std::unique_ptr<job> pop_first(void);
// Wakes the workers that hold parked jobs, to name or drop them; m is held.
void wake_parked(void);

// Calls the test's hook, where one is set.
inline void
at(int point, const std::string &path)
{
	if (jobs_hook) jobs_hook(point, path.c_str());
}

#endif
