// The reader in-process, the extraction folder and tree pictures (see
// sandbox.h).
#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#if __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define HAVE_SANITIZER_REPORT_FD 1
#endif

#include "support/fs.h"

namespace {

int input_fd = -1;	// a memory file holding the current input
int real_err = -1;	// the process's standard error
int home_fd = -1;	// the directory the process started in
bool verbose;
std::string base;	// this process's folder; the sandbox and list folder live in it
std::string root, outside, work, listdir;

// A descriptor number of its own, kept out of the way of the reader's.
int
keep_fd(int fd)
{
	int copy = fcntl(fd, F_DUPFD_CLOEXEC, 100);
	if (copy < 0) violation("fcntl: %s", strerror(errno));
	return copy;
}

// keep_fd of a descriptor opened here, which is closed then.
int
move_fd(int fd)
{
	if (fd < 0) violation("open: %s", strerror(errno));
	int copy = keep_fd(fd);
	close(fd);
	return copy;
}

void
remove_base(void)
{
	if (chdir("/") == 0) remove_tree(base);
}

void
put_file(const std::string &path, const char *text, mode_t mode)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
	size_t len = strlen(text);
	if (fd < 0 || write(fd, text, len) != (ssize_t)len || close(fd) != 0) {
		violation("cannot make %s: %s", path.c_str(), strerror(errno));
	}
}

void
make_dir(const std::string &path)
{
	if (mkdir(path.c_str(), 0755) != 0) violation("mkdir %s: %s", path.c_str(), strerror(errno));
}

uint32_t
file_crc(const char *path, uint64_t *size)
{
	int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
	if (fd < 0) return 0xffffffffu;
	uLong crc = crc32(0, nullptr, 0);
	char buf[65536];
	ssize_t n;
	*size = 0;
	while ((n = read(fd, buf, sizeof buf)) > 0) {
		crc = crc32(crc, reinterpret_cast<Bytef *>(buf), (uInt)n);
		*size += (uint64_t)n;
	}
	close(fd);
	return (uint32_t)crc;
}

Node
node_of(const std::string &path, const struct stat &st)
{
	Node n{'?', (unsigned)(st.st_mode & 07777), 0, 0, 0, (uint64_t)st.st_ino, ""};
	if (S_ISREG(st.st_mode)) {
		n.type = 'f';
		n.crc = file_crc(path.c_str(), &n.size);
		n.nlink = st.st_nlink;
	} else if (S_ISDIR(st.st_mode)) {
		n.type = 'd';
	} else if (S_ISLNK(st.st_mode)) {
		n.type = 'l';
		char buf[4096];
		ssize_t len = readlink(path.c_str(), buf, sizeof buf);
		n.target.assign(buf, len > 0 ? (size_t)len : 0);
	} else if (S_ISFIFO(st.st_mode)) {
		n.type = 'p';
	}
	return n;
}

}  // namespace

void
violation(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int fd = real_err >= 0 ? real_err : 2;
	dprintf(fd, "zirf fuzz: violation: ");
	vdprintf(fd, fmt, ap);
	dprintf(fd, "\n");
	va_end(ap);
	abort();
}

void
fuzz_init(void)
{
	if (input_fd >= 0) return;
	umask(022);
	verbose = getenv("ZIRF_FUZZ_VERBOSE") != nullptr;
	real_err = keep_fd(2);
#ifdef HAVE_SANITIZER_REPORT_FD
	__sanitizer_set_report_fd(reinterpret_cast<void *>((intptr_t)real_err));
#endif
	input_fd = move_fd(memfd_create("zirf-input", MFD_CLOEXEC));
	home_fd = move_fd(open(".", O_RDONLY | O_DIRECTORY));

	// ZIRF_FUZZ_TMP, else a memory file system where there is one: every
	// input makes and removes a few folders.  A run that aborts leaves its
	// folder behind; run.sh gives its runs a folder that it removes.
	const char *dir = getenv("ZIRF_FUZZ_TMP");
	if (!dir || !*dir) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
	base = make_temp_folder(dir && *dir ? dir : "/tmp", "zirf-fuzz");
	if (base.empty()) violation("mkdtemp: %s", strerror(errno));
	atexit(remove_base);
	root = base + "/s";
	work = root + "/work";
	outside = root + "/outside";
	listdir = base + "/list";
	make_dir(listdir);
}

// libFuzzer calls this once before the first input, in every harness.
extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_init();
	return 0;
}

ReaderRun
read_input(const uint8_t *data, size_t size, bool extract, ReaderOptions o)
{
	// -e always, for the coverage of the echo; the output goes nowhere.
	o.echo = true;
	o.output = verbose ? READER_PASS : READER_DISCARD;
	if (!set_input(input_fd, data, size)) violation("cannot set up the input: %s", strerror(errno));
	ReaderRun run = run_reader_fd(input_fd, extract, o);
	if (run.result < 0) violation("cannot set up the descriptors: %s", strerror(errno));
	if (!run.fds.empty()) {
		violation("the reader changed the open descriptors: %s", run.fds.c_str());
	}
	return run;
}

const std::string &
sandbox_root(void)
{
	return root;
}

const std::string &
sandbox_outside(void)
{
	return outside;
}

const std::string &
list_folder(void)
{
	return listdir;
}

void
sandbox_make(void)
{
	make_dir(root);
	make_dir(work);
	make_dir(outside);
	put_file(outside + "/sentinel", "sentinel\n", 0644);
	put_file(work + "/pre_file", "pre-existing\n", 0644);
	make_dir(work + "/pre_dir");
	put_file(work + "/pre_dir/inner", "inner\n", 0644);
	if (symlink(outside.c_str(), (work + "/pre_link").c_str()) != 0 ||
	    mkfifo((work + "/pre_fifo").c_str(), 0644) != 0 || chdir(work.c_str()) != 0) {
		violation("cannot make the sandbox: %s", strerror(errno));
	}
}

void
go_home(void)
{
	// libFuzzer opens the inputs it is given by their relative names.
	if (fchdir(home_fd) != 0) violation("cannot go back to the starting folder: %s", strerror(errno));
}

void
sandbox_remove(void)
{
	go_home();
	remove_tree(root);
	struct stat st;
	if (lstat(root.c_str(), &st) == 0) violation("cannot remove %s", root.c_str());
}

bool
same_node(const Node &a, const Node &b, bool with_nlink)
{
	return a.type == b.type && a.perm == b.perm && a.size == b.size && a.crc == b.crc &&
	       a.target == b.target && (!with_nlink || a.nlink == b.nlink);
}

std::string
node_text(const Node &n)
{
	char buf[128];
	snprintf(buf, sizeof buf, "%c %04o size %llu crc %08x links %llu", n.type, n.perm,
		 (unsigned long long)n.size, n.crc, (unsigned long long)n.nlink);
	std::string s = buf;
	if (n.type == 'l') s += " -> " + n.target;
	return s;
}

Snapshot
snapshot(const std::string &dir)
{
	Snapshot tree;
	struct stat st;
	if (lstat(dir.c_str(), &st) == 0) tree[""] = node_of(dir, st);
	walk_tree(dir, [&](const std::string &rel, const struct stat &at) {
		tree[rel] = node_of(dir + "/" + rel, at);
	});
	return tree;
}
