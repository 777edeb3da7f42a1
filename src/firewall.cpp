// The firewall commands: the ufw command lines and the queue that runs every
// command one at a time in the process.
#include "firewall.hpp"

#include "address.hpp"
#include "ban_target.hpp"
#include "locks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <vector>

namespace vornik {
namespace {

using internal::mutex;
using internal::mutex_lock;
using internal::unique_mutex_lock;

// The process's queue: places are numbered in the order they are taken and
// served in that order.
struct command_queue {
  std::atomic<std::uint64_t> next_place{0};  // the place the next command_turn takes
  mutex mtx;                                 // a leaf: nothing else is taken while it is held
  std::condition_variable turn_passed;
  std::uint64_t serving GUARDED_BY(mtx) = 0;  // the place whose turn it is
};

// Never destroyed: a manager's thread may still wait on it while the process
// exits.
command_queue& queue() {
  static command_queue& q = *new command_queue;
  return q;
}

}  // namespace

namespace internal {

std::string ufw_status_command() { return "sudo -n ufw status"; }

std::string rule_command(const char* verb, const std::string& ip) {
  const std::string address = firewall_address(ip);
  if (address.empty()) return {};
  return std::string("sudo -n ufw ") + verb + " from " + address + " to any";
}

command_turn::command_turn() : place(queue().next_place.fetch_add(1, std::memory_order_relaxed)) {}

command_turn::~command_turn() {
  if (used) return;
  command_result unused;
  wait_and_pass(false, {}, unused);
}

command_result command_turn::run(const std::string& command) {
  command_result result;
  wait_and_pass(true, command, result);
  return result;
}

void command_turn::wait() {
  if (has_turn) return;
  command_queue& q = queue();
  unique_mutex_lock lock(q.mtx);
  while (q.serving != place) lock.wait(q.turn_passed);
  has_turn = true;
}

void command_turn::wait_and_pass(bool run_it, const std::string& command, command_result& result) {
  used = true;
  wait();
  command_queue& q = queue();
  // The turn is this place's until it is passed on below, exception or not.
  struct pass_on {
    command_queue& q;
    ~pass_on() {
      {
        mutex_lock lock(q.mtx);
        ++q.serving;
      }
      q.turn_passed.notify_all();
    }
  } passing{q};
  if (!run_it) return;
  result = run_command(words_of(command), command_time_limit());
}

std::vector<std::string> words_of(const std::string& command) {
  std::vector<std::string> args;
  std::istringstream words(command);
  for (std::string word; words >> word;) args.push_back(word);
  return args;
}

}  // namespace internal

}  // namespace vornik
