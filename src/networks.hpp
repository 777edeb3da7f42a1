// A never-ban list: networks in CIDR form, both families, matched against an
// address text. Not installed.
#ifndef FENLOCK_SRC_NETWORKS_HPP
#define FENLOCK_SRC_NETWORKS_HPP

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

  bool empty() const { return list.empty(); }

 private:
  struct network {
    bool v4;
    std::array<std::uint8_t, 16> bytes;  // the first 4 for IPv4
    unsigned prefix;
  };
  std::vector<network> list;
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_NETWORKS_HPP
