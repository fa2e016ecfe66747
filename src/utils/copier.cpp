// The copier of a large file: a ring of three pieces between the helper
// thread that reads and sums and the worker that writes.
#include "utils/copier.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "utils/zirf.h"

namespace {

struct copy_ring {
	static constexpr int N = 3;
	std::unique_ptr<char[]> buf[N];
	ssize_t len[N] = {0};	// a full buffer's bytes; 0 while free
	std::mutex m;
	std::condition_variable filled, freed;
	bool failed = false;	// a read failed or came short: no more pieces
	bool stop = false;	// the writer gave up
	u32 sum = 0;
};

// The buffers not in use, kept for the next copies: at most JOBS_LARGE_MAX
// copies run at once, so that the memory a run holds does not grow with
// the workers.  Kept in place, so that giving one back allocates nothing.
constexpr size_t KEPT_MAX = JOBS_LARGE_MAX * copy_ring::N;
struct kept_pieces {
	std::mutex m;
	std::unique_ptr<char[]> piece[KEPT_MAX];
	size_t n = 0;
};
kept_pieces kept;

// The helper's part: every piece read, in turn, into the buffers as they
// are freed.
void
read_pieces(const jobs_file &f, copy_ring *r)
{
	u32 sum = 0;
	int k = 0;
	for (u32 left = f.todo; left; k = (k + 1) % copy_ring::N) {
		{
			std::unique_lock<std::mutex> lk(r->m);
			r->freed.wait(lk, [&] { return r->stop || r->len[k] == 0; });
			if (r->stop) return;
		}
		size_t want = std::min(left, JOBS_COPY_PIECE);
		ssize_t n;
		do {
			n = pread(f.src, r->buf[k].get(), want, f.at + (off_t)(f.todo - left));
		} while (n < 0 && errno == EINTR);
		if (n > 0) sum = zirf_sum(sum, r->buf[k].get(), (size_t)n);
		if (jobs_hook) jobs_hook(JOBS_PIECE, f.path.c_str());
		std::lock_guard<std::mutex> lk(r->m);
		if (n <= 0) {
			r->failed = true;
			r->filled.notify_one();
			return;
		}
		r->len[k] = n;
		left -= (u32)n;
		if (!left) r->sum = sum;
		r->filled.notify_one();
	}
}

}	// namespace

bool
copy_checked(const jobs_file &f, int fd)
{
	copy_ring r;
	// The buffers go back to be kept on every way out.
	struct lent {
		copy_ring &r;
		~lent()
		{
			std::lock_guard<std::mutex> lk(kept.m);
			for (auto &b : r.buf) {
				if (b && kept.n < KEPT_MAX) kept.piece[kept.n++] = std::move(b);
			}
		}
	} back{r};
	{
		std::lock_guard<std::mutex> lk(kept.m);
		for (auto &b : r.buf) {
			if (kept.n == 0) break;
			b = std::move(kept.piece[--kept.n]);
		}
	}
	for (auto &b : r.buf) {
		if (!b) b.reset(new (std::nothrow) char[JOBS_COPY_PIECE]);
		if (!b) return false;
	}
	struct reading {
		const jobs_file *f;
		copy_ring *r;
	} what{&f, &r};
	auto run = [](void *arg) -> void * {
		const reading *w = static_cast<const reading *>(arg);
		read_pieces(*w->f, w->r);
		return nullptr;
	};
	// (pthread_create leaves nothing half made behind when it fails.)
	pthread_t helper;
	if (pthread_create(&helper, nullptr, run, &what) != 0) return false;
	bool ok = true;
	int k = 0;
	for (u32 left = f.todo; left && ok; k = (k + 1) % copy_ring::N) {
		ssize_t n;
		{
			std::unique_lock<std::mutex> lk(r.m);
			r.filled.wait(lk, [&] { return r.failed || r.len[k] > 0; });
			n = r.len[k];
		}
		ok = n > 0 && writen(fd, r.buf[k].get(), (int)n) == (int)n;
		std::lock_guard<std::mutex> lk(r.m);
		if (!ok) r.stop = true;
		r.len[k] = 0;
		left -= ok ? (u32)n : 0;
		r.freed.notify_one();
	}
	pthread_join(helper, nullptr);
	return ok && r.sum == f.sum;
}

void
copier_end(void)
{
	std::lock_guard<std::mutex> lk(kept.m);
	for (size_t i = 0; i < kept.n; i++) kept.piece[i].reset();
	kept.n = 0;
}
