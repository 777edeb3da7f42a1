// The fleet's Redis as the settings name it: the addresses, the passwords
// read from their files, the masters the sentinels may name, and the
// link's health. The links themselves are fleet_connection_open.cpp's.
#include "fleet_connection.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <stdexcept>

#include "private_file.hpp"

namespace vornik {
namespace internal {
namespace {

// A password, from the settings or read from its file, `what` naming both.
std::string password_of(const std::string& given, const std::string& file, const char* what) {
  if (file.empty()) return given;
  // Neither source is preferred over the other: a stale password in one of them would otherwise go
  // unnoticed.
  if (!given.empty()) {
    throw std::invalid_argument(std::string("the fleet's ") + what + " and " + what +
                                "_file are both set");
  }
  const std::string label = std::string("the fleet's ") + what + " file";
  std::string read = read_private_file(file, label.c_str());
  // An empty password means no AUTH to open_at(), so an empty file would silently drop the login.
  if (read.empty()) throw std::invalid_argument(label + " " + file + ": is empty");
  return read;
}

std::vector<redis_address> sentinels_of(const _fleet& s) {
  std::vector<redis_address> out;
  for (const std::string& text : s.sentinels) {
    redis_address a;
    std::string why;
    if (!read_redis_address(text, a, why)) {
      throw std::invalid_argument("the fleet's sentinel " + text + ": " + why);
    }
    out.push_back(a);
  }
  // open() asks each sentinel for the master by this name, so the entries are of no use without
  // it. A name without sentinels is accepted.
  if (!out.empty() && s.master_name.empty()) {
    throw std::invalid_argument("the fleet's sentinels are set without a master_name");
  }
  return out;
}

}  // namespace

std::string redis_address::text() const {
  if (!unix_socket.empty()) return unix_socket;
  // The brackets keep the port apart from an IPv6 host's own colons: "2001:db8::1" and 6379 give
  // "[2001:db8::1]:6379", which read_redis_address() reads back.
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

bool read_redis_address(const std::string& text, redis_address& out, std::string& why) {
  // Reset at once and filled only when the whole text has passed, so a refused text leaves an
  // empty address with port 0.
  out = redis_address();
  if (!text.empty() && text[0] == '/') {
    out.unix_socket = text;
    return true;
  }
  // The last colon is the port's: "[2001:db8::1]:26379" splits after the bracket. A colon at 0 is
  // refused, so `host` has a first character to look at below.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    why = "must be HOST:PORT or the absolute path of a socket";
    return false;
  }
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') {
      why = "must be HOST:PORT or the absolute path of a socket";
      return false;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // In "2001:db8::1:26379" the last group could be the port or part of the address.
    why = "an IPv6 address goes in brackets: [ADDRESS]:PORT";
    return false;
  }
  // The bytes are taken as unsigned: as negative chars, those above 0x7f would fall under the 0x20
  // limit and be refused.
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || c == '[' || c == ']' || c == '/') {
      why = "must be HOST:PORT or the absolute path of a socket";
      return false;
    }
  }
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  int port = 0;
  // from_chars() takes no leading space or plus sign and stops at the first non-digit, so `end`
  // must reach `last`: "6379x" is refused there, "65536" by the range.
  const auto [end, error] = std::from_chars(first, last, port);
  if (first == last || error != std::errc() || end != last || port < 1 || port > 65535) {
    why = "its port must be from 1 to 65535";
    return false;
  }
  out.host = host;
  out.port = port;
  return true;
}

namespace {

// The masters' networks the settings allow: fleet.masters, or the
// sentinels' own addresses (loopback for one on a Unix socket).
std::vector<std::string> master_entries(const _fleet& s) {
  if (!s.masters.empty()) return s.masters;
  std::vector<std::string> entries;
  for (const std::string& text : s.sentinels) {
    redis_address a;
    std::string why;
    if (!read_redis_address(text, a, why)) continue;  // refused with its reason elsewhere
    if (!a.unix_socket.empty()) {
      entries.insert(entries.end(), {"127.0.0.0/8", "::1"});
    } else if (net n; read_address(a.host, n)) {
      entries.push_back(a.host);
    }
  }
  return entries;
}

// The sentinels given by a host name: a master at an address the name
// resolves to when the link is made, or named by that very name.
std::vector<std::string> master_names(const _fleet& s) {
  std::vector<std::string> names;
  if (!s.masters.empty()) return names;
  for (const std::string& text : s.sentinels) {
    redis_address a;
    std::string why;
    net n;
    if (read_redis_address(text, a, why) && a.unix_socket.empty() && !read_address(a.host, n)) {
      names.push_back(a.host);
    }
  }
  return names;
}

networks masters_of(const _fleet& s) {
  try {
    return networks(master_entries(s));
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("the fleet's masters: ") + e.what());
  }
}

}  // namespace

fleet_connection::fleet_connection(const _fleet& s)
    : direct{s.host, s.port, s.unix_socket},
      username(s.username),
      password(password_of(s.password, s.password_file, "password")),
      sentinels(sentinels_of(s)),
      master_name(s.master_name),
      sentinel_username(s.sentinel_username),
      sentinel_password(password_of("", s.sentinel_password_file, "sentinel_password")),
      master_networks(masters_of(s)),
      master_hosts(master_names(s)) {}

std::string fleet_connection::server() const {
  return sentinels.empty() ? direct.text() : "master " + master_name;
}

void fleet_connection::fill(_health& h) const {
  mutex_lock lock(mtx);
  h.fleet_master = in_use;
  h.fleet_switches = switches;
  h.fleet_last_switch = last_switch;
  h.fleet_sentinels_skipped = skipped;
}

}  // namespace internal
}  // namespace vornik
