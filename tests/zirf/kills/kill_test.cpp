// zirf killed at any instant of an extraction leaves every entry's name
// either absent or holding the whole file with its mode, and a second run of
// the same stream in the same folder completes the tree.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/process_support.h"
#include "support/race_support.h"
#include "support/reader.h"
#include "utils/confine.h"
#include "utils/zirf.h"
#include "zstream.h"

namespace {

struct Entry {
	std::string path;
	std::string data;
	unsigned mode;
	size_t data_at;  // offset of the data in the stream
};

// Small files around two large ones (three and two MiB), with modes.
std::vector<Entry>
source_entries()
{
	std::vector<Entry> e;
	const unsigned modes[] = {0644, 0600, 0755, 0444};
	for (int i = 0; i < 12; i++) {
		std::string name = std::string(1, (char)('a' + i / 4)) + std::to_string(i % 4);
		std::string data = pattern((size_t)(i * 997) % 5000, (unsigned)i);
		e.push_back({"s/" + name, data, modes[i % 4], 0});
		if (i == 3) e.push_back({"big/one", pattern(3 << 20, 100), 0640, 0});
		if (i == 7) e.push_back({"big/two", pattern((2 << 20) + 123, 101), 0755, 0});
	}
	return e;
}

// The stream of entries (with modes); sets each entry's data offset.
std::string
stream_of(std::vector<Entry> &entries)
{
	std::string s = zs_header(true);
	const size_t trailer = zs_sum(0).size() + zs_mode(0).size();
	for (Entry &en : entries) {
		zs_file(s, en.path, en.data, true, en.mode);
		en.data_at = s.size() - trailer - en.data.size();
	}
	zs_end(s);
	return s;
}

// The entry named path; null when there is none.
const Entry *
named(const std::vector<Entry> &entries, const std::string &path)
{
	for (const Entry &en : entries) {
		if (en.path == path) return &en;
	}
	return nullptr;
}

// Stream offsets to kill at: the header alone, inside a small and both
// large files, a large file's data complete but its checksum or mode still
// unread, and evenly over the whole.
std::vector<size_t>
kill_points(const std::vector<Entry> &e, size_t size)
{
	const Entry &one = *named(e, "big/one"), &two = *named(e, "big/two");
	std::vector<size_t> at = {
		zs_header(true).size(),
		e[1].data_at + e[1].data.size() / 2,
		one.data_at + (1 << 20) + 17,
		one.data_at + one.data.size(),
		one.data_at + one.data.size() + zs_sum(0).size(),
		two.data_at + two.data.size() / 3,
	};
	for (size_t k = 1; k < 6; k++) at.push_back(size * k / 6);
	return at;
}

// A hidden name that the fallback for nameless data may leave behind.
bool
hidden(const std::string &name)
{
	size_t slash = name.rfind('/');
	return name.compare(slash == std::string::npos ? 0 : slash + 1, 6, ".zirf-") == 0;
}

// The parameters: a fallback mode, and 0 for one thread or the worker
// threads of -jN.
typedef std::tuple<int, int> KillParam;

// The test name of a fallback mode and a thread count.
std::string
param_name(const ::testing::TestParamInfo<KillParam> &p)
{
	int fallback = std::get<0>(p.param), jobs = std::get<1>(p.param);
	std::string name = fallback == ZIRF_NO_OPENAT2   ? "NoOpenat2"
			   : fallback == ZIRF_NO_TMPFILE ? "NoTmpfile"
							 : "Usual";
	return jobs ? name + "Jobs" + std::to_string(jobs) : name;
}

}  // namespace

class ZirfKill : public ProcessTest, public ::testing::WithParamInterface<KillParam> {
protected:
	void SetUp() override
	{
		ProcessTest::SetUp();
		old_pipe = signal(SIGPIPE, SIG_IGN);
		entries = source_entries();
		stream = stream_of(entries);
		for (const Entry &en : entries) {
			folders.insert(en.path.substr(0, en.path.find('/') + 1));
		}
	}
	void TearDown() override
	{
		signal(SIGPIPE, old_pipe);
		ProcessTest::TearDown();
	}

	int fallback() const { return std::get<0>(GetParam()); }
	// zirf's arguments: -m -i -q, and -jN.
	std::vector<std::string> args() const
	{
		std::vector<std::string> a = {"-m", "-i", "-q"};
		if (std::get<1>(GetParam())) a.push_back("-j" + std::to_string(std::get<1>(GetParam())));
		return a;
	}
	// The hidden names a kill may leave in the fallback for nameless
	// data: the one of the file being written, or one per worker thread.
	int hidden_allowed() const
	{
		if (!(fallback() & ZIRF_NO_TMPFILE)) return 0;
		return std::max(1, std::get<1>(GetParam()));
	}
	// Feeds the first fed bytes of the stream to zirf -m -i through a pipe,
	// waits until it has taken them all, and kills it.
	void kill_after(size_t fed);
	// Every name in the work folder is a folder of the source, an entry
	// holding its whole data with its mode, or one of at most
	// allow_hidden hidden names.
	void expect_whole(int allow_hidden);
	// One more run of the whole stream from a file; it completes the tree.
	void rerun();

	std::vector<Entry> entries;
	std::string stream;
	std::set<std::string> folders;
	void (*old_pipe)(int) = SIG_DFL;
};

void
ZirfKill::kill_after(size_t fed)
{
	Staged z(args(), fallback());
	ASSERT_TRUE(z.started()) << strerror(errno);
	// A write fails only when zirf has ended already, which the status
	// shows below.
	if (write_all(z.in[1], stream.data(), fed)) {
		EXPECT_TRUE(z.drained()) << "zirf did not take the bytes fed";
	}
	std::string err;
	int st = z.kill(&err);
	EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)
		<< "zirf ended before the kill: " << status_text(st) << ": " << err;
}

void
ZirfKill::expect_whole(int allow_hidden)
{
	int hidden_names = 0;
	for (const std::string &name : list_tree(work)) {
		if (name.back() == '/' && folders.count(name)) continue;
		if (allow_hidden && hidden(name)) {
			EXPECT_LE(++hidden_names, allow_hidden) << "one hidden name too many: " << name;
			continue;
		}
		const Entry *found = named(entries, name);
		if (!found) {
			ADD_FAILURE() << "unexpected name " << name;
			continue;
		}
		const Entry &en = *found;
		struct stat st;
		ASSERT_EQ(lstat(name.c_str(), &st), 0) << name;
		EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
		EXPECT_TRUE((st.st_mode & 07777) == en.mode)
			<< name << " has mode " << std::oct << (st.st_mode & 07777) << ", not "
			<< en.mode;
		// Compared without printing megabytes.
		std::string got = read_file(name);
		EXPECT_TRUE(got == en.data) << name << " holds " << got.size() << " bytes, not the "
					    << en.data.size() << " of the source";
	}
}

void
ZirfKill::rerun()
{
	std::string path = root + "/stream";
	write_file(path, stream);
	int in = open(path.c_str(), O_RDONLY);
	ASSERT_GE(in, 0);
	ZirfChild z = start_zirf(args(), in, work, fallback());
	close(in);
	ASSERT_GT(z.pid, 0) << strerror(errno);
	std::string err;
	EXPECT_EQ(finish_zirf(&z, &err), 0) << err;
	Tree want(folders.begin(), folders.end()), got;
	for (const Entry &en : entries) want.push_back(en.path);
	std::sort(want.begin(), want.end());
	for (const std::string &name : list_tree(work)) {
		if (!hidden(name) || !hidden_allowed()) got.push_back(name);
	}
	EXPECT_EQ(got, want);
	expect_whole(hidden_allowed());
}

TEST_P(ZirfKill, KilledAnywhereLeavesOnlyWholeFiles)
{
	for (size_t fed : kill_points(entries, stream.size())) {
		SCOPED_TRACE("killed after " + std::to_string(fed) + " of " +
			     std::to_string(stream.size()) + " bytes");
		empty_folder(work);
		kill_after(fed);
		// The unnamed data of the usual way leaves nothing; only the
		// hidden-name fallback may leave its files being written.
		expect_whole(hidden_allowed());
		rerun();
		if (HasFatalFailure()) break;
	}
}

INSTANTIATE_TEST_SUITE_P(Fallbacks, ZirfKill,
			 ::testing::Combine(::testing::ValuesIn(FALLBACKS),
					    ::testing::Values(0, 8)),
			 param_name);
