/*
 * Forces a chosen interleaving by blocking threads inside the hook they call. Opening stores the
 * rules and installs the hook; from then on gate notes each point and path a thread passes, wakes
 * the waiters, and makes the thread wait if a rule names it. The rules, the seen set and the
 * closing flag share one mutex, which a waiting thread gives up while it sleeps.
 */
#include "support/jobs_gate.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "utils/jobs.h"

namespace {

struct Held {
	GateRule rule;
	bool reached = false;	// a thread came to its point and was held
	bool timed_out = false;
};

std::mutex m;
std::condition_variable changed;
std::vector<Held> rules;
std::set<std::pair<int, std::string>> seen;	// the points reached, with paths
bool ended = false;	// closed: every thread goes
int wait_limit_ms = 3000;

const char *
point_name(int point)
{
	switch (point) {
	case JOBS_TAKEN: return "JOBS_TAKEN";
	case JOBS_WRITTEN: return "JOBS_WRITTEN";
	case JOBS_FINISHED: return "JOBS_FINISHED";
	case JOBS_PRINTING: return "JOBS_PRINTING";
	case JOBS_PIECE: return "JOBS_PIECE";
	case JOBS_REDOING: return "JOBS_REDOING";
	case JOBS_HANDED: return "JOBS_HANDED";
	}
	return "an unknown point";
}

bool
met(const GateRule &r)
{
	// The seen set remembers, so a point passed before the hold began counts too and the thread
	// goes on at once.
	return ended || seen.count({r.until_point, r.until_path}) > 0;
}

void
gate(int point, const char *path)
{
	std::unique_lock<std::mutex> lk(m);
	seen.emplace(point, path);
	changed.notify_all();
	for (Held &h : rules) {
		if (h.reached || h.rule.point != point || h.rule.path != path) continue;
		// Marked before the wait frees the mutex, so a second thread coming to the same point
		// passes this rule by.
		h.reached = true;
		auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_limit_ms);
		// h stays where it is: the rules are not changed while the gate is open.
		if (!changed.wait_until(lk, until, [&h] { return met(h.rule); })) h.timed_out = true;
	}
}

}	// namespace

std::string
gate_rule_text(const GateRule &r)
{
	return std::string(point_name(r.point)) + " of " + r.path + " until " + point_name(r.until_point) +
	       " of " + r.until_path;
}

void
jobs_gate_open(const std::vector<GateRule> &list, int wait_ms)
{
	{
		std::lock_guard<std::mutex> lk(m);
		rules.clear();
		for (const GateRule &r : list) rules.push_back({r});
		seen.clear();
		ended = false;
		wait_limit_ms = wait_ms;
	}
	// Set last, so that the first thread to enter the gate finds the new rules and an empty seen
	// set.
	jobs_hook = gate;
}

void
jobs_gate_close(void)
{
	{
		std::lock_guard<std::mutex> lk(m);
		// Changed under the mutex, so that no waiter can test the old value and then sleep through
		// the notification.
		ended = true;
		changed.notify_all();
	}
	jobs_hook = nullptr;
}

std::string
jobs_gate_faults(void)
{
	std::lock_guard<std::mutex> lk(m);
	std::string text;
	for (const Held &h : rules) {
		if (h.timed_out) {
			text += "timed out: " + gate_rule_text(h.rule) + "\n";
		} else if (!h.reached) {
			text += "never reached: " + gate_rule_text(h.rule) + "\n";
		}
	}
	return text;
}
