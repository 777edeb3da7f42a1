// The manager's two threads behind the decisions: the journal's writer,
// which puts each decided ban in the journal before its command may run,
// and the firewall thread, which carries the journaled bans out on the
// chosen path, lists them and saves the list. Both are started and stopped
// by the manager (manager.cpp). They take ban_mtx to list and save, and
// decide_mtx within it only to count a rule's users, as manager.hpp's lock
// rule says.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ban_file.hpp"
#include "firewall.hpp"
#include "manager.hpp"
#include "system_calls.hpp"

namespace vornik {
namespace internal {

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
    const std::int64_t start = job.start != 0 ? job.start : wall_seconds();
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

std::vector<bool> manager::carry_out(dry_path&, const std::vector<ban_job*>& batch) {
  nft_path::outcome done;
  done.start = wall_seconds();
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

void manager::count_entry(const _ban& b, bool added) {
  if (added) {
    listed.fetch_add(1, std::memory_order_relaxed);
    if (b.end == until_lifted) permanent.fetch_add(1, std::memory_order_relaxed);
  } else {
    listed.fetch_sub(1, std::memory_order_relaxed);
    if (b.end == until_lifted) permanent.fetch_sub(1, std::memory_order_relaxed);
  }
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

}  // namespace internal
}  // namespace vornik
