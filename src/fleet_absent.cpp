// The fleet in a library built without hiredis: making a link throws, so a
// manager whose settings name a fleet is never made, and nothing is signed.
#include <stdexcept>
#include <utility>

#include "fleet.hpp"
#include "fleet_counting.hpp"
#include "fleet_link.hpp"

namespace vornik {
namespace internal {
namespace {

const _fleet& no_fleet(const _fleet&) {
  throw std::invalid_argument(
      "this fenlock was built without hiredis, so it has no fleet form (FENLOCK_WITH_FLEET)");
}

}  // namespace

fleet_link::fleet_link(fleet_calls o, const _fleet& s, std::uint32_t l, std::uint32_t p,
                       std::uint32_t w, std::int64_t b)
    : owner(std::move(o)),
      settings(no_fleet(s)),
      ban_seconds(b),
      origin(),
      channel(),
      connection(s),
      counting(owner, s.prefix, l, p, w) {}

fleet_link::~fleet_link() = default;
void fleet_link::start() {}
void fleet_link::stop() {}
void fleet_link::failure(const std::string&) {}
void fleet_link::banned(const std::string&, std::int64_t, std::int64_t, std::uint32_t) {}
void fleet_link::lifted(const std::string&, std::int64_t) {}
void fleet_link::fill(_health&) const {}

std::string fleet_tag(const std::string&, const std::string&, const std::string&) { return {}; }

fleet_counting::fleet_counting(const fleet_calls& o, const std::string& k, std::uint32_t l,
                               std::uint32_t p, std::uint32_t w)
    : owner(o), key_prefix(k), limit(l), prefix_limit(p), window_seconds(w) {}

}  // namespace internal
}  // namespace vornik
