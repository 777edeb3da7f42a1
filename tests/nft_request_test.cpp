// The nft helper's request reader: what it takes, written back word for
// word, and what it refuses.
#include "nft_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nftables.hpp"

namespace {

using namespace vornik::internal;

// Every read below is given this path, and "-f" is taken with exactly this text after it: one
// trailing space is enough for a refusal.
const std::string setup = "/etc/fenlock/fenlock.nft";

nft_lengths counted() {
  nft_lengths l;
  l.net4 = {24};
  l.net6 = {64, 56, 48};
  return l;
}

// Each line is parsed into a request and the request turned back into text. Equality shows that
// the order of the elements, the separators and the timeouts all survive the trip, so a change to
// the builders' wording has to be matched in the reader and in nft_request_text.
TEST(nft_request_test, the_per_command_paths_own_lines_are_taken_and_written_back_word_for_word) {
  // The lines the manager makes (nft_add_command and the rest, without
  // "sudo -n /usr/sbin/nft ").
  nft_batch renewing;
  // One second past the longest timeout, the second address gets an element without a timeout
  // clause, so one line holds both forms.
  renewing.adds = {{"192.0.2.1", 3600}, {"192.0.2.2", nft_longest_timeout + 1}};
  // A renewed address is deleted before it is added, in the same line: "delete element ... ; add
  // element ...".
  renewing.renewed = {"192.0.2.1"};
  nft_batch networks;
  networks.adds = {{"2001:db8:1:2::/64", 60}, {"2001:db8:1::/48", 99999999}};
  const std::string program = "sudo -n /usr/sbin/nft ";
  // The builders' lines lose the prefix by its length alone. The last two are written out by hand:
  // an IPv4 network, and a delete of two elements, joined by " , " as in an add.
  const std::vector<std::string> lines = {
      nft_add_command(renewing).substr(program.size()),
      nft_add_command(networks).substr(program.size()),
      nft_delete_command("2001:db8::2").substr(program.size()),
      "add element inet fenlock net4 { 198.51.100.0/24 timeout 9s }",
      "delete element inet fenlock ban6 { 2001:db8::2 , 2001:db8::3 }",
  };
  for (const std::string& line : lines) {
    nft_request r;
    std::string why;
    ASSERT_TRUE(read_nft_request(line, counted(), setup, r, why)) << line << ": " << why;
    EXPECT_EQ(nft_request_text(r), line);
  }
  nft_request r;
  std::string why;
  ASSERT_TRUE(
      read_nft_request(nft_add_command(renewing).substr(program.size()), counted(), setup, r, why));
  // The line begins with its delete, yet the request counts as an add that carries one delete.
  EXPECT_EQ(r.what, nft_request::kind::add);
  EXPECT_EQ(r.deletes.size(), 1u);
  ASSERT_EQ(r.adds.size(), 2u);
  EXPECT_EQ(r.adds[0].timeout, 3600);
  EXPECT_EQ(r.adds[1].timeout, 0);  // past nft's longest: no timeout
  // These three carry no elements. They are read into the same r as the add above, so each read
  // has to set the kind anew.
  const std::pair<std::string, nft_request::kind> fixed[] = {
      {nft_list_command().substr(program.size()), nft_request::kind::list},
      {nft_counter_command().substr(program.size()), nft_request::kind::counter},
      {nft_setup_command(setup).substr(program.size()), nft_request::kind::setup}};
  for (const auto& [line, kind] : fixed) {
    ASSERT_TRUE(read_nft_request(line, counted(), setup, r, why)) << line << ": " << why;
    EXPECT_EQ(r.what, kind) << line;
  }
}

// Each row pairs a line with a part of the reason expected. Elements must be in their one
// canonical spelling, so capitals, leading zeros and set host bits are refused. The length is
// judged before the address: ::/0 fails as no element of net6, while ::/48, a counted length, gets
// as far as the peer check.
TEST(nft_request_test, anything_outside_the_grammar_is_refused_with_its_reason) {
  const std::pair<const char*, const char*> refused[] = {
      {"list ruleset", "not a request"},
      {"flush ruleset", "not a request"},
      {"delete table inet fenlock", "not a request"},
      {"-f /etc/nftables.conf", "not the helper's setup file"},
      {"-f /etc/fenlock/fenlock.nft ", "not the helper's setup file"},
      {"-j list ruleset", "not a request"},
      {"add element inet other ban4 { 192.0.2.9 timeout 60s }", "not a request"},
      {"add element inet fenlock ban5 { 192.0.2.9 }", "not a set"},
      {"add element inet fenlock ban4 { 192.0.2.0/24 timeout 60s }", "not an element of ban4"},
      {"add element inet fenlock ban4 { 2001:db8::1 }", "not an element of ban4"},
      {"add element inet fenlock ban6 { 192.0.2.1 }", "not an element of ban6"},
      {"add element inet fenlock ban6 { ::ffff:192.0.2.1 }", "not an element of ban6"},
      {"add element inet fenlock ban6 { 2001:DB8::1 }", "not an element of ban6"},
      {"add element inet fenlock ban4 { 192.0.2.01 }", "not an element of ban4"},
      {"add element inet fenlock ban4 { cafe timeout 60s }", "not an element of ban4"},
      {"add element inet fenlock ban4 { 192.0.2.1-192.0.2.9 }", "not an element of ban4"},
      {"add element inet fenlock net6 { 2001:db8::/32 timeout 60s }", "not an element of net6"},
      {"add element inet fenlock net6 { ::/0 }", "not an element of net6"},
      {"add element inet fenlock net6 { 2001:db8::1/64 }", "not an element of net6"},
      {"add element inet fenlock net4 { 192.0.2.0/25 }", "not an element of net4"},
      {"add element inet fenlock ban4 { 192.0.2.9 timeout 0s }", "not a timeout"},
      {"add element inet fenlock ban4 { 192.0.2.9 timeout 060s }", "not a timeout"},
      {"add element inet fenlock ban4 { 192.0.2.9 timeout 100000000s }", "not a timeout"},
      {"add element inet fenlock ban4 { 192.0.2.9 timeout 1m }", "not a timeout"},
      {"add element inet fenlock ban4 { 192.0.2.9 timeout 60s } ; flush ruleset",
       "a command after the adds"},
      {"delete element inet fenlock ban4 { 192.0.2.9 } ; flush ruleset", "not a request"},
      {"delete element inet fenlock ban4 { 192.0.2.9 } ; add element inet fenlock ban6 { "
       "2001:db8::1 }",
       "two sets"},
      {"add element inet fenlock ban4 { }", "not an element"},
      {"add element inet fenlock ban4 { 192.0.2.9", "does not end"},
      {"add element inet fenlock ban4 { 192.0.2.9 ", "does not end"},
      {"add element inet fenlock ban4 {  192.0.2.9 }", "not an element"},
      {"add element inet fenlock ban4 { 192.0.2.9 }\nflush ruleset", "does not end"},
      {"add element inet fenlock ban4 { 192.0.2.9 } ", "does not end"},
      {"", "not a request"},
      // The library's peer check, made again by the privileged helper.
      {"add element inet fenlock ban4 { 127.0.0.1 }", "not a peer's address"},
      {"add element inet fenlock ban4 { 127.255.0.9 timeout 60s }", "not a peer's address"},
      {"add element inet fenlock ban4 { 0.0.0.0 }", "not a peer's address"},
      {"add element inet fenlock ban4 { 255.255.255.255 }", "not a peer's address"},
      {"add element inet fenlock ban4 { 224.0.0.1 }", "not a peer's address"},
      {"add element inet fenlock ban6 { ::1 }", "not a peer's address"},
      {"add element inet fenlock ban6 { :: }", "not a peer's address"},
      {"add element inet fenlock ban6 { ff02::1 }", "not a peer's address"},
      {"add element inet fenlock net6 { ::/48 }", "not a peer's address"},
      {"add element inet fenlock net4 { 127.0.0.0/24 }", "not a peer's address"},
      {"delete element inet fenlock ban4 { 192.0.2.9 } ; add element inet fenlock ban4 { "
       "127.0.0.1 }",
       "not a peer's address"},
  };
  for (const auto& [line, reason] : refused) {
    nft_request r;
    std::string why;
    EXPECT_FALSE(read_nft_request(line, counted(), setup, r, why)) << line;
    // The reason is checked too, so that a row refused for some other mistake does not pass. It is
    // a substring match: "not an element" would also accept "not an element of ban4".
    EXPECT_NE(why.find(reason), std::string::npos) << line << ": " << why;
  }
  // No networks of a family whose lengths are "-".
  nft_lengths none;
  nft_request r;
  std::string why;
  // The first test takes this same network with counted(), so here the empty list of lengths is
  // what refuses it.
  EXPECT_FALSE(
      read_nft_request("add element inet fenlock net6 { 2001:db8:1:2::/64 }", none, setup, r, why));
}

// The second argument is the family's address width, and a length must stay below it: 128 is
// refused against 128, and 32 against 32.
TEST(nft_request_test, lengths_are_a_dash_or_numbers_joined_by_commas) {
  std::vector<unsigned> l;
  // No lengths has to be said with "-"; the empty string is refused below.
  EXPECT_TRUE(read_lengths("-", 128, l));
  EXPECT_TRUE(l.empty());
  EXPECT_TRUE(read_lengths("64,56,48", 128, l));
  // The order given is kept, not sorted.
  EXPECT_EQ(l, (std::vector<unsigned>{64, 56, 48}));
  for (const char* bad : {"", "0", "32", "64,", ",64", "064", "64,,56", "x", "128"}) {
    // Only "32" is tried against IPv4's width, since against 128 it would not touch the limit. The
    // std::string makes this a comparison of text, not of two pointers.
    EXPECT_FALSE(read_lengths(bad, bad == std::string("32") ? 32 : 128, l)) << bad;
  }
}

}  // namespace
