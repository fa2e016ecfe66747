// The reader in extract and list mode over streams made from the fuzz input.
//
// Most mutated streams die at their first checksum.  Here the input is
// decoded into entries whose paths and link targets are drawn from tables of
// ordinary and hostile names, the stream is written with correct checksums
// through the project's writer, and then one byte may be flipped.
//
// Input: one byte of flags (1: modes, 2: -f, 4: flip a byte), then three
// bytes per unit (kind, name, argument), and with flag 4 the last three
// bytes give the offset (two bytes) and the bits of the flip.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "checks.h"
#include "zstream.h"

namespace {

// "@O@" stands for the full name of the sandbox's outside folder.
const char *const paths[] = {
	"a", "b", "a/b", "a/b/c", "d/e/f", "x//y", "./g", "a/./h", "a/", ".", "",
	"pre_file", "pre_dir", "pre_dir/inner", "pre_dir/new", "pre_link", "pre_link/x",
	"pre_link/sub/x", "pre_fifo", "cur", "par", "cur/x", "par/x", "cur/../x", "l", "l/x",
	"l/sub/y", "h", "/", "//x", "@O@/x", "@O@/sentinel", "..", "../x", "../outside/x",
	"a/../b", "a/../../outside/y", "a/..", "..a", "a..", "...", "\x1b]2;title\x07",
	"n\nl", "a/\x7f", "@LONG@", "@TOOLONG@", "@DEEP@",
};
const char *const targets[] = {
	".", "..", "cur/..", "@O@", "@O@/sentinel", "/", "../outside", "../outside/sentinel",
	"pre_link", "pre_link/sentinel", "pre_file", "pre_dir", "pre_fifo", "a", "a/b", "l",
	"cur", "missing", "a/../a", "",
};
constexpr size_t NPATHS = sizeof paths / sizeof paths[0];
constexpr size_t NTARGETS = sizeof targets / sizeof targets[0];

std::string
expand(const char *name)
{
	std::string s = name;
	if (s == "@LONG@" || s == "@TOOLONG@") {
		// 1023 bytes, no name over 255; one byte more is past the reader's
		// bound.
		s.clear();
		for (int i = 0; i < 4; i++) s += std::string(200, 'd') + "/";
		s += std::string(1023 - s.size(), 'f');
		return name[1] == 'T' ? s + "f" : s;
	}
	if (s == "@DEEP@") {
		s.clear();
		for (int i = 0; i < 150; i++) s += "x/";
		for (int i = 0; i < 151; i++) s += "../";
		return s + "esc";
	}
	size_t at = s.find("@O@");
	if (at != std::string::npos) s.replace(at, 3, sandbox_outside());
	return s;
}

// File contents: mostly short, sometimes across the 4096-byte chunks.
std::string
contents(uint8_t arg)
{
	static const size_t sizes[] = {0, 1, 3, 17, 4095, 4096, 4097, 8193};
	size_t n = arg < 224 ? arg % 24 : sizes[arg % 8];
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++) s[i] = (char)(arg + i * 7);
	return s;
}

// Appends the unit that three input bytes describe.  false once nothing can
// follow it.
bool
add_unit(std::string &s, bool modes, uint8_t kind, uint8_t name, uint8_t arg)
{
	std::string path = expand(paths[name % NPATHS]);
	switch (kind % 8) {
	case 0:
	case 1: zs_file(s, path, contents(arg), modes, (arg * 37u) & 0777); return true;
	case 2: zs_symlink(s, path, expand(targets[arg % NTARGETS])); return true;
	case 3: {
		size_t t = arg % (NPATHS + NTARGETS);
		zs_hardlink(s, path, expand(t < NPATHS ? paths[t] : targets[t - NPATHS]), modes);
		return true;
	}
	case 4: zs_restart(s, modes); return true;
	case 5: zs_code(s, -(int)(1 + arg % 9)); return false;
	case 6: zs_end(s); return false;
	default: {
		// A record cut short: nothing can follow it.
		std::string unit;
		zs_file(unit, path, contents(arg), modes);
		s += unit.substr(0, unit.size() - 1 - arg % unit.size());
		return false;
	}
	}
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1) return 0;
	ReaderOptions o;
	uint8_t flags = data[0];
	o.modes = flags & 1;
	o.force = flags & 2;
	bool flip = (flags & 4) && size >= 4;
	size_t end = flip ? size - 3 : size;

	std::string s = zs_header(o.modes);
	for (size_t i = 1; i + 3 <= end && i < 1 + 3 * 48; i += 3) {
		if (!add_unit(s, o.modes, data[i], data[i + 1], data[i + 2])) break;
	}
	if (flip) {
		size_t at = ((size_t)data[end] << 8 | data[end + 1]) % s.size();
		s[at] = (char)(s[at] ^ (data[end + 2] | 1));
	}
	const uint8_t *stream = reinterpret_cast<const uint8_t *>(s.data());
	check_list(stream, s.size(), o);
	check_extract(stream, s.size(), o);
	return 0;
}
