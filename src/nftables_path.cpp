// The manager's nftables path: the firewall thread's batches (every ban
// waiting goes into one command per family), the setup file applied at
// start and whenever nft answers that the table is missing, the listed bans
// added back then, and the deletes of the lifts. The command lines and the
// meaning of nft's answers are in nftables.cpp.
#include <algorithm>
#include <ctime>
#include <unordered_map>

#include "ban_job.hpp"
#include "firewall.hpp"
#include "nftables.hpp"

namespace vornik {

struct fenlock::nft_plan {
  std::vector<internal::nft_element> adds;
  std::vector<std::string> renewed;
};

namespace {

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Runs `command`, whose turn the caller holds, keeping its errors: `reply`
// gets the command line and what it wrote.
internal::command_result run_nft(const std::string& command, _reply& reply) {
  reply = _reply();
  reply.command = command;
  internal::command_result r;
  try {
    r = internal::run_command_keeping_errors(internal::words_of(command),
                                             internal::command_time_limit());
  } catch (const std::string& error) {
    r.errors = error;
  }
  reply.text = r.output + r.errors;
  reply.timed_out = r.timed_out;
  return r;
}

}  // namespace

bool fenlock::apply_nft_setup() {
  _reply reply;
  const internal::command_result r = run_nft(internal::nft_setup_command(nft_setup), reply);
  const bool ok = r.exit_status == 0 && !r.timed_out;
  {
    std::lock_guard<std::mutex> lock(health_mtx);
    healthy.last_command_ok = ok;
    if (ok) {
      ++healthy.setups;
    } else {
      ++healthy.setups_failed;
      healthy.last_failure = reply;
      healthy.last_failure.time = now();
    }
  }
  report(ok ? _event_kind::setup_done : _event_kind::setup_failed, std::string(), reply);
  return ok;
}

bool fenlock::run_nft_plan(const nft_plan& plan, std::unordered_map<std::string, _reply>& failed) {
  for (internal::nft_batch& batch : internal::nft_batches(plan.adds, plan.renewed)) {
    for (;;) {
      _reply reply;
      std::string missing;
      switch (internal::judge_nft(run_nft(internal::nft_add_command(batch), reply), missing)) {
        case internal::nft_answer::done:
          break;
        case internal::nft_answer::table_missing:
          // Nothing of this command was done, and nothing more can be.
          for (const internal::nft_element& e : plan.adds) failed[e.address] = reply;
          return false;
        case internal::nft_answer::element_missing: {
          // An element to renew went at its timeout meanwhile: the rest
          // without deleting it.
          const auto gone = std::find(batch.renewed.begin(), batch.renewed.end(), missing);
          if (gone != batch.renewed.end()) {
            batch.renewed.erase(gone);
            continue;
          }
          [[fallthrough]];
        }
        case internal::nft_answer::failed:
          for (const internal::nft_element& e : batch.adds) failed[e.address] = reply;
          break;
      }
      break;
    }
  }
  return true;
}

std::vector<bool> fenlock::carry_out_batch(const std::vector<ban_job*>& batch) {
  batch.front()->turn->wait();  // every command below runs in this turn
  const bool starting = batch.front()->restore;
  if (starting) apply_nft_setup();  // a failure shows in health; the table may stand anyway
  const std::int64_t start = now();
  // A ban of this host's runs from now; a fleet ban from its own start.
  const auto start_of = [&](const ban_job& job) { return job.start != 0 ? job.start : start; };
  const auto timeout_of = [&](const ban_job& job) {
    return std::max<std::int64_t>(start_of(job) + ban_duration - start, 1);
  };

  // This batch's elements, one per address, and the listed bans' if they
  // are to be added back: each with the rest of its latest ban.
  const auto plan_for = [&](bool with_listed, bool renew) {
    nft_plan plan;
    std::unordered_map<std::string, std::size_t> at;
    std::lock_guard<std::mutex> lock(ban_mtx);
    const auto add = [&](const std::string& address, std::int64_t seconds) {
      const auto found = at.try_emplace(address, plan.adds.size());
      if (found.second) {
        plan.adds.push_back({address, seconds});
      } else {
        std::int64_t& t = plan.adds[found.first->second].timeout;
        t = std::max(t, seconds);
      }
    };
    for (const ban_job* job : batch) {
      if (job->restore) continue;
      const std::string address = internal::firewall_address(job->ip);
      if (renew && at.count(address) == 0 && may_stand(address)) plan.renewed.push_back(address);
      add(address, timeout_of(*job));
    }
    if (with_listed) {
      for (const _ban& b : banned) {
        const std::string address = internal::firewall_address(b.ip);
        const std::int64_t left = b.start + ban_duration - start;
        if (!address.empty() && left > 0) add(address, left);
      }
    }
    return plan;
  };

  std::unordered_map<std::string, _reply> failed;
  bool listed_too = starting;  // the listed bans went in with this batch
  if (!run_nft_plan(plan_for(starting, !starting), failed) && !starting && apply_nft_setup()) {
    // A reboot or a ruleset reload took the table: it is set up again, and
    // every listed ban goes back with this batch.
    failed.clear();
    listed_too = true;
    run_nft_plan(plan_for(true, false), failed);
  }

  std::vector<bool> answers(batch.size(), false);
  bool any_ok = false;
  std::unique_lock<std::mutex> lock(ban_mtx);
  if (listed_too) {
    for (const _ban& b : banned) {
      const std::string address = internal::firewall_address(b.ip);
      if (address.empty() || failed.count(address) > 0) continue;
      std::int64_t& end = element_ends[address];
      end = std::max(end, b.start + ban_duration);
    }
  }
  for (const ban_job* job : batch) {
    if (job->restore) continue;
    const std::string address = internal::firewall_address(job->ip);
    banned.push_back(_ban{job->ip, start_of(*job)});
    left_to_operator.push_back(false);
    if (failed.count(address) == 0) {
      std::int64_t& end = element_ends[address];
      end = std::max(end, start + timeout_of(*job));
      any_ok = true;
    }
  }
  const bool written = any_ok && update_db();
  lock.unlock();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const ban_job* job = batch[i];
    if (job->restore) {
      answers[i] = true;
      continue;
    }
    const auto f = failed.find(internal::firewall_address(job->ip));
    const bool ok = f == failed.end();
    const _reply reply = ok ? _reply() : f->second;
    count_ban(ok ? ban_outcome::in_place : ban_outcome::failed, reply, false);
    report(ok ? _event_kind::ban_in_place : _event_kind::ban_failed, job->ip, reply);
    answers[i] = ok && written;
  }
  return answers;
}

bool fenlock::nft_delete(const std::string& ip, internal::command_turn& turn, _reply& reply) {
  turn.wait();
  std::string missing;
  // An element already gone, or gone with its table, counts as lifted.
  return internal::judge_nft(
             run_nft(internal::nft_delete_command(internal::firewall_address(ip)), reply),
             missing) != internal::nft_answer::failed;
}

}  // namespace vornik
