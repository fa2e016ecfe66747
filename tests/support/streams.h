// Pieces of streams for the tests of -j, built with the stream writer
// (tools/zstream.h): many small files in new folders, records that fail,
// and single units to put between them.  Every stream here has modes.
#ifndef TESTS_SUPPORT_STREAMS_H
#define TESTS_SUPPORT_STREAMS_H

#include <string>

// count files of 0 to 3000 bytes in new folders below top, a few per folder
// and some folders nested; modes vary.  A symbolic link comes after every
// ninth file, the odd ones in folders of their own.
void add_files(std::string &s, const std::string &top, int count, unsigned seed);

// A record of a regular file with a wrong checksum.
std::string bad_file(const std::string &path, const std::string &data);

// A record of a symbolic link with a wrong checksum.
std::string bad_symlink(const std::string &path, const std::string &target);

// One regular file (mode 0644), one symbolic link, one hard link.
std::string file_unit(const std::string &path, const std::string &data);
std::string symlink_unit(const std::string &path, const std::string &target);
std::string hardlink_unit(const std::string &path, const std::string &target);

#endif
