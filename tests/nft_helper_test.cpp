// The manager's end of the nft helper, against a fake helper that speaks
// its protocol: one helper for every request, a restart when it ends, and
// no second start that sudo would refuse again.
#include "nft_helper.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_firewall.hpp"

namespace {

using namespace vornik::internal;

// A helper in the fixture's folder: it notes each start, prints sudo's
// warning of a host name that does not resolve when a "warn" file is
// there, greets (unless a
// "refuse" or "broken" file tells it to fail as sudo or as a missing helper
// would), and answers each line with the line itself as output; "fail" with
// an error, "die-once" by ending the first time, "hang" never, "session"
// with whether it leads a session of its own.
class nft_helper_test : public ::testing::Test {
 protected:
  nft_helper_test() {
    std::ofstream(fake.path("helper")) << R"(#!/bin/bash
dir=$(dirname "$0")
echo start >>"$dir/starts"
[ -f "$dir/warn" ] && printf 'sudo: unable to resolve host h1: Name or service not known\n'
[ -f "$dir/refuse" ] && { echo "sudo: a password is required"; exit 1; }
[ -f "$dir/broken" ] && { echo "no such helper"; exit 1; }
printf '0 0 0\n'
while IFS= read -r line; do
  case $line in
    die-once) if [ ! -f "$dir/died" ]; then touch "$dir/died"; exit 3; fi
              printf '0 8 0\ndie-once' ;;
    hang) exec sleep 600 ;;
    session) read -r -a stat </proc/$$/stat
             if [ "${stat[5]}" = $$ ]; then printf '0 6 0\nleader'; else printf '0 3 0\nnot'; fi ;;
    fail) printf '1 0 6\nError\n' ;;
    *) printf '0 %d 0\n%s' ${#line} "$line" ;;
  esac
done
)";
  }

  nft_helper make() {
    return nft_helper({"/bin/bash", fake.path("helper")}, [this](bool up, const std::string& why) {
      told.push_back(std::string(up ? "up" : "down") + (why.empty() ? "" : ": " + why));
    });
  }

  std::size_t starts() const {
    std::ifstream in(fake.path("starts"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  fake_firewall fake;
  std::vector<std::string> told;
};

TEST_F(nft_helper_test, one_helper_answers_every_request_with_nfts_status_output_and_errors) {
  nft_helper helper = make();
  command_result r;
  ASSERT_TRUE(helper.ask("add element inet fenlock ban4 { 192.0.2.1 }", 10, r));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "add element inet fenlock ban4 { 192.0.2.1 }");
  ASSERT_TRUE(helper.ask("fail", 10, r));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.errors, "Error\n");
  ASSERT_TRUE(helper.ask("-j list table inet fenlock", 10, r));
  EXPECT_EQ(r.output, "-j list table inet fenlock");
  // Without the caller's terminal: sudo under use_pty would put the helper
  // on a terminal of its own, whose line discipline breaks long requests.
  ASSERT_TRUE(helper.ask("session", 10, r));
  EXPECT_EQ(r.output, "leader");
  EXPECT_TRUE(helper.up());
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(helper.restarts(), 0u);
  EXPECT_EQ(told, (std::vector<std::string>{"up"}));
}

TEST_F(nft_helper_test, a_helper_that_ends_during_a_request_is_started_again_and_asked_again) {
  nft_helper helper = make();
  command_result r;
  ASSERT_TRUE(helper.ask("die-once", 10, r));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "die-once");
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(helper.restarts(), 1u);
  EXPECT_TRUE(helper.up());
  EXPECT_EQ(helper.error(), "the helper ended");
  EXPECT_EQ(told, (std::vector<std::string>{"up", "down: the helper ended", "up"}));
}

TEST_F(nft_helper_test, a_helper_that_does_not_answer_in_time_is_ended_and_the_caller_runs_it) {
  nft_helper helper = make();
  command_result r;
  EXPECT_FALSE(helper.ask("hang", 0.3, r));  // the second helper hangs too
  EXPECT_EQ(helper.error(), "the helper did not answer in time");
  EXPECT_FALSE(helper.up());
  // The next request starts one again, which answers.
  ASSERT_TRUE(helper.ask("add element inet fenlock ban4 { 192.0.2.1 }", 10, r));
  EXPECT_EQ(starts(), 3u);
}

TEST_F(nft_helper_test, a_helper_sudo_refuses_is_not_started_again_and_other_failures_back_off) {
  std::ofstream(fake.path("refuse")).put('\n');
  {
    nft_helper helper = make();
    command_result r;
    EXPECT_FALSE(helper.ask("add element inet fenlock ban4 { 192.0.2.1 }", 10, r));
    EXPECT_EQ(helper.error(), "sudo: a password is required");
    EXPECT_FALSE(helper.ask("add element inet fenlock ban4 { 192.0.2.1 }", 10, r));
    EXPECT_EQ(starts(), 1u);  // one denial in the system log, not one per command
    EXPECT_EQ(told, (std::vector<std::string>{"down: sudo: a password is required"}));
  }
  std::remove(fake.path("refuse").c_str());
  std::ofstream(fake.path("broken")).put('\n');
  nft_helper helper = make();
  command_result r;
  EXPECT_FALSE(helper.ask("add element inet fenlock ban4 { 192.0.2.1 }", 10, r));
  EXPECT_EQ(helper.error(), "no such helper");
  EXPECT_FALSE(helper.ask("add element inet fenlock ban4 { 192.0.2.1 }", 10, r));
  EXPECT_EQ(starts(), 2u);  // the second request came within the back-off
  std::remove(fake.path("broken").c_str());
}

TEST_F(nft_helper_test, sudos_warnings_before_the_greeting_are_kept_and_the_helper_runs) {
  std::ofstream(fake.path("warn")).put('\n');
  {
    nft_helper helper = make();
    command_result r;
    ASSERT_TRUE(helper.ask("add element inet fenlock ban4 { 192.0.2.1 }", 10, r));
    EXPECT_EQ(r.output, "add element inet fenlock ban4 { 192.0.2.1 }");
    EXPECT_TRUE(helper.up());
    EXPECT_EQ(helper.error(), "sudo: unable to resolve host h1: Name or service not known");
  }
  // A warning and then sudo's refusal: refused, with both said.
  std::ofstream(fake.path("refuse")).put('\n');
  told.clear();
  nft_helper helper = make();
  command_result r;
  EXPECT_FALSE(helper.ask("add element inet fenlock ban4 { 192.0.2.1 }", 10, r));
  EXPECT_FALSE(helper.ask("add element inet fenlock ban4 { 192.0.2.1 }", 10, r));
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(helper.error(),
            "sudo: unable to resolve host h1: Name or service not known\n"
            "sudo: a password is required");
}

}  // namespace
