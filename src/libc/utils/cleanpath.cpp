// Lexical clean-up of path names and their last component.  Nothing here
// looks at the file system.
#include <errno.h>
#include <string.h>

#include "libc/system.h"

namespace {
// The result, assembled from its end towards its start: the components are
// found from right to left.  buf[pos..PATH_BUF - 2] holds it and the last
// byte its NUL, so it always fits a path buffer; a piece that does not fit
// sets full.
struct Front {
	char buf[PATH_BUF];
	size_t pos = sizeof buf - 1;
	bool full = false;
	Front() { buf[pos] = 0; }
	void put(const char *s, size_t n)
	{
		if (full || n > pos) {
			full = true;
			return;
		}
		pos -= n;
		memcpy(buf + pos, s, n);
	}
	// Puts s in front, with a '/' between it and what is already there.
	void put_part(const char *s, size_t n)
	{
		if (pos != sizeof buf - 1) put("/", 1);
		put(s, n);
	}
	size_t len() const { return sizeof buf - 1 - pos; }
};
}  // namespace

// Steps from the end of [top, p) over the last component and the slashes
// after it; keeps it in out unless it is "." or ".." or cancelled by a ".."
// to its right (counted in dotCnt).  The new end, top when nothing is left.
static const char *
take_component(const char *top, const char *p, size_t &dotCnt, Front &out)
{
	while (p > top && p[-1] == '/') p--;
	const char *e = p;
	while (p > top && p[-1] != '/') p--;
	size_t n = (size_t)(e - p);

	if (n == 0 || (n == 1 && p[0] == '.')) return p;
	if (n == 2 && p[0] == '.' && p[1] == '.') {
		dotCnt++;
	} else if (dotCnt > 0) {
		dotCnt--;
	} else {
		out.put_part(p, n);
	}
	return p;
}

// The name is cleaned from right to left, so that each ".." is counted
// before the components it cancels are met.
void
cleanPath(const char *path, char *cleanPath)
{
	const size_t plen = strlen(path);
	const bool drive = plen >= 2 && path[1] == ':';
	const char *top = drive ? path + 2 : path;
	size_t dotCnt = 0;
	Front out;

	for (const char *p = path + plen; p > top;) p = take_component(top, p, dotCnt, out);
	if (IsFullPath(top)) {
		out.put("/", 1);
	} else {
		for (; dotCnt > 0 && !out.full; dotCnt--) out.put_part("..", 2);
	}
	if (drive) out.put(path, 2);
	if (out.full) {
		cleanPath[0] = 0;
		errno = ENAMETOOLONG;
		return;
	}
	if (out.len() == 0) {
		strcpy(cleanPath, ".");
		return;
	}
	// The input has been read in full: cleanPath may now overwrite it.
	memcpy(cleanPath, out.buf + out.pos, out.len() + 1);
	if (out.len() == 2 && cleanPath[1] == ':') strcpy(cleanPath + 2, "/");
}

char *
basenm(char *s)
{
	char *slash = strrchr(s, '/');
	return slash ? slash + 1 : s;
}
