// A gate on the pool's test hook (jobs_hook, utils/jobs.h), so that a test
// chooses the interleaving of the threads of -j: each rule holds the thread
// that reaches one point with one entry's path until another thread has
// reached another point (with another path).  The wait is bounded: a rule still unmet then lets its thread go and is noted
// as timed out, which is a mistake in the rule, or a hang in the pool.
// No GoogleTest here: the gate reports through what it noted.
#ifndef TESTS_SUPPORT_JOBS_GATE_H
#define TESTS_SUPPORT_JOBS_GATE_H

#include <string>
#include <vector>

struct GateRule {
	int point;		// a jobs_point
	std::string path;	// as the stream spells it
	int until_point;	// a jobs_point
	std::string until_path;
};

// "JOBS_TAKEN of a/f until JOBS_FINISHED of b/g".
std::string gate_rule_text(const GateRule &r);

// Sets jobs_hook to the gate with these rules (each holds the first thread
// that reaches its point with its path, once), forgetting what an earlier
// gate saw.  wait_ms bounds each hold.
void jobs_gate_open(const std::vector<GateRule> &rules, int wait_ms = 3000);

// Lets every held thread go and sets jobs_hook to null again.
void jobs_gate_close(void);

// What went wrong since jobs_gate_open, one line per rule: those that timed
// out, and those whose point no thread ever reached (the interleaving did
// not happen); "" when every rule held its thread and was met.
std::string jobs_gate_faults(void);

#endif
