// The ufw path's commands. They run through the library's own runner, never
// through the global exec, which an application may define for itself.
#include "ufw_path.hpp"

#include <initializer_list>
#include <iostream>
#include <sstream>
#include <vector>

namespace vornik {
namespace internal {
namespace {

// Runs ufw's rule commands, reads the listing of its status and keeps track of whose each standing
// rule is. A ban or an unban passes its verb and accepted answers to run_rule_command(), which
// fills a reply that existing() and inactive() then classify by its opening words. A check takes
// the status from read_status(), parsed by read_ufw_status(), and hands it to add_missing(), which
// bans again what the listing lacks. The ownership marks live in two sets under one mutex, apart
// from the remembered sudo refusal, which has its own.
bool starts_with(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

// Runs the rule command VERB for `ip` in `turn` and tells whether ufw answered
// exactly one of `replies` and a line feed, followed by " (v6)" before the
// line feed when the rule names an IPv6 address. `reply` gets the command line
// and its output, or the runner's error.
bool run_rule_command(const char* verb, const std::string& ip, command_turn& turn,
                      std::initializer_list<const char*> replies, _reply& reply) {
  reply.command = rule_command(verb, ip);
  // With no command line nothing runs, and the reply's text stays as the caller passed it.
  if (reply.command.empty()) return false;
  try {
    command_result result = turn.run(reply.command);
    reply.text = std::move(result.output);
    reply.timed_out = result.timed_out;
  } catch (const std::string& error) {
    std::cout << error << std::endl;
    reply.text = error;
    return false;
  }
  // A command cut off by its time limit counts as failed even if its output so far matches a
  // reply.
  if (reply.timed_out) return false;
  const char* family = firewall_address(ip).find(':') == std::string::npos ? "\n" : " (v6)\n";
  for (const char* done : replies) {
    if (reply.text == done + std::string(family)) return true;
  }
  return false;
}

}  // namespace

bool ufw_path::ufw_ban(const std::string& ip, command_turn& turn, _reply& reply) {
  return run_rule_command(
      "prepend deny", ip, turn,
      {"Rule added", "Rule inserted", "Skipping inserting existing rule", "Rules updated"}, reply);
}

bool ufw_path::ufw_unban(const std::string& ip, command_turn& turn, _reply& reply) {
  return run_rule_command("delete deny", ip, turn,
                          {"Rule deleted", "Could not delete non-existent rule", "Rules updated"},
                          reply);
}

bool read_ufw_status(const std::string& answer, bool& active,
                     std::unordered_set<std::string>& denied) {
  // Both results are reset first, so a false return never leaves the addresses of an earlier
  // answer behind.
  active = false;
  denied.clear();
  std::istringstream in(answer);
  std::string line;
  if (!std::getline(in, line)) return false;
  // An inactive ufw is a status that was read: true, with `active` false and no addresses.
  if (line == "Status: inactive") return true;
  if (line != "Status: active") return false;
  active = true;
  // "Anywhere                   DENY        192.0.2.1", "Anywhere (v6)
  // DENY        2001:db8::/64", perhaps with "IN" after DENY and a
  // comment after "#".
  while (std::getline(in, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // `at` walks the words past the optional ones. "Anywhere (v6) DENY 2001:db8::/64" moves it
    // from 1 to 2 at "(v6)" and to 3 after DENY, the last of four words, so the address is taken.
    // A line that ends at DENY fails the last-word test before any word past the end is read.
    std::size_t at = 1;
    if (w.empty() || w[0] != "Anywhere") continue;
    if (at < w.size() && w[at] == "(v6)") ++at;
    if (at >= w.size() || w[at] != "DENY") continue;
    if (++at < w.size() && w[at] == "IN") ++at;
    if (at + 1 != w.size()) continue;  // a rule of more than a source
    std::string address = firewall_address(w[at]);
    if (!address.empty()) denied.insert(std::move(address));
  }
  return true;
}

ufw_path::status ufw_path::read_status(command_turn& turn) {
  status out;
  // The acquire load pairs with the release store below: whoever sees false also finds the
  // refusal's text already written.
  if (!status_readable.load(std::memory_order_acquire)) {
    mutex_lock lock(refused_mtx);
    out.error = "not tried since sudo refused the status: " + status_refused;
    return out;
  }
  turn.wait();
  // 10,000 rules list as about 700 KB.
  constexpr std::size_t most_status = 64u << 20;
  command_result r;
  try {
    r = run_command_reading(words_of(ufw_status_command()), command_time_limit(), most_status);
  } catch (const std::string& error) {
    r.errors = error;
  }
  if (r.exit_status != 0 || r.timed_out) {
    out.error = r.timed_out ? "ufw status outlived its time limit" : r.errors + r.output;
    // Only an answer with "sudo:" in its errors stops later tries; after any other failure the
    // next call asks again.
    if (r.errors.find("sudo:") != std::string::npos) {
      {
        mutex_lock lock(refused_mtx);
        status_refused = r.errors;
      }
      status_readable.store(false, std::memory_order_release);
    }
    return out;
  }
  out.read = read_ufw_status(r.output, out.active, out.denied);
  if (!out.read) out.error = "ufw's status could not be read";
  return out;
}

// Works through the listed bans twice: first to add each missing address once, then to count the
// bans in force. `added` and `failed` count addresses, `enforced` counts bans.
firewall_check ufw_path::add_missing(const std::vector<listed_rule>& listed, const status& st) {
  firewall_check c;
  c.read = st.read && st.active;
  c.error = !st.read ? st.error : "ufw is inactive: its rules are kept, none is in force";
  if (!c.read) return c;
  std::unordered_set<std::string> tried;
  std::unordered_set<std::string> lost;
  for (const listed_rule& r : listed) {
    // Several bans may share one address; the insert into `tried` lets only the first of them run
    // a command.
    if (st.denied.count(r.address) > 0 || !tried.insert(r.address).second) continue;
    command_turn repair;
    _reply reply;
    if (ufw_ban(r.ip, repair, reply)) {
      ++c.added;
    } else {
      ++c.failed;
      lost.insert(r.address);
    }
  }
  // With three bans listed, one standing and two sharing an address whose repair failed, `failed`
  // is 1 and `enforced` is 1.
  for (const listed_rule& r : listed) c.enforced += lost.count(r.address) == 0;
  return c;
}

ufw_path::owner ufw_path::standing_rule(const std::string& address) {
  mutex_lock lock(owners_mtx);
  // Erasing tests the mark and uses it up in one step under the lock, so only one caller gets
  // `library` for it. The mark is looked at before the operator's note and wins when both exist.
  if (kept_for_pending.erase(address) > 0) return owner::library;
  return operator_rules.count(address) > 0 ? owner::operators : owner::unknown;
}

void ufw_path::note_operators(const std::string& address) {
  mutex_lock lock(owners_mtx);
  operator_rules.insert(address);
}

bool ufw_path::operators_rule(const std::string& address) const {
  mutex_lock lock(owners_mtx);
  return operator_rules.count(address) > 0;
}

void ufw_path::keep_for_pending(const std::string& address) {
  mutex_lock lock(owners_mtx);
  kept_for_pending.insert(address);
}

void ufw_path::deleted(const std::string& address) {
  mutex_lock lock(owners_mtx);
  // The mark has to go with the rule: left behind, it would make a rule found standing later pass
  // for the library's.
  kept_for_pending.erase(address);
}

void ufw_path::forget(const std::string& address) {
  mutex_lock lock(owners_mtx);
  operator_rules.erase(address);
}

bool ufw_path::existing(const _reply& reply) {
  return starts_with(reply.text, "Skipping inserting existing rule");
}

bool ufw_path::inactive(const _reply& reply) { return starts_with(reply.text, "Rules updated"); }

}  // namespace internal
}  // namespace vornik
