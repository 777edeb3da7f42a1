// Links to the fleet's Redis through hiredis: connect, close-on-exec, AUTH,
// and through sentinels, the master they name, once it says it is one.
// Built with hiredis alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>

#include "address.hpp"
#include "fleet_connection.hpp"
#include "locks.hpp"
#include "redis_reply.hpp"

namespace vornik {
namespace internal {
namespace {

// Whether `host`, a master's address as a sentinel names it, is one that
// `name` (a sentinel's host name) resolves to, or that very name.
bool named_as(const std::string& host, const std::string& name) {
  if (host == name) return true;
  net wanted;
  // Two different host names never match: resolved addresses are compared only with an address, so
  // a host that is no address passes by equal text alone.
  if (!read_address(host, wanted)) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A name that does not resolve allows no master.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  bool same = false;
  // Each resolved address is turned to text and read back with read_address, so that it is
  // compared in the same parsed form as `wanted` and not by spelling.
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

}  // namespace

// Makes one link, whether to the direct server, a sentinel or a master. The caller owns the
// context returned and must free it; on failure nothing is left open, `why` is set and null comes
// back.
redisContext* fleet_connection::open_at(const redis_address& at, const std::string& user,
                                        const std::string& secret, std::string& why) const {
  const timeval limit_time{2, 0};
  redisContext* c = at.unix_socket.empty()
                        ? redisConnectWithTimeout(at.host.c_str(), at.port, limit_time)
                        : redisConnectUnixWithTimeout(at.unix_socket.c_str(), limit_time);
  // hiredis gives null only when it cannot allocate the context. Other failures come in a context
  // with `err` set, which still has to be freed.
  if (c == nullptr) {
    why = "cannot reach Redis at " + at.text() + ": out of memory";
    return nullptr;
  }
  if (c->err != 0) {
    // errstr lies inside the context, so it is copied before redisFree.
    why = "cannot reach Redis at " + at.text() + ": " + c->errstr;
    redisFree(c);
    return nullptr;
  }
  // The firewall commands started meanwhile must not inherit the link.
  ::fcntl(c->fd, F_SETFD, FD_CLOEXEC);
  // The limit given above covers connecting alone; this one bounds the reads and writes of later
  // commands, so that a silent server cannot hold the calling thread.
  redisSetTimeout(c, limit_time);
  // %b sends pointer and length, so spaces or zero bytes in a password stay within one argument.
  // Without a secret no AUTH is sent, even when a username is set.
  if (!secret.empty()) {
    const redis_reply r(user.empty() ? redisCommand(c, "AUTH %b", secret.data(), secret.size())
                                     : redisCommand(c, "AUTH %b %b", user.data(), user.size(),
                                                    secret.data(), secret.size()));
    // A null reply means the link failed or timed out, and then the reason is in errstr, not in a
    // reply.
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

// Tries each sentinel once, wrapping round from the remembered one: with three sentinels and
// first_sentinel 2, the order is 2, 0, 1. With no sentinels it returns null and leaves `why` as it
// was.
redisContext* fleet_connection::open_sentinel(std::string& why) {
  std::size_t first;
  {
    // The index is copied so that the lock is free while connecting, which may take seconds.
    mutex_lock lock(mtx);
    first = first_sentinel;
  }
  for (std::size_t k = 0; k < sentinels.size(); ++k) {
    const std::size_t i = (first + k) % sentinels.size();
    redisContext* c = open_at(sentinels[i], sentinel_username, sentinel_password, why);
    mutex_lock lock(mtx);
    if (c != nullptr) {
      first_sentinel = i;
      return c;
    }
    ++skipped;
  }
  return nullptr;
}

// Each pass asks one sentinel for the master, checks that a master may be at that address, links
// to it with the password and asks its role. A failure at any step moves on to the next sentinel,
// and `why` keeps the reason of the latest failure.
redisContext* fleet_connection::open(std::string& why) {
  if (sentinels.empty()) return open_at(direct, username, password, why);
  std::size_t first;
  {
    mutex_lock lock(mtx);
    first = first_sentinel;
  }
  for (std::size_t k = 0; k < sentinels.size(); ++k) {
    const std::size_t i = (first + k) % sentinels.size();
    redisContext* s = open_at(sentinels[i], sentinel_username, sentinel_password, why);
    // Port 0 stands for "no usable master" in all the steps below, including when the sentinel
    // could not be reached.
    redis_address master;
    if (s != nullptr) {
      const redis_reply r(redisCommand(s, "SENTINEL get-master-addr-by-name %b", master_name.data(),
                                       master_name.size()));
      int port = 0;
      // A sentinel that does not know the name answers nil, not an array, so the port stays 0.
      if (r.r != nullptr && r.r->type == REDIS_REPLY_ARRAY && r.r->elements == 2 &&
          r.r->element[0]->type == REDIS_REPLY_STRING &&
          r.r->element[1]->type == REDIS_REPLY_STRING) {
        const std::string p = text_of(r.r->element[1]);
        // from_chars leaves `port` at 0 when the text does not start with a number or is out of
        // range.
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
      // Joins the refused address to the no-master case below, which counts the skip.
      master.port = 0;
    }
    if (master.port <= 0) {
      // Counts sentinels that gave no usable address. A master that cannot be linked to, or that
      // denies being one, is passed over without raising this.
      mutex_lock lock(mtx);
      ++skipped;
      continue;
    }
    redisContext* c = open_at(master, username, password, why);
    if (c == nullptr) continue;  // the sentinels may not have seen it fall yet
    // A sentinel's view may be behind: the server must say it is the master.
    const redis_reply role(redisCommand(c, "ROLE"));
    // ROLE answers an array whose first element is the role's name; the element count is checked
    // before that element is read.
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
    // Reached only after the role check, so a sentinel with an outdated view is not remembered as
    // the one to ask first.
    mutex_lock lock(mtx);
    first_sentinel = i;
    const std::string at = master.text();
    // The first master and a new link to the same one are no switch: masters A, A, B, A in turn
    // count two.
    if (!in_use.empty() && in_use != at) {
      ++switches;
      last_switch = static_cast<std::int64_t>(std::time(nullptr));
    }
    in_use = at;
    return c;
  }
  return nullptr;
}

}  // namespace internal
}  // namespace vornik
