// The firewall thread's queue: the decided bans waiting to be carried out,
// in the order of their places in the process's command queue. Not installed.
#ifndef FENLOCK_SRC_JOB_QUEUE_HPP
#define FENLOCK_SRC_JOB_QUEUE_HPP

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "firewall.hpp"

namespace vornik {
namespace internal {

// What the firewall thread needs to carry out one ban: the text as given,
// its place in the process's command queue (taken when the ban was decided)
// and, for ban(), the caller waiting for the answer. On the nftables path a
// manager's first job is no ban but its start: `restore` set, no text.
struct ban_job {
  bool restore = false;
  std::string ip;
  std::int64_t decided = 0;  // seconds since the epoch
  std::int64_t start = 0;    // a fleet ban's start; 0: the moment its command runs
  std::optional<command_turn> turn;
  std::promise<bool>* done = nullptr;
};

// The jobs in order; the front ones stay until they are carried out. Any
// number of threads may call it at once; its one lock, jobs_mtx, guards the
// jobs and `stopping` and is never held while anything else is called.
class job_queue {
 public:
  // Appends a job, whose turn is taken.
  void push(std::unique_ptr<ban_job> job);

  // Waits for a job (or stop()), then returns the first `most` of them,
  // which stay queued. Empty once stopped with none left.
  std::vector<ban_job*> next(std::size_t most);

  // Removes the first `n` jobs, carried out, and hands them back.
  std::vector<std::unique_ptr<ban_job>> finish(std::size_t n);

  // Ends next()'s waiting once no job is left.
  void stop();

  // How many jobs would ban `address` (firewall_address()).
  std::uint32_t pending_users(const std::string& address) const;

  // How many jobs there are, and when the oldest was decided (0: none).
  std::size_t size(std::int64_t& oldest_decided) const;

  // Waits until every job of a place before `place` is carried out.
  void wait_past(std::uint64_t place) const;

  // Waits until none is left, `seconds` at most; true when none is.
  bool wait_empty(double seconds) const;

 private:
  mutable std::mutex jobs_mtx;
  std::deque<std::unique_ptr<ban_job>> jobs;  // guarded by jobs_mtx
  bool stopping = false;                      // guarded by jobs_mtx
  std::condition_variable job_added;          // a job came, or stopping was set
  mutable std::condition_variable job_done;   // front jobs were carried out
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_JOB_QUEUE_HPP
