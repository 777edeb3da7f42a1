// The firewall commands: the command lines, the process's one queue of
// commands and the replies that count as done (which texts may reach a
// command line, and the address a rule names, are address.hpp's and
// ban_target.hpp's). Not installed; the manager, its fuzzers and its
// benchmarks use it.
#ifndef FENLOCK_SRC_FIREWALL_HPP
#define FENLOCK_SRC_FIREWALL_HPP

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "address.hpp"     // valid_ip, ipv6_text, for the firewall's users
#include "ban_target.hpp"  // firewall_address, is_peer_address, likewise
#include "runner.hpp"

namespace vornik {
namespace internal {

// "sudo -n ufw VERB from ADDRESS to any", ADDRESS being firewall_address(ip),
// or an empty text when that is empty. With -n, a sudo that would ask
// for a password fails at once instead.
std::string rule_command(const char* verb, const std::string& ip);

// `command` split at its spaces: the program and its arguments.
std::vector<std::string> words_of(const std::string& command);

// What a check of the firewall against the list found and did.
struct firewall_check {
  bool read = false;         // the firewall's state was read (or its table found missing)
  std::string error;         // why not
  bool set_up = false;       // nftables: the table, a set or the input hook's rules were
                             // missing, and the setup file was applied again
  std::size_t enforced = 0;  // listed bans whose element or rule is in force now
  std::size_t added = 0;     // listed bans found missing, added back
  std::size_t others = 0;    // elements or rules that no listed ban needs, left alone
  std::size_t failed = 0;    // of those to add back, the ones whose command failed
};

// "sudo -n ufw status": the rules ufw has in force. It changes nothing.
std::string ufw_status_command();

// A place in the process's one queue of firewall commands, shared by every
// manager. ufw reads its rule files before it takes its own lock, so two of
// its commands at once can lose one change while both report success; here
// they run one at a time, in the order their places were taken. Taking a place
// never waits, so it may be done under another lock, which fixes the order of
// the commands to the order of the decisions made under that lock.
class command_turn {
 public:
  command_turn();   // takes the next place
  ~command_turn();  // passes the turn on, first waiting for it if run() never ran
  command_turn(const command_turn&) = delete;
  command_turn& operator=(const command_turn&) = delete;

  // Waits until every earlier place has had its turn, runs `command` (split
  // at its spaces into the program and its arguments; no shell) within the
  // firewall commands' time limit and passes the turn on, also when the
  // runner throws. At most once.
  command_result run(const std::string& command);

  // Waits until every earlier place has had its turn, and keeps the turn
  // for run() or for the destructor to pass on.
  void wait();

  // Where the place stands in the queue: a later place is a larger number.
  std::uint64_t number() const { return place; }

 private:
  void wait_and_pass(bool run_it, const std::string& command, command_result& result);

  std::uint64_t place;
  bool used = false;      // run() or the destructor has passed the turn on
  bool has_turn = false;  // wait() returned
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_FIREWALL_HPP
