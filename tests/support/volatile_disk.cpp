// A disk with a volatile write cache, for the power-cut tests: a FUSE file
// system that shows two files.
//
//   disk   the disk image, as large as BACKING.  A write lands in a volatile
//          layer held in memory, in 4 KiB blocks; a read sees that layer
//          over the durable one, BACKING.  fsync, fdatasync and flush (a
//          close) of the image move the whole volatile layer to BACKING: the
//          cache flush of a disk.  fallocate that punches a hole or zeroes a
//          range is a write of zeros.
//   ctl    the controls.  Writing "cut PATH" copies the durable layer, as it
//          is between two requests, to a new file PATH (holes kept as
//          holes): what the disk would hold if the power were cut now.
//          Nothing else changes: the disk goes on as before, so that one run
//          can be cut at many instants.  Reading gives counters, one
//          "name value" a line: writes, flushes (the fsync, fdatasync and
//          flush requests), blocks_flushed, volatile (blocks in the volatile
//          layer now), cuts.
//
// A loop device over disk makes it a block device: the loop driver turns a
// flush request of the block layer (a file system's cache flush, and the
// flush that stands in for FUA, which loop does not offer) into an fsync of
// its backing file, and so reaches the flush here.  Every request is served
// in turn (one thread), so a cut falls between two requests, never inside
// one; the files bypass the kernel's page cache (direct_io), so every read
// and write comes here.
//
// The model is the harshest a disk with a write cache may be: at a cut every
// write since the last flush is lost, none of them kept.
//
//   volatile_disk BACKING MOUNTPOINT
//
// runs in the foreground until it is unmounted or gets SIGTERM, SIGINT or
// SIGHUP (and then unmounts).
#define FUSE_USE_VERSION 35

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t BLOCK = 4096;

struct Disk {
	int backing = -1;
	off_t size = 0;
	// Block number -> its BLOCK bytes, written since the last flush.
	std::map<off_t, std::unique_ptr<char[]>> cache;
	unsigned long writes = 0, flushes = 0, blocks_flushed = 0, cuts = 0;
};

Disk disk;

bool
read_durable(off_t block, char *to)
{
	size_t done = 0;
	while (done < BLOCK) {
		ssize_t n = pread(disk.backing, to + done, BLOCK - done, block * (off_t)BLOCK + (off_t)done);
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) return false;
		if (n == 0) {
			memset(to + done, 0, BLOCK - done);
			break;
		}
		done += (size_t)n;
	}
	return true;
}

bool
write_all(int fd, const char *from, size_t len, off_t at)
{
	while (len > 0) {
		ssize_t n = pwrite(fd, from, len, at);
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) return false;
		from += n;
		len -= (size_t)n;
		at += n;
	}
	return true;
}

// The cached block, made from the durable one when there is none yet
// (unless whole: the caller overwrites all of it).
char *
cached(off_t block, bool whole)
{
	auto it = disk.cache.find(block);
	if (it != disk.cache.end()) return it->second.get();
	std::unique_ptr<char[]> b(new char[BLOCK]);
	if (!whole && !read_durable(block, b.get())) return nullptr;
	char *p = b.get();
	disk.cache.emplace(block, std::move(b));
	return p;
}

// Writes len bytes of from (zeros when null) at off into the volatile layer.
int
put(const char *from, size_t len, off_t off)
{
	if (off < 0 || off > disk.size) return -EINVAL;
	if ((off_t)len > disk.size - off) return -ENOSPC;
	size_t done = 0;
	while (done < len) {
		off_t at = off + (off_t)done;
		off_t block = at / (off_t)BLOCK;
		size_t in = (size_t)(at % (off_t)BLOCK);
		size_t n = std::min(BLOCK - in, len - done);
		char *b = cached(block, n == BLOCK);
		if (!b) return -EIO;
		if (from)
			memcpy(b + in, from + done, n);
		else
			memset(b + in, 0, n);
		done += n;
	}
	return (int)len;
}

int
flush_cache()
{
	disk.flushes++;
	for (auto &it : disk.cache) {
		if (!write_all(disk.backing, it.second.get(), BLOCK, it.first * (off_t)BLOCK)) return -EIO;
		disk.blocks_flushed++;
	}
	disk.cache.clear();
	return 0;
}

// The durable layer into a new file at path, its holes left as holes.
int
cut(const std::string &path)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0) return -errno;
	int err = 0;
	std::vector<char> buf(1 << 20);
	off_t at = 0;
	while (at < disk.size && !err) {
		off_t data = lseek(disk.backing, at, SEEK_DATA);
		if (data < 0) break;  // ENXIO: only a hole is left
		off_t hole = lseek(disk.backing, data, SEEK_HOLE);
		if (hole < 0) hole = disk.size;
		for (off_t p = data; p < hole && !err;) {
			size_t n = (size_t)std::min<off_t>((off_t)buf.size(), hole - p);
			ssize_t got = pread(disk.backing, buf.data(), n, p);
			if (got <= 0 || !write_all(fd, buf.data(), (size_t)got, p)) err = EIO;
			p += got > 0 ? got : 0;
		}
		at = hole;
	}
	if (!err && ftruncate(fd, disk.size) != 0) err = errno;
	if (close(fd) != 0 && !err) err = errno;
	if (err) {
		unlink(path.c_str());
		return -err;
	}
	disk.cuts++;
	return 0;
}

bool
is(const char *path, const char *name)
{
	return path[0] == '/' && strcmp(path + 1, name) == 0;
}

int
vd_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
	memset(st, 0, sizeof *st);
	st->st_uid = getuid();
	st->st_gid = getgid();
	if (strcmp(path, "/") == 0) {
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
	} else if (is(path, "disk") || is(path, "ctl")) {
		st->st_mode = S_IFREG | 0600;
		st->st_nlink = 1;
		st->st_size = is(path, "disk") ? disk.size : 0;
	} else {
		return -ENOENT;
	}
	return 0;
}

int
vd_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
	   enum fuse_readdir_flags)
{
	if (strcmp(path, "/") != 0) return -ENOTDIR;
	for (const char *name : {".", "..", "disk", "ctl"}) fill(buf, name, nullptr, 0, (fuse_fill_dir_flags)0);
	return 0;
}

int
vd_open(const char *path, struct fuse_file_info *)
{
	return is(path, "disk") || is(path, "ctl") ? 0 : -ENOENT;
}

int
vd_read(const char *path, char *buf, size_t len, off_t off, struct fuse_file_info *)
{
	if (is(path, "ctl")) {
		std::string text = "writes " + std::to_string(disk.writes) + "\nflushes " +
				   std::to_string(disk.flushes) + "\nblocks_flushed " +
				   std::to_string(disk.blocks_flushed) + "\nvolatile " +
				   std::to_string(disk.cache.size()) + "\ncuts " + std::to_string(disk.cuts) + "\n";
		if (off >= (off_t)text.size()) return 0;
		size_t n = std::min(len, text.size() - (size_t)off);
		memcpy(buf, text.data() + off, n);
		return (int)n;
	}
	if (!is(path, "disk")) return -ENOENT;
	if (off < 0) return -EINVAL;
	if (off >= disk.size) return 0;
	len = (size_t)std::min<off_t>((off_t)len, disk.size - off);
	char block[BLOCK];
	size_t done = 0;
	while (done < len) {
		off_t at = off + (off_t)done;
		off_t b = at / (off_t)BLOCK;
		size_t in = (size_t)(at % (off_t)BLOCK);
		size_t n = std::min(BLOCK - in, len - done);
		auto it = disk.cache.find(b);
		const char *from = block;
		if (it != disk.cache.end())
			from = it->second.get();
		else if (!read_durable(b, block))
			return -EIO;
		memcpy(buf + done, from + in, n);
		done += n;
	}
	return (int)len;
}

int
vd_write(const char *path, const char *buf, size_t len, off_t off, struct fuse_file_info *)
{
	if (is(path, "ctl")) {
		std::string cmd(buf, len);
		while (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
		if (cmd.compare(0, 4, "cut ") != 0 || cmd.size() < 5 || cmd[4] != '/') return -EINVAL;
		int err = cut(cmd.substr(4));
		return err ? err : (int)len;
	}
	if (!is(path, "disk")) return -ENOENT;
	disk.writes++;
	return put(buf, len, off);
}

int
vd_fsync(const char *path, int, struct fuse_file_info *)
{
	return is(path, "disk") ? flush_cache() : 0;
}

int
vd_flush(const char *path, struct fuse_file_info *)
{
	return is(path, "disk") ? flush_cache() : 0;
}

int
vd_fallocate(const char *path, int mode, off_t off, off_t len, struct fuse_file_info *)
{
	if (!is(path, "disk")) return -EOPNOTSUPP;
	if (!(mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))) return 0;  // the blocks are all there
	if (len < 0 || off < 0 || off > disk.size) return -EINVAL;
	len = std::min(len, disk.size - off);
	disk.writes++;
	int n = 0;
	for (off_t done = 0; done < len && n >= 0; done += 1 << 20)
		n = put(nullptr, (size_t)std::min<off_t>(1 << 20, len - done), off + done);
	return n < 0 ? n : 0;
}

int
vd_truncate(const char *path, off_t, struct fuse_file_info *)
{
	return is(path, "ctl") ? 0 : -EPERM;  // opening ctl for writing may truncate it
}

// Every file bypasses the kernel's page cache, so that every read and write
// comes here.
void *
vd_init(struct fuse_conn_info *, struct fuse_config *cfg)
{
	cfg->direct_io = 1;
	cfg->attr_timeout = 0;
	cfg->entry_timeout = 0;
	return nullptr;
}

}  // namespace

int
main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: volatile_disk BACKING MOUNTPOINT\n");
		return 2;
	}
	disk.backing = open(argv[1], O_RDWR | O_CLOEXEC);
	struct stat st;
	if (disk.backing < 0 || fstat(disk.backing, &st) != 0) {
		fprintf(stderr, "volatile_disk: %s: %s\n", argv[1], strerror(errno));
		return 1;
	}
	disk.size = st.st_size;

	static struct fuse_operations ops;
	ops.getattr = vd_getattr;
	ops.readdir = vd_readdir;
	ops.open = vd_open;
	ops.read = vd_read;
	ops.write = vd_write;
	ops.fsync = vd_fsync;
	ops.flush = vd_flush;
	ops.fallocate = vd_fallocate;
	ops.truncate = vd_truncate;
	ops.init = vd_init;
	// Foreground, one thread; fsname names it in the mount table.
	char *args[] = {argv[0], (char *)"-f", (char *)"-s", (char *)"-o", (char *)"fsname=volatile_disk",
			argv[2], nullptr};
	return fuse_main(6, args, &ops, nullptr);
}
