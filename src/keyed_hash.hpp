// SipHash-1-3 with a key drawn at random once per process, for every table
// keyed by what a peer sends: an attacker who reads the source cannot
// compute addresses that share a bucket. Not installed.
#ifndef FENLOCK_SRC_KEYED_HASH_HPP
#define FENLOCK_SRC_KEYED_HASH_HPP

#include <endian.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vornik {
namespace internal {

// A SipHash key. A plain value.
struct hash_key {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;

  // The process's own key, read from getrandom at its first use; every call
  // gives the same key. Throws std::system_error if the kernel gives none.
  // Inline: every lookup of a peer's text asks it.
  static const hash_key& process() {
    static const hash_key key = random();
    return key;
  }

  // A key read from getrandom.
  static hash_key random();
};

// SipHash's state: one round per block of eight bytes, three to finish
// (SipHash-1-3, the rounds hash tables use; Aumasson and Bernstein, 2012).
class siphash {
 public:
  explicit siphash(const hash_key& key)
      : v0(key.k0 ^ 0x736f6d6570736575ull),
        v1(key.k1 ^ 0x646f72616e646f6dull),
        v2(key.k0 ^ 0x6c7967656e657261ull),
        v3(key.k1 ^ 0x7465646279746573ull) {}

  // Takes one block, the bytes read little-endian.
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }

  // Takes the last block, `tail`, which holds the bytes after the whole
  // blocks and the message's length in its top byte, and gives the hash.
  std::uint64_t finish(std::uint64_t tail) {
    block(tail);
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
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

  std::uint64_t v0, v1, v2, v3;
};

// SipHash-1-3 of the `size` bytes at `data` under `key`. Inline: every
// lookup of a peer's text hashes it.
inline std::uint64_t siphash13(const hash_key& key, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  siphash h(key);
  const std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);
    h.block(le64toh(m));
  }
  std::uint64_t tail = static_cast<std::uint64_t>(size & 0xff) << 56;
  for (std::size_t i = 0; i < size % 8; ++i) {
    tail |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
  }
  return h.finish(tail);
}

// The process key's hash of a text, for the unordered tables of texts.
struct text_hash {
  std::size_t operator()(std::string_view text) const {
    return static_cast<std::size_t>(siphash13(hash_key::process(), text.data(), text.size()));
  }
  std::size_t operator()(const std::string& text) const {
    return operator()(std::string_view(text));
  }
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_KEYED_HASH_HPP
