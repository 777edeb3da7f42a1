// The line splitter: whole lines whatever the reads' sizes, and a bound on
// what a line may hold.
#include "line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vornik::service::line_splitter;

// Each test feeds text in pieces of chosen sizes to a fresh splitter with a bound of 16 bytes, and
// checks the lines its callback collects. The callback captures this, so a run has to stay where
// it was built.
struct splitter_run {
  std::vector<std::string> lines;
  line_splitter splitter{16, [this](std::string_view l) { lines.emplace_back(l); }};
};

TEST(line_splitter, whole_lines_come_out_whatever_the_reads_cut) {
  const std::string text = "one\ntwo\r\n\nthree is long\nfour";
  for (std::size_t step = 1; step <= text.size(); ++step) {
    splitter_run run;
    for (std::size_t at = 0; at < text.size(); at += step) run.splitter.feed(text.substr(at, step));
    // The carriage return before a newline is dropped, and the empty line is still handed on.
    EXPECT_EQ(run.lines, (std::vector<std::string>{"one", "two", "", "three is long"})) << step;
    EXPECT_EQ(run.splitter.held_bytes(), 4u) << "four waits for its newline";
  }
}

TEST(line_splitter, a_line_past_the_bound_is_cut_counted_and_never_handed_on_nor_held) {
  for (const std::size_t step : {1u, 5u, 1000u}) {
    splitter_run run;
    // The middle line is 5018 bytes, so at every step it outgrows the bound before its newline
    // comes.
    const std::string text = "short\n" + std::string(5000, 'x') + " from 198.51.100.7\nafter\n";
    for (std::size_t at = 0; at < text.size(); at += step) {
      run.splitter.feed(text.substr(at, step));
      ASSERT_LE(run.splitter.held_bytes(), 16u);
    }
    EXPECT_EQ(run.lines, (std::vector<std::string>{"short", "after"})) << step;
    EXPECT_EQ(run.splitter.cut(), 1u);
    // The cut line still counts here, between the two handed on.
    EXPECT_EQ(run.splitter.lines(), 3u);
  }
}

TEST(line_splitter, a_held_part_dropped_does_not_join_the_next_line) {
  splitter_run run;
  run.splitter.feed("half of a li");
  // Without this the first line would read "half of a line".
  run.splitter.drop_held();
  run.splitter.feed("ne\nwhole\n");
  EXPECT_EQ(run.lines, (std::vector<std::string>{"ne", "whole"}));
}

}  // namespace
