// The banned networks and a count for each, in one flat table: what the ban
// index asks of every address that fail() and is_banned() read. A plain
// value; its owner's lock guards it. Not installed.
#ifndef FENLOCK_SRC_NETWORK_TABLE_HPP
#define FENLOCK_SRC_NETWORK_TABLE_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "address.hpp"

namespace vornik {
namespace internal {

// Open addressing with linear probing in a power-of-two array, at most half
// full, a deletion shifting its followers back (no tombstones). A lookup is
// a mask and a probe or two, with neither the division nor the node of a
// std::unordered_map. The slot comes from the key's keyed hash, so that no
// one can choose networks that crowd one run of slots.
class network_table {
 public:
  bool empty() const { return used == 0; }
  std::size_t size() const { return used; }

  // Whether `n` is in the table.
  bool contains(const hashed_net& n) const {
    if (used == 0) return false;
    for (std::size_t i = n.hash & mask;; i = (i + 1) & mask) {
      const slot& s = slots[i];
      if (s.count == 0) return false;
      if (s.hash == n.hash && s.key == n.key) return true;
    }
  }

  // Counts `n` once more; true when it was not in the table.
  bool add(const hashed_net& n);

  // Counts `n` once less, taking it out at 0; false, with nothing changed,
  // for a network not in the table.
  bool remove(const hashed_net& n);

 private:
  struct slot {
    net key;
    std::uint32_t count = 0;  // 0: the slot is free
    std::size_t hash = 0;
  };
  // The slot of `n`, or of the free slot where it would go.
  std::size_t place(const hashed_net& n) const;
  void grow();

  std::vector<slot> slots;
  std::size_t mask = 0;  // slots.size() - 1, once there are slots
  std::size_t used = 0;
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_NETWORK_TABLE_HPP
