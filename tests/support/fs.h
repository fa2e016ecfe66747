// File-system helpers for the tests and the fuzzers alike: private temporary
// folders, removing a tree whatever its rights, whole-descriptor reads and
// listings of a tree.  No GoogleTest here: every helper reports through its
// result.
#ifndef TESTS_SUPPORT_FS_H
#define TESTS_SUPPORT_FS_H

#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

// Names below a folder, as list_tree gives them.
typedef std::vector<std::string> Tree;

// The folder that temporary folders go in: $TMPDIR when set and not empty,
// else /tmp.
std::string temp_parent(void);

// Makes a fresh folder parent/stem.XXXXXX (mode 0700) and returns its name;
// "" with errno when it cannot be made.
std::string make_temp_folder(const std::string &parent, const std::string &stem);

// Removes path and everything below it, without following symbolic links
// or crossing into another file system; folders whose rights were taken
// away (unreadable, unsearchable or read-only) are opened up first.  A
// missing path is fine.  Stays silent.
void remove_tree(const std::string &path);

// Removes everything in dir as remove_tree does; dir itself stays (so that
// it can stay the current folder of this process and of the children it
// starts).  The way to clear the work folder between the rows of a table.
void empty_folder(const std::string &dir);

// The inode number of path (not following a symbolic link), 0 when there is
// nothing there: two names are one file when theirs are equal and not 0.
ino_t inode_of(const std::string &path);

// The target of the symbolic link at path, or "<not a link>".
std::string link_of(const std::string &path);

// Everything readable from fd until end-of-file, a read interrupted by a
// signal being retried; fd stays open.
std::string read_all(int fd);

// The names in the folder dir, without "." and "..", sorted; none when it
// cannot be read.
std::vector<std::string> folder_names(const std::string &dir);

// Calls visit for every name below dir with its path relative to dir and
// its lstat (all zero for a name that cannot be examined), without following
// symbolic links: each folder's names in sorted order, each folder before
// what it holds.
void walk_tree(const std::string &dir,
	       const std::function<void(const std::string &rel, const struct stat &st)> &visit);

// Every name below dir as walk_tree meets it (relative, folders with a
// trailing '/').
Tree list_tree(const std::string &dir);

// How much of a tree describe_tree tells.
enum TreeDetail {
	// What two extractions of one stream share: names, kinds, permission
	// bits, link counts, contents (size and checksum), link targets and
	// which names are one file; not inode numbers or times.  The one to
	// compare two runs in two folders with (the tables of -j).
	TREE_SHAPE,
	// Also the folder itself (as "."), inode numbers, sizes, modification
	// and change times, and the contents whole (control bytes escaped): two
	// descriptions of one folder are equal only when nothing in it was made,
	// removed, replaced, linked or written.  The one to compare a folder
	// with itself before and after.
	TREE_EXACT,
};

// Every name below dir, one line each as walk_tree meets it, without
// following symbolic links.  (The fuzzers keep the same walk as a map of
// their own, fuzz/sandbox.h, for their checks name by name.)
std::string describe_tree(const std::string &dir, TreeDetail detail);

// The descriptors open in this process, as /proc/self/fd lists them (the
// one that reads the list left out), each with the file it refers to
// ("dev:ino") and " cloexec" when it has close-on-exec; empty when the
// list cannot be read.  The one check of the descriptor table: leaks.cpp
// runs it around every test, run_reader_fd around every read.
typedef std::map<int, std::string> Descriptors;
Descriptors open_descriptors(void);

// What now differs from before: "fd 5 left open (/tmp/x/d), fd 7 closed,
// fd 9 replaced (pipe:[123])" for each descriptor opened, closed, or made to
// refer to another file or to change its close-on-exec flag since (with
// what it is, as /proc/self/fd names it); "" when nothing did.
std::string descriptor_changes(const Descriptors &before, const Descriptors &after);

#endif
