// -s in the order of zirf's own system calls, traced with strace: a file's
// name only after a sync that began once its data was written, nothing
// created under a final name, and a sync after the last name made before
// the run ends.  Cheap and for any user; the power-cut tests show what the
// order buys.
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/support.h"
#include "zstream.h"

namespace {

// One system call of the trace: who made it, its name and arguments (as
// strace prints them) and result, and the lines at which it began and
// ended (one line, or an unfinished one and its resumption).
struct Call {
	long pid = 0;
	std::string name, args;
	long result = 0;
	size_t began = 0, ended = 0;
};

// The calls of an strace -f -o trace, in the order in which they ended.
std::vector<Call>
parse_trace(const std::string &text)
{
	std::vector<Call> calls;
	std::map<long, Call> open;	// unfinished, by pid
	size_t line_no = 0;
	for (size_t at = 0; at < text.size(); line_no++) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos) end = text.size();
		std::string line = text.substr(at, end - at);
		at = end + 1;
		size_t sp = line.find(' ');
		if (sp == std::string::npos) continue;
		long pid = atol(line.c_str());
		std::string rest = line.substr(line.find_first_not_of(' ', sp));
		auto result_of = [](const std::string &s) {
			size_t eq = s.rfind(") = ");
			return eq == std::string::npos ? 0 : atol(s.c_str() + eq + 4);
		};
		if (rest.compare(0, 5, "<... ") == 0) {
			auto it = open.find(pid);
			if (it == open.end()) continue;
			Call c = it->second;
			open.erase(it);
			size_t close = rest.find("resumed>");
			if (close != std::string::npos) c.args += rest.substr(close + 8);
			c.result = result_of(rest);
			c.ended = line_no;
			calls.push_back(c);
			continue;
		}
		size_t paren = rest.find('(');
		if (paren == std::string::npos) continue;
		Call c;
		c.pid = pid;
		c.name = rest.substr(0, paren);
		c.args = rest.substr(paren + 1);
		c.began = line_no;
		if (rest.find("<unfinished ...>") != std::string::npos) {
			open[pid] = c;
			continue;
		}
		c.result = result_of(rest);
		c.ended = line_no;
		calls.push_back(c);
	}
	return calls;
}

// The first argument of a call, as a number (a descriptor).
long
first_fd(const Call &c)
{
	return atol(c.args.c_str());
}

// What the trace shows against the order -s promises; "" when nothing.
std::string
order_faults(const std::vector<Call> &calls)
{
	std::string faults;
	std::map<long, size_t> last_write;	// by descriptor: the line its last write ended
	std::vector<std::pair<size_t, size_t>> syncs;	// syncfs and fsync: began, ended
	size_t last_name = 0, exit_line = 0;
	for (const Call &c : calls) {
		if (c.name == "openat" && c.result >= 0) last_write.erase(c.result);
		if (c.name == "openat" && c.args.find("O_CREAT") != std::string::npos &&
		    c.args.find("O_TMPFILE") == std::string::npos) {
			faults += "created by name: openat(" + c.args + "\n";
		}
		if (c.name == "write" && first_fd(c) > 2) last_write[first_fd(c)] = c.ended;
		if (c.name == "syncfs" || c.name == "fsync") syncs.push_back({c.began, c.ended});
		if ((c.name == "linkat" || c.name == "symlinkat" || c.name == "mkdirat") && c.result == 0) {
			last_name = std::max(last_name, c.ended);
		}
		if (c.name == "exit_group") exit_line = c.began;
		// A file's data named: linkat(fd, "", dir, name, AT_EMPTY_PATH)
		// or linkat(AT_FDCWD, "/proc/self/fd/N", ...).
		if (c.name != "linkat" || c.result != 0) continue;
		long data = -1;
		if (c.args.find("AT_EMPTY_PATH") != std::string::npos) data = first_fd(c);
		size_t proc = c.args.find("\"/proc/self/fd/");
		if (proc != std::string::npos) data = atol(c.args.c_str() + proc + 15);
		if (data < 0 || !last_write.count(data)) continue;
		size_t written = last_write[data];
		bool synced = false;
		for (const auto &s : syncs) synced = synced || (s.first > written && s.second < c.began);
		if (!synced) faults += "named before its data was synced: linkat(" + c.args + "\n";
	}
	bool last_synced = false;
	for (const auto &s : syncs) last_synced = last_synced || (s.first > last_name && s.second < exit_line);
	if (!last_synced) faults += "no sync after the last name before the end\n";
	return faults;
}

class ZirfDurableOrder : public TempDir {
protected:
	void SetUp() override
	{
		TempDir::SetUp();
		if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace (/usr/bin/strace)";
		RunResult r = run({"/usr/bin/strace", "-qq", "-o", "/dev/null", "/bin/true"});
		if (r.status != 0) GTEST_SKIP() << "strace cannot trace here: " << r.err;
	}

	// zirf args on the stream s, in a fresh folder, traced: its status,
	// and the trace's calls into *calls.
	int traced(const std::vector<std::string> &args, const std::string &s, std::vector<Call> *calls)
	{
		remove_tree(root + "/x");
		EXPECT_EQ(mkdir((root + "/x").c_str(), 0755), 0);
		std::string trace = root + "/trace";
		std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e",
						 "trace=openat,write,linkat,symlinkat,mkdirat,syncfs,fsync,exit_group"};
		std::vector<std::string> z = zirf_argv(args);
		argv.insert(argv.end(), z.begin(), z.end());
		// LeakSanitizer, which traces the process itself at the end,
		// cannot under strace.
		const char *asan = getenv("ASAN_OPTIONS");
		std::string options = std::string(asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0";
		RunResult r = run(argv, s, {{"ASAN_OPTIONS", options}}, root + "/x");
		EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
		*calls = parse_trace(read_file(trace));
		return r.status;
	}
};

// A tree of many files in nested folders, links among them.
std::string
tree_stream(bool bad_at_the_end)
{
	std::string s = zs_header(true);
	for (int d = 0; d < 6; d++) {
		for (int f = 0; f < 60; f++) {
			std::string path = "d" + std::to_string(d) + "/s" + std::to_string(f % 3) + "/f" + std::to_string(f);
			zs_file(s, path, pattern((size_t)(f * 977 % 20000), (unsigned)(d * 100 + f)), true, 0640);
		}
		zs_symlink(s, "d" + std::to_string(d) + "/l", "s0/f0");
		zs_hardlink(s, "d" + std::to_string(d) + "/h", "d" + std::to_string(d) + "/s1/f1", true);
	}
	if (bad_at_the_end) {
		std::string bad = zs_header(true);
		zs_file(bad, "z/bad", "data", true, 0644);
		// The checksum's last digit, before the mode field: it no
		// longer matches.
		char &digit = bad[bad.size() - MODE_FIELD - 1];
		digit = digit == '9' ? '8' : '9';
		s += bad.substr(zs_header(true).size());
	} else {
		zs_file(s, "z/big", pattern(3 << 20, 7), true, 0600);
	}
	zs_end(s);
	return s;
}

}	// namespace

// With -s, one thread or workers, from the end of the stream or a failure
// before it: every file is named after a sync that began once its data was
// written, none is created under its name, and the last name is synced
// before zirf ends.  Without -s the same trace shows names made before any
// sync: the check sees what it checks.
TEST_F(ZirfDurableOrder, NamesOnlyAfterTheirSync)
{
	const std::vector<std::vector<std::string>> rows = {
		{"-m", "-i", "-s"},
		{"-m", "-i", "-s", "-j2"},
		{"-m", "-i", "-s", "-j8"},
	};
	for (bool bad : {false, true}) {
		std::string s = tree_stream(bad);
		for (const auto &args : rows) {
			std::string name;
			for (const auto &a : args) name += a + " ";
			SCOPED_TRACE(name + (bad ? "(a bad checksum at the end)" : ""));
			std::vector<Call> calls;
			EXPECT_EQ(traced(args, s, &calls), bad ? 1 : 0);
			EXPECT_GT(calls.size(), 400u);
			EXPECT_EQ(order_faults(calls), "");
		}
	}
	std::vector<Call> calls;
	EXPECT_EQ(traced({"-m", "-i"}, tree_stream(false), &calls), 0);
	EXPECT_NE(order_faults(calls).find("named before its data was synced"), std::string::npos);
}
