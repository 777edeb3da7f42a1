// The flat table of banned networks.
#include "network_table.hpp"

#include <utility>

namespace vornik {
namespace internal {

std::size_t network_table::place(const hashed_net& n) const {
  std::size_t i = n.hash & mask;
  while (slots[i].count != 0 && !(slots[i].hash == n.hash && slots[i].key == n.key)) {
    i = (i + 1) & mask;
  }
  return i;
}

void network_table::grow() {
  std::vector<slot> old = std::move(slots);
  slots.assign(old.empty() ? 16 : old.size() * 2, slot{});
  mask = slots.size() - 1;
  for (const slot& s : old) {
    if (s.count != 0) slots[place(hashed_net{s.key, s.hash})] = s;
  }
}

bool network_table::add(const hashed_net& n) {
  if ((used + 1) * 2 > slots.size()) grow();
  slot& s = slots[place(n)];
  if (s.count++ != 0) return false;
  s.key = n.key;
  s.hash = n.hash;
  ++used;
  return true;
}

bool network_table::remove(const hashed_net& n) {
  if (used == 0) return false;
  std::size_t hole = place(n);
  if (slots[hole].count == 0) return false;
  if (--slots[hole].count != 0) return true;
  --used;
  // Each follower of the run that could not have its own slot moves back
  // into the hole, which moves on to where it was.
  for (std::size_t j = (hole + 1) & mask; slots[j].count != 0; j = (j + 1) & mask) {
    const std::size_t home = slots[j].hash & mask;
    // Whether `home` lies cyclically in (hole, j]: then it stays.
    const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    slots[hole] = slots[j];
    hole = j;
  }
  slots[hole] = slot{};
  return true;
}

}  // namespace internal
}  // namespace vornik
