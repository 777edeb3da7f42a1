// Links to the fleet's Redis through hiredis: connect, close-on-exec, AUTH,
// and through sentinels, the master they name, once it says it is one.
// Built without hiredis, it has its settings and no link.
#include "fleet_connection.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <stdexcept>

#include "private_file.hpp"

#if FENLOCK_WITH_FLEET
#include <fcntl.h>
#include <hiredis/hiredis.h>

#include "redis_reply.hpp"
#endif

namespace vornik {
namespace internal {
namespace {

// A password, from the settings or read from its file, `what` naming both.
std::string password_of(const std::string& given, const std::string& file, const char* what) {
  if (file.empty()) return given;
  if (!given.empty()) {
    throw std::invalid_argument(std::string("the fleet's ") + what + " and " + what +
                                "_file are both set");
  }
  const std::string label = std::string("the fleet's ") + what + " file";
  std::string read = read_private_file(file, label.c_str());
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
  if (!out.empty() && s.master_name.empty()) {
    throw std::invalid_argument("the fleet's sentinels are set without a master_name");
  }
  return out;
}

}  // namespace

std::string redis_address::text() const {
  if (!unix_socket.empty()) return unix_socket;
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

bool read_redis_address(const std::string& text, redis_address& out, std::string& why) {
  out = redis_address();
  if (!text.empty() && text[0] == '/') {
    out.unix_socket = text;
    return true;
  }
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
    why = "an IPv6 address goes in brackets: [ADDRESS]:PORT";
    return false;
  }
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || c == '[' || c == ']' || c == '/') {
      why = "must be HOST:PORT or the absolute path of a socket";
      return false;
    }
  }
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  int port = 0;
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

#if FENLOCK_WITH_FLEET
// Whether `host`, a master's address as a sentinel names it, is one that
// `name` (a sentinel's host name) resolves to, or that very name.
bool named_as(const std::string& host, const std::string& name) {
  if (host == name) return true;
  net wanted;
  if (!read_address(host, wanted)) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  bool same = false;
  for (const addrinfo* a = found; a != nullptr && !same; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* at =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    net n;
    same = ::inet_ntop(a->ai_family, at, text, sizeof text) != nullptr && read_address(text, n) &&
           n == wanted;
  }
  ::freeaddrinfo(found);
  return same;
}
#endif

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
  std::lock_guard<std::mutex> lock(mtx);
  h.fleet_master = in_use;
  h.fleet_switches = switches;
  h.fleet_last_switch = last_switch;
  h.fleet_sentinels_skipped = skipped;
}

#if FENLOCK_WITH_FLEET
redisContext* fleet_connection::open_at(const redis_address& at, const std::string& user,
                                        const std::string& secret, std::string& why) const {
  const timeval limit_time{2, 0};
  redisContext* c = at.unix_socket.empty()
                        ? redisConnectWithTimeout(at.host.c_str(), at.port, limit_time)
                        : redisConnectUnixWithTimeout(at.unix_socket.c_str(), limit_time);
  if (c == nullptr) {
    why = "cannot reach Redis at " + at.text() + ": out of memory";
    return nullptr;
  }
  if (c->err != 0) {
    why = "cannot reach Redis at " + at.text() + ": " + c->errstr;
    redisFree(c);
    return nullptr;
  }
  // The firewall commands started meanwhile must not inherit the link.
  ::fcntl(c->fd, F_SETFD, FD_CLOEXEC);
  redisSetTimeout(c, limit_time);
  if (!secret.empty()) {
    const redis_reply r(user.empty() ? redisCommand(c, "AUTH %b", secret.data(), secret.size())
                                     : redisCommand(c, "AUTH %b %b", user.data(), user.size(),
                                                    secret.data(), secret.size()));
    if (r.r == nullptr || r.r->type != REDIS_REPLY_STATUS) {
      // Redis's answer, never the password.
      why = "Redis at " + at.text() + " refused AUTH: " +
            (r.r != nullptr && r.r->type == REDIS_REPLY_ERROR ? text_of(r.r)
                                                              : std::string(c->errstr));
      redisFree(c);
      return nullptr;
    }
  }
  return c;
}

redisContext* fleet_connection::open_sentinel(std::string& why) {
  std::size_t first;
  {
    std::lock_guard<std::mutex> lock(mtx);
    first = first_sentinel;
  }
  for (std::size_t k = 0; k < sentinels.size(); ++k) {
    const std::size_t i = (first + k) % sentinels.size();
    redisContext* c = open_at(sentinels[i], sentinel_username, sentinel_password, why);
    std::lock_guard<std::mutex> lock(mtx);
    if (c != nullptr) {
      first_sentinel = i;
      return c;
    }
    ++skipped;
  }
  return nullptr;
}

redisContext* fleet_connection::open(std::string& why) {
  if (sentinels.empty()) return open_at(direct, username, password, why);
  std::size_t first;
  {
    std::lock_guard<std::mutex> lock(mtx);
    first = first_sentinel;
  }
  for (std::size_t k = 0; k < sentinels.size(); ++k) {
    const std::size_t i = (first + k) % sentinels.size();
    redisContext* s = open_at(sentinels[i], sentinel_username, sentinel_password, why);
    redis_address master;
    if (s != nullptr) {
      const redis_reply r(redisCommand(s, "SENTINEL get-master-addr-by-name %b", master_name.data(),
                                       master_name.size()));
      int port = 0;
      if (r.r != nullptr && r.r->type == REDIS_REPLY_ARRAY && r.r->elements == 2 &&
          r.r->element[0]->type == REDIS_REPLY_STRING &&
          r.r->element[1]->type == REDIS_REPLY_STRING) {
        const std::string p = text_of(r.r->element[1]);
        std::from_chars(p.data(), p.data() + p.size(), port);
        master.host = text_of(r.r->element[0]);
        master.port = port;
      }
      if (port <= 0) {
        why = "the sentinel at " + sentinels[i].text() + " names no master " + master_name +
              (r.r != nullptr && r.r->type == REDIS_REPLY_ERROR ? ": " + text_of(r.r) : "");
      }
      redisFree(s);
    }
    // Nothing goes to a master where none may be: the next AUTH would
    // hand it the fleet's password.
    if (master.port > 0 && !master_networks.contains(master.host) &&
        std::none_of(master_hosts.begin(), master_hosts.end(),
                     [&](const std::string& name) { return named_as(master.host, name); })) {
      why = "the sentinel at " + sentinels[i].text() + " names " + master.text() + " as master " +
            master_name +
            ", where fleet.masters (the sentinels' own addresses unless set) allows none: "
            "not linked";
      master.port = 0;
    }
    if (master.port <= 0) {
      std::lock_guard<std::mutex> lock(mtx);
      ++skipped;
      continue;
    }
    redisContext* c = open_at(master, username, password, why);
    if (c == nullptr) continue;  // the sentinels may not have seen it fall yet
    // A sentinel's view may be behind: the server must say it is the master.
    const redis_reply role(redisCommand(c, "ROLE"));
    if (role.r == nullptr || role.r->type != REDIS_REPLY_ARRAY || role.r->elements == 0 ||
        role.r->element[0]->type != REDIS_REPLY_STRING || text_of(role.r->element[0]) != "master") {
      why = "Redis at " + master.text() + ", named master " + master_name + " by the sentinel at " +
            sentinels[i].text() + ", is not the master" +
            (role.r != nullptr && role.r->type == REDIS_REPLY_ARRAY && role.r->elements > 0 &&
                     role.r->element[0]->type == REDIS_REPLY_STRING
                 ? " (its role: " + text_of(role.r->element[0]) + ")"
                 : "");
      redisFree(c);
      continue;
    }
    std::lock_guard<std::mutex> lock(mtx);
    first_sentinel = i;
    const std::string at = master.text();
    if (!in_use.empty() && in_use != at) {
      ++switches;
      last_switch = static_cast<std::int64_t>(std::time(nullptr));
    }
    in_use = at;
    return c;
  }
  return nullptr;
}
#endif  // FENLOCK_WITH_FLEET

}  // namespace internal
}  // namespace vornik
