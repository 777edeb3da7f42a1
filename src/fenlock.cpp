// The ban manager: counting failures, banning and lifting, keeping the ban
// list in memory and on disk, and the expiry worker. The firewall commands
// live in firewall.cpp, the file's format and its replacement in ban_list.cpp.
#include "fenlock/fenlock.hpp"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <limits>

#include "ban_list.hpp"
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

fenlock::fenlock(const std::uint32_t& ban_minutes, const std::uint32_t& window_minutes,
                 const std::uint32_t& limit, const std::string& db_path)
    : ban_duration(std::int64_t{ban_minutes} * 60),
      fail_interval(window_minutes > std::numeric_limits<std::uint32_t>::max() / 60
                        ? std::numeric_limits<std::uint32_t>::max()
                        : window_minutes * 60),
      fail_limit(limit),
      db_path(db_path) {
  load_db();
  worker = std::async(std::launch::async, expiry_loop{this});
}

fenlock::~fenlock() {
  running = false;
  if (worker.valid()) worker.wait();
}

void fenlock::fail(const std::string& ip) {
  std::lock_guard<fair_mutex> lock(fail_mtx);
  const auto record = failed.try_emplace(ip).first;
  _fail& f = record->second;
  if (f.count == 0) {
    f.count = 1;
    f.start = std::time(nullptr);
    return;
  }
  if (++f.count >= fail_limit) {
    fail_mtx.hold_long();
    ban(ip);
    failed.erase(record);
  }
}

bool fenlock::unfail(const std::string& ip) {
  std::lock_guard<fair_mutex> lock(fail_mtx);
  return failed.erase(ip) > 0;
}

bool fenlock::ban(const std::string& ip) {
  const std::string address = internal::firewall_address(ip);
  if (address.empty()) return false;
  std::unique_lock<std::mutex> lock(ban_mtx);
  // From here on the text counts as banned, a lift of the same rule keeps it,
  // and the place taken here runs this command after every lift decided
  // before.
  {
    std::lock_guard<std::mutex> listing(listed_mtx);
    ++listed[ip];
  }
  ++needed[address];
  internal::command_turn turn;
  lock.unlock();
  _reply reply;
  bool ok = ufw_ban(ip, turn, reply);
  count(true, ok, reply);
  lock.lock();
  banned.push_back(_ban{ip, static_cast<std::int64_t>(std::time(nullptr))});
  if (ok) ok = update_db();
  return ok;
}

bool fenlock::unban(std::size_t pos, bool& kept) {
  kept = false;
  std::unique_lock<std::mutex> lock(ban_mtx);
  const std::string ip = banned[pos].ip;
  const std::string address = internal::firewall_address(ip);
  // A text that is no address has no rule, and a rule that another listed or
  // pending ban needs stays: no command for either.
  _reply reply;
  if (!address.empty() && needed[address] == 1) {
    internal::command_turn turn;
    lock.unlock();
    const bool ok = ufw_unban(ip, turn, reply);
    count(false, ok, reply);
    lock.lock();
    if (!ok) {
      kept = true;  // the rule may still stand: tried again at the next sweep
      return false;
    }
  } else {
    count(false, true, reply);
  }
  banned.erase(banned.begin() + static_cast<std::ptrdiff_t>(pos));
  if (!address.empty() && --needed[address] == 0) needed.erase(address);
  {
    std::lock_guard<std::mutex> listing(listed_mtx);
    if (--listed[ip] == 0) listed.erase(ip);
  }
  return update_db();
}

void fenlock::count(bool ban, bool ok, const _reply& reply) {
  std::lock_guard<std::mutex> lock(health_mtx);
  if (ban) ++healthy.bans;
  if (ok) {
    if (!ban) ++healthy.lifts;
    return;
  }
  ++(ban ? healthy.bans_failed : healthy.lifts_failed);
  healthy.last_failure = reply;
  healthy.last_failure.time = static_cast<std::int64_t>(std::time(nullptr));
}

bool fenlock::is_banned(const std::string& ip) const {
  std::lock_guard<std::mutex> lock(listed_mtx);
  return listed.find(ip) != listed.end();
}

std::vector<_ban> fenlock::bans() const {
  std::lock_guard<std::mutex> lock(ban_mtx);
  return banned;
}

_health fenlock::health() const {
  std::lock_guard<std::mutex> lock(health_mtx);
  return healthy;
}

void fenlock::load_db() {
  std::ifstream in(db_path);
  if (in) internal::read_ban_list(in, banned);
  for (const _ban& b : banned) {
    ++listed[b.ip];
    const std::string address = internal::firewall_address(b.ip);
    if (!address.empty()) ++needed[address];
  }
}

bool fenlock::update_db() {
  return internal::replace_file(db_path, internal::format_ban_list(banned));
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
  std::lock_guard<fair_mutex> lock(fail_mtx);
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
