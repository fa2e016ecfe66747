// How far a read is, on demand (see status.h).
#include "utils/status.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "utils/zirf.h"

namespace {

// What the handler reads: only lock-free atomics are safe there.
static_assert(std::atomic<u64>::is_always_lock_free, "the status handler reads 64-bit atomics");

struct status_state {
	struct timespec began = {0, 0};	// set before the handler is installed
	std::atomic<u64> entries{0};
	std::atomic<u64> done{0};
	std::atomic<u64> entry_base{0};	// done when the entry began
	std::atomic<u64> entry_size{0};
	std::atomic<bool> entry_file{false};
	// The entry's path in one of two buffers, path[generation & 1]: the
	// reader writes the other one, then moves generation on, so that a
	// handler on another thread reads a buffer that no one writes unless
	// two entries began meanwhile (then it shows no path at all).
	std::atomic<unsigned> generation{0};
	std::atomic<char> path[2][PATH_BUF];
};
status_state st;

// The line, built in a buffer of the handler's own.
struct line {
	char buf[PATH_BUF + 160];
	size_t len = 0;
	void put(const char *s, size_t n)
	{
		if (n > sizeof buf - len) n = sizeof buf - len;
		memcpy(buf + len, s, n);
		len += n;
	}
	void put(const char *s) { put(s, strlen(s)); }
	void number(u64 v)
	{
		char digits[24];
		size_t n = 0;
		do {
			digits[sizeof digits - ++n] = (char)('0' + v % 10);
			v /= 10;
		} while (v);
		put(digits + sizeof digits - n, n);
	}
	// v bytes in MB (10^6 bytes), to a tenth.
	void megabytes(u64 v)
	{
		u64 tenths = (v + 50000) / 100000;
		number(tenths / 10);
		put(".");
		number(tenths % 10);
	}
};

// The microseconds since the read began.
u64
elapsed_us(void)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	int64_t us = (int64_t)(now.tv_sec - st.began.tv_sec) * 1000000 +
		     (now.tv_nsec - st.began.tv_nsec) / 1000;
	return us > 0 ? (u64)us : 0;
}

void
say_status(int)
{
	int e = errno;
	line l;
	u64 entries = st.entries.load(std::memory_order_relaxed);
	u64 done = st.done.load(std::memory_order_relaxed);
	l.put("zirf: ");
	l.number(entries);
	l.put(entries == 1 ? " entry, " : " entries, ");
	l.megabytes(done);
	l.put(" MB");
	unsigned g = st.generation.load(std::memory_order_acquire);
	if (entries) {
		char path[PATH_BUF];
		size_t n = 0;
		while (n < PATH_BUF - 1 && (path[n] = st.path[g & 1][n].load(std::memory_order_relaxed))) n++;
		if (st.generation.load(std::memory_order_acquire) - g < 2) {
			l.put("; now ");
			l.put(path, n);
			if (st.entry_file.load(std::memory_order_relaxed)) {
				u64 size = st.entry_size.load(std::memory_order_relaxed);
				u64 in = done - st.entry_base.load(std::memory_order_relaxed);
				l.put(" (");
				l.megabytes(in < size ? in : size);
				l.put(" of ");
				l.megabytes(size);
				l.put(" MB)");
			}
		}
	}
	u64 us = elapsed_us();
	l.put("; ");
	l.megabytes(us ? (u64)((double)done * 1e6 / (double)us) : 0);
	l.put(" MB/s\n");
	for (size_t at = 0; at < l.len;) {
		ssize_t n = write(2, l.buf + at, l.len - at);
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) break;
		at += (size_t)n;
	}
	errno = e;
}

}	// namespace

void
status_begin(struct sigaction *old)
{
	clock_gettime(CLOCK_MONOTONIC, &st.began);
	st.entries.store(0);
	st.done.store(0);
	st.generation.store(0);
	sigaction(SIGUSR1, nullptr, old);
	if (old->sa_handler == SIG_IGN) return;
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = say_status;
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGUSR1, &sa, nullptr);
}

void
status_end(const struct sigaction *old)
{
	if (old->sa_handler != SIG_IGN) sigaction(SIGUSR1, old, nullptr);
}

void
status_entry(const char *shown_path, u32 size, bool file)
{
	unsigned next = st.generation.load(std::memory_order_relaxed) + 1;
	std::atomic<char> *to = st.path[next & 1];
	size_t n = 0;
	for (; n < PATH_BUF - 1 && shown_path[n]; n++) to[n].store(shown_path[n], std::memory_order_relaxed);
	to[n].store(0, std::memory_order_relaxed);
	st.entry_base.store(st.done.load(std::memory_order_relaxed), std::memory_order_relaxed);
	st.entry_size.store(size, std::memory_order_relaxed);
	st.entry_file.store(file, std::memory_order_relaxed);
	st.entries.fetch_add(1, std::memory_order_relaxed);
	st.generation.store(next, std::memory_order_release);
}

void
status_done(u64 done)
{
	st.done.store(done, std::memory_order_relaxed);
}
