// The manager's firewall thread: decided bans wait here in the order of
// their places in the process's command queue, and are carried out one at a
// time off the callers' threads: the deny command, the list entry and the
// rewrite of the file.
#include <ctime>

#include "ban_job.hpp"
#include "firewall.hpp"

namespace vornik {

bool fenlock::ban(const std::string& ip) {
  std::promise<bool> done;
  std::future<bool> answer = done.get_future();
  if (!decide_ban(ip, &done)) return false;
  return answer.get();
}

bool fenlock::decide_ban(const std::string& ip, std::promise<bool>* done) {
  if (internal::firewall_address(ip).empty()) return false;
  auto job = std::make_unique<ban_job>();
  job->ip = ip;
  job->decided = static_cast<std::int64_t>(std::time(nullptr));
  job->done = done;
  {
    // From here on the text counts as banned, a lift of the same rule keeps
    // it, and the place taken here runs this command after every command
    // decided before.
    std::unique_lock<std::shared_mutex> lock(listed_mtx);
    list(ip);
    job->turn.emplace();
    std::lock_guard<std::mutex> queue(jobs_mtx);
    jobs.push_back(std::move(job));
  }
  job_added.notify_one();
  return true;
}

void fenlock::firewall_loop() {
  for (;;) {
    ban_job* job;
    {
      std::unique_lock<std::mutex> lock(jobs_mtx);
      job_added.wait(lock, [this] { return !jobs.empty() || stopping; });
      if (jobs.empty()) return;  // stopping, and nothing is left
      job = jobs.front().get();
    }
    const bool ok = carry_out(*job);
    std::unique_ptr<ban_job> finished;
    {
      std::lock_guard<std::mutex> lock(jobs_mtx);
      finished = std::move(jobs.front());
      jobs.pop_front();
    }
    job_done.notify_all();
    if (finished->done != nullptr) finished->done->set_value(ok);
  }
}

bool fenlock::carry_out(ban_job& job) {
  _reply reply;
  bool ok = ufw_ban(job.ip, *job.turn, reply);
  count(true, ok, reply);
  std::lock_guard<std::mutex> lock(ban_mtx);
  banned.push_back(_ban{job.ip, static_cast<std::int64_t>(std::time(nullptr))});
  if (ok) ok = update_db();
  return ok;
}

bool fenlock::wait_idle(double seconds) const {
  std::unique_lock<std::mutex> lock(jobs_mtx);
  return job_done.wait_for(lock, std::chrono::duration<double>(seconds),
                           [this] { return jobs.empty(); });
}

}  // namespace vornik
