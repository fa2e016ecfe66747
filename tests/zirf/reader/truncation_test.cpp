// A valid stream cut at every byte offset: a clean end exactly between
// units, a failure everywhere else, and on disk exactly the entries that lie
// wholly inside the prefix.  The reader runs in forked workers of this
// process, each prefix in a fresh folder with the prefix in a pipe.  The
// whole stream, fed to zirf through a pipe in packets of one size or
// another, comes out whole, and zirf takes no byte past its end.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/reader.h"
#include "support/support.h"
#include "utils/zirf.h"
#include "zstream.h"

namespace {

struct Entry {
	char kind;		// 'f' file, 's' symbolic link, 'h' hard link
	std::string path;
	std::string data;	// contents or link target
	unsigned mode;
	size_t created;		// offset from which a file is being created
	size_t end;		// offset one past its unit
};

// The stream of every kind of entry (with modes), and where each unit ends.
struct Sample {
	std::string stream;
	std::vector<Entry> entries;
	std::set<size_t> boundaries;	// offsets between units
};

void
add(Sample &s, char kind, const std::string &path, const std::string &data, unsigned mode = 0640)
{
	size_t start = s.stream.size();
	if (kind == 'f') zs_file(s.stream, path, data, true, mode);
	if (kind == 's') zs_symlink(s.stream, path, data);
	if (kind == 'h') zs_hardlink(s.stream, path, data, true);
	s.entries.push_back({kind, path, data, mode, start + 4 + path.size() + 10, s.stream.size()});
	s.boundaries.insert(s.stream.size());
}

Sample
sample(void)
{
	Sample s;
	s.stream = zs_header(true);
	s.boundaries.insert(s.stream.size());
	std::string longest;
	for (int i = 0; i < 4; i++) longest += std::string(200, 'd') + "/";
	longest += std::string(1023 - longest.size(), 'n');
	add(s, 'f', "empty", "", 0600);
	add(s, 'f', "new/nested/folders/file", "nested\n", 0755);
	add(s, 'f', "f4095", pattern(4095, 1));
	add(s, 'f', "f4096", pattern(4096, 2));
	add(s, 'f', "f4097", pattern(4097, 3));
	add(s, 's', "sym", "f4096");
	add(s, 'h', "hard", "f4095");
	add(s, 'f', longest, "longest\n");
	zs_end(s.stream);
	s.boundaries.insert(s.stream.size());
	return s;
}

// Every folder on the way to path, with a trailing '/'.
void
folders_of(const std::string &path, std::set<std::string> *out)
{
	for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
		out->insert(path.substr(0, i + 1));
	}
}

// The names an extraction of the first k bytes leaves: the entries wholly
// inside, their folders, and the folders made for a file that was cut after
// it was created.
Tree
expected_tree(const Sample &s, size_t k)
{
	std::set<std::string> names;
	for (const Entry &e : s.entries) {
		if (e.end <= k) {
			names.insert(e.path);
			folders_of(e.path, &names);
		} else if (e.kind == 'f' && e.created <= k) {
			folders_of(e.path, &names);
		}
	}
	return Tree(names.begin(), names.end());
}

// list_tree in plain string order, as expected_tree gives it.
Tree
sorted_tree(const std::string &dir)
{
	Tree t = list_tree(dir);
	std::sort(t.begin(), t.end());
	return t;
}

std::string
text_of(const Tree &t)
{
	std::string s;
	for (auto &n : t) s += (s.empty() ? "" : " ") + n.substr(0, 40);
	return "[" + s + "]";
}

// How the entries wholly inside the first k bytes differ from what is under
// dir; "" when they do not.
std::string
entries_fault(const Sample &s, size_t k, const std::string &dir)
{
	for (const Entry &e : s.entries) {
		if (e.end > k) continue;
		std::string p = dir + "/" + e.path;
		struct stat st;
		if (lstat(p.c_str(), &st) != 0) return e.path + " is missing";
		if (e.kind == 'f') {
			if (read_file(p) != e.data) return e.path + " has other contents";
			if ((st.st_mode & 07777) != e.mode) return e.path + " has another mode";
		} else if (e.kind == 's') {
			char buf[1024];
			ssize_t n = readlink(p.c_str(), buf, sizeof buf);
			if (std::string(buf, n > 0 ? (size_t)n : 0) != e.data) return e.path + " has another target";
		} else if (st.st_ino != inode_of(dir + "/" + e.data)) {
			return e.path + " is not a name of " + e.data;
		}
	}
	return "";
}

// How the run of the first k bytes that gave result differs from what it
// must give; "" when it does not.
std::string
prefix_fault(const Sample &s, size_t k, bool extract, int result, const std::string &dir,
	     const std::string &msg)
{
	bool between = s.boundaries.count(k) != 0;
	if (result != (between ? 0 : 1)) return "result " + std::to_string(result);
	// -q: a clean end prints nothing, a failure names its cause.
	if (msg.empty() != between) return "standard error [" + msg + "]";
	Tree want = extract ? expected_tree(s, k) : Tree{};
	Tree got = sorted_tree(dir);
	if (got != want) return "tree " + text_of(got) + ", want " + text_of(want);
	return extract ? entries_fault(s, k, dir) : "";
}

// How a prefix reaches the reader: through a pipe or from a regular file
// (a memory file), with -jN or without -j (0).
struct Way {
	bool file;
	int jobs;
};

const Way ways[] = {{false, 0}, {false, 8}, {true, 8}};

std::string
way_name(const Way &w)
{
	return std::string(w.file ? "regular file" : "pipe") + (w.jobs ? ", -j8" : "");
}

// Reads the first k bytes with zirf_in in a fresh folder under root, in
// this process, and returns prefix_fault's verdict.  A file's offset must
// be left after the k bytes, which a truncated stream takes whole.
std::string
read_prefix(const Sample &s, size_t k, bool extract, const Way &way, const std::string &root)
{
	std::string dir = root + "/t" + std::to_string(k);
	int p[2];
	if (mkdir(dir.c_str(), 0755) != 0) return strerror(errno);
	if (way.file) {
		p[0] = memfd_create("prefix", MFD_CLOEXEC);
		if (p[0] < 0 || !set_input(p[0], s.stream.data(), k)) return strerror(errno);
	} else {
		if (pipe(p) != 0) return strerror(errno);
		// A prefix of this stream fits in the pipe whole.
		if (write(p[1], s.stream.data(), k) != (ssize_t)k) return strerror(errno);
		close(p[1]);
	}
	if (chdir(dir.c_str()) != 0) return strerror(errno);
	ReaderOptions o;
	o.quiet = true;
	o.modes = true;
	o.jobs = way.jobs;
	ReaderRun r = run_reader_fd(p[0], extract, o);
	close(p[0]);
	if (chdir(root.c_str()) != 0) return strerror(errno);
	std::string fault = !r.fds.empty() ? "descriptors changed: " + r.fds
					  : prefix_fault(s, k, extract, r.result, dir, r.err);
	if (fault.empty() && way.file && r.offset != (off_t)k) {
		fault = "offset " + std::to_string(r.offset) + " afterwards";
	}
	remove_tree(dir);
	return fault;
}

// Runs every prefix of the sample, spread over forked workers that each
// read their share one after another and report faults as lines on a pipe.
void
every_prefix(const Sample &s, bool extract, const Way &way, const std::string &root)
{
	const long forks = std::max(2L, std::min(32L, sysconf(_SC_NPROCESSORS_ONLN)));
	int report[2];
	ASSERT_EQ(pipe(report), 0);
	std::vector<pid_t> workers;
	for (long w = 0; w < forks; w++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid > 0) {
			workers.push_back(pid);
			continue;
		}
		close(report[0]);
		alarm(120);
		std::string lines;
		for (size_t k = (size_t)w; k <= s.stream.size(); k += (size_t)forks) {
			std::string fault = read_prefix(s, k, extract, way, root);
			if (!fault.empty()) lines += "prefix of " + std::to_string(k) + " bytes: " + fault + "\n";
		}
		// At most a few lines per worker: one fault tends to repeat.
		lines = lines.substr(0, 2000);
		_exit(write(report[1], lines.data(), lines.size()) == (ssize_t)lines.size() ? 0 : 1);
	}
	close(report[1]);
	std::string faults = read_all(report[0]);
	close(report[0]);
	for (pid_t pid : workers) {
		int st = 0;
		ASSERT_EQ(waitpid(pid, &st, 0), pid);
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "worker wait status " << st;
	}
	EXPECT_EQ(faults, "");
}

// What zirf -i -m made of an input fed through a pipe (see feed).
struct Fed {
	int status = -1;	// wait status
	size_t taken = 0;	// bytes it took from the pipe
};

// Runs zirf -i -m in the folder dir (made here), its standard error going to
// dir + ".err", and writes input to its standard input packet bytes at a
// time, each once zirf has taken all before it, until zirf has ended.
void
feed(const std::string &input, size_t packet, const char *jobs, const std::string &dir, Fed *f)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	int err = open((dir + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(err, 0);
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[0], 0);
		dup2(err, 2);
		close(p[0]);
		close(p[1]);
		if (chdir(dir.c_str()) != 0) _exit(99);
		alarm(60);
		execl(build_path("zirf").c_str(), "zirf", "-i", "-m", jobs, (char *)nullptr);
		_exit(127);
	}
	close(err);
	signal(SIGPIPE, SIG_IGN);
	time_t deadline = time(nullptr) + 60;
	pid_t done = 0;
	size_t written = 0;
	while (written < input.size() && !done) {
		size_t n = std::min(packet, input.size() - written);
		ASSERT_EQ(write(p[1], &input[written], n), (ssize_t)n) << "at byte " << written;
		written += n;
		int queued = 1;
		while (!done && ioctl(p[1], FIONREAD, &queued) == 0 && queued > 0) {
			if (time(nullptr) > deadline) kill(pid, SIGKILL);
			struct timespec ts = {0, 10000};
			nanosleep(&ts, nullptr);
			done = waitpid(pid, &f->status, WNOHANG);
		}
	}
	close(p[1]);
	if (!done) {
		ASSERT_EQ(waitpid(pid, &f->status, 0), pid);
	}
	f->taken = written - read_all(p[0]).size();
	close(p[0]);
}

// zirf ended cleanly after taking exactly the sample's stream, and made
// every entry of it in dir.
void
expect_whole_sample(const Sample &s, const Fed &f, const std::string &dir)
{
	ASSERT_TRUE(WIFEXITED(f.status));
	EXPECT_EQ(WEXITSTATUS(f.status), 0) << read_file(dir + ".err");
	std::string progress;
	for (const Entry &e : s.entries) progress += e.path + "\n";
	EXPECT_EQ(read_file(dir + ".err"), progress);
	EXPECT_EQ(f.taken, s.stream.size());
	EXPECT_EQ(sorted_tree(dir), expected_tree(s, s.stream.size()));
	EXPECT_EQ(entries_fault(s, s.stream.size(), dir), "");
}

}  // namespace

class ZirfTruncation : public TempDir {};

// Each through a pipe without -j and with -j8, and from a file with -j8:
// the look ahead must take no byte more and leave every prefix as the exact
// reads do.
TEST_F(ZirfTruncation, EveryPrefixExtracts)
{
	Sample s = sample();
	ASSERT_GT(s.stream.size(), 12000u);
	for (const Way &way : ways) {
		SCOPED_TRACE(way_name(way));
		every_prefix(s, true, way, work);
	}
	EXPECT_TRUE(list_tree(outside).empty());
}

TEST_F(ZirfTruncation, EveryPrefixLists)
{
	for (const Way &way : ways) {
		SCOPED_TRACE(way_name(way));
		every_prefix(sample(), false, way, work);
	}
}

// One byte per read: the reader must put together every field from short
// reads.
TEST_F(ZirfTruncation, ByteAtATimeThroughAPipe)
{
	Sample s = sample();
	for (const char *jobs : {"-m", "-j8"}) {
		SCOPED_TRACE(jobs);
		std::string dir = std::string("out") + jobs;
		Fed f;
		feed(s.stream + "0000", 1, jobs, dir, &f);
		expect_whole_sample(s, f, dir);
	}
}

// Packets that split every field, and packets of a whole unit and more: each
// field takes its own bytes and none past them, whatever a read offers, so
// that the bytes after the end marker stay unread.
TEST_F(ZirfTruncation, PacketsOfAnySizeThroughAPipe)
{
	Sample s = sample();
	const std::string input = s.stream + "0000trailing bytes";
	for (const char *jobs : {"-m", "-j8"}) {
		for (size_t packet : {(size_t)7, (size_t)5000, input.size()}) {
			SCOPED_TRACE(std::string(jobs) + " " + std::to_string(packet));
			std::string dir = "out" + std::to_string(packet) + jobs;
			Fed f;
			feed(input, packet, jobs, dir, &f);
			expect_whole_sample(s, f, dir);
		}
	}
}
