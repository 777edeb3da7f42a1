// The firewall thread's queue of decided bans.
#include "job_queue.hpp"

#include <chrono>
#include <cstddef>

namespace vornik {
namespace internal {

job_queue::~job_queue() {
  while (!jobs.empty()) jobs.pop_front();
}

void job_queue::push(std::unique_ptr<ban_job> job) {
  bool ready;
  {
    mutex_lock lock(jobs_mtx);
    // Counted as written only if all jobs before it are, since `written` marks an unbroken run
    // from the front.
    ready = job->journaled && written == jobs.size();
    if (ready) ++written;
    jobs.push_back(std::move(job));
  }
  // A decision wakes the journal's writer alone; the firewall thread waits
  // for the writer.
  if (ready) {
    job_written.notify_one();
  } else {
    job_added.notify_one();
  }
}

// Returns the same jobs again until journaled() moves `written` on. The pointers survive later
// pushes, because the deque holds owning pointers and not the jobs themselves.
std::vector<ban_job*> job_queue::to_journal(std::size_t most) {
  unique_mutex_lock lock(jobs_mtx);
  while (written >= jobs.size() && !stopping) lock.wait(job_added);
  std::vector<ban_job*> batch;
  for (std::size_t i = written; i < jobs.size() && batch.size() < most; ++i) {
    batch.push_back(jobs[i].get());
  }
  return batch;
}

void job_queue::journaled(std::size_t n) {
  {
    mutex_lock lock(jobs_mtx);
    // With `written` at 2 and `n` at 3, jobs 2 to 4 are marked and `written` becomes 5.
    for (std::size_t i = written; i < written + n; ++i) jobs[i]->journaled = true;
    written += n;
  }
  job_written.notify_one();
}

std::vector<ban_job*> job_queue::next(std::size_t most) {
  unique_mutex_lock lock(jobs_mtx);
  while (!ready() && !stopping) lock.wait(job_written);
  // Before a stop this ends at once, as a job is ready; after one it gives the journal until
  // `stop_by` to write more.
  while (!ready() && lock.wait_until(job_written, stop_by)) {
  }
  std::vector<ban_job*> batch;
  // Past the stop's time even journaled jobs are left in the queue.
  if (stopping && std::chrono::steady_clock::now() >= stop_by) return batch;
  for (std::size_t i = 0; i < written && i < most; ++i) batch.push_back(jobs[i].get());
  return batch;
}

bool job_queue::ready() const {
  return written > 0 || (stopping && (jobs.empty() || journal_done));
}

// `n` must not exceed `written`, which is unsigned and would wrap below 0. Handing the jobs back
// lets them be destroyed after the lock is released.
std::vector<std::unique_ptr<ban_job>> job_queue::finish(std::size_t n) {
  std::vector<std::unique_ptr<ban_job>> finished;
  {
    mutex_lock lock(jobs_mtx);
    for (std::size_t i = 0; i < n; ++i) {
      finished.push_back(std::move(jobs.front()));
      jobs.pop_front();
    }
    written -= n;
  }
  job_done.notify_all();
  return finished;
}

bool job_queue::wait_stop(double seconds) {
  unique_mutex_lock lock(jobs_mtx);
  const auto end = deadline_in(seconds);
  while (!stopping && lock.wait_until(job_added, end)) {
  }
  return stopping;
}

void job_queue::journal_ended() {
  {
    mutex_lock lock(jobs_mtx);
    journal_done = true;
  }
  job_written.notify_all();
}

void job_queue::stop(double seconds) {
  {
    mutex_lock lock(jobs_mtx);
    stopping = true;
    // Set under the same lock as `stopping`, because next() reads it as soon as it sees the stop.
    stop_by = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(seconds));
  }
  job_added.notify_all();
  job_written.notify_all();
}

std::uint32_t job_queue::pending_users(const std::string& address) const {
  mutex_lock lock(jobs_mtx);
  std::uint32_t users = 0;
  // Jobs stay queued until finish(), so one whose command is running counts too.
  for (const auto& job : jobs) users += job->address == address;
  return users;
}

std::size_t job_queue::size(std::int64_t& oldest_decided) const {
  mutex_lock lock(jobs_mtx);
  oldest_decided = jobs.empty() ? 0 : jobs.front()->decided;
  return jobs.size();
}

void job_queue::wait_past(std::uint64_t place) const {
  unique_mutex_lock lock(jobs_mtx);
  while (!jobs.empty() && jobs.front()->turn->number() <= place) lock.wait(job_done);
}

bool job_queue::stopped() const {
  mutex_lock lock(jobs_mtx);
  return stopping;
}

bool job_queue::wait_empty(double seconds) const {
  unique_mutex_lock lock(jobs_mtx);
  const auto end = deadline_in(seconds);
  while (!jobs.empty() && lock.wait_until(job_done, end)) {
  }
  // Looks at the queue itself and not at how the wait ended, so a queue emptied right at the
  // deadline still gives true.
  return jobs.empty();
}

}  // namespace internal
}  // namespace vornik
