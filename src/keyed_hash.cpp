// SipHash-2-4 (Aumasson and Bernstein, 2012): two rounds a block of eight
// bytes, four to finish; the last block holds the remaining bytes and the
// length's low byte.
#include "keyed_hash.hpp"

#include <endian.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vornik {
namespace internal {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct state {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

std::uint64_t little_endian(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

hash_key random_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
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
  static const hash_key key = random_key();
  return key;
}

std::uint64_t siphash24(const hash_key& key, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  state s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
          key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);
    s.block(le64toh(m));
  }
  s.block(little_endian(p + whole, size % 8) | static_cast<std::uint64_t>(size & 0xff) << 56);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace internal
}  // namespace vornik
