// The firewall commands: the address check, the rule's address, the ufw
// command lines and the queue that runs every command one at a time in the
// process.
#include "firewall.hpp"

#include "address.hpp"
#include "ban_target.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <vector>

namespace vornik {
namespace {

bool is_ipv4(const std::string& ip) {
  in_addr addr;
  return ::inet_pton(AF_INET, ip.c_str(), &addr) == 1;
}

// The process's queue: places are numbered in the order they are taken and
// served in that order.
struct command_queue {
  std::atomic<std::uint64_t> next_place{0};  // the place the next command_turn takes
  std::mutex mtx;                            // a leaf: nothing else is taken while it is held
  std::condition_variable turn_passed;
  std::uint64_t serving = 0;  // the place whose turn it is; guarded by mtx
};

// Never destroyed: a manager's thread may still wait on it while the process
// exits.
command_queue& queue() {
  static command_queue& q = *new command_queue;
  return q;
}

}  // namespace

namespace internal {

// Such a text holds only hexadecimal digits, dots and colons, so it can stand
// on a command line as it is. A NUL byte would hide the rest of the text from
// the conversion, so it is refused.
bool valid_ip(const std::string& ip) {
  if (ip.find('\0') != std::string::npos) return false;
  in6_addr addr;
  return is_ipv4(ip) || ::inet_pton(AF_INET6, ip.c_str(), &addr) == 1;
}

std::string firewall_address(const std::string& ip) {
  ban_target t;
  return read_target(ip, t) ? t.address : std::string();
}

bool is_peer_address(const std::string& address) {
  net n;
  return (read_address(address, n) || read_network(address, n)) && is_peer(n);
}

// The text inet_ntop gives, made without its sprintf per group: the longest
// run of two or more zero groups (the first of equals) becomes "::", groups
// are lower-case hexadecimal without leading zeros, and an address whose
// first 96 bits are zero (but for ::1 and ::) or ::ffff:0:0/96 ends in
// dotted IPv4.
std::string ipv6_text(const in6_addr& addr) {
  const unsigned char* b = addr.s6_addr;
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(INET6_ADDRSTRLEN);
  for (int i = 0; i < 8; ++i) {
    if (best >= 0 && i >= best && i < best + best_len) {
      if (i == best) text += ':';
      continue;
    }
    if (i != 0) text += ':';
    if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff))) {
      char v4[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, b + 12, v4, sizeof v4);
      text += v4;
      return text;
    }
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (words[i] >> shift) & 0xf;
      if (d == 0 && lead && shift != 0) continue;
      lead = false;
      text += digits[d];
    }
  }
  if (best >= 0 && best + best_len == 8) text += ':';
  return text;
}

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
  std::unique_lock<std::mutex> lock(q.mtx);
  q.turn_passed.wait(lock, [&] { return q.serving == place; });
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
        std::lock_guard<std::mutex> lock(q.mtx);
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
