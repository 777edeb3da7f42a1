// The firewall thread's queue of decided bans.
#include "job_queue.hpp"

#include <chrono>
#include <cstddef>

namespace vornik {
namespace internal {

void job_queue::push(std::unique_ptr<ban_job> job) {
  {
    std::lock_guard<std::mutex> lock(jobs_mtx);
    jobs.push_back(std::move(job));
  }
  job_added.notify_one();
}

std::vector<ban_job*> job_queue::next(std::size_t most) {
  std::unique_lock<std::mutex> lock(jobs_mtx);
  job_added.wait(lock, [this] { return !jobs.empty() || stopping; });
  std::vector<ban_job*> batch;
  for (std::size_t i = 0; i < jobs.size() && i < most; ++i) batch.push_back(jobs[i].get());
  return batch;
}

std::vector<std::unique_ptr<ban_job>> job_queue::finish(std::size_t n) {
  std::vector<std::unique_ptr<ban_job>> finished;
  {
    std::lock_guard<std::mutex> lock(jobs_mtx);
    for (std::size_t i = 0; i < n; ++i) {
      finished.push_back(std::move(jobs.front()));
      jobs.pop_front();
    }
  }
  job_done.notify_all();
  return finished;
}

void job_queue::stop() {
  {
    std::lock_guard<std::mutex> lock(jobs_mtx);
    stopping = true;
  }
  job_added.notify_all();
}

std::uint32_t job_queue::pending_users(const std::string& address) const {
  std::lock_guard<std::mutex> lock(jobs_mtx);
  std::uint32_t users = 0;
  for (const auto& job : jobs) users += firewall_address(job->ip) == address;
  return users;
}

std::size_t job_queue::size(std::int64_t& oldest_decided) const {
  std::lock_guard<std::mutex> lock(jobs_mtx);
  oldest_decided = jobs.empty() ? 0 : jobs.front()->decided;
  return jobs.size();
}

void job_queue::wait_past(std::uint64_t place) const {
  std::unique_lock<std::mutex> lock(jobs_mtx);
  job_done.wait(lock, [&] { return jobs.empty() || jobs.front()->turn->number() > place; });
}

bool job_queue::wait_empty(double seconds) const {
  std::unique_lock<std::mutex> lock(jobs_mtx);
  return job_done.wait_for(lock, std::chrono::duration<double>(seconds),
                           [this] { return jobs.empty(); });
}

}  // namespace internal
}  // namespace vornik
