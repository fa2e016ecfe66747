/*
 * Builds zirf streams as strings, by appending the stream writer's pieces in order: header, units,
 * end marker. stream_of gives a finished stream, while among_files leaves its end open so that the
 * caller can append more before with_end closes it. The single units carry modes, so they belong
 * under among_files' header and not under stream_of's.
 */
#include "support/streams.h"

#include "support/support.h"
#include "zstream.h"

void
add_files(std::string &s, const std::string &top, int count, unsigned seed)
{
	const unsigned modes[] = {0644, 0600, 0755, 0444};
	for (int i = 0; i < count; i++) {
		std::string folder = top + "/d" + std::to_string(i / 7);
		if (i % 3 == 0) folder += "/n" + std::to_string(i % 5);
		std::string data = pattern((size_t)(i * 331 + seed) % 3001, seed + (unsigned)i);
		zs_file(s, folder + "/f" + std::to_string(i), data, true, modes[i % 4]);
		// With seed 4, i = 8 gives d1/f8 of 2652 bytes and the link d1/l8 to f8 beside it; i = 17
		// gives sl17/l, whose target f17 lies in d2 instead.
		if (i % 9 == 8) {
			std::string at = i % 2 ? top + "/sl" + std::to_string(i) + "/l" : folder + "/l" + std::to_string(i);
			zs_symlink(s, at, "f" + std::to_string(i));
		}
	}
}

std::string
among_files(const std::string &units)
{
	std::string s = zs_header(true);
	add_files(s, "before", 300, 4);
	s += units;
	add_files(s, "after", 300, 5);
	return s;
}

std::string
with_end(std::string s)
{
	zs_end(s);
	return s;
}

std::string
stream_of(const std::vector<Unit> &units)
{
	std::string s = zs_header(false);
	for (const Unit &u : units) {
		if (u.kind == 'f') zs_file(s, u.path, u.arg, false);
		if (u.kind == 's') zs_symlink(s, u.path, u.arg);
		if (u.kind == 'h') zs_hardlink(s, u.path, u.arg, false);
	}
	zs_end(s);
	return s;
}

std::string
bad_file(const std::string &path, const std::string &data)
{
	// Put together by hand because the sum must be one more than the data's; the lengths still
	// match.
	return zs_len((int)path.size()) + path + zs_datalen((uint32_t)data.size()) + data +
	       zs_sum(zs_checksum(data.data(), data.size()) + 1) + zs_mode(0644);
}

std::string
bad_symlink(const std::string &path, const std::string &target)
{
	return zs_len((int)path.size()) + path + zs_linklen(false, (int)target.size()) + target +
	       zs_sum(zs_checksum(target.data(), target.size()) + 1) + zs_mode(0777);
}

std::string
file_unit(const std::string &path, const std::string &data)
{
	std::string s;
	zs_file(s, path, data, true);
	return s;
}

std::string
symlink_unit(const std::string &path, const std::string &target)
{
	std::string s;
	zs_symlink(s, path, target);
	return s;
}

std::string
hardlink_unit(const std::string &path, const std::string &target)
{
	std::string s;
	zs_hardlink(s, path, target, true);
	return s;
}
