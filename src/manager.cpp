// The ban manager's construction and wiring, its decisions, its health and
// its stop. The decisions run on their callers' threads (fail(), ban(), the
// fleet's listener, the control socket's), each under decide_mtx alone; the
// lock rule is in manager.hpp. The journal's writer and the firewall thread
// are in manager_firewall_thread.cpp; the lifts, the sweep and the checks of
// the firewall in manager_lifts.cpp.
#include "manager.hpp"

#include <grp.h>
#include <unistd.h>

#include <ctime>
#include <stdexcept>

#include "control_server.hpp"
#include "firewall.hpp"
#include "fleet_link.hpp"
#include "settings_rules.hpp"
#include "system_calls.hpp"

namespace vornik {
namespace internal {
namespace {

// The setup file's path goes on a command line split at its spaces.
const std::string& checked_setup(const _settings& s) {
  if (s.firewall == _firewall_path::nftables && !command_path(s.nft_setup)) {
    throw std::invalid_argument(std::string("the nftables setup file ") + command_path_rule + ": " +
                                s.nft_setup);
  }
  return s.nft_setup;
}

// The id of the group named for `what` (the ban list's, the control
// socket's); -1 for none.
int group_id(const std::string& name, const char* what = "ban list") {
  if (name.empty()) return -1;
  std::vector<char> buffer(16384);
  group g;
  group* found = nullptr;
  const int error = ::getgrnam_r(name.c_str(), &g, buffer.data(), buffer.size(), &found);
  if (error != 0 || found == nullptr) {
    throw std::invalid_argument(std::string("the ") + what + "'s group does not exist: " + name);
  }
  return static_cast<int>(found->gr_gid);
}

}  // namespace

manager::manager(const _settings& settings)
    : policy(settings),
      checks_firewall(settings.check_firewall),
      failures(policy.limits),
      index(policy.limits.ipv4_prefix, policy.limits.ipv6_prefix),
      log(settings.db_path + ".journal", policy.ban_seconds),
      events(settings.on_event, settings.dry_run),
      list(settings.db_path, settings.db_group.empty() ? 0600 : 0640, group_id(settings.db_group),
           policy.ban_seconds),
      offences(settings.escalation, policy.ban_seconds, settings.db_path + ".offences") {
  if (settings.dry_run) {
    firewall.emplace<dry_path>();
  } else if (settings.firewall == _firewall_path::nftables) {
    if (settings.nft_helper.empty()) {
      firewall.emplace<nft_path>(checked_setup(settings));
    } else {
      firewall.emplace<nft_path>(
          checked_setup(settings), nft_helper_command(settings),
          [this, helper = settings.nft_helper](bool up, const std::string& why) {
            _reply r;
            r.command = helper;
            r.text = why;
            events.report(up ? _event_kind::nft_helper_up : _event_kind::nft_helper_down,
                          std::string(), r);
          });
    }
  }
  std::vector<decision> recovered = list.load_db(log);
  journal_skipped = list.skipped();
  if (journal_skipped > 0) {
    _reply r;
    r.text = std::to_string(journal_skipped) +
             " records of the journal skipped: unreadable, or of an id read already";
    events.report(_event_kind::journal_skipped, std::string(), r);
  }
  offences.load(wall_seconds(), settings.db_group.empty() ? 0600 : 0640,
                group_id(settings.db_group));
  index.list_all(list.entries(), [this](const ban_target& t) { note_if_never_ban(t); });
  for (const _ban& b : list.entries()) count_entry(b, true);
  if (settings.fleet.enabled) {
    fleet = std::make_unique<fleet_link>(fleet_calls_of(), settings.fleet, settings.limit,
                                         policy.limits.prefix_limit, policy.window_seconds,
                                         policy.ban_seconds);
  }
  if (!settings.control_socket.empty()) {
    control = std::make_unique<control_server>(control_calls_of(), settings.control_socket,
                                               settings.control_mode,
                                               group_id(settings.control_group, "control socket"));
  }
  if (std::visit([](const auto& path) { return path.starts_with_setup; }, firewall)) {
    // The start's job: the setup file, then the listed bans back in the sets.
    auto start = std::make_unique<ban_job>();
    start->restore = true;
    start->decided = wall_seconds();
    start->journaled = true;
    start->turn.emplace();
    jobs.push(std::move(start));
  }
  // The bans decided before a stop or a crash whose command may not have
  // run: carried out now, to end when they would have.
  for (decision& d : recovered) {
    ban_target target;
    read_target(d.ip, target);  // the journal reads only decisions whose text does
    auto job = std::make_unique<ban_job>();
    job->ip = target.ip;
    job->address = target.address;
    job->decided = d.decided;
    job->start = d.start != 0 ? d.start : d.decided;
    job->seconds = d.seconds;
    job->offence = offences.count(job->address, job->decided);
    job->record = d.id;
    job->journaled = true;
    job->recovered = true;
    note_if_never_ban(target);
    index.list(target);
    job->turn.emplace();
    jobs.push(std::move(job));
  }
  if (checks_firewall && std::holds_alternative<nft_path>(firewall)) {
    nft_path& nft = std::get<nft_path>(firewall);
    listener = std::make_unique<nft_listener>(
        [&nft](const std::string& address) { return nft.own_delete(address); },
        [this, &nft](const deletion& d) { repair(nft, d); });
  }
  events.start();
  if (list.behind_list()) file_failed("", list.last_error());
  try {
    journal_thread = std::thread(&manager::journal_loop, this);
    firewall_thread = std::thread(&manager::firewall_loop, this);
    worker.start([this] { sweep(); });
    if (fleet) fleet->start();
    if (control) control->start();
    if (listener) listener->start();
  } catch (...) {
    if (listener) listener->stop();
    if (control) control->stop();
    if (fleet) fleet->stop();
    stop_firewall();
    events.stop();
    throw;
  }
}

manager::~manager() {
  if (listener) listener->stop();  // no check from here on but the sweep's
  if (control) control->stop();    // no operator's request from here on
  if (fleet) fleet->stop();        // no fleet ban comes in from here on
  stop_firewall();                 // carries out what was decided, for a while
  worker.stop();
  {
    // The file gets the changes the journal holds, so that it is whole for
    // whoever reads it next.
    mutex_lock lock(ban_mtx);
    if (!list.write_whole(log)) file_failed("", list.last_error());
  }
  if (std::string error; !offences.save(error)) file_failed("", error);
  events.stop();  // hands on the events that are left
}

void manager::stop_firewall() {
  jobs.stop(policy.stop_seconds);
  if (journal_thread.joinable()) journal_thread.join();
  if (firewall_thread.joinable()) firewall_thread.join();
}

void manager::count_in_fleet(const std::string& ip) { fleet->failure(ip); }

std::vector<_ban> manager::bans() const {
  mutex_lock lock(ban_mtx);
  return {list.entries().begin(), list.entries().end()};
}

_health manager::health() const {
  _health h = healthy.get();
  h.event_errors = events.errors();
  h.events_dropped = events.dropped();
  h.bans_held = held.load(std::memory_order_relaxed);
  if (listener) {
    h.firewall_listener_up = listener->up();
    h.firewall_listener_restarts = listener->restarts();
    h.firewall_listener_error = listener->error();
  }
  if (const nft_path* nft = std::get_if<nft_path>(&firewall)) {
    // The first helper takes every command; the others only the parts of
    // large batches.
    const auto& helpers = nft->helpers_of();
    for (std::size_t i = 0; i < helpers.size(); ++i) {
      if (i == 0) h.nft_helper_up = helpers[i]->up();
      h.nft_helper_restarts += helpers[i]->restarts();
      std::string why = helpers[i]->error();
      if (!why.empty() && h.nft_helper_error.empty()) h.nft_helper_error = std::move(why);
    }
  }
  h.offences_forgotten = offences.forgotten();
  h.journal_records_skipped = journal_skipped;
  h.fails_refused = refused.load(std::memory_order_relaxed);
  h.failure_records = failures.size();
  h.failure_records_evicted = failures.evicted();
  h.prefix_bans = prefix_bans.load(std::memory_order_relaxed);
  h.bans_repeat_offence = repeat_bans.load(std::memory_order_relaxed);
  h.bans_permanent = permanent.load(std::memory_order_relaxed);
  h.dry_run = std::holds_alternative<dry_path>(firewall);
  h.failures_counted = failures.failures();
  h.bans_listed = listed.load(std::memory_order_relaxed);
  if (fleet) fleet->fill(h);
  if (control) control->fill(h);
  std::int64_t oldest = 0;
  h.pending = jobs.size(oldest);
  if (h.pending > 0) {
    h.oldest_pending_seconds = std::difftime(std::time(nullptr), static_cast<std::time_t>(oldest));
  }
  return h;
}

std::uint32_t manager::offences_of(const std::string& ip) const {
  return offences.count(firewall_address(ip), wall_seconds());
}

const char* manager::path_name() const {
  if (std::holds_alternative<dry_path>(firewall)) return "none";
  return std::holds_alternative<nft_path>(firewall) ? "nftables" : "ufw";
}

bool manager::wait_idle(double seconds) const { return jobs.wait_empty(seconds); }

bool manager::ban(const std::string& ip) {
  ban_target target;
  return read_target(ip, target) && ban_for(target, by_count);
}

bool manager::ban_until_lifted(const std::string& ip) {
  ban_target target;
  return read_target(ip, target) && ban_for(target, until_lifted);
}

bool manager::ban_for(const ban_target& target, std::int64_t seconds) {
  if (policy.never_bans(target) || !policy.bannable(target)) return false;
  std::promise<bool> done;
  std::future<bool> answer = done.get_future();
  const std::int64_t t = wall_seconds();
  std::int64_t length;
  std::uint32_t offence;
  // While the journal holds decisions back (a full disk), the caller hears
  // false at once; the ban is carried out once it is journaled.
  const bool holding = held.load(std::memory_order_relaxed) > 0;
  if (!queue_ban(target, holding ? nullptr : &done, 0, seconds, &length, &offence)) return false;
  if (fleet) fleet->banned(target.ip, t, length, offence);
  return !holding && answer.get();
}

bool manager::decide_ban(const ban_target& target, std::promise<bool>* done) {
  const std::int64_t t = wall_seconds();
  std::int64_t length;
  std::uint32_t offence;
  if (!queue_ban(target, done, 0, by_count, &length, &offence)) return false;
  if (fleet) fleet->banned(target.ip, t, length, offence);
  return true;
}

void manager::decide_prefix_ban(const net& network) {
  // Its addresses go on being banned one by one.
  if (policy.never_ban.overlaps(network)) return;
  const ban_target target = network_target(network);
  if (index.contains(target.ip)) return;
  decide_ban(target, nullptr);
}

void manager::forget_failures(const ban_target& target) {
  // An address's failures are counted as counted_as() says.
  failures.forget(target.network ? target.value : counted_as(target.value));
}

bool manager::decide_fleet_ban(const ban_target& target, std::int64_t start, std::int64_t seconds) {
  if (policy.never_bans(target) || is_banned(target.ip)) return false;
  // Never longer than this host's own bans may be.
  const std::int64_t most = offences.longest();
  if (most != until_lifted && (seconds == until_lifted || seconds > most)) seconds = most;
  return queue_ban(target, nullptr, start, seconds, nullptr, nullptr);
}

void manager::note_offences(const std::string& address, std::uint32_t count) {
  offences.note_count(address, count, wall_seconds() + offences.memory_seconds());
}

bool manager::queue_ban(const ban_target& target, std::promise<bool>* done, std::int64_t start,
                        std::int64_t seconds, std::int64_t* length, std::uint32_t* offence) {
  if (!policy.bannable(target)) return false;
  auto job = std::make_unique<ban_job>();
  job->ip = target.ip;
  job->decided = wall_seconds();
  job->start = start;
  job->done = done;
  job->address = target.address;
  const std::string& key = job->address;
  if (seconds == by_count) {
    const escalation::step step = offences.next(key, job->decided);
    job->seconds = step.seconds;
    job->offence = step.offence;
  } else {
    job->seconds = seconds;
    job->offence = offences.next_of_length(key, job->decided, seconds);
  }
  if (length != nullptr) *length = job->seconds;
  if (offence != nullptr) *offence = job->offence;
  const std::int64_t job_seconds = job->seconds;
  const std::uint32_t job_offence = job->offence;
  note_if_never_ban(target);
  // From here on the text counts as banned, a lift of the same rule keeps
  // it, and the place taken here runs this command after every command
  // decided before; its event comes after theirs.
  std::uint32_t banned_in_prefix;
  {
    mutex_lock deciding(decide_mtx, mutex_lock::soon_t{});
    banned_in_prefix = index.list(target);
    job->turn.emplace();
    jobs.push(std::move(job));
    events.report_ban(_event_kind::ban_decided, target.ip, target.address, job_seconds,
                      job_offence);
  }
  if (policy.widen_at > 0 && banned_in_prefix >= policy.widen_at) {
    const net& address = target.value;
    decide_prefix_ban(policy.counted_prefix_of(address));
  }
  return true;
}

manager::rule_count manager::count_rule(const std::string& address) const {
  return rule_count{index.rule_users(address), jobs.pending_users(address)};
}

bool manager::may_stand(const std::string& address) const {
  return std::visit([&](const auto& path) { return path.may_stand(address); }, firewall);
}

bool manager::operators_rule(const std::string& address) const {
  return std::visit([&](const auto& path) { return path.operators_rule(address); }, firewall);
}

void manager::keep_for_pending(const std::string& address) {
  std::visit([&](auto& path) { path.keep_for_pending(address); }, firewall);
}

void manager::rule_deleted(const std::string& address) {
  std::visit([&](auto& path) { path.deleted(address); }, firewall);
}

control_calls manager::control_calls_of() {
  control_calls c;
  c.bans = [this] { return bans(); };
  c.offences_of = [this](const std::string& ip) { return offences_of(ip); };
  c.never_bans = [this](const ban_target& t) { return policy.never_bans(t); };
  c.bannable = [this](const ban_target& t) { return policy.bannable(t); };
  c.ban = [this](const ban_target& t) { return ban_for(t, by_count); };
  c.ban_for = [this](const ban_target& t, std::int64_t seconds) { return ban_for(t, seconds); };
  c.lift = [this](const std::string& ip) { return lift(ip); };
  c.health = [this] { return health(); };
  c.path_name = path_name();
  c.has_fleet = fleet != nullptr;
  return c;
}

fleet_calls manager::fleet_calls_of() {
  fleet_calls c;
  c.bannable = [this](const ban_target& t) { return policy.bannable(t); };
  c.never_bans = [this](const ban_target& t) { return policy.never_bans(t); };
  c.counted_length = [this](const ban_target& t) { return policy.counted_length(t); };
  c.counted_prefix = [this](const ban_target& t) { return policy.counted_prefix(t); };
  c.counts_offences = counts_offences();
  c.offence_memory = offence_memory();
  c.is_banned = [this](const std::string& ip) { return is_banned(ip); };
  c.bans = [this] { return bans(); };
  c.decide_ban = [this](const ban_target& t) { decide_ban(t, nullptr); };
  c.decide_prefix_ban = [this](const net& n) { decide_prefix_ban(n); };
  c.decide_fleet_ban = [this](const ban_target& t, std::int64_t start, std::int64_t seconds) {
    return decide_fleet_ban(t, start, seconds);
  };
  c.lift_fleet_ban = [this](const std::string& address, std::int64_t before) {
    return lift_fleet_ban(address, before);
  };
  c.note_offences = [this](const std::string& address, std::uint32_t count) {
    note_offences(address, count);
  };
  c.forget_failures = [this](const ban_target& t) { forget_failures(t); };
  c.report = [this](_event_kind kind, const std::string& ip, const _reply& r) {
    report(kind, ip, r);
  };
  return c;
}

}  // namespace internal
}  // namespace vornik
