// The nftables path: batches, the setup file, the listed bans added back and
// the deletes. The command lines and the meaning of nft's answers are in
// nftables.cpp.
#include "nftables_path.hpp"

#include <algorithm>
#include <ctime>

#include "ban_file.hpp"
#include "event_queue.hpp"
#include "health_counts.hpp"
#include "job_queue.hpp"

namespace vornik {
namespace internal {
namespace {

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Runs `command`, whose turn the caller holds, keeping its errors: `reply`
// gets the command line and what it wrote.
command_result run_nft(const std::string& command, _reply& reply) {
  reply = _reply();
  reply.command = command;
  command_result r;
  try {
    r = run_command_keeping_errors(nft_words(command), command_time_limit());
  } catch (const std::string& error) {
    r.errors = error;
  }
  reply.text = r.output + r.errors;
  reply.timed_out = r.timed_out;
  return r;
}

}  // namespace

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

bool nft_path::run_plan(const plan& p, std::unordered_map<std::string, _reply>& failed) const {
  for (nft_batch& batch : nft_batches(p.adds, p.renewed)) {
    // A long plan takes many commands: each element's timeout is counted
    // from the moment its own command is made, so that it ends on time.
    const std::int64_t late = now() - p.start;
    if (late > 0) {
      for (nft_element& e : batch.adds) {
        if (e.timeout <= nft_longest_timeout)
          e.timeout = std::max<std::int64_t>(e.timeout - late, 1);
      }
    }
    for (;;) {
      _reply reply;
      std::string missing;
      switch (judge_nft(run_nft(nft_add_command(batch), reply), missing)) {
        case nft_answer::done:
          break;
        case nft_answer::table_missing:
          // Nothing of this command was done, and nothing more can be.
          for (const nft_element& e : p.adds) failed[e.address] = reply;
          return false;
        case nft_answer::element_missing: {
          // An element to renew went at its timeout meanwhile: the rest
          // without deleting it.
          const auto gone = std::find(batch.renewed.begin(), batch.renewed.end(), missing);
          if (gone != batch.renewed.end()) {
            batch.renewed.erase(gone);
            continue;
          }
          [[fallthrough]];
        }
        case nft_answer::failed:
          for (const nft_element& e : batch.adds) failed[e.address] = reply;
          break;
      }
      break;
    }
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
  std::unordered_map<std::string, std::size_t> at;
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
  for (const ban_job* job : batch) {
    if (job->restore) continue;
    const std::string address = firewall_address(job->ip);
    if (renew && at.count(address) == 0 && may_stand(address)) p.renewed.push_back(address);
    add(address, timeout_of(*job, start));
  }
  if (listed != nullptr) {
    for (const listed_element& e : *listed) {
      if (e.end - start > 0) add(e.address, e.end == until_lifted ? until_lifted : e.end - start);
    }
  }
  if (!p.renewed.empty()) {
    std::lock_guard<std::mutex> lock(ends_mtx);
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
  out.start = now();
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
  std::lock_guard<std::mutex> lock(ends_mtx);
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
    const std::string address = firewall_address(job->ip);
    if (out.failed.count(address) > 0) continue;
    std::int64_t& end = element_ends[address];
    end = std::max(end, element_end(out.start, timeout_of(*job, out.start)));
  }
  return out;
}

bool nft_path::remove(const std::string& ip, command_turn& turn, _reply& reply) {
  turn.wait();
  std::string missing;
  // An element already gone, or gone with its table, counts as lifted.
  return judge_nft(run_nft(nft_delete_command(firewall_address(ip)), reply), missing) !=
         nft_answer::failed;
}

bool nft_path::may_stand(const std::string& address) const {
  std::lock_guard<std::mutex> lock(ends_mtx);
  const auto end = element_ends.find(address);
  return end != element_ends.end() && end->second > now();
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
  std::lock_guard<std::mutex> lock(ends_mtx);
  element_ends.erase(address);
}

}  // namespace internal
}  // namespace vornik
