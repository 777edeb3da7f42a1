// The keyed hash: SipHash-2-4 as its authors define it, and the process's
// key drawn once.
#include "keyed_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using vornik::internal::hash_key;
using vornik::internal::siphash24;

TEST(keyed_hash_test, siphash24_gives_the_reference_values_across_block_edges) {
  // Key 00 01 .. 0f, message 00 01 .. (n-1), as in the authors' test
  // vectors (the same values as `openssl mac -macopt size:8 SIPHASH`).
  const hash_key key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  const struct {
    std::size_t size;
    std::uint64_t hash;
  } cases[] = {{0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull},  {7, 0xab0200f58b01d137ull},
               {8, 0x93f5f5799a932462ull}, {15, 0xa129ca6149be45e5ull}, {16, 0x3f2acc7f57c29bdbull},
               {17, 0x699ae9f52cbe4794ull}};
  unsigned char message[17];
  for (unsigned i = 0; i < sizeof message; ++i) message[i] = static_cast<unsigned char>(i);
  for (const auto& c : cases) {
    EXPECT_EQ(siphash24(key, message, c.size), c.hash) << c.size << " bytes";
  }
}

TEST(keyed_hash_test, the_process_key_is_drawn_once_and_is_not_zero) {
  const hash_key& a = hash_key::process();
  const hash_key& b = hash_key::process();
  EXPECT_EQ(&a, &b);
  EXPECT_TRUE(a.k0 != 0 || a.k1 != 0);
  const std::string text = "2001:db8::1";
  EXPECT_NE(siphash24(a, text.data(), text.size()),
            siphash24(hash_key{}, text.data(), text.size()));
}

}  // namespace
