// Links to the fleet's Redis through hiredis: connect, close-on-exec, AUTH.
// Built without hiredis, it has its settings and no link.
#include "fleet_connection.hpp"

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

// The password, from the settings or read from its file.
std::string password_of(const _fleet& s) {
  if (s.password_file.empty()) return s.password;
  if (!s.password.empty()) {
    throw std::invalid_argument("the fleet's password and password_file are both set");
  }
  std::string read = read_private_file(s.password_file, "the fleet's password file");
  if (read.empty()) {
    throw std::invalid_argument("the fleet's password file " + s.password_file + ": is empty");
  }
  return read;
}

}  // namespace

fleet_connection::fleet_connection(const _fleet& s)
    : host(s.host),
      port(s.port),
      unix_socket(s.unix_socket),
      username(s.username),
      password(password_of(s)) {}

std::string fleet_connection::server() const {
  return unix_socket.empty() ? host + ":" + std::to_string(port) : unix_socket;
}

#if FENLOCK_WITH_FLEET
redisContext* fleet_connection::open(std::string& why) const {
  const timeval limit_time{2, 0};
  redisContext* c = unix_socket.empty()
                        ? redisConnectWithTimeout(host.c_str(), port, limit_time)
                        : redisConnectUnixWithTimeout(unix_socket.c_str(), limit_time);
  if (c == nullptr) {
    why = "cannot reach Redis at " + server() + ": out of memory";
    return nullptr;
  }
  if (c->err != 0) {
    why = "cannot reach Redis at " + server() + ": " + c->errstr;
    redisFree(c);
    return nullptr;
  }
  // The firewall commands started meanwhile must not inherit the link.
  ::fcntl(c->fd, F_SETFD, FD_CLOEXEC);
  redisSetTimeout(c, limit_time);
  if (!password.empty()) {
    const redis_reply r(username.empty()
                            ? redisCommand(c, "AUTH %b", password.data(), password.size())
                            : redisCommand(c, "AUTH %b %b", username.data(), username.size(),
                                           password.data(), password.size()));
    if (r.r == nullptr || r.r->type != REDIS_REPLY_STATUS) {
      // Redis's answer, never the password.
      why = "Redis at " + server() + " refused AUTH: " +
            (r.r != nullptr && r.r->type == REDIS_REPLY_ERROR ? text_of(r.r)
                                                              : std::string(c->errstr));
      redisFree(c);
      return nullptr;
    }
  }
  return c;
}
#endif  // FENLOCK_WITH_FLEET

}  // namespace internal
}  // namespace vornik
