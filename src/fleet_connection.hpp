// How a fleet link reaches Redis. Not installed; built with hiredis.
#ifndef FENLOCK_SRC_FLEET_CONNECTION_HPP
#define FENLOCK_SRC_FLEET_CONNECTION_HPP

#include <string>

#include "fenlock/settings.hpp"

struct redisContext;

namespace vornik {
namespace internal {

// Opens links to the fleet's Redis as the settings name it (a host and
// port, or a Unix socket), with AUTH when a password is given or named by
// its file. Holds its settings alone, so any thread may call it.
class fleet_connection {
 public:
  // Reads the password file, if one is named. Throws std::invalid_argument
  // when both a password and its file are set, or for a file that is
  // empty or that read_private_file refuses.
  explicit fleet_connection(const _fleet& settings);

  // A new link, its socket closed on exec, with a 2 s limit on each
  // command; null when Redis cannot be reached or refuses AUTH, and `why`
  // says why (Redis's answer, never the password).
  redisContext* open(std::string& why) const;

  // The server as the settings name it: "HOST:PORT" or the socket's path.
  std::string server() const;

 private:
  const std::string host;
  const int port;
  const std::string unix_socket;
  const std::string username;
  const std::string password;  // never logged
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_FLEET_CONNECTION_HPP
