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

#include "zstream.h"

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

// s with bytes outside printable ASCII, and backslashes, as \xNN.
std::string
escaped(const std::string &s)
{
	std::string out;
	for (unsigned char c : s) {
		if (c >= 0x20 && c < 0x7f && c != '\\') {
			out += (char)c;
		} else {
			char hex[8];
			snprintf(hex, sizeof hex, "\\x%02x", c);
			out += hex;
		}
	}
	return out;
}

// The contents of the regular file at path, without following a link;
// false when it cannot be read.
bool
contents_of(const std::string &path, std::string *data)
{
	int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
	if (fd < 0) return false;
	*data = read_all(fd);
	close(fd);
	return true;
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
link_of(const std::string &path)
{
	char buf[4096];
	ssize_t n = readlink(path.c_str(), buf, sizeof buf);
	return n < 0 ? "<not a link>" : std::string(buf, (size_t)n);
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

std::string
describe_tree(const std::string &dir, TreeDetail detail)
{
	std::string out;
	std::map<ino_t, std::string> first;	// the first name met of each file
	auto describe = [&](const std::string &path, const std::string &name, const struct stat &st) {
		char head[256];
		std::string data;
		if (detail == TREE_EXACT) {
			if (st.st_mode == 0) {
				out += name + " <gone>\n";
				return;
			}
			snprintf(head, sizeof head,
				 " %07o nlink %lu ino %llu size %lld mtime %lld.%09ld ctime %lld.%09ld ",
				 (unsigned)st.st_mode, (unsigned long)st.st_nlink, (unsigned long long)st.st_ino,
				 (long long)st.st_size, (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
				 (long long)st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
			out += name + head;
			if (S_ISLNK(st.st_mode)) {
				out += escaped(link_of(path));
			} else if (S_ISREG(st.st_mode)) {
				out += contents_of(path, &data) ? escaped(data) : "<unreadable>";
			}
			out += "\n";
			return;
		}
		snprintf(head, sizeof head, " %06o %lu ", (unsigned)st.st_mode, (unsigned long)st.st_nlink);
		out += name + head;
		if (S_ISREG(st.st_mode)) {
			auto seen = first.emplace(st.st_ino, name);
			if (!seen.second) out += "same as " + seen.first->second;
			if (contents_of(path, &data)) {
				out += std::to_string(data.size()) + ":" +
				       std::to_string(zs_checksum(data.data(), data.size()));
			} else {
				out += "<unreadable>";
			}
		} else if (S_ISLNK(st.st_mode)) {
			out += "-> " + link_of(path);
		}
		out += "\n";
	};
	if (detail == TREE_EXACT) {
		struct stat st;
		if (lstat(dir.c_str(), &st) != 0) st = {};
		describe(dir, ".", st);
	}
	walk_tree(dir, [&](const std::string &rel, const struct stat &st) { describe(dir + "/" + rel, rel, st); });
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
