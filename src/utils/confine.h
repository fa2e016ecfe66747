// Creation confined beneath the folder that extraction started in.
//
// Entry paths come from the sender, and other processes may change the tree
// while the stream is read.  A name checked first and created afterwards by
// path can be redirected in between; so every folder an entry goes into is
// resolved by the kernel at the moment of use, beneath the starting folder
// and following no symbolic link, and held open: everything is then created
// relative to that descriptor.  Whatever is renamed or replaced meanwhile,
// nothing is made outside the folders so resolved.
//
// The module holds at most three descriptors: the starting folder and one
// folder per slot (CONFINE_ENTRY for the entry's own folder, CONFINE_OTHER
// for any other looked up while that is held: a hard link's target's, a
// folder's own), each the last folder resolved in it, so that consecutive
// entries in one folder cost no system call.
#ifndef UTILS_CONFINE_H
#define UTILS_CONFINE_H

#include <errno.h>
#include <stddef.h>
#include <sys/stat.h>

#include "libc/system.h"

enum { CONFINE_ENTRY, CONFINE_OTHER, CONFINE_SLOTS };

// Opens the current folder as the one everything is confined to and forgets
// every folder held before (another process may have changed them since).
// 0, or -1 with errno from open.
int confine_start(void);
// Closes every descriptor the module holds.
void confine_end(void);

// The folder of name (all before its last '/'; the starting folder when there
// is none), resolved beneath the starting folder without following any
// symbolic link; with make, its missing folders are made (mode 0777 less the
// umask) and opened the same way.  *base is set to name's last component.
// Returns a descriptor held in slot, valid until the next call for that
// slot or confine_end; the caller never closes it.  -1 with errno: EXDEV
// when name is absolute or has a ".." component, ELOOP when a folder on the
// way is a symbolic link, ENOENT when one is missing (without make), else
// the error of the failed openat, openat2 or mkdirat.
int confine_parent(int slot, const char *name, bool make, const char **base);
// The folder path itself, resolved and held in slot as confine_parent
// resolves the folder of a name in it: the starting folder for "".  The
// descriptor, or -1 with errno as confine_parent gives it.
int confine_folder(int slot, const char *path);
// Closes the folder held in slot, if any, so that one removed since is let
// go of; the next confine_parent for slot resolves anew.
void confine_forget(int slot);
// true when dir, from confine_parent for slot, is a folder this module made
// since confine_start: nothing stands in it but what this run put there (or
// another process did, which a creation then meets as EEXIST).
bool confine_made(int slot, int dir);
// Counts dir, a folder this run made by other means (a worker thread), as
// one this module made, so that confine_made is true for it when it is
// resolved again.  For the thread that calls confine_parent.
void confine_note_made(int dir);
// true when err, the errno of a failed confine_parent, says the name leads
// through a symbolic link or outside: the name is unsafe, not just missing.
bool confine_unsafe(int err);

// true when base in dir is, not following a symbolic link, the file that st
// describes (the same device and inode): what zirf made is still there, and
// nothing another process put in its place.
bool confine_is_at(int dir, const char *base, const struct stat &st);

// Looks for base in dir, not following a symbolic link: 0 when nothing
// stands there, EEXIST when something does, else the look's own error
// (EIO, EACCES, ENOMEM, ...): the name is then known neither free nor
// taken, and the entry fails with that error.  Keeps errno; safe on any
// thread.
int confine_name_taken(int dir, const char *base);

// The most bytes of a hidden name, terminator included.
enum { CONFINE_HIDDEN_SIZE = 48 };
// A name for something zirf makes before it takes its place: stem followed
// by 16 hexadecimal digits from getrandom, so that no other process can
// know it beforehand.  The caller still makes it exclusively.  0, or -1
// with errno.
int confine_hidden_name(char *buf, size_t size, const char *stem);
// The hidden names tried at most for one thing made.
enum { CONFINE_HIDDEN_TRIES = 10 };
// Makes something exclusively under a hidden name of stem in buf: make(buf)
// with a new name each time, as long as it fails with EEXIST (another
// process's object holds that name), CONFINE_HIDDEN_TRIES times at most.
// make returns what it made (0 or more) or -1 with errno; so does this, or
// -1 with errno from confine_hidden_name.
template <typename Make>
int
confine_hidden_make(char *buf, size_t size, const char *stem, Make make)
{
	for (int n = 1;; n++) {
		if (confine_hidden_name(buf, size, stem) != 0) return -1;
		int r = make(buf);
		if (r >= 0 || errno != EEXIST || n == CONFINE_HIDDEN_TRIES) return r;
	}
}

// The data of a new file, nameless until confine_name_data links it into
// place: an O_TMPFILE in dir, or where the file system refuses that (or no
// procfs is mounted at /proc to name it by), a file under a hidden name
// ".zirf-file.<16 random hex digits>" made exclusively in dir (one a kill
// can leave behind).  One at a time.  Mode 0600 until the caller sets it.
// The descriptor, or -1 with errno from openat.
int confine_new_data(int dir);
// confine_name_data's answer when the name, published by name (the hidden
// name, or a path through /proc), turned out not to be fd's data: another
// process put its own object there meanwhile.
enum { CONFINE_RACED = -2 };
// Gives the data of fd, from confine_new_data, the name base in dir, the
// folder it was made in.  Never replaces anything: a name taken meanwhile
// gives EEXIST.  0; -1 with errno from linkat; or CONFINE_RACED, with
// nothing of zirf's left under either name.  fd stays open either way.
int confine_name_data(int fd, int dir, const char *base);
// Closes fd, from confine_new_data, and removes its hidden name if it has
// one.  errno is kept.
void confine_drop_data(int fd);

// What the module has done since the counts were last set to zero, for the
// tests that must tell which way it took: lookups of a folder (resolve),
// walks one component at a time, openat2 calls, O_TMPFILE files, hidden
// names, namings through /proc/self/fd and by AT_EMPTY_PATH.  Nothing reads
// them but tests.
struct confine_counts {
	unsigned resolutions, walks, openat2_calls, tmpfiles, hidden_names, proc_namings,
		empty_path_namings;
};
// Counted by this module only; tests set it to {} and read it.
extern confine_counts confine_seen;

// Forces the fallbacks that extraction takes where the system lacks a
// facility, so that tests reach them on any machine: ZIRF_NO_OPENAT2 resolves
// folders one openat(O_NOFOLLOW | O_DIRECTORY) at a time instead of with
// openat2, ZIRF_NO_TMPFILE writes a new file under a hidden name in its
// folder instead of unnamed.  0, the start value, uses what the system has.
// For tests and fuzzers; read by this module only.
enum { ZIRF_NO_OPENAT2 = 1, ZIRF_NO_TMPFILE = 2 };
extern int zirf_fallback;

// The same three for a caller that keeps the record of its new file itself,
// so that several threads may each make files at once: they touch no held
// folder and no state of the module's but what it learns once about the
// system (whether unnamed files and AT_EMPTY_PATH work), which is atomic,
// and the counts of confine_seen, counted atomically.  dir is any
// descriptor of the folder; it must stay open until the file is named or
// dropped.
struct confine_data {
	int fd;				// the new file's data; -1 when there is none
	int dir;			// the folder it was made in
	dev_t dev;			// with a hidden name, the data's device
	ino_t ino;			// and inode
	char hidden[CONFINE_HIDDEN_SIZE];	// its hidden name, "" when it has none
};
// As confine_new_data, into *d.  The descriptor, or -1 with errno.
int confine_data_new(confine_data *d, int dir);
// As confine_name_data: 0, -1 with errno or CONFINE_RACED; d->fd stays
// open either way.
int confine_data_name(confine_data *d, const char *base);
// As confine_drop_data; d->fd is -1 afterwards.  errno is kept.
void confine_data_drop(confine_data *d);

// confine_data_keep's answer when the data got its name but could not be
// closed: the name is removed again, errno is close's, and d->fd is -1.
enum { CONFINE_UNCLOSED = -3 };
// Gives d's data, whole and verified, its permission bits mode & 0777
// (fchmod, which ignores the umask: through the descriptor they land on
// this data and nothing else), then the name base (confine_data_name), and
// closes it for good: the name comes last, so that a kill at any instant
// leaves no partial file, nor one with another mode, under it.  With st,
// the data is looked at (fstat) just before it is named, into *st.  0,
// d->fd -1; -1 with errno from fchmod, fstat or linkat (EEXIST when the
// name is taken), or CONFINE_RACED, with d->fd still open and the data
// unnamed; or CONFINE_UNCLOSED.
int confine_data_keep(confine_data *d, unsigned mode, const char *base, struct stat *st);
// confine_data_keep's mode for data whose permission bits were set already
// (a durable run sets them before the data is synced): no fchmod then.
enum : unsigned { CONFINE_MODE_SET = ~0u };
// The same for fd, from confine_new_data, in dir, the folder it was made in.
int confine_keep_data(int fd, int dir, const char *base, unsigned mode);

#endif
