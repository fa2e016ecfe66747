/*
 * Turns two texts or two run outcomes into a short report of where they part, empty when they are
 * equal. text_diff splits both texts into lines, sets aside their common head and tail, and prints
 * what remains, wanted lines under "-" and obtained ones under "+". outcome_diff goes field by
 * field and leaves the multi-line texts to text_diff.
 */
#include "support/differ.h"

#include <stdio.h>

#include <algorithm>
#include <vector>

#include "support/support.h"

namespace {

// The lines of text shown of each side at most.
constexpr size_t SHOWN = 12;

std::vector<std::string>
lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	for (size_t at = 0; at < text.size();) {
		size_t end = text.find('\n', at);
		// An unfinished last line ends at the last byte, so end + 1 reaches size() and the loop
		// stops. It holds no '\n', and so differs from the same line with one.
		if (end == std::string::npos) end = text.size() - 1;
		lines.push_back(text.substr(at, end + 1 - at));
		at = end + 1;
	}
	return lines;
}

// One line as shown: control bytes escaped, the end of the line marked.
std::string
shown(const std::string &line)
{
	std::string out;
	for (unsigned char c : line) {
		if (c == '\n') {
			out += "$";
		} else if (c < 0x20 || c >= 0x7f) {
			char hex[8];
			snprintf(hex, sizeof hex, "\\x%02x", c);
			out += hex;
		} else {
			out += (char)c;
		}
	}
	return out;
}

void
show_side(std::string *out, const char *mark, const std::vector<std::string> &lines, size_t from, size_t to)
{
	for (size_t i = from; i < to && i < from + SHOWN; i++) *out += std::string(mark) + shown(lines[i]) + "\n";
	// Of 15 differing lines, 12 are printed and this counts the other 3.
	if (to > from + SHOWN) *out += std::string(mark) + "... " + std::to_string(to - from - SHOWN) + " more lines\n";
}

}	// namespace

std::string
text_diff(const std::string &want, const std::string &got)
{
	if (want == got) return "";
	std::vector<std::string> a = lines_of(want), b = lines_of(got);
	size_t head = 0;
	while (head < a.size() && head < b.size() && a[head] == b[head]) head++;
	// The tail must not reach into the head: for "x\n" against "x\nx\n" head is 1 and tail stays
	// 0, which leaves one added line to show.
	size_t tail = 0;
	while (tail < a.size() - head && tail < b.size() - head &&
	       a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
		tail++;
	}
	std::string out = "  from line " + std::to_string(head + 1) + " (" + std::to_string(a.size()) +
			  " lines against " + std::to_string(b.size()) + "):\n";
	show_side(&out, "  - ", a, head, a.size() - tail);
	show_side(&out, "  + ", b, head, b.size() - tail);
	return out;
}

std::string
outcome_diff(const Outcome &want, const Outcome &got, bool outputs)
{
	std::string out;
	if (want.status != got.status) {
		out += "status " + std::to_string(got.status) + ", not " + std::to_string(want.status) + "\n";
	}
	if (outputs && want.err != got.err) out += "standard error:\n" + text_diff(want.err, got.err);
	if (outputs && want.out != got.out) out += "standard output:\n" + text_diff(want.out, got.out);
	if (want.tree != got.tree) out += "tree:\n" + text_diff(want.tree, got.tree);
	if (want.left != got.left) {
		// Counts from 0 and stops at the shorter length when one side begins the other: "ab"
		// against "abc" gives 2.
		size_t at = 0;
		while (at < want.left.size() && at < got.left.size() && want.left[at] == got.left[at]) at++;
		out += "input left: " + std::to_string(got.left.size()) + " bytes, not " +
		       std::to_string(want.left.size()) + ", first different at byte " + std::to_string(at);
		if (want.left.size() < 40 && got.left.size() < 40) {
			out += " (\"" + shown(got.left) + "\", not \"" + shown(want.left) + "\")";
		}
		out += "\n";
	}
	return out;
}
