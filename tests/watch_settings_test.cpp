// fenlockd's sections of the settings file: read into values, each fault
// named with its line, and left alone by the library's own reader.
#include "watch_settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenlock/settings.hpp"

namespace {

using vornik::service::read_service_settings;
using vornik::service::service_settings;
using vornik::service::source_kind;

const char* const good = R"(db_path = "/var/lib/x/bans.db"
limit = 4

[service]
state_directory = "/var/lib/x"

[[rule]]
name = "myapp"
programs = ["myapp"]
failures = ['^login failed for .* from <ADDRESS>$']

[[watch]]
rule = "sshd"
file = "/var/log/auth.log"

[[watch]]
name = "mine"
rules = ["myapp", "sshd"]
pipe = true
)";

// Gives one text to both readers. The service's must turn its sections into values, and the
// library's must take its own keys without reporting those sections as faults.
TEST(watch_settings, a_file_of_watches_and_rules_reads_into_values_the_library_leaves_alone) {
  service_settings s;
  const auto faults = read_service_settings(good, s);
  // The message is built only when the check fails, so faults[0] is never read from an empty list.
  ASSERT_TRUE(faults.empty()) << faults[0].line << ": " << faults[0].key << ": " << faults[0].why;
  EXPECT_EQ(s.state_directory, "/var/lib/x");
  ASSERT_EQ(s.watches.size(), 2u);
  // The first watch has no name in the text and takes that of its rule.
  EXPECT_EQ(s.watches[0].name, "sshd");
  EXPECT_EQ(s.watches[0].source, source_kind::file);
  EXPECT_EQ(s.watches[0].file, "/var/log/auth.log");
  EXPECT_EQ(s.watches[0].line, 12u);
  EXPECT_EQ(s.watches[1].name, "mine");
  EXPECT_EQ(s.watches[1].source, source_kind::pipe);
  // The rules keep the order of the list: first the one defined in the text, then sshd, which the
  // text does not define.
  ASSERT_EQ(s.watches[1].rules.size(), 2u);
  EXPECT_EQ(s.watches[1].rules[0].programs, std::vector<std::string>{"myapp"});
  EXPECT_EQ(s.watches[1].rules[1].name, "sshd");

  vornik::_settings library;
  const auto told = vornik::internal::read_settings_text(good, library);
  EXPECT_TRUE(told.empty()) << told[0].key << ": " << told[0].why;
  EXPECT_EQ(library.limit, 4u);
}

TEST(watch_settings, each_fault_is_told_with_its_line_and_nothing_is_taken) {
  const struct {
    const char* text;
    unsigned line;
    const char* key;
    const char* why_starts;
  } cases[] = {
      {"[[watch]]\nrule = \"sshd\"\n", 1, "watch", "must name one source"},
      {"[[watch]]\nrule = \"sshd\"\nfile = \"/a\"\npipe = true\n", 1, "watch",
       "must name one source"},
      {"[[watch]]\nrule = \"nosuch\"\nfile = \"/a\"\n", 1, "watch.rule",
       "no rule is called nosuch"},
      {"[[watch]]\nfile = \"/a\"\n", 1, "watch.rule", "must be given"},
      {"[[watch]]\nrule = \"sshd\"\nfile = \"log/auth.log\"\n", 3, "watch.file",
       "must be a file's absolute path"},
      {"[[watch]]\nrule = \"sshd\"\nfile = \"/a\"\ncolour = 1\n", 4, "watch.colour", "unknown key"},
      {"[watch]\nrule = \"sshd\"\n", 1, "watch", "must be written [[watch]]"},
      {"[[watch]]\nrule = \"sshd\"\nfile = \"/a\"\n[[watch]]\nrule = \"sshd\"\nfile = \"/b\"\n", 4,
       "watch.name", "sshd is given twice"},
      {"[[rule]]\nname = \"r\"\nfailures = ['^(?=x)<ADDRESS>$']\n", 1, "rule.failures",
       "rule r: failure 1: "},
      {"[[rule]]\nname = \"sshd\"\nfailures = ['^<ADDRESS>$']\n", 1, "rule.name",
       "sshd is a ready rule's name"},
      {"[[rule]]\nname = \"a\"\nprograms = [\"a\"]\nfailures = ['^<ADDRESS>$']\n"
       "[[rule]]\nname = \"b\"\nfailures = ['^<ADDRESS>$']\n"
       "[[watch]]\nrules = [\"a\", \"b\"]\npipe = true\n",
       8, "watch.rule", "rule b: reads whole lines"},
      {"[service]\nline_most = 10\n", 2, "service.line_most", "must be a whole number"},
      {"[[rule]]\nname = \"w\"\nfailures = ['^<ADDRESS>$']\n[[watch]]\nrule = \"w\"\njournal = "
       "true\n",
       4, "watch.journal", "rule w reads no program's messages"},
      {"watch = 3\n", 1, "watch", "must be written [[watch]]"},
  };
  for (const auto& c : cases) {
    service_settings s;
    // A value none of the texts contains, so the last check shows that a reading with faults left
    // the settings as they were.
    s.state_directory = "untouched";
    const auto faults = read_service_settings(c.text, s);
    // Must stop the test when there is no fault, since the lines below read faults[0]. Only the
    // first fault is compared; a text may give more.
    ASSERT_FALSE(faults.empty()) << c.text;
    EXPECT_EQ(faults[0].line, c.line) << c.text;
    EXPECT_EQ(faults[0].key, c.key) << c.text;
    // rfind from position 0 finds the text only at the very start, so this checks how the reason
    // begins and leaves the rest open, such as what follows "failure 1: ".
    EXPECT_EQ(faults[0].why.rfind(c.why_starts, 0), 0u) << c.text << faults[0].why;
    EXPECT_EQ(s.state_directory, "untouched");
  }
}

}  // namespace
