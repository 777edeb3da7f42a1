// The expiry worker and the lifts: the worker waits about a minute, then
// lifts every ban whose time is up and forgets failure windows that are
// over; lift() ends the bans of one address at once. Lifts run their delete
// commands on their caller's thread, in their places in the process's
// command queue, one lift at a time.
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <vector>

#include "ban_job.hpp"
#include "fenlock/fenlock.hpp"
#include "firewall.hpp"
#include "fleet.hpp"

namespace vornik {
namespace {

// Waits `seconds` in one-second sleeps, or less once `running` turns false:
// at least one sleep, and a cleared flag is noticed within about a second.
void sleep_if(const std::uint32_t& seconds, const std::atomic<bool>& running) {
  const std::time_t start = std::time(nullptr);
  do {
    ::sleep(1);
  } while (std::difftime(std::time(nullptr), start) < seconds && running);
}

}  // namespace

bool fenlock::delete_rule(const std::string& ip, internal::command_turn& turn, _reply& reply,
                          bool& firewall_inactive) {
  const bool ok = firewall_path == _firewall_path::ufw ? ufw_unban(ip, turn, reply)
                                                       : nft_delete(ip, turn, reply);
  firewall_inactive = ok && reply.text.rfind("Rules updated", 0) == 0;
  if (!ok) {
    count_lift(false, true, reply, false);
    report(_event_kind::lift_failed, ip, reply);
  }
  return ok;
}

bool fenlock::unban(std::size_t pos, bool& kept) {
  kept = false;
  std::string ip;
  bool operators;
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    ip = banned[pos].ip;
    operators = left_to_operator[pos];
  }
  const std::string address = internal::firewall_address(ip);
  // A text that is no address has no rule, a rule that another listed or
  // pending ban needs stays, and an operator's rule is never deleted: no
  // command for any of them.
  std::optional<internal::command_turn> turn;
  if (!address.empty() && !operators) {
    std::lock_guard<std::mutex> lock(ban_mtx);
    std::unique_lock<std::shared_mutex> listing(listed_mtx);
    const std::uint32_t users = rule_users(address);
    if (operator_rules.count(address) == 0) {
      if (users == 1) {
        if (may_stand(address)) turn.emplace();
      } else if (users - pending_users(address) == 1) {
        kept_for_pending.insert(address);  // only bans still pending need it now
      }
    }
  }
  _reply reply;
  bool inactive = false;
  if (turn && !delete_rule(ip, *turn, reply, inactive)) {
    kept = true;  // the rule may still stand: tried again at the next sweep
    return false;
  }
  bool ok;
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    if (turn) kept_for_pending.erase(address);  // the rule is gone
    erase_entry(pos);
    ok = update_db();
  }
  count_lift(true, turn.has_value(), reply, inactive);
  report(_event_kind::lift_done, ip, reply, inactive);
  return ok;
}

bool fenlock::lift(const std::string& ip) {
  const bool ok = lift_listed(ip);
  if (ok && fleet) fleet->lifted(ip);
  return ok;
}

void fenlock::lift_fleet_ban(const std::string& address) {
  std::vector<std::string> texts;
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    for (const _ban& b : banned) {
      if (internal::firewall_address(b.ip) == address &&
          std::find(texts.begin(), texts.end(), b.ip) == texts.end()) {
        texts.push_back(b.ip);
      }
    }
  }
  for (const std::string& ip : texts) lift_listed(ip);
}

bool fenlock::lift_listed(const std::string& ip) {
  std::lock_guard<std::mutex> lifting(lift_mtx);  // no sweep removes entries meanwhile
  // A place after every ban decided before: once it is this lift's turn and
  // those bans are listed, every ban of `ip` decided so far is in `banned`.
  std::optional<internal::command_turn> turn;
  {
    std::unique_lock<std::shared_mutex> listing(listed_mtx);
    if (listed.find(ip) == listed.end()) return false;
    turn.emplace();
  }
  turn->wait();
  {
    std::unique_lock<std::mutex> lock(jobs_mtx);
    job_done.wait(lock,
                  [&] { return jobs.empty() || jobs.front()->turn->number() > turn->number(); });
  }
  const std::string address = internal::firewall_address(ip);
  std::vector<std::size_t> positions;
  bool run_delete = false;
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    bool any_operators = false;
    for (std::size_t pos = 0; pos < banned.size(); ++pos) {
      if (banned[pos].ip != ip) continue;
      positions.push_back(pos);
      any_operators = any_operators || left_to_operator[pos];
    }
    if (positions.empty()) return false;
    std::shared_lock<std::shared_mutex> listing(listed_mtx);
    const bool librarys = !address.empty() && !any_operators && operator_rules.count(address) == 0;
    const std::uint32_t users = librarys ? rule_users(address) : 0;
    run_delete = librarys && users == positions.size() && may_stand(address);
    if (librarys && users != positions.size() &&
        users - pending_users(address) == positions.size()) {
      kept_for_pending.insert(address);  // only bans still pending need it now
    }
  }
  _reply reply;
  bool inactive = false;
  if (run_delete && !delete_rule(ip, *turn, reply, inactive)) return false;
  turn.reset();  // passes the turn on if no command ran
  bool ok;
  {
    // Only appends happened meanwhile, so the positions still hold.
    std::lock_guard<std::mutex> lock(ban_mtx);
    if (run_delete) kept_for_pending.erase(address);  // the rule is gone
    for (auto pos = positions.rbegin(); pos != positions.rend(); ++pos) erase_entry(*pos);
    ok = update_db();
  }
  for (std::size_t n = 0; n < positions.size(); ++n) {
    count_lift(true, run_delete && n == 0, reply, inactive);
    report(_event_kind::lift_done, ip, reply, inactive);
  }
  {
    std::lock_guard<std::mutex> lock(fail_mtx);
    failed.erase(ip);
  }
  return ok;
}

void fenlock::sweep() {
  for (std::size_t pos = 0;;) {
    std::lock_guard<std::mutex> lifting(lift_mtx);  // `pos` holds while it is held
    std::int64_t start;
    {
      std::lock_guard<std::mutex> lock(ban_mtx);
      if (pos >= banned.size()) break;
      start = banned[pos].start;
    }
    const double elapsed = std::difftime(std::time(nullptr), static_cast<std::time_t>(start));
    bool kept = true;
    if (elapsed >= static_cast<double>(ban_duration)) unban(pos, kept);
    // A lifted entry's successor moves up into `pos`.
    if (kept) ++pos;
  }
  std::lock_guard<std::mutex> lock(fail_mtx);
  for (auto record = failed.begin(); record != failed.end();) {
    const double elapsed =
        std::difftime(std::time(nullptr), static_cast<std::time_t>(record->second.start));
    if (elapsed >= fail_interval) {
      record = failed.erase(record);
    } else {
      ++record;
    }
  }
}

void fenlock::expiry_loop::operator()() const {
  while (self->running) {
    sleep_if(60, self->running);
    self->sweep();
  }
}

}  // namespace vornik
