// The ban manager: counting failures, deciding bans, the one index of the
// ban list that is_banned reads, health, and the ban list in memory and on
// disk. The firewall thread lives in firewall_thread.cpp, the expiry worker
// in expiry_worker.cpp, the commands in firewall.cpp, the file's format and
// its replacement in ban_list.cpp.
#include "fenlock/fenlock.hpp"

#include <ctime>
#include <fstream>
#include <limits>

#include "ban_job.hpp"
#include "ban_list.hpp"
#include "firewall.hpp"

namespace vornik {

fenlock::fenlock(const std::uint32_t& ban_minutes, const std::uint32_t& window_minutes,
                 const std::uint32_t& limit, const std::string& db_path)
    : ban_duration(std::int64_t{ban_minutes} * 60),
      fail_interval(window_minutes > std::numeric_limits<std::uint32_t>::max() / 60
                        ? std::numeric_limits<std::uint32_t>::max()
                        : window_minutes * 60),
      fail_limit(limit),
      db_path(db_path) {
  load_db();
  firewall = std::thread(&fenlock::firewall_loop, this);
  try {
    worker = std::async(std::launch::async, expiry_loop{this});
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(jobs_mtx);
      stopping = true;
    }
    job_added.notify_all();
    firewall.join();
    throw;
  }
}

fenlock::~fenlock() {
  {
    std::lock_guard<std::mutex> lock(jobs_mtx);
    stopping = true;
  }
  job_added.notify_all();
  firewall.join();  // carries out what was decided
  running = false;
  if (worker.valid()) worker.wait();
}

void fenlock::fail(const std::string& ip) {
  std::lock_guard<std::mutex> lock(fail_mtx);
  const auto record = failed.try_emplace(ip).first;
  _fail& f = record->second;
  if (f.count == 0) {
    f.count = 1;
    f.start = std::time(nullptr);
    return;
  }
  if (++f.count >= fail_limit) {
    failed.erase(record);
    decide_ban(ip, nullptr);
  }
}

bool fenlock::unfail(const std::string& ip) {
  std::lock_guard<std::mutex> lock(fail_mtx);
  return failed.erase(ip) > 0;
}

bool fenlock::is_banned(const std::string& ip) const {
  std::shared_lock<std::shared_mutex> lock(listed_mtx);
  return listed.find(ip) != listed.end();
}

std::vector<_ban> fenlock::bans() const {
  std::lock_guard<std::mutex> lock(ban_mtx);
  return banned;
}

_health fenlock::health() const {
  _health h;
  {
    std::lock_guard<std::mutex> lock(health_mtx);
    h = healthy;
  }
  std::lock_guard<std::mutex> lock(jobs_mtx);
  h.pending = jobs.size();
  if (!jobs.empty()) {
    h.oldest_pending_seconds =
        std::difftime(std::time(nullptr), static_cast<std::time_t>(jobs.front()->decided));
  }
  return h;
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

namespace {

// True when `ip`, if it is an address at all, is spelled as its rule names
// it; otherwise `address` is set to the rule's address. A text without a
// colon is an IPv4 address as it stands or no address, so it needs no
// conversion.
bool rule_spelling(const std::string& ip, std::string& address) {
  if (ip.find(':') == std::string::npos) return true;
  address = internal::firewall_address(ip);
  return address.empty() || address == ip;
}

}  // namespace

std::uint32_t fenlock::rule_users(const std::string& address) const {
  std::uint32_t users = 0;
  if (const auto own = listed.find(address); own != listed.end()) users += own->second;
  if (const auto other = spellings.find(address); other != spellings.end()) users += other->second;
  return users;
}

void fenlock::list(const std::string& ip) {
  ++listed[ip];
  std::string address;
  if (!rule_spelling(ip, address)) ++spellings[address];
}

void fenlock::unlist(const std::string& ip) {
  if (const auto own = listed.find(ip); own != listed.end() && --own->second == 0) {
    listed.erase(own);
  }
  std::string address;
  if (rule_spelling(ip, address)) return;
  if (const auto other = spellings.find(address);
      other != spellings.end() && --other->second == 0) {
    spellings.erase(other);
  }
}

void fenlock::load_db() {
  std::ifstream in(db_path);
  if (in) internal::read_ban_list(in, banned);
  for (const _ban& b : banned) list(b.ip);
}

bool fenlock::update_db() {
  return internal::replace_file(db_path, internal::format_ban_list(banned));
}

}  // namespace vornik
