// The listener's reading of nft monitor's lines: which deletions are
// others', for the check they call.
#include "nft_listener.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using vornik::internal::foreign_delete;

TEST(nft_listener_test, a_deletion_in_the_librarys_table_is_foreign_unless_the_library_made_it) {
  const std::set<std::string> own = {"192.0.2.2", "2001:db8:1::/48"};
  const auto own_delete = [&](const std::string& a) { return own.count(a) > 0; };
  const struct {
    const char* line;
    bool foreign;
  } rows[] = {
      {"delete table inet fenlock", true},
      {"delete set inet fenlock ban4", true},
      {"delete chain inet fenlock input", true},
      {"delete rule inet fenlock input handle 8", true},
      {"delete element inet fenlock ban4 { 192.0.2.3 }", true},
      {"delete element inet fenlock ban4 { 192.0.2.2 timeout 1m40s expires 1m37s192ms }", false},
      {"delete element inet fenlock net6 { 2001:db8:1::/48 timeout 50s expires 49s }", false},
      {"delete element inet fenlock ban4 { 192.0.2.2, 192.0.2.3 }", true},
      {"delete table inet fenlock2", false},
      {"delete table inet other", false},
      {"delete element inet other ban4 { 192.0.2.3 }", false},
      {"add element inet fenlock ban4 { 192.0.2.3 }", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(foreign_delete(r.line, own_delete), r.foreign) << r.line;
}

}  // namespace
