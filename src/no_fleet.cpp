// The fleet's link in a library built without hiredis: making one throws,
// so a manager whose settings name a fleet is never made.
#include <stdexcept>

#include "fleet.hpp"

namespace vornik {

fenlock::fleet_link::fleet_link(fenlock& o, const _fleet& s, std::uint32_t l, std::uint32_t w,
                                std::int64_t b)
    : owner(o), settings(s), limit(l), window_seconds(w), ban_seconds(b), origin(), channel() {
  throw std::invalid_argument(
      "this fenlock was built without hiredis, so it has no fleet form (FENLOCK_WITH_FLEET)");
}

fenlock::fleet_link::~fleet_link() = default;
void fenlock::fleet_link::start() {}
void fenlock::fleet_link::stop() {}
void fenlock::fleet_link::failure(const std::string&) {}
void fenlock::fleet_link::banned(const std::string&, std::int64_t) {}
void fenlock::fleet_link::lifted(const std::string&) {}
void fenlock::fleet_link::fill(_health&) const {}

}  // namespace vornik
