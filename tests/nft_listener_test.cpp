// The listener's reading of nft monitor's lines: what others deleted of the
// library's table, for the check or the repair it starts.
#include "nft_listener.hpp"

#include <gtest/gtest.h>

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

}  // namespace
