// The reader's durable batch (see batch.h).
#include "utils/batch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "utils/confine.h"
#include "utils/durable.h"
#include "utils/jobs.h"
#include "utils/jobs_folders.h"
#include "utils/zirf.h"

namespace {

struct waiting {
	jobs_file f;
	confine_data data = {-1, -1, 0, 0, {0}};	// a file's, unnamed
	int dir = -1;	// its folder: one of the batch's own descriptors
};

struct batch_state {
	std::vector<std::unique_ptr<waiting>> entries;	// in stream order
	std::unordered_set<std::string> keys;	// their paths (key_of)
	size_t bytes = 0;	// their data
	size_t next = 0;	// the first not named yet, while they are named
	bool synced = false;	// the files are durable: naming has begun
	// The batch's descriptors of its folders; the last one is reused for
	// the next entry in the same folder.
	std::vector<int> dirs;
	int last_from = -1;
	std::string last_folder;
	size_t most = 0;	// the most entries, by the descriptors; 0: not known yet
};
batch_state b;

// The most entries a batch holds: DURABLE_BATCH, fewer where the
// descriptors would not do for each one's data and its folder, with some
// to spare for the reader's own.
size_t
most_entries(void)
{
	if (b.most) return b.most;
	b.most = DURABLE_BATCH;
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
		size_t spare = rl.rlim_cur > 96 ? (size_t)(rl.rlim_cur - 96) / 2 : 1;
		if (spare < b.most) b.most = spare ? spare : 1;
	}
	return b.most;
}

// The batch's own descriptor of dir, the folder of f; -1 with errno.
int
folder_of(int dir, const jobs_file &f)
{
	std::string folder(f.path, 0, f.base);
	if (!b.dirs.empty() && b.last_from == dir && b.last_folder == folder) return b.dirs.back();
	int fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
	if (fd < 0) return -1;
	b.dirs.push_back(fd);
	b.last_from = dir;
	b.last_folder = std::move(folder);
	return fd;
}

// Writes f's data into w's new unnamed file and sets its mode; false with
// errno, nothing left.  Its write-back is left to the batch's sync: started
// file by file on the reader's one thread (sync_file_range), it cost more
// than it saved (1.7 times tar -x and sync on the small set, against 1.2
// times without).
bool
write_data(waiting *w)
{
	const jobs_file &f = w->f;
	if (confine_data_new(&w->data, w->dir) < 0) return false;
	const char *data = f.view ? f.view : f.body.data();
	if (writen(w->data.fd, data, (int)f.todo) != (int)f.todo || fchmod(w->data.fd, f.mode & 0777) != 0) {
		confine_data_drop(&w->data);
		return false;
	}
	return true;
}

// Makes the symbolic link of w, from the target in its body.
bool
make_symlink(const waiting *w)
{
	std::string target(w->f.body.data(), w->f.todo);
	return symlinkat(target.c_str(), w->dir, w->f.path.c_str() + w->f.base) == 0 &&
	       durable_note(w->dir) == 0;
}

// Prints line on f, when there is one.
void
put(const std::string &line, FILE *f)
{
	if (!line.empty()) fwrite(line.data(), 1, line.size(), f);
}

// Drops whatever the entries from the first not named on left unnamed,
// and the folders made for those after it, and forgets them all.
void
forget(void)
{
	std::vector<std::string> made;
	for (size_t i = b.next; i < b.entries.size(); i++) {
		waiting *w = b.entries[i].get();
		if (w->data.fd >= 0) confine_data_drop(&w->data);
		if (i > b.next) made.insert(made.end(), w->f.made.begin(), w->f.made.end());
	}
	b.entries.clear();
	b.keys.clear();
	if (!made.empty()) {
		folders_forget_held();
		folders_unmake(std::move(made));
		folders_forget_held();
	}
	for (int fd : b.dirs) close(fd);
	b.dirs.clear();
	b.last_from = -1;
	b.bytes = b.next = 0;
	b.synced = false;
	b.most = 0;	// the descriptor limit may be another for the next batch
}

}	// namespace

bool
batch_wanted(void)
{
	return opts->durable && !jobs_running();
}

bool
batch_full(size_t bytes)
{
	return !b.entries.empty() && (b.entries.size() >= most_entries() || b.bytes + bytes > DURABLE_BYTES);
}

bool
batch_clashes(const char *path)
{
	return key_meets(b.keys, key_of(path));
}

bool
batch_add(int dir, jobs_file &f)
{
	// Memory that cannot be had leaves the entry to the one-thread way,
	// which needs none of this.
	std::unique_ptr<waiting> w(new (std::nothrow) waiting);
	if (!w) {
		errno = ENOMEM;
		return false;
	}
	w->dir = folder_of(dir, f);
	if (w->dir < 0) return false;
	const size_t bytes = f.symlink ? 0 : f.todo;
	w->f = std::move(f);
	bool added = w->f.symlink || write_data(w.get());
	if (added) {
		try {
			// Past the reserve, nothing more can fail.
			std::string key = key_of(w->f.path);
			b.entries.reserve(b.entries.size() + 1);
			b.keys.insert(std::move(key));
			b.entries.push_back(std::move(w));
		} catch (const std::bad_alloc &) {
			added = false;
			errno = ENOMEM;
		}
	}
	if (!added) {
		int e = errno;
		if (w->data.fd >= 0) confine_data_drop(&w->data);
		f = std::move(w->f);
		errno = e;
		return false;
	}
	b.bytes += bytes;
	return true;
}

batch_turn
batch_name_all(jobs_file **back)
{
	if (!b.synced) {
		int fds[DURABLE_BATCH];
		size_t n = 0;
		for (const auto &w : b.entries) {
			if (w->data.fd >= 0 && n < DURABLE_BATCH) fds[n++] = w->data.fd;
		}
		if (n && durable_sync(fds, n) != 0) {
			syserr(shown(stderr, b.entries.front()->f.path.c_str()));
			forget();
			return BATCH_FAILED;
		}
		b.synced = true;
	}
	for (; b.next < b.entries.size(); b.next++) {
		waiting *w = b.entries[b.next].get();
		const char *base = w->f.path.c_str() + w->f.base;
		bool named = w->f.symlink ? make_symlink(w)
					  : confine_data_keep(&w->data, CONFINE_MODE_SET, base, nullptr) == 0;
		if (!named) {
			// It is done over the one-thread way, which says why.
			if (w->data.fd >= 0) confine_data_drop(&w->data);
			*back = &w->f;
			return BATCH_REDO;
		}
		put(w->f.line, stderr);
		put(w->f.echo, stdout);
	}
	forget();
	return BATCH_DONE;
}

void
batch_redone(bool failed)
{
	// After a failure the folders made for it stay, as without -s.
	if (failed) {
		forget();
		return;
	}
	b.next++;
}
