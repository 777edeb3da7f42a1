// The expiry worker: waits about a minute, then lifts every ban whose time
// is up and forgets failure windows that are over. Lifts run their delete
// commands on the worker's own thread, in their places in the process's
// command queue.
#include <unistd.h>

#include <ctime>
#include <optional>

#include "fenlock/fenlock.hpp"
#include "firewall.hpp"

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

bool fenlock::unban(std::size_t pos, bool& kept) {
  kept = false;
  std::string ip;
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    ip = banned[pos].ip;
  }
  const std::string address = internal::firewall_address(ip);
  // A text that is no address has no rule, and a rule that another listed or
  // pending ban needs stays: no command for either.
  std::optional<internal::command_turn> turn;
  if (!address.empty()) {
    std::unique_lock<std::shared_mutex> lock(listed_mtx);
    if (rule_users(address) == 1) turn.emplace();
  }
  _reply reply;
  if (turn) {
    const bool ok = ufw_unban(ip, *turn, reply);
    count(false, ok, reply);
    if (!ok) {
      kept = true;  // the rule may still stand: tried again at the next sweep
      return false;
    }
  } else {
    count(false, true, reply);
  }
  std::lock_guard<std::mutex> lock(ban_mtx);
  banned.erase(banned.begin() + static_cast<std::ptrdiff_t>(pos));
  {
    std::unique_lock<std::shared_mutex> listing(listed_mtx);
    unlist(ip);
  }
  return update_db();
}

void fenlock::sweep() {
  for (std::size_t pos = 0;;) {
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
