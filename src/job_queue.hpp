// The firewall thread's queue: the decided bans waiting to be carried out,
// in the order of their places in the process's command queue. Not installed.
#ifndef FENLOCK_SRC_JOB_QUEUE_HPP
#define FENLOCK_SRC_JOB_QUEUE_HPP

#include <chrono>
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
#include "locks.hpp"

namespace vornik {
namespace internal {

// What the firewall thread needs to carry out one ban: the text as given,
// its place in the process's command queue (taken when the ban was decided),
// its record in the journal and, for ban(), the caller waiting for the
// answer. On the nftables path a manager's first job is no ban but its
// start: `restore` set, no text.
struct ban_job {
  bool restore = false;
  std::string ip;
  std::string address;        // the rule's: firewall_address(ip)
  std::int64_t decided = 0;   // seconds since the epoch
  std::int64_t start = 0;     // a fleet ban's start; 0: the moment its command runs
  std::int64_t seconds = 0;   // the ban's length, or until_lifted
  std::uint32_t offence = 0;  // which offence of its address or prefix; 0: not counted
  std::optional<command_turn> turn;
  std::promise<bool>* done = nullptr;
  // Set by the journal's writer before the firewall thread sees the job.
  bool journaled = false;    // no command runs before
  std::uint64_t record = 0;  // the journal's id of the decision; 0: none
  // A decision the journal held at start: its command may have run before
  // a crash, so a rule already there is the library's.
  bool recovered = false;
};

// The jobs in order; the front ones stay until they are carried out. Each
// goes first to the journal's writer, then to the firewall thread. Any
// number of threads may call it at once; its one lock, jobs_mtx, guards the
// jobs and the stop and is never held while anything else is called.
class job_queue {
 public:
  job_queue() = default;
  // Lets go of the jobs left, front first: each job's turn waits for the
  // turns before it, and a deque destroys its elements in another order.
  ~job_queue();
  job_queue(const job_queue&) = delete;
  job_queue& operator=(const job_queue&) = delete;

  // Appends a job, whose turn is taken. A job already journaled comes
  // before any that is not.
  void push(std::unique_ptr<ban_job> job);

  // Waits for jobs not yet journaled (or stop()), then returns the first
  // `most` of them. Empty once stopped with none left.
  std::vector<ban_job*> to_journal(std::size_t most);

  // The first `n` jobs that to_journal() returned are journaled.
  void journaled(std::size_t n);

  // Waits for a journaled job (or stop()), then returns the first `most`
  // of them, which stay queued. Empty once stopped with none left, or once
  // the stop's time is over.
  std::vector<ban_job*> next(std::size_t most);

  // Removes the first `n` jobs, carried out, and hands them back.
  std::vector<std::unique_ptr<ban_job>> finish(std::size_t n);

  // Waits `seconds`, less if stop() is called meanwhile; true once stopping.
  bool wait_stop(double seconds);

  // The journal's writer has ended: once stopping, next() waits for no job
  // that is not journaled.
  void journal_ended();

  // Ends the waiting of to_journal() once every job is journaled, and of
  // next() once no job is left or `seconds` have passed.
  void stop(double seconds);

  // How many jobs would ban `address` (firewall_address()).
  std::uint32_t pending_users(const std::string& address) const;

  // How many jobs there are, and when the oldest was decided (0: none).
  std::size_t size(std::int64_t& oldest_decided) const;

  // Waits until every job of a place before `place` is carried out.
  void wait_past(std::uint64_t place) const;

  // Whether stop() was called.
  bool stopped() const;

  // Waits until none is left, `seconds` at most; true when none is.
  bool wait_empty(double seconds) const;

 private:
  // A journaled job is there, or, once stopping, none will be.
  bool ready() const REQUIRES(jobs_mtx);

  mutable mutex jobs_mtx;
  std::deque<std::unique_ptr<ban_job>> jobs GUARDED_BY(jobs_mtx);
  std::size_t written GUARDED_BY(jobs_mtx) = 0;  // the front jobs that are journaled
  bool stopping GUARDED_BY(jobs_mtx) = false;
  bool journal_done GUARDED_BY(jobs_mtx) = false;
  std::chrono::steady_clock::time_point stop_by
      GUARDED_BY(jobs_mtx);                  // once stopping: when next() gives up
  std::condition_variable job_added;         // a job came, or stopping was set
  std::condition_variable job_written;       // jobs were journaled, or stopping was set
  mutable std::condition_variable job_done;  // front jobs were carried out
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_JOB_QUEUE_HPP
