// The pool's own records, and what more than one of its parts does with
// them (see jobs_pool.h).
#include "utils/jobs_pool.h"

void (*jobs_hook)(int point, const char *path);

pool p;

namespace {

// The bodies of the entries done that are kept for the next ones, in bytes
// at most.
constexpr size_t SPARE_MAX = 4u << 20;

}	// namespace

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

void
wake_parked(void)
{
	for (auto &w : p.crew) {
		if (w->waits && !w->parked.empty()) w->wake.notify_one();
	}
}
