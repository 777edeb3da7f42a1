// A never-ban list: networks in CIDR form, both families, matched against an
// address text. Not installed.
#ifndef FENLOCK_SRC_NETWORKS_HPP
#define FENLOCK_SRC_NETWORKS_HPP

#include <string>
#include <vector>

#include "address.hpp"

namespace vornik {
namespace internal {

// A set of networks. Made once, then only read, so any number of threads
// may call contains() at once.
class networks {
 public:
  networks() = default;

  // Reads each entry: an IPv4 or IPv6 address, alone or with "/PREFIX"
  // (0 to 32 or 0 to 128). Throws std::invalid_argument naming the first
  // entry that is none of these.
  explicit networks(const std::vector<std::string>& entries);

  // True when `ip` is an address in one of the networks; a v4-mapped IPv6
  // address (::ffff:a.b.c.d) matches the IPv4 networks. Any other text is
  // in none.
  bool contains(const std::string& ip) const;
  bool contains(const net& address) const;

  // True when `network` and one of the networks share an address: a ban of
  // it would cover a never-ban address.
  bool overlaps(const net& network) const;

  bool empty() const { return v4_list.empty() && v6_list.empty(); }

 private:
  // Each family apart, so that an address is matched against its own
  // alone: fail() asks on every call.
  std::vector<net> v4_list;
  std::vector<net> v6_list;
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_NETWORKS_HPP
