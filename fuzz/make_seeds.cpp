// Writes the seed corpus: make_seeds DIR fills DIR/list, DIR/extract and
// DIR/gen (the folders must exist).  The committed fuzz/corpus/ was made
// with it; run it again after a change of the stream format.
//
// The stream seeds serve list and extract alike.  The extract harness reads
// an input of odd length with -f, so some seeds carry one byte after their
// end marker, which the reader never takes.
#include <stdio.h>

#include <string>
#include <vector>

#include "zstream.h"

namespace {

struct Seed {
	const char *name;
	std::string data;
};

std::string
stream(bool modes, void (*fill)(std::string &, bool))
{
	std::string s = zs_header(modes);
	fill(s, modes);
	return s;
}

void
files(std::string &s, bool modes)
{
	zs_file(s, "f", "hello\n", modes, 0644);
	zs_file(s, "empty", "", modes, 0600);
	zs_file(s, "a/b/c/nested", "in new folders\n", modes, 0755);
	zs_end(s);
}

void
sizes(std::string &s, bool modes)
{
	zs_file(s, "4095", std::string(4095, 'x'), modes);
	zs_file(s, "4097", std::string(4097, 'y'), modes);
	zs_end(s);
}

void
links(std::string &s, bool modes)
{
	zs_file(s, "f", "target\n", modes);
	zs_symlink(s, "l", "f");
	zs_symlink(s, "dangling", "missing");
	zs_hardlink(s, "h", "f", modes);
	zs_hardlink(s, "d/h2", "f", modes);
	zs_end(s);
}

void
codes(std::string &s, bool modes)
{
	zs_file(s, "before", "1", modes);
	zs_restart(s, modes);
	zs_file(s, "after", "2", modes);
	zs_code(s, -2);
}

void
existing(std::string &s, bool modes)
{
	zs_file(s, "pre_file", "pre-existing\n", modes, 0644);
	zs_file(s, "pre_fifo", "", modes);
	zs_file(s, "pre_dir", "", modes);
	zs_file(s, "pre_dir/new", "new\n", modes);
	zs_symlink(s, "pre_file", "replaced");
	zs_end(s);
}

void
hostile(std::string &s, bool modes)
{
	zs_symlink(s, "cur", ".");
	zs_symlink(s, "par", "cur/..");
	zs_file(s, "par/x", "escape\n", modes);
	zs_end(s);
}

void
outside_link(std::string &s, bool modes)
{
	zs_symlink(s, "out", "../outside");
	zs_hardlink(s, "h", "pre_link", modes);
	zs_file(s, "out/x", "escape\n", modes);
	zs_end(s);
}

void
dotdot(std::string &s, bool modes)
{
	zs_file(s, "a/../../outside/x", "escape\n", modes);
	zs_end(s);
}

void
through_link(std::string &s, bool modes)
{
	zs_file(s, "pre_link/x", "escape\n", modes);
	zs_end(s);
}

int
save(const std::string &dir, const Seed &seed)
{
	std::string path = dir + "/" + seed.name;
	FILE *f = fopen(path.c_str(), "wb");
	if (!f || fwrite(seed.data.data(), 1, seed.data.size(), f) != seed.data.size() || fclose(f) != 0) {
		perror(path.c_str());
		return 1;
	}
	return 0;
}

}  // namespace

int
main(int ac, char **av)
{
	if (ac != 2) {
		fprintf(stderr, "usage: make_seeds DIR\n");
		return 2;
	}
	const std::string dir = av[1];
	const std::vector<Seed> streams = {
		{"header-only", zs_header(false)},
		{"empty", zs_header(false) + "0000"},
		{"files", stream(false, files)},
		{"files-modes", stream(true, files)},
		{"sizes", stream(false, sizes)},
		{"links", stream(false, links)},
		{"links-modes-f", stream(true, links) + "f"},
		{"codes", stream(false, codes)},
		{"existing", stream(false, existing)},
		{"existing-f", stream(false, existing) + "f"},
		{"cur-par", stream(false, hostile)},
		{"outside-link", stream(false, outside_link)},
		{"dotdot", stream(false, dotdot)},
		{"through-link", stream(false, through_link) + "f"},
	};
	// gen: flags, then (kind, name, argument) triples; see gen_fuzz.cpp.
	const std::vector<Seed> gen = {
		{"files", std::string("\x00" "\x00\x04\x05" "\x00\x01\xe5" "\x00\x06\x00" "\x06\x00\x00", 13)},
		{"links-modes", std::string("\x01" "\x00\x00\x05" "\x03\x1b\x00" "\x02\x13\x00" "\x02\x14\x02"
					    "\x00\x16\x05", 16)},
		{"outside-f", std::string("\x02" "\x03\x0b\x04" "\x02\x18\x03" "\x00\x19\x06", 10)},
		{"flip", std::string("\x04" "\x00\x00\x05" "\x02\x18\x00" "\x06\x00\x00" "\x00\x07\x40", 13)},
		{"long", std::string("\x00" "\x00\x2c\x05" "\x00\x2e\x06" "\x00\x2d\x00", 10)},
	};
	int bad = 0;
	for (const char *harness : {"list", "extract"}) {
		for (const Seed &s : streams) bad |= save(dir + "/" + harness, s);
	}
	for (const Seed &s : gen) bad |= save(dir + "/gen", s);
	return bad;
}
