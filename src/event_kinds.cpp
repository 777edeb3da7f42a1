// The names of the event kinds: one table, read by the C interface, the
// Python and Node packages and the tools. Constant; any thread.
#include <iterator>

#include "fenlock/settings.hpp"

namespace vornik {
namespace {

struct kind_name {
  _event_kind kind;
  const char* name;
};

constexpr kind_name names[] = {
    {_event_kind::ban_decided, "ban_decided"},
    {_event_kind::ban_in_place, "ban_in_place"},
    {_event_kind::ban_failed, "ban_failed"},
    {_event_kind::ban_left_to_operator, "ban_left_to_operator"},
    {_event_kind::lift_done, "lift_done"},
    {_event_kind::lift_failed, "lift_failed"},
    {_event_kind::setup_done, "setup_done"},
    {_event_kind::setup_failed, "setup_failed"},
    {_event_kind::fleet_down, "fleet_down"},
    {_event_kind::fleet_up, "fleet_up"},
    {_event_kind::fleet_refused, "fleet_refused"},
    {_event_kind::fleet_never_ban, "fleet_never_ban"},
    {_event_kind::file_failed, "file_failed"},
    {_event_kind::journal_skipped, "journal_skipped"},
    {_event_kind::firewall_repaired, "firewall_repaired"},
    {_event_kind::nft_helper_up, "nft_helper_up"},
    {_event_kind::nft_helper_down, "nft_helper_down"},
};

// The table is in the enum's order, whole: a kind's number is its place.
constexpr bool in_order() {
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (static_cast<std::size_t>(names[i].kind) != i) return false;
  }
  return true;
}
static_assert(in_order(), "event kind names out of the enum's order");
static_assert(std::size(names) == event_kinds, "an event kind without a name");

}  // namespace

const char* event_kind_name(_event_kind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(names) ? names[i].name : "";
}

}  // namespace vornik
