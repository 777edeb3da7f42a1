// The ban manager: counting failures, deciding bans, the one index of the
// ban list that is_banned reads, health, events, and the ban list in memory
// and on disk. The firewall thread lives in firewall_thread.cpp, the expiry
// worker and the lifts in expiry_worker.cpp, the commands in firewall.cpp,
// the file's format and its replacement in ban_list.cpp, the never-ban list
// in networks.cpp.
#include "fenlock/fenlock.hpp"

#include <ctime>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "ban_job.hpp"
#include "ban_list.hpp"
#include "firewall.hpp"
#include "fleet.hpp"
#include "networks.hpp"

namespace vornik {
namespace {

_settings four_arguments(std::uint32_t ban_minutes, std::uint32_t window_minutes,
                         std::uint32_t limit, const std::string& db_path) {
  _settings s;
  s.ban_minutes = ban_minutes;
  s.window_minutes = window_minutes;
  s.limit = limit;
  s.db_path = db_path;
  s.never_ban.clear();
  return s;
}

// The setup file's path goes on a command line split at its spaces.
const std::string& checked_setup(const _settings& s) {
  if (s.firewall == _firewall_path::nftables &&
      (s.nft_setup.empty() || s.nft_setup[0] != '/' ||
       s.nft_setup.find_first_of(" \t\n\r\f\v") != std::string::npos)) {
    throw std::invalid_argument(
        "the nftables setup file must be an absolute path without spaces: " + s.nft_setup);
  }
  return s.nft_setup;
}

}  // namespace

fenlock::fenlock(const std::uint32_t& ban_minutes, const std::uint32_t& window_minutes,
                 const std::uint32_t& limit, const std::string& db_path)
    : fenlock(four_arguments(ban_minutes, window_minutes, limit, db_path)) {}

fenlock::fenlock(const _settings& settings)
    : ban_duration(std::int64_t{settings.ban_minutes} * 60),
      fail_interval(settings.window_minutes > std::numeric_limits<std::uint32_t>::max() / 60
                        ? std::numeric_limits<std::uint32_t>::max()
                        : settings.window_minutes * 60),
      fail_limit(settings.limit),
      db_path(settings.db_path),
      never_ban(std::make_unique<const internal::networks>(settings.never_ban)),
      on_event(settings.on_event),
      firewall_path(settings.firewall),
      nft_setup(checked_setup(settings)) {
  load_db();
  if (settings.fleet.enabled) {
    fleet = std::make_unique<fleet_link>(*this, settings.fleet, fail_limit, fail_interval,
                                         ban_duration);
  }
  if (firewall_path == _firewall_path::nftables) {
    // The start's job: the setup file, then the listed bans back in the sets.
    auto start = std::make_unique<ban_job>();
    start->restore = true;
    start->decided = static_cast<std::int64_t>(std::time(nullptr));
    start->turn.emplace();
    jobs.push_back(std::move(start));
  }
  if (on_event) events_thread = std::thread(&fenlock::events_loop, this);
  try {
    firewall = std::thread(&fenlock::firewall_loop, this);
    worker = std::async(std::launch::async, expiry_loop{this});
    if (fleet) fleet->start();
  } catch (...) {
    if (fleet) fleet->stop();
    if (firewall.joinable()) stop_firewall();
    if (events_thread.joinable()) {
      {
        std::lock_guard<std::mutex> lock(events_mtx);
        events_stopping = true;
      }
      event_added.notify_all();
      events_thread.join();
    }
    throw;
  }
}

fenlock::~fenlock() {
  if (fleet) fleet->stop();  // no fleet ban comes in from here on
  stop_firewall();           // carries out what was decided
  running = false;
  if (worker.valid()) worker.wait();
  if (events_thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(events_mtx);
      events_stopping = true;
    }
    event_added.notify_all();
    events_thread.join();  // hands on the events that are left
  }
}

void fenlock::stop_firewall() {
  {
    std::lock_guard<std::mutex> lock(jobs_mtx);
    stopping = true;
  }
  job_added.notify_all();
  firewall.join();
}

void fenlock::fail(const std::string& ip) {
  if (never_ban->contains(ip)) return;
  if (fleet) fleet->failure(ip);
  {
    std::lock_guard<std::mutex> lock(fail_mtx);
    const auto record = failed.try_emplace(ip).first;
    _fail& f = record->second;
    if (f.count == 0) {
      f.count = 1;
      f.start = std::time(nullptr);
      return;
    }
    if (++f.count < fail_limit) return;
    failed.erase(record);
  }
  // The decision's table work under locks of its own, so that the failure
  // lock is held for the count alone.
  decide_ban(ip, nullptr);
}

bool fenlock::unfail(const std::string& ip) {
  std::lock_guard<std::mutex> lock(fail_mtx);
  return failed.erase(ip) > 0;
}

bool fenlock::is_banned(const std::string& ip) const {
  {
    std::shared_lock<std::shared_mutex> lock(listed_mtx);
    if (listed.find(ip) == listed.end()) return false;
  }
  return !never_ban->contains(ip);  // a loaded ban of such an address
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
  if (fleet) fleet->fill(h);
  std::lock_guard<std::mutex> lock(jobs_mtx);
  h.pending = jobs.size();
  if (!jobs.empty()) {
    h.oldest_pending_seconds =
        std::difftime(std::time(nullptr), static_cast<std::time_t>(jobs.front()->decided));
  }
  return h;
}

void fenlock::count_ban(ban_outcome outcome, const _reply& reply, bool firewall_inactive) {
  std::lock_guard<std::mutex> lock(health_mtx);
  ++healthy.bans;
  healthy.last_command_ok = outcome != ban_outcome::failed;
  healthy.firewall_inactive = firewall_inactive;
  if (outcome == ban_outcome::left_to_operator) ++healthy.bans_left_to_operator;
  if (outcome != ban_outcome::failed) return;
  ++healthy.bans_failed;
  healthy.last_failure = reply;
  healthy.last_failure.time = static_cast<std::int64_t>(std::time(nullptr));
}

void fenlock::count_lift(bool ok, bool command_ran, const _reply& reply, bool firewall_inactive) {
  std::lock_guard<std::mutex> lock(health_mtx);
  if (command_ran) {
    healthy.last_command_ok = ok;
    healthy.firewall_inactive = firewall_inactive;
  }
  if (ok) {
    ++healthy.lifts;
    return;
  }
  ++healthy.lifts_failed;
  healthy.last_failure = reply;
  healthy.last_failure.time = static_cast<std::int64_t>(std::time(nullptr));
}

void fenlock::report(_event_kind kind, const std::string& ip, const _reply& reply,
                     bool firewall_inactive) {
  if (!on_event) return;
  _event e;
  e.kind = kind;
  e.ip = ip;
  e.address = internal::firewall_address(ip);
  e.time = static_cast<std::int64_t>(std::time(nullptr));
  e.reply = reply.text;
  e.firewall_inactive = firewall_inactive;
  {
    std::lock_guard<std::mutex> lock(events_mtx);
    events.push_back(std::move(e));
  }
  event_added.notify_one();
}

void fenlock::events_loop() {
  for (;;) {
    _event e;
    {
      std::unique_lock<std::mutex> lock(events_mtx);
      event_added.wait(lock, [this] { return !events.empty() || events_stopping; });
      if (events.empty()) return;
      e = std::move(events.front());
      events.pop_front();
    }
    try {
      on_event(e);
    } catch (...) {
      std::lock_guard<std::mutex> lock(health_mtx);
      ++healthy.event_errors;
    }
  }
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

std::uint32_t fenlock::pending_users(const std::string& address) const {
  std::lock_guard<std::mutex> queue(jobs_mtx);
  std::uint32_t users = 0;
  for (const auto& job : jobs) users += internal::firewall_address(job->ip) == address;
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
  left_to_operator.assign(banned.size(), false);
  for (const _ban& b : banned) list(b.ip);
}

bool fenlock::update_db() {
  if (operator_rules.empty()) {
    return internal::replace_file(db_path, internal::format_ban_list(banned));
  }
  // Bans left to an operator's rule stay out of the file: after a restart
  // nothing lists them, so nothing deletes that rule.
  std::vector<_ban> ours;
  ours.reserve(banned.size());
  for (std::size_t i = 0; i < banned.size(); ++i) {
    if (!left_to_operator[i]) ours.push_back(banned[i]);
  }
  return internal::replace_file(db_path, internal::format_ban_list(ours));
}

void fenlock::erase_entry(std::size_t pos) {
  const std::string ip = banned[pos].ip;
  banned.erase(banned.begin() + static_cast<std::ptrdiff_t>(pos));
  left_to_operator.erase(left_to_operator.begin() + static_cast<std::ptrdiff_t>(pos));
  const std::string address = internal::firewall_address(ip);
  std::unique_lock<std::shared_mutex> listing(listed_mtx);
  unlist(ip);
  if (!address.empty() && rule_users(address) == 0) {
    operator_rules.erase(address);
    element_ends.erase(address);
  }
}

bool fenlock::may_stand(const std::string& address) const {
  if (firewall_path == _firewall_path::ufw) return true;
  const auto end = element_ends.find(address);
  return end != element_ends.end() && end->second > static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace vornik
