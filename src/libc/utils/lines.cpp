// Line arrays and what is built on them: joining and splitting, shell-style
// words, and data buffers.  See libc/lines.h for the representation.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <string>

#include "libc/system.h"

// No array can live at the all-ones address, so it means "nothing cached".
#define NO_ARRAY ((char **)-1)

char **addLine_lastp = NO_ARRAY;
int addLine_lasti;

// ---- Line arrays ----------------------------------------------------------

// Entries of space, walking from slot 1 to the first NULL or to LSIZ.
static int
walk_count(char **space)
{
	int i;

	if (!space) return 0;
	for (i = 1; i < LSIZ(space) && space[i]; i++) {
	}
	return i - 1;
}

// Moves the entries after slot rm down one slot and clears the slot after
// the last one moved.  Slot rm itself is overwritten.
static void
close_gap(char **space, int rm)
{
	int j;

	for (j = rm; j + 1 < LSIZ(space) && space[j + 1]; j++) space[j] = space[j + 1];
	space[j] = 0;
}

char **
allocLines(int n)
{
	my_assert(n > 1);
	char **space = (char **)calloc((size_t)n, sizeof(char *));
	my_assert(space);
	space[0] = (char *)(intptr_t)n;
	addLine_lastp = NO_ARRAY;
	return space;
}

// A copy of the full array space at twice its size; space is released.
static char **
grow(char **space)
{
	int n = LSIZ(space);
	char **tmp = allocLines(2 * n);

	my_assert(tmp);
	memcpy(tmp, space, (size_t)n * sizeof(char *));
	tmp[0] = (char *)(intptr_t)(2 * n);
	free(space);
	return tmp;
}

char **
addLine(char **space, char *line)
{
	int i;

	if (!space) {
		space = allocLines(16);
	} else if (space[LSIZ(space) - 1]) {
		space = grow(space);
	}
	if (!line) return space;
	// Appending to the same array again and again is the usual pattern:
	// the cache makes it constant time.
	if (space == addLine_lastp) {
		i = addLine_lasti + 1;
	} else {
		i = walk_count(space) + 1;
		addLine_lastp = space;
	}
	addLine_lasti = i;
	my_assert(i < LSIZ(space));
	my_assert(space[i] == 0);
	space[i] = line;
	return space;
}

int
nLines(char **space)
{
	if (!space) return 0;
	if (space == addLine_lastp) return addLine_lasti;
	return walk_count(space);
}

char *
popLine(char **space)
{
	if (space != addLine_lastp) {
		addLine_lasti = walk_count(space);
		addLine_lastp = space;
	}
	if (addLine_lasti < 1) return 0;

	int i = addLine_lasti;
	addLine_lasti = i - 1;
	my_assert(i < LSIZ(space));
	my_assert(space[i]);
	char *line = space[i];
	space[i] = 0;
	return line;
}

int
removeLine(char **space, const char *s, freep_t freep)
{
	int removed = 0;

	if (!space) return 0;
	// After a removal the slots before i held no match, so the search goes
	// on at i: the same result as starting over from slot 1.
	for (int i = 1; i < LSIZ(space) && space[i];) {
		if (strcmp(space[i], s) != 0) {
			i++;
			continue;
		}
		if (freep) freep(space[i]);
		close_gap(space, i);
		addLine_lastp = NO_ARRAY;
		removed++;
	}
	return removed;
}

void
removeLineN(char **space, int rm, freep_t freep)
{
	my_assert(rm < (int)(long)space[0]);
	my_assert(rm > 0);
	if (freep) freep(space[rm]);
	close_gap(space, rm);
	addLine_lastp = NO_ARRAY;
}

void
freeLines(char **space, freep_t freep)
{
	if (!space) return;
	if (freep) {
		for (int i = 1; i < LSIZ(space) && space[i]; i++) freep(space[i]);
	}
	// A stale pointer to the block now reads as an array of no slots.
	space[0] = 0;
	free(space);
	addLine_lastp = NO_ARRAY;
}

void
reverseLines(char **space)
{
	for (int lo = 1, hi = nLines(space); lo < hi; lo++, hi--) {
		char *t = space[lo];
		space[lo] = space[hi];
		space[hi] = t;
	}
}

void
sortLines(char **space, compar_t compar)
{
	if (!space) return;
	qsort(space + 1, (size_t)nLines(space), sizeof(char *), compar ? compar : string_sort);
}

int
string_sort(const void *a, const void *b)
{
	return strcmp(*(char *const *)a, *(char *const *)b);
}

int
number_sort(const void *a, const void *b)
{
	int x = atoi(*(char *const *)a);
	int y = atoi(*(char *const *)b);

	if (x != y) return x < y ? -1 : 1;
	return string_sort(a, b);
}

void
uniqLines(char **space, freep_t freep)
{
	if (!space) return;
	sortLines(space, string_sort);
	for (int i = 2; i < LSIZ(space) && space[i];) {
		if (strcmp(space[i], space[i - 1]) == 0) {
			removeLineN(space, i, freep);
		} else {
			i++;
		}
	}
}

int
sameLines(char **p, char **p2)
{
	if (!p || !p2) return 0;
	int n = nLines(p);
	if (n != nLines(p2)) return 0;
	for (int i = 1; i <= n; i++) {
		if (strcmp(p[i], p2[i]) != 0) return 0;
	}
	return 1;
}

char **
file2Lines(char **space, const char *file)
{
	if (!file) return space;
	FILE *f = fopen(file, "r");
	if (!f) return space;

	// getline rather than a fixed buffer: a long line never turns into two
	// entries.
	char *buf = 0;
	size_t cap = 0;
	ssize_t n;
	while ((n = getline(&buf, &cap, f)) > 0) {
		while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) n--;
		buf[n] = 0;
		char *line = strdup(buf);
		my_assert(line);
		space = addLine(space, line);
	}
	free(buf);
	// Read-only: nothing is lost if the close fails.
	safe_fclose(f);
	return space;
}

int
lines2File(char **space, const char *file)
{
	if (!file) return -1;
	FILE *f = fopen(file, "w");
	if (!f) return -1;

	for (int i = 1; space && i < LSIZ(space) && space[i]; i++) fprintf(f, "%s\n", space[i]);
	// stdio drops the buffer of a write that fails on the way (an EINTR on
	// a full pipe, a transient ENOSPC), and the final flush in the close
	// may then succeed: only the error flag still tells of the lost bytes.
	int lost = ferror(f);
	if (safe_fclose(f) != 0 || lost) return -1;
	return 0;
}

// ---- Joining and splitting ------------------------------------------------

char *
joinLines(const char *sep, char **space)
{
	if (!space || !space[1]) return 0;
	size_t s = sep ? strlen(sep) : 0;
	size_t size = 1;
	int n = nLines(space);

	for (int i = 1; i <= n; i++) size += strlen(space[i]) + s;
	char *out = (char *)malloc(size);
	my_assert(out);
	char *p = out;
	for (int i = 1; i <= n; i++) {
		size_t len = strlen(space[i]);
		memcpy(p, space[i], len);
		p += len;
		if (sep) {
			memcpy(p, sep, s);
			p += s;
		}
	}
	// The separator after the last entry is cut.
	p -= s;
	*p = 0;
	return out;
}

char **
splitLine(const char *line, const char *delim, char **tokens)
{
	my_assert(line);
	for (;;) {
		line += strspn(line, delim);
		size_t len = strcspn(line, delim);
		if (len == 0) return tokens;
		char *field = strndup(line, len);
		my_assert(field);
		tokens = addLine(tokens, field);
		line += len;
	}
}

char **
splitLineToLines(const char *line, char **tokens)
{
	while (line) {
		const char *nl = strchr(line, '\n');
		size_t len;
		const char *next = 0;

		if (nl) {
			len = (size_t)(nl - line);
			while (len > 0 && line[len - 1] == '\r') len--;
			if (nl[1]) next = nl + 1;
		} else {
			len = strlen(line);
		}
		char *copy = strndup(line, len);
		my_assert(copy);
		tokens = addLine(tokens, copy);
		line = next;
	}
	return tokens;
}

// ---- Shell-style words ----------------------------------------------------

// Working state of one shellSplit call.
struct split_state {
	const char *line;	// the whole line, for messages
	const char *p;		// input position
	char **out;		// tokens so far
	std::string buf;	// the word being gathered
	bool item;		// a word has begun (even an empty one)
};

// Appends a token of len bytes of text, then NUL and the marker byte.
static void
add_token(split_state &st, const char *text, size_t len, char marker)
{
	char *tok = (char *)malloc(len + 2);
	my_assert(tok);
	memcpy(tok, text, len);
	tok[len] = 0;
	tok[len + 1] = marker;
	st.out = addLine(st.out, tok);
}

static void
end_word(split_state &st)
{
	if (!st.item) return;
	add_token(st, st.buf.data(), st.buf.size(), 0);
	st.buf.clear();
	st.item = false;
}

static void
emit_operator(split_state &st, size_t k)
{
	end_word(st);
	add_token(st, st.p, k, 1);
	st.p += k;
}

// Releases everything gathered, prints fmt with the line and ends the
// process with status 1: the caller never sees a partial result.
[[noreturn]] static void
split_fail(split_state &st, const char *fmt)
{
	freeLines(st.out, free);
	std::string().swap(st.buf);
	fprintf(stderr, fmt, st.line);
	exit(1);
}

static bool
is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// An unquoted character that is not special: a digit before '<' or '>' is a
// descriptor redirection, anything else goes into the word.
static void
split_plain(split_state &st)
{
	const char *p = st.p;

	if (is_digit(p[0]) && (p[1] == '<' || p[1] == '>')) {
		emit_operator(st, p[2] == '&' && is_digit(p[3]) ? 4 : 2);
		return;
	}
	st.buf += p[0];
	st.item = true;
	st.p++;
}

static void
split_single(split_state &st)
{
	const char *close = strchr(st.p + 1, '\'');

	if (!close) split_fail(st, "unmatched ' in (%s)\n");
	st.buf.append(st.p + 1, (size_t)(close - st.p - 1));
	st.item = true;
	st.p = close + 1;
}

// Inside double quotes only \\ and \" are escapes; any other backslash stays.
static void
split_double(split_state &st)
{
	const char *p = st.p + 1;

	while (*p && *p != '"') {
		size_t run = strcspn(p, "\"\\");
		st.buf.append(p, run);
		p += run;
		if (*p != '\\') continue;
		if (p[1] == '\\' || p[1] == '"') {
			st.buf += p[1];
			p += 2;
		} else {
			st.buf += '\\';
			p++;
		}
	}
	if (!*p) split_fail(st, "unmatched \" in (%s)\n");
	st.item = true;
	st.p = p + 1;
}

// Handles the character at the input position, outside quotes.
static void
split_step(split_state &st)
{
	static const char refused[] = "command line (%s) contains unhandled shell expressions.\n";

	switch (*st.p) {
	case ' ': case '\t': case '\n': case '\r':
		end_word(st);
		st.p++;
		break;
	case '\'': split_single(st); break;
	case '"': split_double(st); break;
	case '<': emit_operator(st, 1); break;
	case '>': emit_operator(st, st.p[1] == '>' ? 2 : 1); break;
	case '|':
		if (st.p[1] == '|') split_fail(st, refused);
		emit_operator(st, 1);
		break;
	case '$': case '&': case '(': case ')': case '*':
	case ';': case '[': case ']': case '`':
		split_fail(st, refused);
	case '\\':
		// The next character enters the word whatever it is; a trailing
		// backslash is dropped.
		st.p++;
		if (*st.p) split_plain(st);
		break;
	default:
		split_plain(st);
		break;
	}
}

char **
shellSplit(const char *line)
{
	my_assert(line);
	split_state st{line, line, 0, std::string(), false};

	st.buf.reserve(128);
	while (*st.p) split_step(st);
	end_word(st);
	return st.out;
}

// The characters that shellSplit treats specially outside quotes.  The
// backquote is one of them: shellSplit refuses it unquoted, so a string
// holding one must be quoted to come back as one word.
static const char shell_special[] = " \t\n\r'\"<>|$&;[]*()\\`";

char *
shellquote(const char *in)
{
	if (!strpbrk(in, shell_special)) {
		char *copy = strdup(in);
		my_assert(copy);
		return copy;
	}
	size_t size = strlen(in) + 3;
	for (const char *p = in; *p; p++) {
		if (*p == '"' || *p == '\\') size++;
	}
	char *out = (char *)malloc(size);
	my_assert(out);
	char *q = out;
	*q++ = '"';
	for (const char *p = in; *p; p++) {
		if (*p == '"' || *p == '\\') *q++ = '\\';
		*q++ = *p;
	}
	*q++ = '"';
	*q = 0;
	return out;
}

// ---- Data buffers ---------------------------------------------------------

// A zero-filled record with room for n len elements, len[0] = n.
static dinfo *
new_dinfo(int n)
{
	dinfo *s = (dinfo *)calloc(1, sizeof(dinfo) + (size_t)n * sizeof(s->len[0]));
	my_assert(s);
	s->len[0] = (u32)n;
	return s;
}

// After the array grew, replaces the record in slot 1 by one sized for the
// new LSIZ, carrying every field and count over.
static dinfo *
follow_growth(char **space, dinfo *old)
{
	dinfo *s = new_dinfo(LSIZ(space));

	s->buf = old->buf;
	s->buflen = old->buflen;
	s->left = old->left;
	s->bytes = old->bytes;
	memcpy(&s->len[1], &old->len[1], (old->len[0] - 1) * sizeof(s->len[0]));
	space[1] = (char *)s;
	free(old);
	return s;
}

// Places len bytes: packed into the chunk being filled, kept as a handed-over
// chunk, or copied into a new chunk.  Returns the array; *added tells whether
// a chunk was appended.
static char **
place_bytes(char **space, dinfo *s, const char *str, int len, int gift, bool *added)
{
	*added = false;
	if ((u32)len < s->left) {
		memcpy(s->buf + (s->buflen - s->left), str, (size_t)len);
		s->left -= (u32)len;
	} else if (gift && len > 32) {
		s->buf = 0;
		s->left = 0;
		*added = true;
		return addLine(space, (char *)str);
	} else {
		// Room for a few more small appends of the same size.
		u32 cap = len <= 999 ? 4 * (u32)len : (u32)len;
		char *chunk = (char *)malloc(cap);
		my_assert(chunk);
		memcpy(chunk, str, (size_t)len);
		s->buf = chunk;
		s->buflen = cap;
		s->left = cap - (u32)len;
		space = addLine(space, chunk);
		*added = true;
	}
	if (gift) free((void *)str);
	return space;
}

char **
data_append(char **space, const char *str, int len, int gift)
{
	if (len == 0) {
		if (gift && str) free((void *)str);
		return space;
	}
	my_assert(len >= 0);
	my_assert(len < 64<<10);
	if (!space) {
		dinfo *rec = new_dinfo(4);
		rec->len[1] = 1;
		space = addLine(allocLines(4), (char *)rec);
	}
	dinfo *s = (dinfo *)space[1];
	my_assert(s);
	s->bytes += (u32)len;

	bool added;
	space = place_bytes(space, s, str, len, gift, &added);
	if (s->len[0] != (u32)LSIZ(space)) s = follow_growth(space, s);
	if (added) s->len[1]++;
	s->len[s->len[1]] += (u32)len;
	return space;
}

char **
str_append(char **space, const char *str, int gift)
{
	return data_append(space, str, (int)strlen(str), gift);
}

int
data_length(char **space)
{
	if (!space) return 0;
	return (int)((dinfo *)space[1])->bytes;
}

char *
_pullup(u32 *bytep, char **space, int null)
{
	if (!space) {
		if (bytep) *bytep = 0;
		if (!null) return 0;
		char *empty = (char *)calloc(1, 1);
		my_assert(empty);
		return empty;
	}
	dinfo *s = (dinfo *)space[1];
	my_assert(s);
	char *out = (char *)malloc((size_t)s->bytes + (null ? 1 : 0));
	my_assert(out);

	u32 len = 0;
	for (u32 i = 2; i <= s->len[1]; i++) {
		memcpy(out + len, space[i], s->len[i]);
		len += s->len[i];
	}
	my_assert(len == s->bytes);
	if (bytep) *bytep = len;
	if (null) out[len] = 0;
	freeLines(space, free);
	return out;
}
