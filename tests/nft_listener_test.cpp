// The listener's reading of nft monitor's lines: what others deleted of the
// library's table, for the check or the repair it starts.
#include "nft_listener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

using vornik::internal::deletion;
using vornik::internal::note_deletion;

// Gives note_deletion one line of nft monitor's output at a time, with a callback that says which
// elements the library deleted itself, and checks what it notes. Lost structure (a table, set,
// chain or rule) sets a flag, while lost elements are listed by address. Other tables, additions
// and the library's own deletions leave no trace.
TEST(nft_listener_test, a_deletion_in_the_librarys_table_is_others_unless_the_library_made_it) {
  const std::set<std::string> own = {"192.0.2.2", "2001:db8:1::/48"};
  const auto own_delete = [&](const std::string& a) { return own.count(a) > 0; };
  const struct {
    const char* line;
    bool structure;
    std::vector<std::string> elements;
  } rows[] = {
      {"delete table inet fenlock", true, {}},
      {"delete set inet fenlock ban4", true, {}},
      {"delete chain inet fenlock input", true, {}},
      {"delete rule inet fenlock input handle 8", true, {}},
      {"delete element inet fenlock ban4 { 192.0.2.3 }", false, {"192.0.2.3"}},
      {"delete element inet fenlock ban4 { 192.0.2.2 timeout 1m40s expires 1m37s192ms }",
       false,
       {}},
      {"delete element inet fenlock net6 { 2001:db8:1::/48 timeout 50s expires 49s }", false, {}},
      {"delete element inet fenlock ban4 { 192.0.2.2, 192.0.2.3 timeout 5s }",
       false,
       {"192.0.2.3"}},
      {"delete element inet fenlock ban4 { cafe }", true, {}},
      {"delete table inet fenlock2", false, {}},
      {"delete table inet other", false, {}},
      {"delete element inet other ban4 { 192.0.2.3 }", false, {}},
      {"add element inet fenlock ban4 { 192.0.2.3 }", false, {}},
      {"", false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    // A new one for each row, so that nothing noted for one line can show in the next.
    deletion d;
    note_deletion(r.line, own_delete, d);
    EXPECT_EQ(d.structure, r.structure);
    EXPECT_EQ(d.elements, r.elements);
  }
}

// A burst is told 50 ms after its last line of the library's table, and a
// second after its first however long such lines go on; other tables'
// lines, which never reach the clock, put nothing off.
TEST(nft_listener_test, a_burst_is_told_after_its_quiet_or_a_second_after_its_first_line) {
  using vornik::internal::burst_clock;
  using ms = std::chrono::milliseconds;
  const burst_clock::clock::time_point t{};
  burst_clock none;
  EXPECT_FALSE(none.open());
  EXPECT_FALSE(none.due(t + ms(5000)));
  EXPECT_EQ(none.wait_ms(t), 500);

  burst_clock quiet;
  quiet.own_line(t);
  quiet.own_line(t + ms(30));
  EXPECT_FALSE(quiet.due(t + ms(79)));
  EXPECT_EQ(quiet.wait_ms(t + ms(40)), 40);
  EXPECT_TRUE(quiet.due(t + ms(80)));
  EXPECT_EQ(quiet.wait_ms(t + ms(90)), 0);
  quiet.told();
  EXPECT_FALSE(quiet.open());

  // The library's elements deleted one every 10 ms for 25 s (a flush of a
  // large table read slowly): told at 1 s, then again a second later.
  burst_clock flush;
  std::vector<long> told_at;
  for (long at = 0; at < 25000; at += 10) {
    if (flush.due(t + ms(at))) {
      told_at.push_back(at);
      flush.told();
    }
    flush.own_line(t + ms(at));
    EXPECT_LE(flush.wait_ms(t + ms(at)), 50);
  }
  ASSERT_GE(told_at.size(), 24u);
  EXPECT_EQ(told_at[0], 1000);
  EXPECT_EQ(told_at[1], 2000);
}

}  // namespace
