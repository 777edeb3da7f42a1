// SipHash over any bytes, and the process's key.
#include "keyed_hash.hpp"

#include <endian.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vornik {
namespace internal {
namespace {

// Takes at most 8 bytes, and gives 0 for none: the bytes 01 02 give 0x0201 on any machine.
std::uint64_t little_endian(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

hash_key random_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on until all 16
  // are there.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom for the hash key");
    }
    got += static_cast<std::size_t>(n);
  }
  return hash_key{little_endian(bytes, 8), little_endian(bytes + 8, 8)};
}

}  // namespace

const hash_key& hash_key::process() {
  // Initialised once even if threads race here; after a throw, the next call tries again.
  static const hash_key key = random_key();
  return key;
}

std::uint64_t siphash13(const hash_key& key, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  siphash h(key);
  const std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    // Copied, since the data need not be aligned for a 64-bit read.
    std::memcpy(&m, p + i, 8);
    h.block(le64toh(m));
  }
  // At most 7 bytes are left, so the top byte is free for the size modulo 256: of 11 bytes, 3 go
  // here under 0x0b.
  return h.finish(little_endian(p + whole, size % 8) | static_cast<std::uint64_t>(size & 0xff)
                                                           << 56);
}

}  // namespace internal
}  // namespace vornik
