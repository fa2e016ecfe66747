// After a worker's failure, and at the end: taking back (see jobs_back.h).
#include "utils/jobs_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Undoes what a job left on disk: its unnamed data, or the name it was
// given if that still names its file.
void
undo(job *j)
{
	if (j->data.fd >= 0) confine_data_drop(&j->data);
	if (!j->named) return;
	const char *base = j->f.path.c_str() + j->f.base;
	struct stat st;
	st.st_dev = j->dev;
	st.st_ino = j->ino;
	if (confine_is_at(j->dir->fd, base, st)) unlinkat(j->dir->fd, base, 0);
	j->named = false;
}

// The folders made for jobs, taken out of them.
std::vector<std::string>
made_for(const std::vector<job *> &jobs)
{
	std::vector<std::string> made;
	for (job *j : jobs) {
		for (std::string &f : j->f.made) made.push_back(std::move(f));
		j->f.made.clear();
	}
	return made;
}

// Lets go of the pool's descriptors of the folders of jobs, and of those
// kept for the next entries.
void
let_go_of_folders(const std::vector<job *> &jobs)
{
	for (job *j : jobs) {
		if (!j->dir) continue;	// taken back before
		j->dir->inflight--;
		j->dir.reset();
	}
	folders_let_go();
}

}	// namespace

void
take_back(const std::vector<job *> &jobs)
{
	// What the reader found missing may have been made by a worker since.
	folders_forget_held();
	for (auto j = jobs.rbegin(); j != jobs.rend(); ++j) {
		undo(*j);
		(*j)->state = BACK;
	}
	std::vector<std::string> made = made_for(jobs);
	let_go_of_folders(jobs);
	folders_forget_missing(made);
	folders_unmake(std::move(made));
	folders_forget_held();
}

bool
give_back_first(std::unique_lock<std::mutex> &lk, jobs_file **back)
{
	if (p.failed || p.publishing || p.flight.empty() || p.flight.front()->state != BACK) {
		return false;
	}
	p.paused = true;
	wake_parked();
	while (p.working) {
		p.reader_waits = true;
		p.reader.wait(lk);
		p.reader_waits = false;
	}
	// The jobs after it, given back too, are not for the workers now.
	for (auto &w : p.crew) w->queue.clear();
	take_back(std::vector<job *>(p.flight.begin() + 1, p.flight.end()));
	job *j = p.flight.front();
	// Its line is the reader's to print now.
	p.publishing = true;
	*back = &j->f;
	lk.unlock();
	at(JOBS_REDOING, j->f.path);
	lk.lock();
	return true;
}

void
first_redone(bool failed)
{
	std::unique_lock<std::mutex> lk(p.m);
	p.publishing = false;
	p.paused = false;
	std::unique_ptr<job> done = pop_first();
	if (failed) p.failed = true;
	lk.unlock();
}
