// SipHash-2-4 with a key drawn at random once per process, for every table
// keyed by what a peer sends: an attacker who reads the source cannot
// compute addresses that share a bucket. Not installed.
#ifndef FENLOCK_SRC_KEYED_HASH_HPP
#define FENLOCK_SRC_KEYED_HASH_HPP

#include <cstddef>
#include <cstdint>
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
  static const hash_key& process();
};

// SipHash-2-4 of the `size` bytes at `data` under `key`.
std::uint64_t siphash24(const hash_key& key, const void* data, std::size_t size);

// The process key's hash of a text, for the unordered tables of texts.
struct text_hash {
  std::size_t operator()(std::string_view text) const {
    return static_cast<std::size_t>(siphash24(hash_key::process(), text.data(), text.size()));
  }
  std::size_t operator()(const std::string& text) const {
    return operator()(std::string_view(text));
  }
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_KEYED_HASH_HPP
