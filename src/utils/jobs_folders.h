// The folders of the entries in flight (-j): the pool's descriptors of the
// folders that are there, and the folders missing from the tree that the
// workers make.
//
// A folder of the tree is held by a descriptor of the pool's own, shared by
// the entries in flight in it and closed with the last of them.  A folder
// missing from the tree is made by a worker, by the one its entries go to,
// before the first of them (making folders was a fifth of the reader's
// time): until then its descriptor is -1, and parent and name say where it
// goes.
//
// The record of the folders to be made, and of the last folder held, is the
// reader's alone, and takes no lock: only the reader plans, holds and
// forgets folders.  A worker only makes the folders of its jobs
// (make_folder), and the pool's threads only count the entries in them.
#ifndef UTILS_JOBS_FOLDERS_H
#define UTILS_JOBS_FOLDERS_H

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

// The folders to be made by workers that are kept at most (each holds a
// descriptor once made): beyond, those made and with nothing in flight are
// forgotten, and found in the tree again like any other.
constexpr size_t FOLDERS_MISSING_MAX = 256;

// A folder of the entries in flight.  While entries in it are in flight
// they all go to one worker (worker): workers that create in one folder at
// once contend in the kernel for its locks and for its inode group.  One to
// be made goes to its maker, with its entries and those of the missing
// folders below it, so that each folder is made before it is used.
struct folder {
	// Set by the worker that makes it, and read then by the reader and
	// other workers.
	std::atomic<int> fd;
	int worker = -1;	// the worker its small entries go to
	std::atomic<size_t> inflight{0};	// its entries in flight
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

// path without empty and "." components, so that "a//b" and "./a/b" meet
// "a/b".
std::string key_of(const std::string &path);

// true when key, or a folder on its way, is among keys (paths as key_of
// makes them): an entry there meets one of them in the tree.
template <class Keys>
bool
key_meets(const Keys &keys, const std::string &key)
{
	if (keys.empty()) return false;
	if (keys.count(key)) return true;
	for (size_t i = key.find('/'); i != std::string::npos; i = key.find('/', i + 1)) {
		if (keys.count(key.substr(0, i))) return true;
	}
	return false;
}

// The pool's descriptor of dir (a held folder of the confinement module),
// the folder of the entry path whose last component starts at base: the
// last one's again for the next entry in the same folder, else a copy of
// dir.  Null with errno when no copy can be had.
std::shared_ptr<folder> folders_hold(int dir, const std::string &path, size_t base);

// The folder of the last jobs_plan_folder (utils/jobs.h), taken.
std::shared_ptr<folder> folders_planned(void);

// Makes d, and the missing folders above it, where they are still to be
// made, noting in *made the paths of those made (outermost first).  Each is
// made in the descriptor of its parent and opened without following a
// link, so nothing leads out of the tree.  false with errno when one cannot
// be made or opened: the reader's redo then says why.  On a worker's
// thread; two workers may make one folder at once.
bool make_folder(folder *d, std::vector<std::string> *made);

// Lets go of the last folder held and of the one planned: the reader goes
// its own way now (it resolves other folders), or folders are about to be
// removed by path.
void folders_let_go(void);

// Forgets the folders to be made by workers, once no worker is at a job:
// those made, but for those about to be removed (gone), are known to the
// confinement module as made by this run from then on, as those the reader
// makes are.  And the reader's held folders go too: what it found missing
// may be there now.  Nothing to do when none is planned.
void folders_forget_missing(const std::vector<std::string> &gone = {});

// Lets go of the folders the confinement module holds for the reader: an
// open folder keeps its inode taken, and one the reader found missing may
// have been made by a worker since.
void folders_forget_held(void);

// true when the folder of the entry path is one that the pool's workers make
// (jobs_plan_folder): the reader then must not look for it in the tree.
bool jobs_folder_missing(const char *path);
// For an entry path whose folder is missing from the tree (confine_parent
// found it so), or is one the workers make already: plans the folder, and
// the missing ones above it, to be made by the worker its entries go to
// (before the first of them), from the nearest folder there is, and keeps
// the plan for the next jobs_add.  false with errno when the nearest folder
// there is cannot be resolved or held (nothing planned then).
bool jobs_plan_folder(const char *path);
// Removes the folders in made, the deepest first, where they are empty
// (another process may have put something there).  Each is looked up by
// its path: call it once the pool has let go of the descriptors it can, so
// that the lookups are not refused for want of one.
void folders_unmake(std::vector<std::string> made);

#endif
