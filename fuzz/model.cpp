// The reference reading of a stream (see model.h).
#include "model.h"

#include <string.h>

#include "utils/zirf.h"
#include "zstream.h"

namespace {

// The input and how far it has been taken.  A field that does not fit takes
// whatever is left, as readn does.
struct Input {
	const uint8_t *data;
	size_t size;
	size_t pos;
};

bool
take(Input *in, size_t n, std::string *out)
{
	size_t left = in->size - in->pos;
	size_t k = n < left ? n : left;
	out->assign(reinterpret_cast<const char *>(in->data + in->pos), k);
	in->pos += k;
	return k == n;
}

// The C string at the front of a field.
std::string
cstr(const std::string &field)
{
	return std::string(field.c_str());
}

bool
is_blank(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

// Leading blanks, an optional sign ('-' only when negative_ok), then digits
// of base up to the first other character; false without a digit or past
// limit.
bool
number(const std::string &field, unsigned base, bool negative_ok, uint64_t limit, int64_t *value)
{
	const char *s = field.c_str();
	while (is_blank(*s)) s++;
	bool neg = false;
	if (*s == '+' || (*s == '-' && negative_ok)) neg = *s++ == '-';
	uint64_t v = 0;
	const char *first = s;
	for (; *s >= '0' && *s < static_cast<char>('0' + base); s++) {
		v = v * base + static_cast<uint64_t>(*s - '0');
		if (v > limit) return false;
	}
	if (s == first) return false;
	*value = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
	return true;
}

// The checksum field: a checksum that holds no number reads as 0.
uint32_t
checksum_field(const std::string &field)
{
	int64_t v = 0;
	return number(field, 10, false, 0xffffffffu, &v) ? static_cast<uint32_t>(v) : 0;
}

// Reads a link record's body into u; false where the reader fails.
bool
link_body(Input *in, Unit *u, int len, bool with_mode)
{
	std::string target, field;
	if (len <= 0 || len > 1023) return false;
	if (!take(in, static_cast<size_t>(len), &target)) return false;
	if (target.find('\0') != std::string::npos) return false;
	if (!take(in, SUM_FIELD, &field)) return false;
	if (zs_checksum(target.data(), target.size()) != checksum_field(field)) return false;
	if (with_mode && !take(in, MODE_FIELD, &field)) return false;
	u->body = target;
	return true;
}

// Reads a regular file's body into u; false where the reader fails.
bool
file_body(Input *in, Unit *u, const std::string &datalen, bool modes)
{
	int64_t todo = 0;
	std::string data, field;
	if (!number(datalen, 10, false, 0xffffffffu, &todo)) return false;
	if (!take(in, static_cast<size_t>(todo), &data)) return false;
	if (!take(in, SUM_FIELD, &field)) return false;
	if (zs_checksum(data.data(), data.size()) != checksum_field(field)) return false;
	u->mode = 0444;
	if (modes) {
		if (!take(in, MODE_FIELD, &field)) return false;
		int64_t mode = 0;
		if (number(field, 8, false, 07777777, &mode)) u->mode = static_cast<unsigned>(mode) & 0777;
	}
	u->body = data;
	return true;
}

// Reads a record whose length field held len (> 0) into u; false where the
// reader fails.
bool
record(Input *in, Unit *u, int64_t len, bool modes)
{
	std::string path, datalen;
	if (len > 1023) return false;
	if (!take(in, static_cast<size_t>(len), &path)) return false;
	u->path = path;
	if (path.find('\0') != std::string::npos) return false;
	if (!take(in, TYPE_FIELD, &datalen)) return false;
	datalen = cstr(datalen);
	// The record's kind is read as the reader reads it; the bodies are
	// read here apart.
	int link_len = 0;
	switch (record_kind_of(datalen.c_str(), &link_len)) {
	case RECORD_SYMLINK:
		u->kind = U_SYMLINK;
		return link_body(in, u, link_len, true);
	case RECORD_HARDLINK:
		u->kind = U_HARDLINK;
		return link_body(in, u, link_len, modes);
	case RECORD_FILE:
		break;
	}
	u->kind = U_FILE;
	return file_body(in, u, datalen, modes);
}

bool
header(Input *in, bool modes)
{
	std::string got;
	return take(in, HEADER_FIELD, &got) && got == model_header(modes);
}

// Reads the unit at in->pos into u.  Returns true while the read goes on;
// sets *result when it ends.
bool
unit(Input *in, Unit *u, bool modes, int *result)
{
	std::string field;
	*result = 1;
	if (!take(in, LENGTH_FIELD, &field)) return false;
	int64_t len = 0;
	if (!number(field, 10, true, 0x7fffffff, &len)) return false;
	if (len > 0) {
		u->ok = record(in, u, len, modes);
		return u->ok;
	}
	if (len == STREAM_RESTART) {
		u->kind = U_RESTART;
		u->ok = header(in, modes);
		return u->ok;
	}
	u->kind = len == 0 ? U_END : U_CODE;
	u->ok = true;
	*result = static_cast<int>(-len);
	return false;
}

}  // namespace

const char *
model_header(bool modes)
{
	return modes ? ZIRF_HEADER_MODES : ZIRF_HEADER;
}

Model
model_stream(const uint8_t *data, size_t size, bool modes)
{
	Model m;
	Input in{data, size, 0};
	Unit u{U_HEADER, 0, 0, false, "", "", 0};

	u.ok = header(&in, modes);
	u.end = in.pos;
	m.units.push_back(u);
	m.result = 1;
	while (u.ok) {
		if (in.pos == in.size) {
			// The input ends between units: a clean end.
			m.result = 0;
			break;
		}
		u = Unit{U_CODE, in.pos, 0, false, "", "", 0};
		bool more = unit(&in, &u, modes, &m.result);
		u.end = in.pos;
		m.units.push_back(u);
		if (!more) break;
	}
	m.stop = in.pos;
	return m;
}

std::string
normal_path(const std::string &path)
{
	std::string out;
	size_t i = 0;
	while (i < path.size()) {
		size_t slash = path.find('/', i);
		if (slash == std::string::npos) slash = path.size();
		std::string comp = path.substr(i, slash - i);
		if (!comp.empty() && comp != ".") {
			if (!out.empty()) out += '/';
			out += comp;
		}
		i = slash + 1;
	}
	return out;
}
