// The manager's lifts and its sweep: lift() on its caller's thread, the
// fleet's lifts on the fleet's listener, and on the expiry worker's thread
// the sweep, which lifts what expired and checks the firewall against the
// list (a check also runs on the ruleset listener's thread when others
// delete the table's elements). Each holds lift_mtx through one lift or
// check, so that only its holder removes entries of the list; ban_mtx and
// decide_mtx within it, in that order (manager.hpp's lock rule).
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "firewall.hpp"
#include "fleet_link.hpp"
#include "manager.hpp"
#include "system_calls.hpp"

namespace vornik {
namespace internal {

void manager::check_firewall(nft_path& nft) {
  if (!ready_to_check()) return;
  // No lift meanwhile: a lift's entries go after its command, and a check
  // between the two would add back what the lift just deleted.
  mutex_lock lifting(lift_mtx);
  std::optional<command_turn> turn;
  take_turn_after_decided(turn);
  const firewall_check c = nft.check(listed_elements(), *turn, healthy, events);
  turn.reset();
  note_check(c);
}

void manager::repair(nft_path& nft, const deletion& d) {
  if (d.structure) {
    check_firewall(nft);
    return;
  }
  if (!ready_to_check()) return;
  mutex_lock lifting(lift_mtx);  // as a check does
  std::optional<command_turn> turn;
  take_turn_after_decided(turn);
  const std::unordered_set<std::string> deleted(d.elements.begin(), d.elements.end());
  std::vector<nft_path::listed_element> back;
  for (nft_path::listed_element& e : listed_elements()) {
    if (deleted.count(e.address) > 0) back.push_back(std::move(e));
  }
  if (back.empty()) return;  // no listed ban needed them
  const firewall_check c = nft.add_back(back, *turn);
  turn.reset();
  healthy.count_repair(c.added, wall_seconds());
  _reply r;
  r.text = std::to_string(c.added) + " listed bans added back, their elements deleted by others";
  if (c.failed > 0) r.text += ", " + std::to_string(c.failed) + " failed";
  events.report(_event_kind::firewall_repaired, std::string(), r);
}

void manager::check_firewall(ufw_path& ufw) {
  if (!ready_to_check()) return;
  // No lift meanwhile: a lift's entries go after its command, and a check
  // between the two would add back what the lift just deleted.
  mutex_lock lifting(lift_mtx);
  std::optional<command_turn> turn;
  take_turn_after_decided(turn);
  std::vector<ufw_path::listed_rule> listed;
  {
    mutex_lock lock(ban_mtx);
    for (std::size_t pos = 0; pos < list.entries().size(); ++pos) {
      if (list.left_to_operator(pos)) continue;
      const std::string& ip = list.entries()[pos].ip;
      std::string address = firewall_address(ip);
      if (!address.empty() && !ufw.operators_rule(address)) {
        listed.push_back({ip, std::move(address)});
      }
    }
  }
  const ufw_path::status st = ufw.read_status(*turn);
  turn.reset();  // the repairs take turns of their own
  note_check(ufw_path::add_missing(listed, st));
}

void manager::take_turn_after_decided(std::optional<command_turn>& turn) {
  {
    mutex_lock deciding(decide_mtx);
    turn.emplace();
  }
  turn->wait();
  jobs.wait_past(turn->number());
}

bool manager::ready_to_check() const {
  // While the journal holds decisions back (a full disk) their turns wait,
  // and a stop may leave decisions to the next start: a check's turn would
  // wait behind them. No check then; nor while bans keep coming for two
  // seconds, whose own commands find a missing table.
  if (held.load(std::memory_order_relaxed) > 0) return false;
  return jobs.wait_empty(2) && !jobs.stopped();
}

void manager::note_check(const firewall_check& c) {
  const std::size_t repairs = c.added + (c.set_up ? 1 : 0);
  const bool drift = c.set_up || c.added > 0 || c.failed > 0;
  healthy.count_check(c.read, c.error, c.enforced, repairs, drift ? wall_seconds() : 0);
  if (!drift) return;
  _reply r;
  if (c.set_up) r.text += "the table, a set or the input hook's rules were gone: set up again; ";
  r.text += std::to_string(c.added) + " listed bans added back";
  if (c.failed > 0) r.text += ", " + std::to_string(c.failed) + " failed";
  if (c.others > 0) {
    r.text +=
        "; " + std::to_string(c.others) + " elements of no ban of this manager's list left alone";
  }
  events.report(_event_kind::firewall_repaired, std::string(), r);
}

bool manager::delete_rule(const std::string& ip, command_turn& turn, _reply& reply,
                          bool& firewall_inactive) {
  const bool ok = std::visit(
      [&](auto& path) {
        const bool removed = path.remove(ip, turn, reply);
        firewall_inactive = removed && path.inactive(reply);
        return removed;
      },
      firewall);
  if (!ok) {
    healthy.count_lift(false, true, reply, false);
    events.report(_event_kind::lift_failed, ip, reply);
  }
  return ok;
}

void manager::erase_entry(std::size_t pos) {
  const std::string ip = list.entries()[pos].ip;
  // One of them: two of the same text and second may be listed.
  const auto here = decided_here.find({ip, list.entries()[pos].start});
  if (here != decided_here.end()) decided_here.erase(here);
  count_entry(list.entries()[pos], false);
  list.erase(pos);
  index.unlist(ip);
  const std::string address = firewall_address(ip);
  if (!address.empty() && index.rule_users(address) == 0) {
    if (net network; read_network(address, network)) networks_in_place.erase(network);
    std::visit([&](auto& path) { path.forget(address); }, firewall);
  }
}

bool manager::unban(std::size_t pos) {
  std::string ip;
  bool operators;
  {
    mutex_lock lock(ban_mtx);
    ip = list.entries()[pos].ip;
    operators = list.left_to_operator(pos);
  }
  const std::string address = firewall_address(ip);
  // A text that is no address has no rule, a rule that another listed or
  // pending ban needs stays, and an operator's rule is never deleted: no
  // command for any of them.
  std::optional<command_turn> turn;
  if (!address.empty() && !operators) {
    mutex_lock lock(ban_mtx);
    if (!operators_rule(address)) {
      mutex_lock deciding(decide_mtx);  // the place follows the decisions
      const rule_count rule = count_rule(address);
      if (rule.users == 1) {
        if (may_stand(address)) turn.emplace();
      } else if (rule.users - rule.pending == 1) {
        keep_for_pending(address);  // only bans still pending need it now
      }
    }
  }
  _reply reply;
  bool inactive = false;
  if (turn && !delete_rule(ip, *turn, reply, inactive)) {
    return false;  // the rule may still stand: tried again at the next sweep
  }
  {
    mutex_lock lock(ban_mtx);
    if (turn) rule_deleted(address);
    erase_entry(pos);
  }
  healthy.count_lift(true, turn.has_value(), reply, inactive);
  events.report(_event_kind::lift_done, ip, reply, inactive);
  return true;
}

bool manager::lift(const std::string& ip) {
  // The fleet's tombstone is kept for as long as the bans lifted had left.
  std::int64_t left = 0;
  if (fleet) {
    mutex_lock lock(ban_mtx);
    const std::int64_t t = wall_seconds();
    for (const _ban& b : list.entries()) {
      if (b.ip == ip) left = std::max(left, b.end == until_lifted ? until_lifted : b.end - t);
    }
  }
  ban_target target;
  // A text of the list that names no address (a line written by hand) has
  // no rule: its entries go, and no command runs.
  if (!read_target(ip, target)) target.ip = ip;
  const bool ok = lift_listed(target, lift_of::mine);
  if (ok) {
    // Lifted by hand: a pardon.
    if (!target.address.empty()) forget_failures(target);
    offences.forget(target.address);
  }
  if (ok && fleet) fleet->lifted(ip, left);
  return ok;
}

bool manager::lift_fleet_ban(const std::string& address, std::int64_t before) {
  // Most of the fleet's lifts name no ban of this host's: no walk of the
  // list for them.
  if (index.rule_users(address) == 0) return false;
  std::vector<std::string> texts;
  {
    mutex_lock lock(ban_mtx);
    for (const _ban& b : list.entries()) {
      if (firewall_address(b.ip) != address) continue;
      if (b.start >= before) return false;
      if (std::find(texts.begin(), texts.end(), b.ip) == texts.end()) texts.push_back(b.ip);
    }
  }
  bool lifted = false;
  for (const std::string& ip : texts) {
    if (ban_target target; read_target(ip, target) && lift_listed(target, lift_of::fleets)) {
      lifted = true;
    }
  }
  return lifted;
}

bool manager::lift_listed(const ban_target& target, lift_of which) {
  const std::string& ip = target.ip;
  mutex_lock lifting(lift_mtx);  // no sweep removes entries meanwhile
  // A place after every ban decided before: once it is this lift's turn and
  // those bans are listed, every ban of `ip` decided so far is in the list.
  std::optional<command_turn> turn;
  {
    mutex_lock deciding(decide_mtx);
    if (!index.contains(ip)) return false;
    turn.emplace();
  }
  turn->wait();
  jobs.wait_past(turn->number());
  const std::string& address = target.address;
  std::vector<std::size_t> positions;
  bool run_delete = false;
  {
    mutex_lock lock(ban_mtx);
    bool any_operators = false;
    for (std::size_t pos = 0; pos < list.entries().size(); ++pos) {
      const _ban& b = list.entries()[pos];
      if (b.ip != ip) continue;
      if (which == lift_of::fleets && decided_here.count({b.ip, b.start}) > 0) return false;
      positions.push_back(pos);
      any_operators = any_operators || list.left_to_operator(pos);
    }
    if (positions.empty()) return false;
    const bool librarys = !address.empty() && !any_operators && !operators_rule(address);
    if (librarys) {
      mutex_lock deciding(decide_mtx);
      const rule_count rule = count_rule(address);
      run_delete = rule.users == positions.size() && may_stand(address);
      if (rule.users != positions.size() && rule.users - rule.pending == positions.size()) {
        keep_for_pending(address);  // only bans still pending need it now
      }
    }
  }
  _reply reply;
  bool inactive = false;
  if (run_delete && !delete_rule(ip, *turn, reply, inactive)) return false;
  turn.reset();  // passes the turn on if no command ran
  bool ok;
  {
    // Only appends happened meanwhile, so the positions still hold.
    mutex_lock lock(ban_mtx);
    if (run_delete) rule_deleted(address);
    for (auto pos = positions.rbegin(); pos != positions.rend(); ++pos) erase_entry(*pos);
    ok = save(ip);
  }
  for (std::size_t n = 0; n < positions.size(); ++n) {
    healthy.count_lift(true, run_delete && n == 0, reply, inactive);
    events.report(_event_kind::lift_done, ip, reply, inactive);
  }
  return ok;
}

bool manager::replaced(std::size_t pos) const {
  if (networks_in_place.empty()) return false;
  const _ban& b = list.entries()[pos];
  net address;
  if (!read_address(b.ip, address)) return false;
  const auto found = networks_in_place.find(policy.counted_prefix_of(address));
  return found != networks_in_place.end() && found->second >= b.end;
}

void manager::sweep() {
  // A long list's lifts are saved a thousand at a time: a crash before a
  // save only lists them again, for the next sweep to lift.
  constexpr std::size_t saved_together = 1024;
  std::size_t unsaved = 0;
  for (std::size_t pos = 0;;) {
    mutex_lock lifting(lift_mtx);  // `pos` holds while it is held
    std::int64_t end;
    bool covered;
    {
      mutex_lock lock(ban_mtx);
      if (pos >= list.entries().size()) break;
      end = list.entries()[pos].end;
      covered = replaced(pos);
    }
    // A lifted entry's successor moves up into `pos`. An address whose
    // network is banned for longer goes now: the network's rule holds it.
    if ((wall_seconds() < end && !covered) || !unban(pos)) {
      ++pos;
    } else {
      mutex_lock lock(ban_mtx);
      if (++unsaved == saved_together || list.file_is_small()) {
        save("");
        unsaved = 0;
      }
    }
  }
  {
    // A file that a failed save left behind the list catches up here at
    // the latest.
    mutex_lock lock(ban_mtx);
    if (unsaved > 0 || list.behind_list()) save("");
  }
  failures.end_windows();
  offences.forget_expired(wall_seconds());
  std::visit([this](auto& path) { path.count_dropped(healthy); }, firewall);
  if (checks_firewall) std::visit([this](auto& path) { check_firewall(path); }, firewall);
}

}  // namespace internal
}  // namespace vornik
