// Reading a ban's text once into its target.
#include "ban_target.hpp"

namespace vornik {
namespace internal {

// The slash alone picks the reader, and the other one is not tried after it fails. `target` is
// assigned only once the text has been read, which keeps it unchanged on false.
bool read_target(const std::string& text, ban_target& target) {
  net value;
  if (text.find('/') != std::string::npos) {
    if (!read_network(text, value)) return false;
    target = network_target(value);
    // network_target() names the target by its own text, so the caller's spelling is put back over
    // it.
    target.ip = text;
    return true;
  }
  if (!read_address(text, value)) return false;
  target = address_target(text, value);
  return true;
}

ban_target address_target(const std::string& text, const net& address) {
  ban_target t;
  t.ip = text;
  t.address = address_text(address);
  t.value = address;
  return t;
}

ban_target network_target(const net& network) {
  ban_target t;
  t.address = net_text(network);
  t.ip = t.address;
  t.value = network;
  t.network = true;
  return t;
}

std::string firewall_address(const std::string& ip) {
  ban_target t;
  return read_target(ip, t) ? t.address : std::string();
}

bool is_peer_address(const std::string& address) {
  net n;
  return (read_address(address, n) || read_network(address, n)) && is_peer(n);
}

}  // namespace internal
}  // namespace vornik
