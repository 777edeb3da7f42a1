// The manager's firewall thread: decided bans wait here in the order of
// their places in the process's command queue, and are carried out off the
// callers' threads: the command, the list entry and the rewrite of the file.
// With ufw one ban at a time, here; with nftables every waiting ban in one
// batch (nftables_path.cpp).
#include <ctime>
#include <vector>

#include "ban_job.hpp"
#include "firewall.hpp"
#include "fleet.hpp"
#include "networks.hpp"

namespace vornik {

bool fenlock::ban(const std::string& ip) {
  if (never_ban->contains(ip)) return false;
  std::promise<bool> done;
  std::future<bool> answer = done.get_future();
  if (!decide_ban(ip, &done)) return false;
  return answer.get();
}

bool fenlock::decide_ban(const std::string& ip, std::promise<bool>* done) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (!queue_ban(ip, done, 0)) return false;
  if (fleet) fleet->banned(ip, now);
  return true;
}

bool fenlock::decide_fleet_ban(const std::string& ip, std::int64_t start) {
  if (never_ban->contains(ip) || is_banned(ip)) return false;
  return queue_ban(ip, nullptr, start);
}

bool fenlock::queue_ban(const std::string& ip, std::promise<bool>* done, std::int64_t start) {
  if (internal::firewall_address(ip).empty()) return false;
  auto job = std::make_unique<ban_job>();
  job->ip = ip;
  job->decided = static_cast<std::int64_t>(std::time(nullptr));
  job->start = start;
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
  report(_event_kind::ban_decided, ip);
  return true;
}

void fenlock::firewall_loop() {
  for (;;) {
    // ufw takes one ban per command; nftables takes every job waiting.
    std::vector<ban_job*> batch;
    {
      std::unique_lock<std::mutex> lock(jobs_mtx);
      job_added.wait(lock, [this] { return !jobs.empty() || stopping; });
      if (jobs.empty()) return;  // stopping, and nothing is left
      const std::size_t n = firewall_path == _firewall_path::ufw ? 1 : jobs.size();
      for (std::size_t i = 0; i < n; ++i) batch.push_back(jobs[i].get());
    }
    const std::vector<bool> answers = firewall_path == _firewall_path::ufw
                                          ? std::vector<bool>{carry_out(*batch.front())}
                                          : carry_out_batch(batch);
    std::vector<std::unique_ptr<ban_job>> finished;
    {
      std::lock_guard<std::mutex> lock(jobs_mtx);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        finished.push_back(std::move(jobs.front()));
        jobs.pop_front();
      }
    }
    job_done.notify_all();
    for (std::size_t i = 0; i < finished.size(); ++i) {
      if (finished[i]->done != nullptr) finished[i]->done->set_value(answers[i]);
    }
    // The later jobs' turns are passed on in order: their commands ran in
    // the first one's.
    for (std::unique_ptr<ban_job>& job : finished) job.reset();
  }
}

namespace {

bool starts_with(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

}  // namespace

bool fenlock::carry_out(ban_job& job) {
  _reply reply;
  const bool command_ok = ufw_ban(job.ip, *job.turn, reply);
  bool ok = command_ok;
  // ufw disabled stores the rule, which applies once it is enabled.
  const bool inactive = ok && starts_with(reply.text, "Rules updated");
  const std::string address = internal::firewall_address(job.ip);
  std::unique_lock<std::mutex> lock(ban_mtx);
  bool operators = false;
  if (ok && starts_with(reply.text, "Skipping inserting existing rule")) {
    // The rule was there before this ban. It is the library's if a lift
    // left it standing for a ban still pending, or if a listed ban of the
    // library's made it; a pending ban has made nothing.
    if (kept_for_pending.erase(address) > 0) {
      operators = false;
    } else if (operator_rules.count(address) > 0) {
      operators = true;
    } else {
      std::shared_lock<std::shared_mutex> listing(listed_mtx);
      operators = rule_users(address) == pending_users(address);
    }
    if (operators) operator_rules.insert(address);
  }
  banned.push_back(
      _ban{job.ip, job.start != 0 ? job.start : static_cast<std::int64_t>(std::time(nullptr))});
  left_to_operator.push_back(operators);
  if (ok && !operators) ok = update_db();  // such a ban is not in the file
  lock.unlock();
  const ban_outcome outcome = !command_ok ? ban_outcome::failed
                              : operators ? ban_outcome::left_to_operator
                                          : ban_outcome::in_place;
  count_ban(outcome, reply, inactive);
  report(outcome == ban_outcome::failed             ? _event_kind::ban_failed
         : outcome == ban_outcome::left_to_operator ? _event_kind::ban_left_to_operator
                                                    : _event_kind::ban_in_place,
         job.ip, reply, inactive);
  return ok && !operators;
}

bool fenlock::wait_idle(double seconds) const {
  std::unique_lock<std::mutex> lock(jobs_mtx);
  return job_done.wait_for(lock, std::chrono::duration<double>(seconds),
                           [this] { return jobs.empty(); });
}

}  // namespace vornik
