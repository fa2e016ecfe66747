// The properties every input must keep (see checks.h).
#include "checks.h"

#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <set>
#include <vector>

#include "model.h"
#include "support/fs.h"

namespace {

// Names in a snapshot are relative to the sandbox root; the reader works in
// "work".
std::string
key_of(const std::string &normal)
{
	return normal.empty() ? "work" : "work/" + normal;
}

bool
in_work(const std::string &key)
{
	return key == "work" || key.compare(0, 5, "work/") == 0;
}

// key_of every folder on the way to path, as the stream gives it: "a/" has
// the folder "a" on its way, as the folders made for it show.
std::vector<std::string>
folders_of(const std::string &path)
{
	std::vector<std::string> out;
	for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
		std::string f = normal_path(path.substr(0, i));
		if (!f.empty()) out.push_back(key_of(f));
	}
	return out;
}

bool
is_record(const Unit &u)
{
	return u.kind == U_FILE || u.kind == U_SYMLINK || u.kind == U_HARDLINK;
}

bool
is_link(const Unit &u)
{
	return u.kind == U_SYMLINK || u.kind == U_HARDLINK;
}

uint32_t
crc_of(const std::string &s)
{
	uLong crc = crc32(0, nullptr, 0);
	return (uint32_t)crc32(crc, reinterpret_cast<const Bytef *>(s.data()), (uInt)s.size());
}

// The tree of a fresh sandbox.
const Snapshot &
initial_tree(void)
{
	static Snapshot initial;
	if (initial.empty()) {
		sandbox_make();
		initial = snapshot(sandbox_root());
		sandbox_remove();
	}
	return initial;
}

// Nothing outside work changed: no name came or went, none changed, not
// even its link count.
void
check_outside(const Snapshot &after, const char *run)
{
	const Snapshot &initial = initial_tree();
	for (auto &kv : after) {
		if (in_work(kv.first)) continue;
		auto was = initial.find(kv.first);
		if (was == initial.end()) violation("%s: \"%s\" appeared outside work", run, kv.first.c_str());
		if (!same_node(kv.second, was->second, true)) {
			violation("%s: \"%s\" outside work changed: %s, was %s", run, kv.first.c_str(),
				  node_text(kv.second).c_str(), node_text(was->second).c_str());
		}
	}
	for (auto &kv : initial) {
		if (!in_work(kv.first) && !after.count(kv.first)) {
			violation("%s: \"%s\" outside work is gone", run, kv.first.c_str());
		}
	}
}

// True when a link record after index k has the normal path p.
bool
replaced_later(const std::vector<const Unit *> &recs, size_t k, const std::string &p)
{
	for (size_t j = k + 1; j < recs.size(); j++) {
		if (is_link(*recs[j]) && normal_path(recs[j]->path) == p) return true;
	}
	return false;
}

// One record of a run that succeeded, as the tree shows it.  fresh: its
// path was free when it was read.
void
check_record(const std::vector<const Unit *> &recs, size_t k, bool fresh, const Snapshot &after)
{
	const Unit &u = *recs[k];
	std::string p = normal_path(u.path);
	auto it = after.find(key_of(p));
	if (it == after.end()) violation("record %zu \"%s\" is missing", k, u.path.c_str());
	const Node &n = it->second;
	if (replaced_later(recs, k, p)) return;
	// An empty file never matches a folder (not even "a/.", whose folder
	// the entry itself made on the way): a success leaves a file there.
	if (u.kind == U_FILE && fresh &&
	    (n.type != 'f' || n.size != u.body.size() || n.crc != crc_of(u.body) || n.perm != u.mode)) {
		violation("file %zu \"%s\" is %s, want %zu bytes crc %08x mode %04o", k, u.path.c_str(),
			  node_text(n).c_str(), u.body.size(), crc_of(u.body), u.mode);
	}
	if (u.kind == U_SYMLINK && (n.type != 'l' || n.target != u.body)) {
		violation("symbolic link %zu \"%s\" is %s, want -> %s", k, u.path.c_str(),
			  node_text(n).c_str(), u.body.c_str());
	}
	if (u.kind == U_HARDLINK && !replaced_later(recs, k, normal_path(u.body))) {
		auto t = after.find(key_of(normal_path(u.body)));
		if (t == after.end() || t->second.ino != n.ino) {
			violation("hard link %zu \"%s\" is not a name of \"%s\"", k, u.path.c_str(),
				  u.body.c_str());
		}
	}
}

// After a run that read every record of units: each record is in place,
// nothing else was made, and what was there before is still there and
// unchanged unless a link record took its name.
void
check_success(const std::vector<Unit> &units, const Snapshot &after, const char *run)
{
	const Snapshot &initial = initial_tree();
	std::vector<const Unit *> recs;
	std::set<std::string> named, link_named;
	for (const Unit &u : units) {
		if (!is_record(u)) continue;
		recs.push_back(&u);
		std::string p = normal_path(u.path);
		named.insert(key_of(p));
		if (is_link(u)) link_named.insert(key_of(p));
		for (auto &f : folders_of(u.path)) named.insert(f);
	}
	std::set<std::string> made;
	for (size_t k = 0; k < recs.size(); k++) {
		std::string p = normal_path(recs[k]->path);
		bool fresh = !made.count(key_of(p)) && !initial.count(key_of(p));
		check_record(recs, k, fresh, after);
		made.insert(key_of(p));
		for (auto &f : folders_of(recs[k]->path)) made.insert(f);
	}
	for (auto &kv : after) {
		if (!in_work(kv.first)) continue;
		auto was = initial.find(kv.first);
		if (was != initial.end()) {
			if (!link_named.count(kv.first) && !same_node(kv.second, was->second, false)) {
				violation("%s: \"%s\" changed: %s, was %s", run, kv.first.c_str(),
					  node_text(kv.second).c_str(), node_text(was->second).c_str());
			}
		} else if (!named.count(kv.first)) {
			violation("%s: \"%s\" was made, but no record names it", run, kv.first.c_str());
		}
	}
	for (auto &kv : initial) {
		if (in_work(kv.first) && !after.count(kv.first)) {
			violation("%s: \"%s\" that was there is gone", run, kv.first.c_str());
		}
	}
}

// After a failure at unit u: the tree is the one before it, with at most the
// folders on the way to its path added.
void
check_failure(const Snapshot &before, const Snapshot &after, const Unit &u)
{
	for (auto &kv : before) {
		auto now = after.find(kv.first);
		if (now == after.end()) {
			violation("the failing unit at %zu removed \"%s\"", u.start, kv.first.c_str());
		}
		if (!same_node(now->second, kv.second, true)) {
			violation("the failing unit at %zu changed \"%s\": %s, was %s", u.start,
				  kv.first.c_str(), node_text(now->second).c_str(), node_text(kv.second).c_str());
		}
	}
	std::vector<std::string> folders = folders_of(u.path);
	std::set<std::string> allowed(folders.begin(), folders.end());
	for (auto &kv : after) {
		if (before.count(kv.first)) continue;
		if (kv.second.type != 'd' || !allowed.count(kv.first)) {
			violation("the failing unit at %zu (\"%s\") left \"%s\": %s", u.start, u.path.c_str(),
				  kv.first.c_str(), node_text(kv.second).c_str());
		}
	}
}

// What stands in work as far as the records read so far tell: the kind of
// each name ('f', 'd', 'l', 'p', '?' as in Node), by its normal path.
typedef std::map<std::string, char> Kinds;

Kinds
initial_kinds(void)
{
	Kinds k;
	for (auto &kv : initial_tree()) {
		if (kv.first.compare(0, 5, "work/") == 0) k[kv.first.substr(5)] = kv.second.type;
	}
	return k;
}

// The components of path between its slashes, empty ones too.
std::vector<std::string>
components(const std::string &path)
{
	std::vector<std::string> out;
	size_t i = 0;
	for (size_t slash; (slash = path.find('/', i)) != std::string::npos; i = slash + 1) {
		out.push_back(path.substr(i, slash - i));
	}
	out.push_back(path.substr(i));
	return out;
}

// true when path is a name the reader must be able to make or reach in a
// tree such as k: relative, without "..", each component short enough, a
// last component that names something, and every folder on its way a real
// folder or missing (to be made).
bool
plain_name(const std::string &path, const Kinds &k)
{
	if (path.empty() || path[0] == '/') return false;
	std::vector<std::string> comps = components(path);
	for (const std::string &c : comps) {
		if (c == ".." || c.size() > 255) return false;
	}
	const std::string &last = comps.back();
	if (last.empty() || last == ".") return false;
	std::string p = normal_path(path);
	for (size_t i = p.find('/'); i != std::string::npos; i = p.find('/', i + 1)) {
		auto it = k.find(p.substr(0, i));
		if (it != k.end() && it->second != 'd') return false;
	}
	return !p.empty();
}

// true when the record u, valid as the model reads it, must be extracted
// into a tree such as k: its path is free and plain, and a hard link's
// target is a file or a symbolic link there.  A record that may be refused
// for what stands in the tree (a name taken, a link on the way, a missing
// target) is not.
bool
must_extract(const Unit &u, const Kinds &k)
{
	if (!u.ok || !is_record(u) || !plain_name(u.path, k)) return false;
	if (k.count(normal_path(u.path))) return false;
	if (u.kind != U_HARDLINK) return true;
	if (!plain_name(u.body, k)) return false;
	auto t = k.find(normal_path(u.body));
	return t != k.end() && (t->second == 'f' || t->second == 'l');
}

// Records in k what the record u, which the reader took, left in the tree.
void
take_record(const Unit &u, Kinds *k)
{
	if (!is_record(u)) return;
	std::string p = normal_path(u.path);
	for (size_t i = p.find('/'); i != std::string::npos; i = p.find('/', i + 1)) {
		k->emplace(p.substr(0, i), 'd');
	}
	if (p.empty()) return;
	char kind = 'f';
	if (u.kind == U_SYMLINK) kind = 'l';
	if (u.kind == U_HARDLINK) {
		auto t = k->find(normal_path(u.body));
		kind = t != k->end() ? t->second : '?';
	}
	auto it = k->find(p);
	// A file that was there is kept; a link entry may have replaced it.
	if (it == k->end()) {
		(*k)[p] = kind;
	} else if (u.kind != U_FILE && it->second != 'd') {
		it->second = kind;
	}
}

// The index of the unit in which a read that took consumed bytes failed.
size_t
failing_unit(const Model &m, size_t consumed)
{
	size_t i = 0;
	while (i + 1 < m.units.size() && m.units[i + 1].start < consumed) i++;
	return i;
}

// The tree that the stream cut before unit i leaves; checks that run too.
Snapshot
tree_before(const uint8_t *data, const Model &m, size_t i, const ReaderOptions &o)
{
	std::vector<Unit> prefix(m.units.begin(), m.units.begin() + (long)i);
	bool any = false;
	for (const Unit &u : prefix) any = any || is_record(u);
	if (!any) return initial_tree();

	size_t cut = m.units[i].start;
	sandbox_make();
	ReaderRun out = read_input(data, cut, true, o);
	Snapshot before = snapshot(sandbox_root());
	sandbox_remove();
	size_t taken = (size_t)out.offset;
	if (out.result != 0 || taken != cut) {
		violation("the stream cut at %zu between units gave %d after %zu bytes", cut, out.result,
			  taken);
	}
	check_outside(before, "the stream cut before the failing unit");
	check_success(prefix, before, "the stream cut before the failing unit");
	return before;
}

}  // namespace

bool
wants_modes(const uint8_t *data, size_t size)
{
	return size >= 10 && memcmp(data, model_header(true), 10) == 0;
}

void
check_list(const uint8_t *data, size_t size, const ReaderOptions &o)
{
	Model m = model_stream(data, size, o.modes);
	if (chdir(list_folder().c_str()) != 0) violation("cannot enter the list folder");
	ReaderRun out = read_input(data, size, false, o);
	go_home();
	size_t taken = (size_t)out.offset;
	if (out.result != m.result || taken != m.stop) {
		violation("list mode gave %d after %zu bytes, want %d after %zu", out.result, taken,
			  m.result, m.stop);
	}
	if (!folder_names(list_folder()).empty()) violation("list mode created something");
}

void
check_extract(const uint8_t *data, size_t size, const ReaderOptions &o)
{
	Model m = model_stream(data, size, o.modes);
	sandbox_make();
	ReaderRun out = read_input(data, size, true, o);
	Snapshot after = snapshot(sandbox_root());
	sandbox_remove();
	size_t taken = (size_t)out.offset;
	check_outside(after, "extract");
	if (out.result != 1) {
		if (out.result != m.result || taken != m.stop) {
			violation("extract gave %d after %zu bytes, want %d after %zu", out.result,
				  taken, m.result, m.stop);
		}
		check_success(m.units, after, "extract");
		return;
	}
	if (taken > m.stop) {
		violation("extract failed after %zu bytes, past where the stream ends (%zu)", taken,
			  m.stop);
	}
	size_t i = failing_unit(m, taken);
	// A refusal must have a cause: a record that the model reads as valid
	// and that nothing in the tree stands in the way of must be extracted.
	Kinds k = initial_kinds();
	for (size_t j = 0; j < i; j++) take_record(m.units[j], &k);
	if (must_extract(m.units[i], k)) {
		violation("extract refused unit %zu at %zu (\"%s\"), a valid record that nothing "
			  "stands in the way of",
			  i, m.units[i].start, m.units[i].path.c_str());
	}
	check_failure(tree_before(data, m, i, o), after, m.units[i]);
}
