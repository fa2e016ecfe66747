// The stream's bytes from standard input: exact reads, or a look ahead that
// consumes no byte the reader did not take (see input.h).
#include "utils/input.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/zirf.h"

namespace {

// The most looked at in one piece, and what the input pipe is enlarged to:
// as much as an unprivileged process may ask for by default
// (/proc/sys/fs/pipe-max-size), enough for hundreds of small entries per
// look and few calls on large files.
constexpr int LOOK_MAX = 1 << 20;

// What input_begin set up.  The reader has taken `taken` bytes; the buffer
// holds the bytes looked at, of which [pos, len) are not taken yet.  For a
// pipe, `consumed` of the taken bytes are gone from standard input too (the
// others are still in it); a look is only made when every byte looked at
// before was taken and consumed, so that a fallback to exact reads may
// happen at any look.  For a file, the bytes looked at start at offset
// base + taken - pos.
struct input_state {
	int way = INPUT_EXACT;
	// The block looked at, of cap bytes; input_view hands out shares of
	// it, and a look goes to a fresh block while one is held.
	std::shared_ptr<char> block;
	char *buf = nullptr;	// block.get()
	bool viewed = false;	// a share of block was handed out
	int cap = 0;
	int pos = 0, len = 0;
	off_t taken = 0;
	off_t consumed = 0;
	off_t base = 0;
	int own[2] = {-1, -1};	// the pipe that tee fills
	int sink = -1;		// /dev/null, where consumed bytes are spliced
	unsigned tee_flags = 0;	// SPLICE_F_NONBLOCK when standard input is non-blocking
};

// Blocks no longer held, for the next looks: a look's bytes then land in
// memory in use already.  A block is let go of on whichever thread held
// the last share of it, hence the lock.  Defined before the state, so that
// it outlives the state's block at exit.
constexpr size_t SPARE_BLOCKS = 24;
struct spare_blocks {
	std::mutex m;
	std::vector<std::pair<char *, int>> list;	// each with its size
	void clear()
	{
		std::lock_guard<std::mutex> lk(m);
		for (auto &b : list) free(b.first);
		list.clear();
	}
	~spare_blocks() { clear(); }
};
spare_blocks spare;

input_state in;

// What input_take_again set, while on: the bytes left of each part, and
// those taken again so far (and any taken after them).
struct again_state {
	bool on = false;
	input_again a;
	off_t taken = 0;
};
again_state again;

}	// namespace

void (*input_gone_hook)(off_t gone);

namespace {

// Where input_leave puts a regular file's offset: just after the bytes
// taken, kept beside the count so that a signal handler reads it whole
// (off_t is two words on a 32-bit system); -1 for any other input.
std::atomic<off_t> leave_at{-1};

// Set by input_leave: the run ends by a signal, and no entry may be made
// from then on (input_before_making).
std::atomic<bool> leaving{false};

// Notes that the reader has taken n more bytes (or given some back).
inline void
took(off_t n)
{
	in.taken += n;
	if (in.way == INPUT_FILE) leave_at.store(in.base + in.taken, std::memory_order_relaxed);
}

void
let_go(char *b, int size)
{
	{
		std::lock_guard<std::mutex> lk(spare.m);
		if (spare.list.size() < SPARE_BLOCKS) {
			spare.list.emplace_back(b, size);
			return;
		}
	}
	free(b);
}

// A block of size bytes not held by anyone; null when none can be had.
std::shared_ptr<char>
new_block(int size)
{
	char *b = nullptr;
	{
		std::lock_guard<std::mutex> lk(spare.m);
		for (auto &s : spare.list) {
			if (s.second == size) {
				b = s.first;
				s = spare.list.back();
				spare.list.pop_back();
				break;
			}
		}
	}
	if (!b) b = static_cast<char *>(malloc((size_t)size));
	if (!b) return nullptr;
	try {
		return std::shared_ptr<char>(b, [size](char *p) { let_go(p, size); });
	} catch (const std::bad_alloc &) {
		free(b);
		return nullptr;
	}
}

void
close_fd(int *fd)
{
	if (*fd >= 0) close(*fd);
	*fd = -1;
}

// Releases what input_begin set up, back to exact reads; keeps errno and
// the count taken.
void
release(void)
{
	int e = errno;
	close_fd(&in.own[0]);
	close_fd(&in.own[1]);
	close_fd(&in.sink);
	// The blocks are kept from one look to the next, not from one read to
	// the next.
	in.block.reset();
	spare.clear();
	off_t taken = in.taken;
	in = input_state();
	in.taken = taken;
	leave_at.store(-1, std::memory_order_relaxed);
	errno = e;
}

// The look-ahead of a pipe on descriptor 0: the pipe enlarged where
// permitted, a pipe of its own as large, a buffer for one look.  false when
// one of them cannot be had.
bool
begin_pipe(void)
{
	int size = fcntl(0, F_GETPIPE_SZ);
	if (size < LOOK_MAX && fcntl(0, F_SETPIPE_SZ, LOOK_MAX) >= 0) size = LOOK_MAX;
	if (size <= 0 || pipe2(in.own, O_CLOEXEC) != 0) return false;
	// Where the own pipe cannot be as large, a tee copies what fits.
	(void)fcntl(in.own[1], F_SETPIPE_SZ, size);
	in.cap = fcntl(in.own[1], F_GETPIPE_SZ);
	int fl = fcntl(0, F_GETFL);
	// tee on older kernels ignores O_NONBLOCK: without the flag it would
	// wait where read fails with EAGAIN.
	if (fl >= 0 && (fl & O_NONBLOCK)) in.tee_flags = SPLICE_F_NONBLOCK;
	in.sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
	return in.cap > 0;
}

// The look-ahead of a regular file on descriptor 0 from its offset now.
bool
begin_file(void)
{
	in.base = lseek(0, 0, SEEK_CUR);
	in.cap = LOOK_MAX;
	return in.base >= 0;
}

// Consumes n bytes that are in the pipe on descriptor 0 (they were looked
// at): spliced to /dev/null, or read into a scratch buffer where splice
// cannot go.  0 with errno kept (a read cut short by the end of the input
// must still show errno 0), or -1 with errno.
int
consume(off_t n)
{
	static char scratch[64 * 1024];
	int e = errno;
	while (n > 0) {
		size_t want = n > LOOK_MAX ? (size_t)LOOK_MAX : (size_t)n;
		ssize_t got = -1;
		if (in.sink >= 0) {
			got = splice(0, nullptr, in.sink, nullptr, want, in.tee_flags);
			if (got < 0 && errno == EINVAL) {
				close_fd(&in.sink);
				continue;
			}
		} else {
			got = read(0, scratch, want < sizeof scratch ? want : sizeof scratch);
		}
		if (got < 0 && errno == EINTR) continue;
		if (got <= 0) {
			if (got == 0) errno = EIO;
			return -1;
		}
		n -= got;
		in.consumed += got;
	}
	if (input_gone_hook) input_gone_hook(in.consumed);
	errno = e;
	return 0;
}

// Reads exactly n bytes from the own pipe into the buffer.  false with errno.
bool
drain_own(int n)
{
	for (int got = 0; got < n;) {
		ssize_t k = read(in.own[0], in.buf + got, (size_t)(n - got));
		if (k < 0 && errno == EINTR) continue;
		if (k <= 0) {
			if (k == 0) errno = EIO;
			return false;
		}
		got += (int)k;
	}
	return true;
}

// Looks at what the pipe holds, once every byte looked at before is
// consumed.  The count looked at; 0 at the end of the input (errno kept),
// -1 with errno after a failure.  Falls back to exact reads where tee does
// not work on this input (-2).
int
look_pipe(void)
{
	if (consume(in.taken - in.consumed) != 0) return -1;
	ssize_t n = tee(0, in.own[1], (size_t)in.cap, in.tee_flags);
	if (n < 0 && errno == EINVAL) return -2;
	if (n <= 0) return (int)n;
	return drain_own((int)n) ? (int)n : -1;
}

// Reads the next block of the file after the bytes taken; as look_pipe.
int
look_file(void)
{
	ssize_t n = pread(0, in.buf, (size_t)in.cap, in.base + in.taken);
	return (int)n;
}

// Fills the buffer with the next bytes of the input once it is used up;
// the count, 0 at the end, -1 after a failure (errno), -2 when reads are
// exact from now on.
int
look(void)
{
	// A block viewed by someone keeps its bytes; this look goes to
	// another.  (Whether the views are gone is not asked: a block comes
	// back only through the spare list, whose lock orders the last
	// reader's use before the next look's.)
	if (in.viewed) {
		std::shared_ptr<char> fresh = new_block(in.cap);
		if (!fresh) {
			// Without memory for another block, exact reads go on
			// from the last byte taken.
			int r = in.way == INPUT_PIPE ? consume(in.taken - in.consumed)
						    : (lseek(0, in.base + in.taken, SEEK_SET) < 0 ? -1 : 0);
			if (r != 0) return -1;
			release();
			return -2;
		}
		in.block = std::move(fresh);
		in.buf = in.block.get();
		in.viewed = false;
	}
	int n = in.way == INPUT_PIPE ? look_pipe() : look_file();
	if (n == -2) {
		// Every byte looked at is consumed: exact reads go on from here.
		release();
		return -2;
	}
	in.pos = 0;
	in.len = n > 0 ? n : 0;
	return n;
}

}  // namespace

void
input_begin(bool look_ahead)
{
	int e = errno;
	release();
	in.taken = 0;
	struct stat st;
	if (!look_ahead || fstat(0, &st) != 0) {
		errno = e;
		return;
	}
	bool ok = false;
	if (S_ISFIFO(st.st_mode)) {
		in.way = INPUT_PIPE;
		ok = begin_pipe();
	} else if (S_ISREG(st.st_mode)) {
		in.way = INPUT_FILE;
		ok = begin_file();
	}
	if (ok) in.block = new_block(in.cap);
	in.buf = in.block.get();
	if (!ok || !in.buf) release();
	took(0);
	errno = e;
}

namespace {

// Takes up to size bytes of the stream itself, as input_read does.
int
read_on(void *buf, int size)
{
	char *p = static_cast<char *>(buf);
	int got = 0;
	while (got < size) {
		if (in.way == INPUT_EXACT) {
			int n = readn(0, p + got, size - got);
			took(n > 0 ? n : 0);
			return got + n;
		}
		if (in.pos == in.len) {
			int n = look();
			if (n == -2) continue;
			if (n <= 0) break;
		}
		int k = in.len - in.pos < size - got ? in.len - in.pos : size - got;
		memcpy(p + got, in.buf + in.pos, (size_t)k);
		in.pos += k;
		took(k);
		got += k;
	}
	return got;
}

// Notes that n bytes were taken again.
void
took_again(size_t n)
{
	again.taken += (off_t)n;
	if (in.way == INPUT_FILE) {
		leave_at.store(in.base + again.a.from + again.taken, std::memory_order_relaxed);
	}
}

// Takes up to size bytes of the data left in the input file; the count,
// fewer when the file ends there now (errno 0) or a read failed, and then
// nothing after them is taken (a.ended).
size_t
again_from_file(char *buf, size_t size)
{
	input_again &a = again.a;
	size_t got = 0;
	while (got < size && a.file_len) {
		ssize_t n = pread(0, buf + got, std::min(a.file_len, size - got), a.file_at);
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) {
			if (n == 0) errno = 0;
			a.file_len = a.view_len = a.mem_len = 0;
			a.ended = true;
			a.err = errno;
			break;
		}
		got += (size_t)n;
		a.file_at += n;
		a.file_len -= (size_t)n;
	}
	return got;
}

// Takes up to size bytes from *from, which holds *left more; the count.
size_t
again_from_memory(char *buf, size_t size, const char **from, size_t *left)
{
	size_t k = std::min(*left, size);
	if (k == 0) return 0;	// *from may be null then
	memcpy(buf, *from, k);
	*from += k;
	*left -= k;
	return k;
}

// input_read while bytes are taken again.
int
read_again(char *p, int size)
{
	input_again &a = again.a;
	size_t want = (size_t)size;
	size_t n = again_from_file(p, want);
	n += again_from_memory(p + n, want - n, &a.view, &a.view_len);
	n += again_from_memory(p + n, want - n, &a.mem, &a.mem_len);
	if (n < want && a.ended) {
		errno = a.err;
	} else if (n < want) {
		int more = read_on(p + n, size - (int)n);
		n += more > 0 ? (size_t)more : 0;
	}
	took_again(n);
	return (int)n;
}

}	// namespace

int
input_read(void *buf, int size)
{
	if (again.on) return read_again(static_cast<char *>(buf), size);
	return read_on(buf, size);
}

bool
input_view(int size, const char **view, std::shared_ptr<const char> *owner)
{
	if (in.way == INPUT_EXACT || again.on || size <= 0 || in.len - in.pos < size) return false;
	*view = in.buf + in.pos;
	*owner = std::shared_ptr<const char>(in.block, *view);
	in.viewed = true;
	in.pos += size;
	took(size);
	return true;
}

off_t
input_skip(off_t n)
{
	if (in.way != INPUT_FILE || again.on || n < 0) return -1;
	int e = errno;
	struct stat st;
	off_t at = in.base + in.taken;
	bool there = fstat(0, &st) == 0 && st.st_size >= at && st.st_size - at >= n;
	errno = e;
	if (!there) return -1;
	if (n <= in.len - in.pos) {
		in.pos += (int)n;
	} else {
		// The next look starts after them.
		in.pos = in.len = 0;
	}
	took(n);
	return at;
}

int
input_rewind(off_t taken)
{
	if (taken < 0 || taken > in.taken) return -1;
	if (taken == in.taken) return 0;
	if (in.way == INPUT_EXACT || (in.way == INPUT_PIPE && taken < in.consumed)) return -1;
	// The next look starts at the byte given back first.
	took(taken - in.taken);
	in.pos = in.len = 0;
	return 0;
}

int
input_consume_to(off_t upto)
{
	if (in.way != INPUT_PIPE) return 0;
	if (upto > in.taken) upto = in.taken;
	return upto > in.consumed ? consume(upto - in.consumed) : 0;
}

off_t
input_consumed(void)
{
	return in.way == INPUT_PIPE ? in.consumed : in.taken;
}

void
input_leave(void)
{
	// First, so that whoever makes an entry after the offset is read had
	// decided on it from no more than was taken by then.
	leaving.store(true);
	off_t at = leave_at.load();
	if (at >= 0) (void)lseek(0, at, SEEK_SET);
}

void
input_before_making(void)
{
	if (!leaving.load()) return;
	for (;;) pause();
}

int
input_end(void)
{
	int r = 0;
	if (in.way == INPUT_PIPE) {
		r = consume(in.taken - in.consumed);
	} else if (in.way == INPUT_FILE) {
		r = lseek(0, in.base + in.taken, SEEK_SET) < 0 ? -1 : 0;
	}
	release();
	return r;
}

int
input_way(void)
{
	return in.way;
}

off_t
input_taken(void)
{
	return again.on ? again.a.from + again.taken : in.taken;
}

void
input_take_again(const input_again &a)
{
	again.on = true;
	again.a = a;
	again.taken = 0;
	took_again(0);
}

void
input_again_end(bool failed)
{
	off_t taken = input_taken();
	bool ended = again.a.ended;
	again = again_state();
	if (failed && !ended) (void)input_rewind(taken);
	took(0);
}
