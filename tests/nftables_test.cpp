// The nftables path's command lines and the reading of nft's answers.
#include "nftables.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace vornik::internal;

TEST(nftables_test, elements_go_to_their_familys_set_and_renewed_ones_are_deleted_first) {
  const std::vector<nft_element> adds = {{"192.0.2.1", 3600}, {"2001:db8::1", 60},
                                         {"192.0.2.2", 1},    {"2001:db8:1:2::/64", 60},
                                         {"2001:db8::2", 5},  {"198.51.100.0/24", 9}};
  // The renewed list names one IPv4 address and one IPv6 network, so only the first and last
  // batches may open with a delete; the two middle ones must be plain adds.
  const std::vector<nft_batch> batches = nft_batches(adds, {"192.0.2.2", "2001:db8:1:2::/64"});
  // This must stop the test on failure, since the checks below index batches 0 to 3.
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(nft_add_command(batches[0]),
            "sudo -n /usr/sbin/nft delete element inet fenlock ban4 { 192.0.2.2 } ; "
            "add element inet fenlock ban4 { 192.0.2.1 timeout 3600s , 192.0.2.2 timeout 1s }");
  EXPECT_EQ(nft_add_command(batches[1]),
            "sudo -n /usr/sbin/nft add element inet fenlock ban6 "
            "{ 2001:db8::1 timeout 60s , 2001:db8::2 timeout 5s }");
  // Networks go to the interval sets.
  EXPECT_EQ(nft_add_command(batches[2]),
            "sudo -n /usr/sbin/nft add element inet fenlock net4 { 198.51.100.0/24 timeout 9s }");
  EXPECT_EQ(nft_add_command(batches[3]),
            "sudo -n /usr/sbin/nft delete element inet fenlock net6 { 2001:db8:1:2::/64 } ; "
            "add element inet fenlock net6 { 2001:db8:1:2::/64 timeout 60s }");
  // A single delete has just the text to pick the set by: this one has colons and a slash and goes
  // to net6, the next has colons alone and goes to ban6.
  EXPECT_EQ(nft_delete_command("2001:db8:1:2::/64"),
            "sudo -n /usr/sbin/nft delete element inet fenlock net6 { 2001:db8:1:2::/64 }");
  EXPECT_EQ(nft_delete_command("2001:db8::1"),
            "sudo -n /usr/sbin/nft delete element inet fenlock ban6 { 2001:db8::1 }");
  EXPECT_EQ(nft_setup_command("/etc/fenlock/fenlock.nft"),
            "sudo -n /usr/sbin/nft -f /etc/fenlock/fenlock.nft");
  // The words they run with: an option stays apart; the rest is one text.
  EXPECT_EQ(
      nft_words(nft_setup_command("/etc/fenlock/fenlock.nft")),
      (std::vector<std::string>{"sudo", "-n", "/usr/sbin/nft", "-f", "/etc/fenlock/fenlock.nft"}));
  // Everything after nft's path is one word here, braces and spaces included; nft joins its
  // arguments with spaces before parsing, so the split does not change the meaning.
  EXPECT_EQ(nft_words(nft_delete_command("2001:db8::1")),
            (std::vector<std::string>{"sudo", "-n", "/usr/sbin/nft",
                                      "delete element inet fenlock ban6 { 2001:db8::1 }"}));
}

// An element takes up to 56 characters in the add part (35 of address, 18 of timeout, 3 of
// separator), so 40000 of them make over 2 MB and cannot fit one command of 1000000.
TEST(nftables_test, a_large_batch_is_split_below_the_arguments_limits_losing_no_element) {
  std::vector<nft_element> adds;
  std::vector<std::string> renewed;
  for (int i = 0; i < 40000; ++i) {
    char text[64];
    // Since i stays below 65536, the first group is 0 and the last runs from 0 to 9c3f. The
    // addresses are all distinct, which the counts by address below rely on.
    std::snprintf(text, sizeof text, "2001:db8:aaaa:bbbb:cccc:dddd:%x:%x", i / 65536, i % 65536);
    adds.push_back({text, 99999999});
    // Every seventh address is a renewal, 5715 in all, spread over the whole range so that deletes
    // meet the batch boundaries too.
    if (i % 7 == 0) renewed.push_back(text);
  }
  // One IPv4 address comes last, after the IPv6 flood; it must get a batch of its own and not join
  // the last IPv6 one.
  adds.push_back({"192.0.2.9", 60});
  std::map<std::string, int> added, deleted;
  std::size_t v4_batches = 0;
  const std::vector<nft_batch> batches = nft_batches(adds, renewed);
  EXPECT_GT(batches.size(), 2u);
  for (const nft_batch& b : batches) {
    const std::string command = nft_add_command(b);
    EXPECT_LE(command.size(), 1000000u);
    // Run as a few long arguments, none past the kernel's limit for one,
    // which join to the same text.
    const std::vector<std::string> words = nft_words(command);
    ASSERT_GE(words.size(), 4u);
    // 14 is the length of "/usr/sbin/nft " with its space, so the fourth word has to begin exactly
    // where nft's own text does.
    EXPECT_EQ(words[3], command.substr(command.find("/usr/sbin/nft ") + 14, words[3].size()));
    std::string joined;
    for (const std::string& w : words) {
      EXPECT_LE(w.size(), 65536u);
      // A single space is put between words, so the comparison below holds only if the text was
      // cut at spaces, and none was dropped or doubled.
      joined += (joined.empty() ? "" : " ") + w;
    }
    EXPECT_EQ(joined, command);
    // This keeps the splitting from being too fine: a command of 990000 characters may have at
    // most 4 + 16 = 20 words.
    EXPECT_LE(words.size(), 4 + command.size() / 60000);
    // Only IPv6 text has a colon, so this adds 1 for an IPv4 batch. Reading the front relies on no
    // batch having an empty list of adds.
    v4_batches += b.adds.front().address.find(':') == std::string::npos;
    for (const nft_element& e : b.adds) {
      ++added[e.address];
      EXPECT_EQ(e.address.find(':') == std::string::npos,
                b.adds.front().address.find(':') == std::string::npos);
    }
    for (const std::string& r : b.renewed) {
      ++deleted[r];
      // An address is followed by " timeout" only in the add part, so finding it there shows that
      // the delete and its add share a command. In separate commands, a failure between them would
      // leave the address out of the set.
      EXPECT_NE(command.find(r + " timeout"), std::string::npos) << r << " renewed apart";
    }
  }
  // As many keys as adds means none was lost; the counts of 1 in the next line mean none was sent
  // twice.
  EXPECT_EQ(added.size(), adds.size());
  for (const auto& a : added) EXPECT_EQ(a.second, 1) << a.first;
  EXPECT_EQ(deleted.size(), renewed.size());
  EXPECT_EQ(v4_batches, 1u);
}

// Exit status 1 is shared by most failures, and "No such file or directory" by several. What
// differs is where nft's carets stand under the quoted command: under an address it is that
// element, under the table's or set's name it is table_missing.
TEST(nftables_test, answers_are_read_from_the_exit_status_and_standard_error) {
  struct answer_case {
    const char* what;
    int status;
    bool timed_out;
    const char* errors;
    nft_answer answer;
    // The address judge_nft must hand back; it is empty for every answer but element_missing.
    const char* element;
  };
  // Written by nft 1.0.6 and sudo 1.9.13 in a namespace.
  const answer_case cases[] = {
      {"success", 0, false, "", nft_answer::done, ""},
      {"an element to delete is gone", 1, false,
       "Error: Could not process rule: No such file or directory\n"
       "delete element inet fenlock ban4 { 192.0.2.3 , 192.0.2.1 }\n"
       "                                   ^^^^^^^^^\n",
       nft_answer::element_missing, "192.0.2.3"},
      {"the second of a transaction", 1, false,
       "Error: Could not process rule: No such file or directory\n"
       "delete element inet fenlock ban6 { 2001:db8::1 , 2001:db8::9 } ; add element inet "
       "fenlock ban6 { 2001:db8::9 timeout 5s }\n"
       "                                                 ^^^^^^^^^^^\n",
       nft_answer::element_missing, "2001:db8::9"},
      {"the table is gone", 1, false,
       "Error: No such file or directory\n"
       "add element inet fenlock ban4 { 192.0.2.1 timeout 5s }\n"
       "                 ^^^^^^^\n",
       nft_answer::table_missing, ""},
      {"an interval set's element to delete is gone", 1, false,
       "Error: element does not exist\n"
       "delete element inet fenlock net6 { 2001:db8:1:3::/64 , 2001:db8:1:2::/64 }\n"
       "                                   ^^^^^^^^^^^^^^^^^\n",
       nft_answer::element_missing, "2001:db8:1:3::/64"},
      {"a set an older setup file did not make", 1, false,
       "Error: No such file or directory; did you mean set \u2018ban6\u2019 in table inet "
       "\u2018fenlock\u2019?\n"
       "add element inet fenlock net6 { 2001:db8:1:2::/64 timeout 60s }\n"
       "                         ^^^^\n",
       nft_answer::table_missing, ""},
      {"sudo wants a password", 1, false, "sudo: a password is required\n", nft_answer::failed, ""},
      {"sudo refuses", 1, false,
       "Sorry, user fenlock-e2e is not allowed to execute '/usr/sbin/nft list ruleset' as root.\n",
       nft_answer::failed, ""},
      {"ended at the time limit", -1, true, "", nft_answer::failed, ""},
  };
  for (const answer_case& c : cases) {
    command_result r;
    r.exit_status = c.status;
    r.timed_out = c.timed_out;
    r.errors = c.errors;
    // Filled beforehand so that the cases expecting an empty text prove that judge_nft clears it,
    // not merely leaves it alone.
    std::string element = "left over";
    EXPECT_EQ(judge_nft(r, element), c.answer) << c.what;
    EXPECT_EQ(element, c.element) << c.what;
  }
}

// What nft 1.0.6 lists of the setup file's table with an element in each
// set (two with timeouts), read as the check reads it; and the same with
// its rules, hook or a set changed as someone else could change them.
TEST(nftables_test, the_tables_listing_gives_its_elements_and_whether_it_still_drops) {
  // The elements appear in each form nft uses: a bare string, an object with val and timeout, a
  // prefix object, and a prefix inside such an object.
  const std::string listed =
      R"json({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}}, {"table": {"family": "inet", "name": "fenlock", "handle": 1}}, {"counter": {"family": "inet", "name": "dropped", "table": "fenlock", "handle": 5, "packets": 0, "bytes": 0}}, {"set": {"family": "inet", "name": "ban4", "table": "fenlock", "type": "ipv4_addr", "handle": 1, "flags": ["timeout"], "elem": [{"elem": {"val": "192.0.2.1", "timeout": 100, "expires": 99}}, "192.0.2.5"]}}, {"set": {"family": "inet", "name": "ban6", "table": "fenlock", "type": "ipv6_addr", "handle": 2, "flags": ["timeout"], "elem": ["2001:db8::1"]}}, {"set": {"family": "inet", "name": "net4", "table": "fenlock", "type": "ipv4_addr", "handle": 3, "flags": ["interval", "timeout"], "elem": [{"prefix": {"addr": "198.51.100.0", "len": 24}}]}}, {"set": {"family": "inet", "name": "net6", "table": "fenlock", "type": "ipv6_addr", "handle": 4, "flags": ["interval", "timeout"], "elem": [{"elem": {"val": {"prefix": {"addr": "2001:db8:1::", "len": 48}}, "timeout": 50, "expires": 49}}]}}, {"chain": {"family": "inet", "table": "fenlock", "name": "input", "handle": 6, "type": "filter", "hook": "input", "prio": -10, "policy": "accept"}}, {"chain": {"family": "inet", "table": "fenlock", "name": "forward", "handle": 7, "type": "filter", "hook": "forward", "prio": -10, "policy": "accept"}}, {"rule": {"family": "inet", "table": "fenlock", "chain": "input", "handle": 8, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "@ban4"}}, {"counter": "dropped"}, {"drop": null}]}}, {"rule": {"family": "inet", "table": "fenlock", "chain": "input", "handle": 9, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "saddr"}}, "right": "@ban6"}}, {"counter": "dropped"}, {"drop": null}]}}, {"rule": {"family": "inet", "table": "fenlock", "chain": "input", "handle": 10, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "@net4"}}, {"counter": "dropped"}, {"drop": null}]}}, {"rule": {"family": "inet", "table": "fenlock", "chain": "input", "handle": 11, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "saddr"}}, "right": "@net6"}}, {"counter": "dropped"}, {"drop": null}]}}]})json";
  nft_table t;
  ASSERT_TRUE(read_nft_table(listed, t));
  EXPECT_TRUE(t.sets);
  EXPECT_TRUE(t.rules);
  // Prefixes are joined as address, slash and length, the same spelling the add and delete
  // commands use, so listed and wanted elements can be compared as text.
  EXPECT_EQ(t.elements, (std::unordered_set<std::string>{"192.0.2.1", "192.0.2.5", "2001:db8::1",
                                                         "2001:db8:1::/48", "198.51.100.0/24"}));
  // Replaces every occurrence, so both chains or all four rules change at once. The search
  // restarts from the beginning each time, so the new text must not contain the old or the loop
  // would not end.
  const auto changed = [&](const std::string& from, const std::string& to) {
    std::string text = listed;
    for (std::size_t at; (at = text.find(from)) != std::string::npos;)
      text.replace(at, from.size(), to);
    return text;
  };
  // The two flags are independent: renaming the set net6 leaves the rule's "@net6" as it was, so
  // sets turns false while rules stays true.
  const struct {
    const char* what;
    std::string text;
    bool sets, rules;
  } rows[] = {
      {"no rule drops", changed("{\"drop\": null}", "{\"accept\": null}"), true, false},
      {"a hook after ufw's", changed("\"prio\": -10", "\"prio\": 0"), true, false},
      {"a set gone", changed("\"name\": \"net6\"", "\"name\": \"other\""), false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The same t is read into again and again, so each read must set both flags afresh: the third
    // row needs rules true after two rows that made it false.
    ASSERT_TRUE(read_nft_table(r.text, t));
    EXPECT_EQ(t.sets, r.sets);
    EXPECT_EQ(t.rules, r.rules);
  }
  // A prefix's length that is no whole number of 0 to 128 bits names no
  // element (a fuzzer's find: 2.2e72 was cast to an int).
  for (const char* len : {"2222222222222222222222222222222222222222", "64.5", "-1", "129"}) {
    // Only the net6 prefix has length 48. A bad length drops that one element and the read still
    // succeeds, leaving 5 - 1 = 4 elements.
    ASSERT_TRUE(read_nft_table(changed("\"len\": 48", std::string("\"len\": ") + len), t)) << len;
    EXPECT_EQ(t.elements.count("2001:db8:1::/48"), 0u) << len;
    EXPECT_EQ(t.elements.size(), 4u) << len;
  }
  // Empty output, nft's plain text form, valid JSON without a list, and JSON cut short must all
  // return false, so that an unreadable answer is not taken for a table with no elements.
  for (const char* bad : {"", "table inet fenlock {", "{\"nftables\": 3}", "[1, 2"}) {
    EXPECT_FALSE(read_nft_table(bad, t)) << bad;
  }
}

}  // namespace
