// A decided ban on its way to the manager's firewall thread. Not installed.
#ifndef FENLOCK_SRC_BAN_JOB_HPP
#define FENLOCK_SRC_BAN_JOB_HPP

#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "fenlock/fenlock.hpp"
#include "firewall.hpp"

namespace vornik {

// What the firewall thread needs to carry out one ban: the text as given,
// its place in the process's command queue (taken when the ban was decided)
// and, for ban(), the caller waiting for the answer. With nftables, the
// manager's first job is no ban but its start: `restore` set, no text.
struct fenlock::ban_job {
  bool restore = false;
  std::string ip;
  std::int64_t decided;    // seconds since the epoch
  std::int64_t start = 0;  // a fleet ban's start; 0: the moment its command runs
  std::optional<internal::command_turn> turn;
  std::promise<bool>* done = nullptr;
};

}  // namespace vornik

#endif  // FENLOCK_SRC_BAN_JOB_HPP
