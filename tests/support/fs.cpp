#include "support/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Set by remove_one when it gave a folder back the rights it lacked, so
// that another pass can list and empty it.
bool rights_restored;

int
remove_one(const char *path, const struct stat *st, int flag, struct FTW *)
{
	// Tests take read, search and write rights away from folders.  One that
	// could not be listed (FTW_DNR) or whose names could not be removed is
	// emptied on the next pass.
	bool folder = flag == FTW_DP || flag == FTW_D || flag == FTW_DNR;
	if (folder && (st->st_mode & 07777) != 0700 && chmod(path, 0700) == 0) rights_restored = true;
	remove(path);
	return 0;
}

void
walk_below(const std::string &dir, const std::string &rel,
	   const std::function<void(const std::string &, const struct stat &)> &visit)
{
	for (auto &n : folder_names(dir)) {
		struct stat st;
		std::string full = dir + "/" + n;
		if (lstat(full.c_str(), &st) != 0) st = {};
		visit(rel + n, st);
		if (S_ISDIR(st.st_mode)) walk_below(full, rel + n + "/", visit);
	}
}

}	// namespace

std::string
temp_parent(void)
{
	const char *t = getenv("TMPDIR");
	return t && *t ? t : "/tmp";
}

std::string
make_temp_folder(const std::string &parent, const std::string &stem)
{
	std::string name = parent + "/" + stem + ".XXXXXX";
	return mkdtemp(&name[0]) ? name : "";
}

void
remove_tree(const std::string &path)
{
	struct stat st;
	// Each pass opens up one more level of folders without rights; a pass
	// that opened none up was the last that could do anything.
	for (int pass = 0; pass < 64 && lstat(path.c_str(), &st) == 0; pass++) {
		rights_restored = false;
		nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
		if (!rights_restored) break;
	}
}

void
empty_folder(const std::string &dir)
{
	for (auto &n : folder_names(dir)) remove_tree(dir + "/" + n);
}

ino_t
inode_of(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string
read_all(int fd)
{
	std::string text;
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n > 0) {
			text.append(buf, (size_t)n);
		} else if (n == 0 || errno != EINTR) {
			return text;
		}
	}
}

std::vector<std::string>
folder_names(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d)) {
			if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
		}
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

void
walk_tree(const std::string &dir,
	  const std::function<void(const std::string &rel, const struct stat &st)> &visit)
{
	walk_below(dir, "", visit);
}

Tree
list_tree(const std::string &dir)
{
	Tree out;
	walk_tree(dir, [&out](const std::string &rel, const struct stat &st) {
		out.push_back(S_ISDIR(st.st_mode) ? rel + "/" : rel);
	});
	return out;
}

namespace {

// "dev:ino" of the file that descriptor fd refers to, and " cloexec" when
// it has close-on-exec; "?" when /proc cannot tell.  Asked of /proc by
// path, not of the descriptor, which another thread of the test may be
// closing meanwhile.
std::string
identity(int fd)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	struct stat st;
	if (stat(path, &st) != 0) return "?";
	std::string id = std::to_string((unsigned long)st.st_dev) + ":" +
			 std::to_string((unsigned long)st.st_ino);
	snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
	int info = open(path, O_RDONLY | O_CLOEXEC);
	if (info < 0) return id;
	std::string text = read_all(info);
	close(info);
	size_t at = text.find("flags:");
	if (at != std::string::npos && (strtoul(text.c_str() + at + 6, nullptr, 8) & O_CLOEXEC)) {
		id += " cloexec";
	}
	return id;
}

}	// namespace

Descriptors
open_descriptors(void)
{
	Descriptors open;
	DIR *d = opendir("/proc/self/fd");
	if (!d) return open;
	int own = dirfd(d);
	std::vector<int> fds;
	while (struct dirent *e = readdir(d)) {
		char *end;
		long n = strtol(e->d_name, &end, 10);
		if (e->d_name[0] != '.' && *end == 0 && n != own) fds.push_back((int)n);
	}
	closedir(d);
	for (int fd : fds) open[fd] = identity(fd);
	return open;
}

namespace {

// What descriptor fd is, as /proc/self/fd names it.
std::string
named(int fd)
{
	char proc[32], what[4096];
	snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
	ssize_t n = readlink(proc, what, sizeof what - 1);
	what[n > 0 ? n : 0] = 0;
	return what;
}

}	// namespace

std::string
descriptor_changes(const Descriptors &before, const Descriptors &after)
{
	std::string text;
	auto note = [&text](int fd, const std::string &what) {
		text += (text.empty() ? "" : ", ") + std::string("fd ") + std::to_string(fd) + " " + what;
	};
	for (auto &kv : after) {
		auto was = before.find(kv.first);
		if (was == before.end()) {
			note(kv.first, "left open (" + named(kv.first) + ")");
		} else if (was->second != kv.second) {
			note(kv.first, "replaced (" + named(kv.first) + ")");
		}
	}
	for (auto &kv : before) {
		if (!after.count(kv.first)) note(kv.first, "closed");
	}
	return text;
}
