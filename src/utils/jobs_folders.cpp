// The folders of the entries in flight (see jobs_folders.h).
#include "utils/jobs_folders.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "utils/confine.h"
#include "utils/fd_guard.h"

namespace {

// The reader's record of folders.
struct folders {
	// The folder of the last entry handed on, for the next in the same
	// one: the reader's held descriptor, its path and the pool's copy.
	int last_fd = -1;
	std::string last_name;
	std::shared_ptr<folder> last_dir;
	// The folders to be made by workers, by path (key_of).
	std::unordered_map<std::string, std::shared_ptr<folder>> missing;
	std::shared_ptr<folder> planned;	// jobs_plan_folder's, for jobs_add
};
folders fs;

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

// Forgets the folders made by workers that nothing in flight is in, once
// there are FOLDERS_MISSING_MAX of them; the reader's held folders go too,
// as what it found missing may be there now.  (An entry is put in flight
// only by the reader: one counted out meanwhile is forgotten next time.)
void
prune_missing(void)
{
	if (fs.missing.size() < FOLDERS_MISSING_MAX) return;
	for (auto m = fs.missing.begin(); m != fs.missing.end();) {
		folder *d = m->second.get();
		int fd = d->fd.load(std::memory_order_acquire);
		if (fd >= 0 && d->inflight.load(std::memory_order_acquire) == 0) {
			if (d->made) confine_note_made(fd);
			m = fs.missing.erase(m);
		} else {
			++m;
		}
	}
	folders_forget_held();
}

}	// namespace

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

std::shared_ptr<folder>
folders_hold(int dir, const std::string &path, size_t base)
{
	std::string folder_name = path.substr(0, base);
	if (fs.last_dir && fs.last_fd == dir && fs.last_name == folder_name) return fs.last_dir;
	std::shared_ptr<folder> held = folder_copy(dir);
	if (!held) return nullptr;
	fs.last_dir = std::move(held);
	fs.last_fd = dir;
	fs.last_name = folder_name;
	return fs.last_dir;
}

std::shared_ptr<folder>
folders_planned(void)
{
	return std::move(fs.planned);
}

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
	// Both of two workers that make it at once open it; the first
	// descriptor set is the one kept.
	int none = -1;
	if (!d->fd.compare_exchange_strong(none, fd, std::memory_order_acq_rel)) close(fd);
	return true;
}

void
folders_let_go(void)
{
	fs.planned.reset();
	fs.last_fd = -1;
	fs.last_dir.reset();
}

void
folders_forget_missing(const std::vector<std::string> &gone)
{
	if (fs.missing.empty()) return;
	for (auto &m : fs.missing) {
		if (m.second->made && std::find(gone.begin(), gone.end(), m.second->path) == gone.end()) {
			confine_note_made(m.second->fd);
		}
	}
	fs.missing.clear();
	folders_forget_held();
}

void
folders_forget_held(void)
{
	confine_forget(CONFINE_ENTRY);
	confine_forget(CONFINE_OTHER);
}

void
folders_unmake(std::vector<std::string> made)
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

bool
jobs_folder_missing(const char *path)
{
	if (fs.missing.empty()) return false;
	std::string key = key_of(path);
	size_t slash = key.rfind('/');
	return slash != std::string::npos && fs.missing.count(key.substr(0, slash));
}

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
		auto known = fs.missing.find(dir);
		if (known != fs.missing.end()) {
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
		fs.missing[*d] = made;
		there = std::move(made);
	}
	fs.planned = std::move(there);
	return true;
}
