// The ban manager's orchestration: deciding a ban, carrying it out on the
// firewall thread, lifting it (now, by the sweep, or for the fleet), and the
// start and stop of the threads. The parts do the table work, the commands
// and the file; the lock rule is in manager.hpp.
#include "manager.hpp"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "ban_file.hpp"
#include "control_server.hpp"
#include "firewall.hpp"
#include "fleet_link.hpp"
#include "settings_rules.hpp"

namespace vornik {
namespace internal {
namespace {

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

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
  offences.load(now(), settings.db_group.empty() ? 0600 : 0640, group_id(settings.db_group));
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
    start->decided = now();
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

void manager::journal_loop() {
  journal_decisions();
  jobs.journal_ended();
}

void manager::journal_decisions() {
  bool holding = false;  // decisions wait: the journal could not take them
  for (;;) {
    const std::vector<ban_job*> batch = jobs.to_journal(std::numeric_limits<std::size_t>::max());
    if (batch.empty()) return;  // stopping, and every job is journaled
    // The decisions not yet given their journal record; those held since
    // an earlier try have one, which the journal remembers.
    std::vector<decision> decided;
    std::vector<ban_job*> fresh;
    for (ban_job* job : batch) {
      if (job->record != 0) continue;
      decision d;
      d.ip = job->ip;
      d.decided = job->decided;
      d.start = job->start;
      d.seconds = job->seconds;
      decided.push_back(std::move(d));
      fresh.push_back(job);
    }
    // The offences go first: lost in a crash, they would make the next
    // bans of these addresses too short.
    std::string error;
    if (!offences.save(error)) file_failed(batch.front()->ip, error);
    // A ban whose decision is not in the journal is not carried out: its
    // rule would be one that the next start cannot find, and so never
    // lifts. Held decisions are written with the journal whole, tried again
    // each second (a full disk); a stop meanwhile leaves them undone, their
    // rules unmade.
    bool written = log.decide(decided, error);
    for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i]->record = decided[i].id;
    if (holding) written = log.replace(error);
    if (written) {
      holding = false;
      held.store(0, std::memory_order_relaxed);
      jobs.journaled(batch.size());
      continue;
    }
    if (!holding) file_failed(batch.front()->ip, error);
    holding = true;
    held.store(batch.size(), std::memory_order_relaxed);
    // A caller of ban() is not kept waiting for the disk: its answer is
    // false now, and the ban is carried out once it is journaled.
    for (ban_job* job : batch) {
      if (job->done != nullptr) job->done->set_value(false);
      job->done = nullptr;
    }
    if (jobs.wait_stop(1)) return;
  }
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
  return offences.count(firewall_address(ip), now());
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
  const std::int64_t t = now();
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
  const std::int64_t t = now();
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
  offences.note_count(address, count, now() + offences.memory_seconds());
}

bool manager::queue_ban(const ban_target& target, std::promise<bool>* done, std::int64_t start,
                        std::int64_t seconds, std::int64_t* length, std::uint32_t* offence) {
  if (!policy.bannable(target)) return false;
  auto job = std::make_unique<ban_job>();
  job->ip = target.ip;
  job->decided = now();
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

void manager::firewall_loop() {
  const std::size_t most = std::visit([](const auto& path) { return path.batch_most; }, firewall);
  for (;;) {
    const std::vector<ban_job*> batch = jobs.next(most);
    if (batch.empty()) return;  // stopping, and nothing is left
    const std::vector<bool> answers =
        std::visit([&](auto& path) { return carry_out(path, batch); }, firewall);
    std::vector<std::unique_ptr<ban_job>> finished = jobs.finish(batch.size());
    for (std::size_t i = 0; i < finished.size(); ++i) {
      if (finished[i]->done != nullptr) finished[i]->done->set_value(answers[i]);
    }
    // The later jobs' turns are passed on in order: their commands ran in
    // the first one's.
    for (std::unique_ptr<ban_job>& job : finished) job.reset();
  }
}

std::vector<bool> manager::carry_out(ufw_path& ufw, const std::vector<ban_job*>& batch) {
  ban_job& job = *batch.front();
  _reply reply;
  const bool command_ok = ufw.ufw_ban(job.ip, *job.turn, reply);
  bool ok = command_ok;
  const bool inactive = ok && ufw.inactive(reply);
  const std::string& address = job.address;
  bool operators = false;
  {
    mutex_lock lock(ban_mtx);
    if (ok && ufw.existing(reply)) {
      // The rule was there before this ban. It is the library's if a lift
      // left it standing for a ban still pending, or if a listed ban of the
      // library's made it; a pending ban has made nothing.
      const ufw_path::owner owner = ufw.standing_rule(address);
      if (owner == ufw_path::owner::unknown && !job.recovered) {
        mutex_lock deciding(decide_mtx);
        const rule_count rule = count_rule(address);
        operators = rule.users == rule.pending;
      } else {
        operators = owner == ufw_path::owner::operators && !job.recovered;
      }
      if (operators) ufw.note_operators(address);
    }
    const std::int64_t start = job.start != 0 ? job.start : now();
    const _ban entry{job.ip, start, end_of(start, job.seconds)};
    list.append(entry, operators);
    if (job.start == 0) decided_here.emplace(entry.ip, entry.start);
    count_entry(entry, true);
    std::vector<std::uint64_t> done;
    if (job.record != 0) done.push_back(job.record);
    if (ok && !operators) {
      if (net network; read_network(job.ip, network)) networks_in_place[network] = entry.end;
      ok = save(job.ip, done);
    } else if (operators) {
      // Done at once: carried out again at the next start, its rule would
      // be taken for the library's.
      if (!list.save_done(log, done)) file_failed(job.ip, list.last_error());
    } else {
      list.add_done(done);  // a failed ban reaches the disk with the next success
    }
  }
  const ban_outcome outcome = !command_ok ? ban_outcome::failed
                              : operators ? ban_outcome::left_to_operator
                                          : ban_outcome::in_place;
  healthy.count_ban(outcome, reply, inactive);
  if (job.ip.find('/') != std::string::npos) prefix_bans.fetch_add(1, std::memory_order_relaxed);
  if (job.offence > 1) repeat_bans.fetch_add(1, std::memory_order_relaxed);
  events.report_ban(outcome == ban_outcome::failed             ? _event_kind::ban_failed
                    : outcome == ban_outcome::left_to_operator ? _event_kind::ban_left_to_operator
                                                               : _event_kind::ban_in_place,
                    job.ip, job.address, job.seconds, job.offence, reply, inactive);
  return {ok && !operators};
}

std::vector<nft_path::listed_element> manager::listed_elements() const {
  std::vector<nft_path::listed_element> elements;
  mutex_lock lock(ban_mtx);
  elements.reserve(list.entries().size());
  for (const _ban& b : list.entries()) {
    std::string address = firewall_address(b.ip);
    if (!address.empty()) elements.push_back({std::move(address), b.end});
  }
  return elements;
}

std::vector<bool> manager::carry_out(nft_path& nft, const std::vector<ban_job*>& batch) {
  return list_batch(batch, nft.add(
                               batch, [this] { return listed_elements(); }, healthy, events));
}

void manager::check_firewall(nft_path& nft) {
  if (!ready_to_check()) return;
  // No lift meanwhile: a lift's entries go after its command, and a check
  // between the two would add back what the lift just deleted.
  mutex_lock lifting(lift_mtx);
  std::optional<command_turn> turn;
  take_turn_after_decided(turn);
  const firewall_check c = nft.check(listed_elements(), *turn, healthy, events);
  turn.reset();
  note_check(c);
}

void manager::repair(nft_path& nft, const deletion& d) {
  if (d.structure) {
    check_firewall(nft);
    return;
  }
  if (!ready_to_check()) return;
  mutex_lock lifting(lift_mtx);  // as a check does
  std::optional<command_turn> turn;
  take_turn_after_decided(turn);
  const std::unordered_set<std::string> deleted(d.elements.begin(), d.elements.end());
  std::vector<nft_path::listed_element> back;
  for (nft_path::listed_element& e : listed_elements()) {
    if (deleted.count(e.address) > 0) back.push_back(std::move(e));
  }
  if (back.empty()) return;  // no listed ban needed them
  const firewall_check c = nft.add_back(back, *turn);
  turn.reset();
  healthy.count_repair(c.added, now());
  _reply r;
  r.text = std::to_string(c.added) + " listed bans added back, their elements deleted by others";
  if (c.failed > 0) r.text += ", " + std::to_string(c.failed) + " failed";
  events.report(_event_kind::firewall_repaired, std::string(), r);
}

void manager::check_firewall(ufw_path& ufw) {
  if (!ready_to_check()) return;
  // No lift meanwhile: a lift's entries go after its command, and a check
  // between the two would add back what the lift just deleted.
  mutex_lock lifting(lift_mtx);
  std::optional<command_turn> turn;
  take_turn_after_decided(turn);
  std::vector<ufw_path::listed_rule> listed;
  {
    mutex_lock lock(ban_mtx);
    for (std::size_t pos = 0; pos < list.entries().size(); ++pos) {
      if (list.left_to_operator(pos)) continue;
      const std::string& ip = list.entries()[pos].ip;
      std::string address = firewall_address(ip);
      if (!address.empty() && !ufw.operators_rule(address)) {
        listed.push_back({ip, std::move(address)});
      }
    }
  }
  const ufw_path::status st = ufw.read_status(*turn);
  turn.reset();  // the repairs take turns of their own
  note_check(ufw_path::add_missing(listed, st));
}

void manager::take_turn_after_decided(std::optional<command_turn>& turn) {
  {
    mutex_lock deciding(decide_mtx);
    turn.emplace();
  }
  turn->wait();
  jobs.wait_past(turn->number());
}

bool manager::ready_to_check() const {
  // While the journal holds decisions back (a full disk) their turns wait,
  // and a stop may leave decisions to the next start: a check's turn would
  // wait behind them. No check then; nor while bans keep coming for two
  // seconds, whose own commands find a missing table.
  if (held.load(std::memory_order_relaxed) > 0) return false;
  return jobs.wait_empty(2) && !jobs.stopped();
}

void manager::note_check(const firewall_check& c) {
  const std::size_t repairs = c.added + (c.set_up ? 1 : 0);
  const bool drift = c.set_up || c.added > 0 || c.failed > 0;
  healthy.count_check(c.read, c.error, c.enforced, repairs, drift ? now() : 0);
  if (!drift) return;
  _reply r;
  if (c.set_up) r.text += "the table, a set or the input hook's rules were gone: set up again; ";
  r.text += std::to_string(c.added) + " listed bans added back";
  if (c.failed > 0) r.text += ", " + std::to_string(c.failed) + " failed";
  if (c.others > 0) {
    r.text +=
        "; " + std::to_string(c.others) + " elements of no ban of this manager's list left alone";
  }
  events.report(_event_kind::firewall_repaired, std::string(), r);
}

std::vector<bool> manager::carry_out(dry_path&, const std::vector<ban_job*>& batch) {
  nft_path::outcome done;
  done.start = now();
  return list_batch(batch, done);
}

std::vector<bool> manager::list_batch(const std::vector<ban_job*>& batch,
                                      const nft_path::outcome& done) {
  bool any_ok = false;
  bool written;
  {
    mutex_lock lock(ban_mtx);
    const std::string* first = nullptr;  // the ban a failed save is told with
    std::vector<std::uint64_t> records;
    for (const ban_job* job : batch) {
      if (job->restore) continue;
      const std::int64_t start = nft_path::start_of(*job, done.start);
      const _ban entry{job->ip, start, end_of(start, job->seconds)};
      list.append(entry, false);
      if (job->start == 0) decided_here.emplace(entry.ip, entry.start);
      count_entry(entry, true);
      const bool ok = done.failed.empty() || done.failed.count(job->address) == 0;
      if (net network; ok && read_network(job->ip, network)) networks_in_place[network] = entry.end;
      any_ok = any_ok || ok;
      if (first == nullptr) first = &job->ip;
      if (job->record != 0) records.push_back(job->record);
    }
    if (any_ok) {
      written = save(*first, records);
    } else {
      list.add_done(records);
      written = false;
    }
  }
  std::vector<bool> answers(batch.size(), true);  // the start's job answers true
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const ban_job* job = batch[i];
    if (job->restore) continue;
    const auto f = done.failed.empty() ? done.failed.end() : done.failed.find(job->address);
    const bool ok = f == done.failed.end();
    healthy.count_ban(ok ? ban_outcome::in_place : ban_outcome::failed, ok ? _reply() : f->second,
                      false);
    if (job->ip.find('/') != std::string::npos) prefix_bans.fetch_add(1, std::memory_order_relaxed);
    if (job->offence > 1) repeat_bans.fetch_add(1, std::memory_order_relaxed);
    events.report_ban(ok ? _event_kind::ban_in_place : _event_kind::ban_failed, job->ip,
                      job->address, job->seconds, job->offence, ok ? _reply() : f->second);
    answers[i] = ok && written;
  }
  return answers;
}

bool manager::delete_rule(const std::string& ip, command_turn& turn, _reply& reply,
                          bool& firewall_inactive) {
  const bool ok = std::visit(
      [&](auto& path) {
        const bool removed = path.remove(ip, turn, reply);
        firewall_inactive = removed && path.inactive(reply);
        return removed;
      },
      firewall);
  if (!ok) {
    healthy.count_lift(false, true, reply, false);
    events.report(_event_kind::lift_failed, ip, reply);
  }
  return ok;
}

void manager::count_entry(const _ban& b, bool added) {
  if (added) {
    listed.fetch_add(1, std::memory_order_relaxed);
    if (b.end == until_lifted) permanent.fetch_add(1, std::memory_order_relaxed);
  } else {
    listed.fetch_sub(1, std::memory_order_relaxed);
    if (b.end == until_lifted) permanent.fetch_sub(1, std::memory_order_relaxed);
  }
}

void manager::erase_entry(std::size_t pos) {
  const std::string ip = list.entries()[pos].ip;
  // One of them: two of the same text and second may be listed.
  const auto here = decided_here.find({ip, list.entries()[pos].start});
  if (here != decided_here.end()) decided_here.erase(here);
  count_entry(list.entries()[pos], false);
  list.erase(pos);
  index.unlist(ip);
  const std::string address = firewall_address(ip);
  if (!address.empty() && index.rule_users(address) == 0) {
    if (net network; read_network(address, network)) networks_in_place.erase(network);
    std::visit([&](auto& path) { path.forget(address); }, firewall);
  }
}

bool manager::unban(std::size_t pos) {
  std::string ip;
  bool operators;
  {
    mutex_lock lock(ban_mtx);
    ip = list.entries()[pos].ip;
    operators = list.left_to_operator(pos);
  }
  const std::string address = firewall_address(ip);
  // A text that is no address has no rule, a rule that another listed or
  // pending ban needs stays, and an operator's rule is never deleted: no
  // command for any of them.
  std::optional<command_turn> turn;
  if (!address.empty() && !operators) {
    mutex_lock lock(ban_mtx);
    if (!operators_rule(address)) {
      mutex_lock deciding(decide_mtx);  // the place follows the decisions
      const rule_count rule = count_rule(address);
      if (rule.users == 1) {
        if (may_stand(address)) turn.emplace();
      } else if (rule.users - rule.pending == 1) {
        keep_for_pending(address);  // only bans still pending need it now
      }
    }
  }
  _reply reply;
  bool inactive = false;
  if (turn && !delete_rule(ip, *turn, reply, inactive)) {
    return false;  // the rule may still stand: tried again at the next sweep
  }
  {
    mutex_lock lock(ban_mtx);
    if (turn) rule_deleted(address);
    erase_entry(pos);
  }
  healthy.count_lift(true, turn.has_value(), reply, inactive);
  events.report(_event_kind::lift_done, ip, reply, inactive);
  return true;
}

bool manager::lift(const std::string& ip) {
  // The fleet's tombstone is kept for as long as the bans lifted had left.
  std::int64_t left = 0;
  if (fleet) {
    mutex_lock lock(ban_mtx);
    const std::int64_t t = now();
    for (const _ban& b : list.entries()) {
      if (b.ip == ip) left = std::max(left, b.end == until_lifted ? until_lifted : b.end - t);
    }
  }
  ban_target target;
  // A text of the list that names no address (a line written by hand) has
  // no rule: its entries go, and no command runs.
  if (!read_target(ip, target)) target.ip = ip;
  const bool ok = lift_listed(target, lift_of::mine);
  if (ok) {
    // Lifted by hand: a pardon.
    if (!target.address.empty()) forget_failures(target);
    offences.forget(target.address);
  }
  if (ok && fleet) fleet->lifted(ip, left);
  return ok;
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

bool manager::lift_fleet_ban(const std::string& address, std::int64_t before) {
  std::vector<std::string> texts;
  {
    mutex_lock lock(ban_mtx);
    for (const _ban& b : list.entries()) {
      if (firewall_address(b.ip) != address) continue;
      if (b.start >= before) return false;
      if (std::find(texts.begin(), texts.end(), b.ip) == texts.end()) texts.push_back(b.ip);
    }
  }
  bool lifted = false;
  for (const std::string& ip : texts) {
    if (ban_target target; read_target(ip, target) && lift_listed(target, lift_of::fleets)) {
      lifted = true;
    }
  }
  return lifted;
}

bool manager::lift_listed(const ban_target& target, lift_of which) {
  const std::string& ip = target.ip;
  mutex_lock lifting(lift_mtx);  // no sweep removes entries meanwhile
  // A place after every ban decided before: once it is this lift's turn and
  // those bans are listed, every ban of `ip` decided so far is in the list.
  std::optional<command_turn> turn;
  {
    mutex_lock deciding(decide_mtx);
    if (!index.contains(ip)) return false;
    turn.emplace();
  }
  turn->wait();
  jobs.wait_past(turn->number());
  const std::string& address = target.address;
  std::vector<std::size_t> positions;
  bool run_delete = false;
  {
    mutex_lock lock(ban_mtx);
    bool any_operators = false;
    for (std::size_t pos = 0; pos < list.entries().size(); ++pos) {
      const _ban& b = list.entries()[pos];
      if (b.ip != ip) continue;
      if (which == lift_of::fleets && decided_here.count({b.ip, b.start}) > 0) return false;
      positions.push_back(pos);
      any_operators = any_operators || list.left_to_operator(pos);
    }
    if (positions.empty()) return false;
    const bool librarys = !address.empty() && !any_operators && !operators_rule(address);
    if (librarys) {
      mutex_lock deciding(decide_mtx);
      const rule_count rule = count_rule(address);
      run_delete = rule.users == positions.size() && may_stand(address);
      if (rule.users != positions.size() && rule.users - rule.pending == positions.size()) {
        keep_for_pending(address);  // only bans still pending need it now
      }
    }
  }
  _reply reply;
  bool inactive = false;
  if (run_delete && !delete_rule(ip, *turn, reply, inactive)) return false;
  turn.reset();  // passes the turn on if no command ran
  bool ok;
  {
    // Only appends happened meanwhile, so the positions still hold.
    mutex_lock lock(ban_mtx);
    if (run_delete) rule_deleted(address);
    for (auto pos = positions.rbegin(); pos != positions.rend(); ++pos) erase_entry(*pos);
    ok = save(ip);
  }
  for (std::size_t n = 0; n < positions.size(); ++n) {
    healthy.count_lift(true, run_delete && n == 0, reply, inactive);
    events.report(_event_kind::lift_done, ip, reply, inactive);
  }
  return ok;
}

bool manager::replaced(std::size_t pos) const {
  if (networks_in_place.empty()) return false;
  const _ban& b = list.entries()[pos];
  net address;
  if (!read_address(b.ip, address)) return false;
  const auto found = networks_in_place.find(policy.counted_prefix_of(address));
  return found != networks_in_place.end() && found->second >= b.end;
}

bool manager::save(const std::string& ip, const std::vector<std::uint64_t>& done) {
  const bool ok = list.save(log, done);
  if (ok) {
    healthy.count_file_write(true, {});
  } else {
    file_failed(ip, list.last_error());
  }
  return ok;
}

void manager::file_failed(const std::string& ip, const std::string& error) {
  healthy.count_file_write(false, error);
  _reply reply;
  reply.text = error;
  events.report(_event_kind::file_failed, ip, reply);
}

void manager::sweep() {
  // A long list's lifts are saved a thousand at a time: a crash before a
  // save only lists them again, for the next sweep to lift.
  constexpr std::size_t saved_together = 1024;
  std::size_t unsaved = 0;
  for (std::size_t pos = 0;;) {
    mutex_lock lifting(lift_mtx);  // `pos` holds while it is held
    std::int64_t end;
    bool covered;
    {
      mutex_lock lock(ban_mtx);
      if (pos >= list.entries().size()) break;
      end = list.entries()[pos].end;
      covered = replaced(pos);
    }
    // A lifted entry's successor moves up into `pos`. An address whose
    // network is banned for longer goes now: the network's rule holds it.
    if ((now() < end && !covered) || !unban(pos)) {
      ++pos;
    } else {
      mutex_lock lock(ban_mtx);
      if (++unsaved == saved_together || list.file_is_small()) {
        save("");
        unsaved = 0;
      }
    }
  }
  {
    // A file that a failed save left behind the list catches up here at
    // the latest.
    mutex_lock lock(ban_mtx);
    if (unsaved > 0 || list.behind_list()) save("");
  }
  failures.end_windows();
  offences.forget_expired(now());
  std::visit([this](auto& path) { path.count_dropped(healthy); }, firewall);
  if (checks_firewall) std::visit([this](auto& path) { check_firewall(path); }, firewall);
}

}  // namespace internal
}  // namespace vornik
