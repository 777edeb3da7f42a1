// The nftables path: batches, the setup file, the listed bans added back and
// the deletes. The command lines and the meaning of nft's answers are in
// nftables.cpp.
#include "nftables_path.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "ban_file.hpp"
#include "event_queue.hpp"
#include "health_counts.hpp"
#include "job_queue.hpp"
#include "system_calls.hpp"

namespace vornik {
namespace internal {
namespace {}  // namespace

nft_path::nft_path(std::string setup_file, std::vector<std::string> helper_command,
                   std::function<void(bool up, const std::string& why)> told)
    : setup_file(std::move(setup_file)) {
  const std::size_t lanes = std::max<std::size_t>(nft_lanes(), 1);
  for (std::size_t l = 0; l < lanes; ++l) {
    helpers.push_back(std::make_unique<nft_helper>(helper_command, told));
  }
}

command_result nft_path::run_nft(const std::string& command, _reply& reply, std::size_t lane,
                                 std::size_t most_output) const {
  reply = _reply();
  reply.command = command;
  command_result r;
  const std::string program = "sudo -n /usr/sbin/nft ";
  if (!helpers.empty() && command.rfind(program, 0) == 0 &&
      helpers[lane % helpers.size()]->ask(command.substr(program.size()), command_time_limit(),
                                          r)) {
    reply.command = "fenlock-nft-helper: " + command.substr(program.size());
    if (r.output.size() > most_output) r.output.resize(most_output);
  } else {
    try {
      r = run_command_reading(nft_words(command), command_time_limit(), most_output);
    } catch (const std::string& error) {
      r.errors = error;
    }
  }
  reply.text = r.output + r.errors;
  reply.timed_out = r.timed_out;
  return r;
}

std::int64_t nft_path::start_of(const ban_job& job, std::int64_t start) {
  return job.start != 0 ? job.start : start;
}

std::int64_t nft_path::timeout_of(const ban_job& job, std::int64_t start) {
  const std::int64_t end = end_of(start_of(job, start), job.seconds);
  return end == until_lifted ? until_lifted : std::max<std::int64_t>(end - start, 1);
}

namespace {

// When the kernel drops an element added at `start` with `timeout`.
std::int64_t element_end(std::int64_t start, std::int64_t timeout) {
  return timeout > nft_longest_timeout ? until_lifted : start + timeout;
}

}  // namespace

bool nft_path::apply_setup(health_counts& health, event_queue& events) const {
  _reply reply;
  const command_result r = run_nft(nft_setup_command(setup_file), reply);
  const bool ok = r.exit_status == 0 && !r.timed_out;
  health.count_setup(ok, reply);
  events.report(ok ? _event_kind::setup_done : _event_kind::setup_failed, std::string(), reply);
  return ok;
}

namespace {

// The fewest elements worth a command of their own: below that, sudo's and
// nft's start cost more than the elements. A plan of fewer than two such
// parts runs one command after the other.
constexpr std::size_t least_part = 1000;

// What one command of a plan came to.
struct part_answer {
  nft_answer answer = nft_answer::done;
  _reply reply;
};

// Runs the command of `batch`, made now: its elements' timeouts are counted
// from the plan's start, `start`, and shortened by the time gone since, so
// that each ends on time however late its command runs. `run` runs a
// command line as nft_path::run_nft does.
template <typename Run>
part_answer run_part(nft_batch& batch, std::int64_t start, const Run& run) {
  const std::int64_t late = wall_seconds() - start;
  if (late > 0) {
    for (nft_element& e : batch.adds) {
      if (e.timeout <= nft_longest_timeout) e.timeout = std::max<std::int64_t>(e.timeout - late, 1);
    }
  }
  for (;;) {
    part_answer a;
    std::string missing;
    a.answer = judge_nft(run(nft_add_command(batch), a.reply), missing);
    if (a.answer != nft_answer::element_missing) return a;
    // An element to renew went at its timeout meanwhile: the rest without
    // deleting it.
    const auto gone = std::find(batch.renewed.begin(), batch.renewed.end(), missing);
    if (gone == batch.renewed.end()) {
      a.answer = nft_answer::failed;
      return a;
    }
    batch.renewed.erase(gone);
  }
}

}  // namespace

bool nft_path::run_plan(plan p, std::unordered_map<std::string, _reply>& failed) const {
  // A large plan goes in one command per lane, run side by side: nft spends
  // most of a large command reading it, on one processor, and the kernel
  // takes each command's elements in a transaction of its own. Each element
  // is in one command only, so their order does not matter.
  const std::size_t lanes =
      p.adds.size() >= 2 * least_part ? std::max<std::size_t>(nft_lanes(), 1) : 1;
  const std::size_t most = std::max(least_part, (p.adds.size() + lanes - 1) / lanes);
  for (const std::string& address : p.renewed) expect_delete(address);
  std::vector<nft_batch> batches = nft_batches(std::move(p.adds), p.renewed, most);
  std::vector<part_answer> answers(batches.size());
  // Each lane takes the next command not yet taken; this thread is one. A
  // command that throws (out of memory, say) fails its own bans alone.
  std::atomic<std::size_t> next{0};
  // Lane l sends its commands to the helper of lane l.
  const auto lane = [&](std::size_t l) {
    for (std::size_t i; (i = next.fetch_add(1)) < batches.size();) {
      try {
        answers[i] = run_part(batches[i], p.start, [this, l](const std::string& c, _reply& r) {
          return run_nft(c, r, l);
        });
      } catch (const std::exception& e) {
        answers[i].answer = nft_answer::failed;
        answers[i].reply.text = std::string("fenlock: the command was not run: ") + e.what();
      }
    }
  };
  std::vector<std::thread> others;
  for (std::size_t l = 1; l < lanes && l < batches.size(); ++l) {
    try {
      others.emplace_back(lane, l);
    } catch (const std::system_error&) {
      break;  // no thread to spare: fewer lanes
    }
  }
  lane(0);
  for (std::thread& t : others) t.join();
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (answers[i].answer == nft_answer::table_missing) {
      // Nothing of that command was done, and nothing more can be.
      for (const nft_batch& b : batches) {
        for (const nft_element& e : b.adds) failed[e.address] = answers[i].reply;
      }
      return false;
    }
  }
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (answers[i].answer != nft_answer::failed) continue;
    for (const nft_element& e : batches[i].adds) failed[e.address] = answers[i].reply;
  }
  return true;
}

// This batch's elements, one per address, and the listed bans' if they are
// to be added back: each with the rest of its latest ban. A renewed element
// keeps at least the time another ban of its address gave it.
nft_path::plan nft_path::plan_for(const std::vector<ban_job*>& batch,
                                  const std::vector<listed_element>* listed, bool renew,
                                  std::int64_t start) const {
  plan p;
  p.start = start;
  // Keyed by the texts of the jobs, the listed bans and p.renewed, which all
  // outlive it.
  std::unordered_map<std::string_view, std::size_t> at;
  const std::size_t most = batch.size() + (listed != nullptr ? listed->size() : 0);
  at.reserve(most);
  p.adds.reserve(most);
  const auto add = [&](const std::string& address, std::int64_t seconds) {
    const auto found = at.try_emplace(address, p.adds.size());
    if (found.second) {
      p.adds.push_back({address, seconds});
    } else {
      std::int64_t& t = p.adds[found.first->second].timeout;
      t = std::max(t, seconds);
    }
  };
  if (renew) {
    // Which elements may stand still, read under one hold of the lock.
    mutex_lock lock(ends_mtx);
    const std::int64_t now_seconds = wall_seconds();
    for (const ban_job* job : batch) {
      if (job->restore) continue;
      const std::string& address = job->address;
      if (at.count(address) == 0 && stands_locked(address, now_seconds)) {
        p.renewed.push_back(address);
      }
      add(address, timeout_of(*job, start));
    }
  } else {
    for (const ban_job* job : batch) {
      if (!job->restore) add(job->address, timeout_of(*job, start));
    }
  }
  if (listed != nullptr) {
    for (const listed_element& e : *listed) {
      if (e.end - start > 0) add(e.address, e.end == until_lifted ? until_lifted : e.end - start);
    }
  }
  if (!p.renewed.empty()) {
    mutex_lock lock(ends_mtx);
    for (const std::string& address : p.renewed) {
      const auto end = element_ends.find(address);
      if (end != element_ends.end()) {
        add(address, end->second == until_lifted ? until_lifted : end->second - start);
      }
    }
  }
  return p;
}

nft_path::outcome nft_path::add(const std::vector<ban_job*>& batch,
                                const std::function<std::vector<listed_element>()>& listed,
                                health_counts& health, event_queue& events) {
  batch.front()->turn->wait();  // every command below runs in this turn
  const bool starting = batch.front()->restore;
  if (starting) apply_setup(health, events);  // a failure shows in health; the table may stand
  outcome out;
  out.start = wall_seconds();
  std::vector<listed_element> listed_bans;
  if (starting) listed_bans = listed();
  bool listed_too = starting;  // the listed bans went in with this batch
  if (!run_plan(plan_for(batch, starting ? &listed_bans : nullptr, !starting, out.start),
                out.failed) &&
      !starting && apply_setup(health, events)) {
    // A reboot or a ruleset reload took the table: it is set up again, and
    // every listed ban goes back with this batch.
    out.failed.clear();
    listed_too = true;
    listed_bans = listed();
    run_plan(plan_for(batch, &listed_bans, false, out.start), out.failed);
  }
  mutex_lock lock(ends_mtx);
  if (listed_too) {
    element_ends.reserve(element_ends.size() + listed_bans.size());
    for (const listed_element& e : listed_bans) {
      if (out.failed.count(e.address) > 0) continue;
      std::int64_t& end = element_ends[e.address];
      end = std::max(
          end, e.end == until_lifted ? until_lifted : element_end(out.start, e.end - out.start));
    }
  }
  for (const ban_job* job : batch) {
    if (job->restore) continue;
    if (!out.failed.empty() && out.failed.count(job->address) > 0) continue;
    std::int64_t& end = element_ends[job->address];
    end = std::max(end, element_end(out.start, timeout_of(*job, out.start)));
  }
  return out;
}

bool nft_path::remove(const std::string& ip, command_turn& turn, _reply& reply) {
  turn.wait();
  expect_delete(firewall_address(ip));
  std::string missing;
  // An element already gone, or gone with its table, counts as lifted.
  return judge_nft(run_nft(nft_delete_command(firewall_address(ip)), reply), missing) !=
         nft_answer::failed;
}

firewall_check nft_path::check(const std::vector<listed_element>& listed, command_turn& turn,
                               health_counts& health, event_queue& events) {
  firewall_check out;
  if (!table_listable.load(std::memory_order_acquire)) {
    mutex_lock lock(ends_mtx);
    out.error = "not tried since sudo refused the listing: " + listing_refused;
    return out;
  }
  turn.wait();
  // 100,000 elements list as about 8 MB.
  constexpr std::size_t most_listing = 256u << 20;
  _reply reply;
  const command_result r = run_nft(nft_list_command(), reply, 0, most_listing);
  nft_table table;
  std::string missing;
  const nft_answer answer = judge_nft(r, missing);
  if (answer == nft_answer::done) {
    if (!read_nft_table(r.output, table)) {
      out.error = "the table's listing could not be read";
      return out;
    }
  } else if (answer != nft_answer::table_missing) {
    out.error = r.timed_out ? "the table's listing outlived its time limit" : r.errors;
    if (r.errors.find("sudo:") != std::string::npos) {
      {
        mutex_lock lock(ends_mtx);
        listing_refused = r.errors;
      }
      table_listable.store(false, std::memory_order_release);
    }
    return out;
  }
  out.read = true;
  const std::int64_t t = wall_seconds();
  // A ban ending within two seconds may be gone from the set by its timeout.
  std::vector<listed_element> back;
  std::unordered_set<std::string> needed;
  needed.reserve(listed.size());
  for (const listed_element& e : listed) {
    needed.insert(e.address);
    if (e.end != until_lifted && e.end <= t + 2) continue;
    if (!table.sets || !table.rules || table.elements.count(e.address) == 0) back.push_back(e);
  }
  // Elements no listed ban of this manager needs are left alone: another
  // manager (another service of the host) may share the table, and an
  // operator's element is the operator's. A crash leaves none of this
  // manager's: its decisions are in the journal before their commands run.
  for (const std::string& element : table.elements) out.others += needed.count(element) == 0;
  if (!table.sets || !table.rules) {
    // Gone or changed by someone else (a ruleset reload, a flush): set up
    // again, then every listed ban added back.
    out.set_up = true;
    if (!apply_setup(health, events)) {
      out.failed = back.size();
      return out;
    }
  }
  std::unordered_map<std::string, _reply> failed;
  if (!back.empty()) {
    plan p;
    p.start = t;
    for (const listed_element& e : back) {
      p.adds.push_back({e.address, e.end == until_lifted ? until_lifted : e.end - t});
    }
    run_plan(std::move(p), failed);
  }
  {
    mutex_lock lock(ends_mtx);
    for (const listed_element& e : back) {
      if (failed.count(e.address) > 0) continue;
      std::int64_t& end = element_ends[e.address];
      end = std::max(end, e.end == until_lifted ? until_lifted : element_end(t, e.end - t));
    }
  }
  out.added = back.size() - failed.size();
  out.failed = failed.size();
  std::size_t present = 0;
  for (const listed_element& e : listed) {
    present += (e.end == until_lifted || e.end > t) && failed.count(e.address) == 0;
  }
  out.enforced = present;
  return out;
}

firewall_check nft_path::add_back(const std::vector<listed_element>& listed, command_turn& turn) {
  turn.wait();
  firewall_check out;
  out.read = true;
  const std::int64_t t = wall_seconds();
  plan p;
  p.start = t;
  for (const listed_element& e : listed) {
    if (e.end != until_lifted && e.end <= t + 2) continue;
    p.adds.push_back({e.address, e.end == until_lifted ? until_lifted : e.end - t});
  }
  const std::vector<nft_element> adds = p.adds;
  std::unordered_map<std::string, _reply> failed;
  if (!p.adds.empty()) run_plan(std::move(p), failed);
  mutex_lock lock(ends_mtx);
  for (const nft_element& e : adds) {
    if (failed.count(e.address) > 0) continue;
    std::int64_t& end = element_ends[e.address];
    end = std::max(end, element_end(t, e.timeout));
  }
  out.added = adds.size() - std::min(adds.size(), failed.size());
  out.failed = failed.size();
  return out;
}

void nft_path::expect_delete(const std::string& address) const {
  // Real time, as the monitor's lines come.
  const std::int64_t t = static_cast<std::int64_t>(::time(nullptr));
  mutex_lock lock(ends_mtx);
  if (expected_deletes.size() > 100000) {
    for (auto it = expected_deletes.begin(); it != expected_deletes.end();) {
      it = it->second.until < t ? expected_deletes.erase(it) : std::next(it);
    }
  }
  expected& e = expected_deletes[address];
  ++e.deletes;
  e.until = t + 60;
}

bool nft_path::own_delete(const std::string& address) {
  const std::int64_t t = static_cast<std::int64_t>(::time(nullptr));
  mutex_lock lock(ends_mtx);
  const auto at = expected_deletes.find(address);
  if (at == expected_deletes.end()) return false;
  const bool own = at->second.until >= t;
  if (!own || --at->second.deletes == 0) expected_deletes.erase(at);
  return own;
}

bool nft_path::may_stand(const std::string& address) const {
  mutex_lock lock(ends_mtx);
  return stands_locked(address, wall_seconds());
}

bool nft_path::stands_locked(const std::string& address, std::int64_t now) const {
  const auto end = element_ends.find(address);
  return end != element_ends.end() && end->second > now;
}

void nft_path::count_dropped(health_counts& health) {
  if (!counter_readable.load(std::memory_order_relaxed)) return;
  _reply reply;
  const command_result r = run_nft(nft_counter_command(), reply);
  std::uint64_t packets = 0, bytes = 0;
  if (r.exit_status != 0 || !read_nft_counter(r.output, packets, bytes)) {
    counter_readable.store(false, std::memory_order_relaxed);
    return;
  }
  health.count_dropped(packets, bytes);
}

void nft_path::forget(const std::string& address) {
  mutex_lock lock(ends_mtx);
  element_ends.erase(address);
}

}  // namespace internal
}  // namespace vornik
