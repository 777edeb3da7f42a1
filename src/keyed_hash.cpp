// SipHash over any bytes, and the process's key.
#include "keyed_hash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace vornik {
namespace internal {
namespace {

// Byte i lands at bit 8 * i whatever the host's own order: bytes 01 02 give 0x0201. `n` must not
// exceed 8, or the shift passes the word's width.
std::uint64_t little_endian(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

hash_key hash_key::random() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // A call may give fewer bytes than asked, so each pass asks for the rest.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      // A signal came before any byte was read; `got` stands.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom for the hash key");
    }
    got += static_cast<std::size_t>(n);
  }
  return hash_key{little_endian(bytes, 8), little_endian(bytes + 8, 8)};
}

}  // namespace internal
}  // namespace vornik
