// Comparing two extractions of one stream: what a user can observe of each
// (status, standard error and output, the tree made, the input left), and a
// readable account of where they part.
#ifndef TESTS_SUPPORT_DIFFER_H
#define TESTS_SUPPORT_DIFFER_H

#include <string>

// What a user sees of one run.
struct Outcome {
	int status = -1;	// exit status, or the reader's result
	std::string err, out;	// standard error and output
	std::string tree;	// describe_tree(TREE_SHAPE) of the folder it ran in
	std::string left;	// the input left: "offset N" for a file, the bytes for a pipe
};

// Where text parts from want, line by line: the first line that differs
// and what each side holds from there to the last line that differs (a few
// lines at most of each); "" when they are equal.
std::string text_diff(const std::string &want, const std::string &got);

// Every way in which got differs from want, each named, the texts as
// text_diff shows them; "" when they are equal.  With outputs false,
// standard error and output are not compared.
std::string outcome_diff(const Outcome &want, const Outcome &got, bool outputs = true);

#endif
