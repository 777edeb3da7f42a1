// The never-ban list: parsing CIDR entries and matching addresses.
#include "networks.hpp"

#include <stdexcept>

namespace vornik {
namespace internal {

networks::networks(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    net n;
    const bool ok = entry.find('/') == std::string::npos ? read_address(entry, n)
                                                         : read_network_masked(entry, n);
    if (!ok) {
      throw std::invalid_argument("not an address or network: \"" + entry + "\"");
    }
    (n.v4() ? v4_list : v6_list).push_back(n);
  }
}

bool networks::contains(const std::string& ip) const {
  if (empty()) return false;
  net address;
  return read_address(ip, address) && contains(address);
}

bool networks::contains(const net& address) const {
  // An IPv6 network never holds an IPv4 address, ::/0 included. A
  // translator's address is held by its own networks and by the IPv4 ones
  // that hold the address it carries.
  const bool v4 = address.v4();
  for (const net& n : v4 ? v4_list : v6_list) {
    if (covers(n, address)) return true;
  }
  if (v4 || v4_list.empty() || !translated(address)) return false;
  const net carried = counted_as(address);
  for (const net& n : v4_list) {
    if (covers(n, carried)) return true;
  }
  return false;
}

bool networks::overlaps(const net& network) const {
  for (const net& n : network.v4() ? v4_list : v6_list) {
    if (covers(n, network) || covers(network, n)) return true;
  }
  return false;
}

}  // namespace internal
}  // namespace vornik
