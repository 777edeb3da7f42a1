// The keyed hash: SipHash-1-3 as its authors define it, and the process's
// key drawn once.
#include "keyed_hash.hpp"

#include "address.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using vornik::internal::hash_key;
using vornik::internal::siphash13;

// Checks the 64-bit hash at three levels: siphash13 against fixed values, net_hash against
// siphash13 over a network's 17 bytes, and the process key as one shared object that is not all
// zero. The first two tests fix the key, so their results repeat in every run. The last uses
// whatever key the process drew, so it can only check that the hash differs from a zero key's.
TEST(keyed_hash_test, siphash13_gives_the_reference_values_across_block_edges) {
  // Key 00 01 .. 0f, message 00 01 .. (n-1): the values `openssl mac
  // -macopt size:8 -macopt c-rounds:1 -macopt d-rounds:3 SIPHASH` gives.
  const hash_key key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  // SipHash reads 8-byte words and ends with one that holds the left-over bytes and the length: 7
  // and 15 fill that last word, 8 and 16 leave it no message bytes, 17 leaves it one.
  const struct {
    std::size_t size;
    std::uint64_t hash;
  } cases[] = {{0, 0xabac0158050fc4dcull}, {1, 0xc9f49bf37d57ca93ull},  {7, 0xd3927d989bb11140ull},
               {8, 0x369095118d299a8eull}, {15, 0xd320d86d2a519956ull}, {16, 0xcc4fdd1a7d908b66ull},
               {17, 0x9cf2689063dbd80cull}};
  unsigned char message[17];
  for (unsigned i = 0; i < sizeof message; ++i) message[i] = static_cast<unsigned char>(i);
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13(key, message, c.size), c.hash) << c.size << " bytes";
  }
}

TEST(keyed_hash_test, a_networks_hash_is_the_siphash_of_its_bytes_and_length) {
  const hash_key key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  for (const char* text : {"2001:db8::1", "192.0.2.1"}) {
    vornik::internal::net n;
    ASSERT_TRUE(vornik::internal::read_address(text, n));
    // The length goes in as the 17th byte, so networks with equal address bytes but different
    // prefix lengths give the hash different input.
    unsigned char bytes[17];
    std::memcpy(bytes, n.bytes.data(), 16);
    bytes[16] = n.length;
    EXPECT_EQ(vornik::internal::net_hash{key}(n), siphash13(key, bytes, sizeof bytes)) << text;
  }
}

TEST(keyed_hash_test, the_process_key_is_drawn_once_and_its_halves_are_two_draws) {
  const hash_key& a = hash_key::process();
  const hash_key& b = hash_key::process();
  EXPECT_EQ(&a, &b);
  EXPECT_TRUE(a.k0 != 0 || a.k1 != 0);
  // Both halves drawn: a key whose halves are one draw (or one of them
  // left zero) is a weaker key.
  EXPECT_NE(a.k0, a.k1);
  EXPECT_NE(a.k0, 0u);
  EXPECT_NE(a.k1, 0u);
  const std::string text = "2001:db8::1";
  EXPECT_NE(siphash13(a, text.data(), text.size()),
            siphash13(hash_key{}, text.data(), text.size()));
}

}  // namespace
