// zirf started with standard descriptors closed: a closed 1 or 2 gets
// /dev/null before anything is opened, so that no file or folder of the
// run takes its number and the progress lines or echoed paths never land
// in extracted data; a closed 0 refuses a run that reads the stream.
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/support.h"
#include "zstream.h"

namespace {

// A stream of 3,000 small files taken in turn in a/ and b/, and a symbolic
// link after every hundredth, so that -e has paths to echo.
struct TwoFolders {
	std::string stream;
	std::map<std::string, std::string> entries;	// path -> data or link target
	std::string progress;	// the progress lines, in stream order
	std::string echo;	// what -e echoes
};

TwoFolders
two_folders(void)
{
	TwoFolders t;
	t.stream = zs_header(false);
	for (int i = 0; i < 3000; i++) {
		std::string path = std::string(i % 2 ? "b" : "a") + "/f" + std::to_string(i);
		std::string data = pattern((size_t)(i % 97 + 1), (unsigned)i);
		zs_file(t.stream, path, data, false);
		t.entries[path] = data;
		t.progress += path + "\n";
		if (i % 100 == 99) {
			std::string link = path + ".l";
			zs_symlink(t.stream, link, "f" + std::to_string(i));
			t.entries[link] = "f" + std::to_string(i);
			t.progress += link + "\n";
			t.echo += link + "\n";
		}
	}
	zs_end(t.stream);
	return t;
}

// The tree under dir is a/, b/ and entries, each file with its data alone
// and each link with its target.
::testing::AssertionResult
same_tree(const std::string &dir, const std::map<std::string, std::string> &entries)
{
	size_t seen = 0;
	for (const std::string &name : list_tree(dir)) {
		if (name == "a/" || name == "b/") continue;
		auto want = entries.find(name);
		if (want == entries.end()) return ::testing::AssertionFailure() << "stray " << name;
		std::string path = dir + "/" + name;
		struct stat st;
		if (lstat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << "lost " << name;
		std::string got = S_ISLNK(st.st_mode) ? link_of(path) : read_file(path);
		if (got != want->second) {
			return ::testing::AssertionFailure() << name << " holds " << got.size() << " bytes, "
							     << want->second.size() << " expected";
		}
		seen++;
	}
	if (seen != entries.size()) {
		return ::testing::AssertionFailure() << seen << " entries of " << entries.size();
	}
	return ::testing::AssertionSuccess();
}

std::string
name_of(const std::vector<std::string> &args, const std::set<int> &closed)
{
	std::string name;
	for (const std::string &a : args) name += "[" + a + "]";
	for (int fd : closed) name += " " + std::to_string(fd) + ">&-";
	return name;
}

}  // namespace

class ZirfDescriptors : public TempDir {};

// The folders are there before the run: each job then holds a copy of its
// folder's descriptor, let go of as the folders take turns, so that low
// numbers come free while the data files of the workers are opened.  Read
// from a file, the look-ahead of -j opens no pipe that would keep them.
TEST_F(ZirfDescriptors, ClosedOutputsTakeNothingOfTheTree)
{
	TwoFolders t = two_folders();
	std::string archive = root + "/archive";
	write_file(archive, t.stream);
	const std::set<int> closed_sets[] = {{1, 2}, {1}, {2}};
	const std::vector<std::string> arg_sets[] = {{"-i", "-e"}, {"-i", "-e", "-j8"}};
	int n = 0;
	for (bool from_file : {true, false}) {
		for (const std::vector<std::string> &args : arg_sets) {
			for (const std::set<int> &closed : closed_sets) {
				SCOPED_TRACE(name_of(args, closed) + (from_file ? " < archive" : " | pipe"));
				std::string dir = work + "/x" + std::to_string(n++);
				ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
				ASSERT_EQ(mkdir((dir + "/a").c_str(), 0755), 0);
				ASSERT_EQ(mkdir((dir + "/b").c_str(), 0755), 0);
				// The shell execs zirf with the descriptors as it got them.
				std::vector<std::string> argv = zirf_argv(args);
				if (from_file) {
					argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" < \"$0\"", archive});
				}
				RunResult r = run_closed(argv, closed, from_file ? "" : t.stream, dir);
				EXPECT_EQ(r.status, 0) << r.err;
				EXPECT_TRUE(same_tree(dir, t.entries));
				// The descriptor left open carries all of its own lines.
				EXPECT_EQ(r.out, closed.count(1) ? "" : t.echo);
				EXPECT_EQ(r.err, closed.count(2) ? "" : t.progress);
			}
		}
	}
}

// Without standard input there is no stream: a run that reads one is
// refused before anything is read or made; -o and the usage read none.
TEST_F(ZirfDescriptors, ClosedInputRefusesAStreamRun)
{
	std::string stream = two_folders().stream;
	const char refused[] = "zirf: refusing to read the stream: standard input is closed\n";
	struct Row {
		std::vector<std::string> args;
		std::set<int> closed;
		int status;
		std::string err;
	} rows[] = {
		{{"-i"}, {0}, 1, refused},
		{{"-i", "-j8"}, {0}, 1, refused},
		{{"-p"}, {0}, 1, refused},
		{{"-i"}, {0, 1}, 1, refused},
		{{"-o"}, {0}, 0, ""},
		{{"-x"}, {0}, 1, ""},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(name_of(row.args, row.closed));
		RunResult r = run_closed(zirf_argv(row.args), row.closed, stream);
		EXPECT_EQ(r.status, row.status);
		EXPECT_EQ(r.err, row.err);
		EXPECT_TRUE(list_tree(".").empty());
	}
}
