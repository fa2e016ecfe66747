// Pieces of streams built with the stream writer (tools/zstream.h): for
// the tests of -j, many small files in new folders, records that fail, and
// single units to put among them, all with modes; for the tables of
// entries, a stream of a row's units without modes.
#ifndef TESTS_SUPPORT_STREAMS_H
#define TESTS_SUPPORT_STREAMS_H

#include <string>
#include <vector>

// One unit of a stream without modes: 'f' a regular file, 's' a symbolic
// link, 'h' a hard link; arg is the data or the target.
struct Unit {
	char kind;
	std::string path, arg;
};

// s with the end marker after it.
std::string with_end(std::string s);

// A header without modes, the units and the end marker.
std::string stream_of(const std::vector<Unit> &units);

// count files of 0 to 3000 bytes in new folders below top, a few per folder
// and some folders nested; modes vary.  A symbolic link comes after every
// ninth file, the odd ones in folders of their own.
void add_files(std::string &s, const std::string &top, int count, unsigned seed);

// A header with modes, 300 files below "before" (add_files), units, and 300
// more below "after", without the end marker: the entries after units are
// in flight when a worker meets a failure in them.
std::string among_files(const std::string &units);

// A record of a regular file with a wrong checksum.
std::string bad_file(const std::string &path, const std::string &data);

// A record of a symbolic link with a wrong checksum.
std::string bad_symlink(const std::string &path, const std::string &target);

// One regular file (mode 0644), one symbolic link, one hard link.
std::string file_unit(const std::string &path, const std::string &data);
std::string symlink_unit(const std::string &path, const std::string &target);
std::string hardlink_unit(const std::string &path, const std::string &target);

#endif
