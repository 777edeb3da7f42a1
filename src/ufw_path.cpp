// The ufw path's commands. They run through the library's own runner, never
// through the global exec, which an application may define for itself.
#include "ufw_path.hpp"

#include <initializer_list>
#include <iostream>

namespace vornik {
namespace internal {
namespace {

bool starts_with(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

// Runs the rule command VERB for `ip` in `turn` and tells whether ufw answered
// exactly one of `replies` and a line feed, followed by " (v6)" before the
// line feed when the rule names an IPv6 address. `reply` gets the command line
// and its output, or the runner's error.
bool run_rule_command(const char* verb, const std::string& ip, command_turn& turn,
                      std::initializer_list<const char*> replies, _reply& reply) {
  reply.command = rule_command(verb, ip);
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

bool ufw_path::existing(const _reply& reply) {
  return starts_with(reply.text, "Skipping inserting existing rule");
}

bool ufw_path::inactive(const _reply& reply) { return starts_with(reply.text, "Rules updated"); }

}  // namespace internal
}  // namespace vornik
