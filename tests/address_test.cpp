// Addresses and networks read into bytes and named again.
#include "address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using vornik::internal::net;

// What inet_pton makes of `text`: false, or the address in the 16 bytes of
// its mapped form. IPv4 for a text without a colon, IPv6 for one with.
bool inet_pton_reads(const std::string& text, unsigned char (&bytes)[16]) {
  // inet_pton takes a C string and would stop at the zero byte, reading "::1" followed by a zero
  // byte as a valid "::1".
  if (text.find('\0') != std::string::npos) return false;
  if (text.find(':') == std::string::npos) {
    const unsigned char head[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(bytes, head, 12);
    return ::inet_pton(AF_INET, text.c_str(), bytes + 12) == 1;
  }
  return ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// Every text is read as inet_pton reads it: the edges of each form, then
// texts drawn (from a fixed seed) from the characters of addresses and from
// near-addresses.
TEST(address_test, an_address_is_read_exactly_as_inet_pton_reads_it) {
  // No expected results stand here, since inet_pton supplies them. The texts with a zero byte give
  // their length, because a string built from the literal alone would end at that byte.
  std::vector<std::string> texts = {"",
                                    ":",
                                    "::",
                                    ":::",
                                    "::1",
                                    "1::",
                                    "1:",
                                    ":1",
                                    "1::2::3",
                                    "::ffff:192.0.2.1",
                                    "::192.0.2.1",
                                    "1:2:3:4:5:6:192.0.2.1",
                                    "1:2:3:4:5:6:7:192.0.2.1",
                                    "::1:2:3:4:5:6:7",
                                    "1:2:3:4:5:6:7::",
                                    "1:2:3:4:5:6:7:8",
                                    "1:2:3:4:5:6:7:8:9",
                                    "1:2:3:4:5:6:7:8::",
                                    "12345::",
                                    "::12345",
                                    "1234:5678:9abc:def0:ABCD:EF01:2345:6789",
                                    "2001:db8::0:0",
                                    "2001:0db8:0000::1",
                                    "::1.2.3",
                                    "::1.2.3.4.5",
                                    "1.2.3.4",
                                    "1.2.3.4:5",
                                    "01.2.3.4",
                                    "255.255.255.255",
                                    "256.1.1.1",
                                    "1.2.3",
                                    "1..2.3",
                                    "a.b.c.d",
                                    "ab.1.2.3",
                                    "1234",
                                    "1.2.3.4::",
                                    "::1.2.3.04",
                                    "fe80::1%eth0",
                                    " 1.2.3.4",
                                    "1.2.3.4 ",
                                    std::string("1.2\0.3.4", 8),
                                    std::string("::1\0", 4),
                                    "g::1",
                                    "::g",
                                    "1:2:3:4:5:6:7:8.1.2.3"};
  // The standard fixes the numbers mt19937 yields for a seed, and plain remainders are used
  // instead of a library distribution, whose results may differ between implementations. A failing
  // text therefore comes up again on every run.
  std::mt19937 draw(20270103);
  // Colon and dot appear twice each, so 4 of the 26 characters are separators and drawn texts
  // break into groups more often.
  const std::string alphabet = "0123456789abcdefABCDEF:.:.";
  // Most starts are the beginning of a real address, so that a short random tail can complete it;
  // the empty one leaves the text wholly to chance.
  const std::vector<std::string> starts = {
      "", "::", "::ffff:", "2001:db8::", "1:2:3:4:5:6:", "fe80::", "192.0.2.", "10.0."};
  for (int i = 0; i < 200000; ++i) {
    std::string text = starts[draw() % starts.size()];
    // Adds 0 to 23 characters, so a start may also be tested just as it is.
    for (int n = static_cast<int>(draw() % 24); n > 0; --n)
      text += alphabet[draw() % alphabet.size()];
    texts.push_back(text);
  }
  int read = 0;
  for (const std::string& text : texts) {
    unsigned char expected[16] = {};
    const bool valid = inet_pton_reads(text, expected);
    net address;
    // Refusing must agree as well as accepting; the first disagreement ends the test and prints
    // the text.
    ASSERT_EQ(vornik::internal::read_address(text, address), valid) << "\"" << text << "\"";
    if (!valid) continue;
    ++read;
    EXPECT_EQ(std::memcmp(address.bytes.data(), expected, 16), 0) << "\"" << text << "\"";
    // An IPv4 address has length 128 too, because it is held in its mapped form: 96 bits of head
    // and 32 of its own.
    EXPECT_EQ(address.length, 128);
  }
  // Agreement on refusals alone would pass the loop above, so a minimum of valid addresses is
  // required.
  EXPECT_GT(read, 10000) << "too few of the drawn texts were addresses to say much";
}

// Each row goes through read_network() and, if accepted, back through net_text(), which must give
// the lower-case, shortened form whatever the spelling of the input.
TEST(address_test, networks_read_only_with_a_whole_prefix_and_are_named_in_one_form) {
  struct row {
    const char* text;
    const char* named;  // nullptr: refused
  };
  const row rows[] = {
      {"2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:0:0:0:0/64", "2001:db8:1:2::/64"},
      {"198.51.100.0/24", "198.51.100.0/24"},
      {"198.51.100.128/25", "198.51.100.128/25"},
      {"192.0.2.1/32", "192.0.2.1/32"},
      {"::/0", "::/0"},
      {"2001:db8:1:2::5/64", nullptr},  // bits past the prefix
      {"198.51.100.1/24", nullptr},
      {"::ffff:192.0.2.0/120", nullptr},  // a mapped address's width is unclear
      {"192.0.2.0/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"192.0.2.0/024", nullptr},
      {"192.0.2.0/", nullptr},
      {"192.0.2.0", nullptr},
      {"192.0.2.0/24 ", nullptr},
      {"192.0.2.0/+24", nullptr},
      {"host/24", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    net n;
    ASSERT_EQ(vornik::internal::read_network(r.text, n), r.named != nullptr);
    if (r.named != nullptr) {
      EXPECT_EQ(vornik::internal::net_text(n), r.named);
    }
  }
  net masked;
  // The masked reader accepts what read_network() refuses and clears the bits past the prefix: the
  // 77 in the last byte becomes 0 under /24.
  ASSERT_TRUE(vornik::internal::read_network_masked("198.51.100.77/24", masked));
  EXPECT_EQ(vornik::internal::net_text(masked), "198.51.100.0/24");
}

// A /57 is seven whole bytes and one bit of the eighth, so both the byte comparison and the
// leftover bit are put to the test.
TEST(address_test, prefixes_hold_exactly_their_addresses_across_a_byte_edge) {
  net a, b, p;
  // The fourth group, 0080, is the bytes 00 and 80, and the prefix fixes the 00 and the top bit of
  // the 80. 00ff agrees in both and is covered; 0100 already differs in the seventh byte.
  ASSERT_TRUE(vornik::internal::read_network("2001:db8:0:80::/57", p));
  ASSERT_TRUE(vornik::internal::read_address("2001:db8:0:ff:ffff::1", a));
  ASSERT_TRUE(vornik::internal::read_address("2001:db8:0:100::", b));
  EXPECT_TRUE(vornik::internal::covers(p, a));
  EXPECT_FALSE(vornik::internal::covers(p, b));
  // A single address cannot cover a wider network, even one that contains it.
  EXPECT_FALSE(vornik::internal::covers(a, p));
  // Cutting to 57 bits turns the eighth byte from ff to 80 and clears the rest, which must equal
  // the network as read from text, length included.
  EXPECT_EQ(vornik::internal::prefix_of(a, 57), p);
  // The mapped and the plain spelling must give equal values, or one host could count as two.
  ASSERT_TRUE(vornik::internal::read_address("::ffff:198.51.100.9", a));
  ASSERT_TRUE(vornik::internal::read_address("198.51.100.9", b));
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.v4());
  // Prefix lengths count over all 128 bits, so an IPv4 /24 is asked for as 96 + 24 = 120, and
  // net_text() names it as /24 again.
  EXPECT_EQ(vornik::internal::net_text(vornik::internal::prefix_of(a, 96 + 24)), "198.51.100.0/24");
}

}  // namespace
