// fenlockd's reading at full speed: a replay of service lines among 99 %
// ordinary traffic, cut into lines and matched against every ready rule
// (the syslog rules' database and the whole-line rules' one, each line
// through both), in CPU seconds; beside it the floor of a bare memchr line
// count; and the worst line, from a corpus made to be slow for
// backtracking engines, per byte against the replay's median.
//
//   fenlock-log-bench [LINES] [REPLAY]   (10000000 and /tmp/fenlock-log-bench.log)
//   fenlock-log-bench --ere              the patterns as grep -E takes them
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "line_splitter.hpp"
#include "log_rule.hpp"
#include "rule_matcher.hpp"

namespace {

using vornik::service::log_rule;
using vornik::service::rule_matcher;

// CPU time of the whole process, all threads together. Time spent waiting or given to other
// programs is left out, so only differences between two calls mean anything.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One draw gives the whole address: the lowest bit picks 113 or 114, the bits from the ninth up
// give a last part of 1 to 250. A draw ending in 0x0301 gives 203.0.114.4. So the replay has at
// most 500 different addresses.
std::string address(std::mt19937_64& r) {
  const unsigned v = static_cast<unsigned>(r());
  return "203.0." + std::to_string(113 + (v & 1)) + "." + std::to_string((v >> 8) % 250 + 1);
}

// The service lines among the ordinary ones, one in a hundred.
std::string line(std::mt19937_64& r, std::uint64_t i) {
  // Drawn for every line, even those that print no address, so the n-th line always gets the n-th
  // draw whatever the kinds before it.
  const std::string a = address(r);
  const std::string pid = std::to_string(1000 + i % 30000);
  if (i % 100 == 0) {
    switch ((i / 100) % 6) {
      case 0:
        return "Jan  3 07:18:19 host sshd[" + pid + "]: Failed password for root from " + a +
               " port " + std::to_string(40000 + i % 20000) + " ssh2";
      case 1:
        return "Jan  3 07:18:19 host sshd[" + pid + "]: Connection closed by invalid user admin " +
               a + " port 5222 [preauth]";
      case 2:
        return "2027/01/03 07:36:19 [error] 10895#10895: *" + std::to_string(i) +
               " user \"alice\": password mismatch, client: " + a +
               ", server: localhost, request: \"GET / HTTP/1.1\", host: \"192.0.2.1\"";
      case 3:
        return "Jan  3 07:45:59 host postfix/smtpd[" + pid + "]: warning: unknown[" + a +
               "]: SASL LOGIN authentication failed: authentication failure, sasl_username=x";
      case 4:
        return "Jan  3 07:38:55 host dovecot: imap-login: Disconnected: Connection closed (auth "
               "failed, 1 attempts in 2 secs): user=<alice>, method=PLAIN, rip=" +
               a + ", lip=192.0.2.1, secured, session=<M20CdyVkVIJ/AAAB>";
      default:
        return a +
               " - - [03/Jan/2027:07:36:19 +0000] \"POST /login HTTP/1.1\" 401 3 \"-\" "
               "\"curl/7.88.1\"";
    }
  }
  // Multiples of 100 have already returned and are multiples of 4 too, so each hundred lines hold
  // 24 of the first kind and 25 of each other.
  switch (i % 4) {
    case 0:
      return a + " - - [03/Jan/2027:07:36:19 +0000] \"GET /static/app." + std::to_string(i % 97) +
             ".js HTTP/1.1\" 200 5123 \"https://example.org/\" \"Mozilla/5.0 (X11; Linux x86_64)\"";
    case 1:
      return "Jan  3 07:17:01 host CRON[" + pid +
             "]: pam_unix(cron:session): session opened for user root(uid=0) by (uid=0)";
    case 2:
      return "Jan  3 07:18:35 host sshd[" + pid + "]: Accepted publickey for deploy from " + a +
             " port 42424 ssh2: ED25519 SHA256:9oprrU+yGSJtbNCSxKi7Qju2h78+Ihz9dhVCJE1SMxw";
    default:
      return "Jan  3 07:18:35 host systemd[1]: Started session-" + std::to_string(i % 9999) +
             ".scope - Session of User deploy.";
  }
}

struct matchers {
  rule_matcher syslog;
  rule_matcher whole;
};

// A rule that names no program goes to the whole-line matcher, any other to the syslog one.
matchers every_ready_rule() {
  std::vector<log_rule> syslog, whole;
  for (const log_rule& r : vornik::service::ready_rules()) {
    (r.programs.empty() ? whole : syslog).push_back(r);
  }
  return {rule_matcher(syslog), rule_matcher(whole)};
}

// Turns each "(?:" into a plain "(", since extended expressions have no non-capturing groups, then
// puts an address class in place of the first address mark. "(?:a|b)" becomes "(a|b)". The pattern
// must hold the mark: without it replace() throws std::out_of_range.
std::string ere(std::string p) {
  for (std::size_t at; (at = p.find("(?:")) != std::string::npos;) p.erase(at + 1, 2);
  const std::size_t at = p.find(vornik::service::address_mark);
  return p.replace(at, std::strlen(vornik::service::address_mark), "[0-9A-Fa-f:.]+");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--ere") {
    for (const log_rule& r : vornik::service::ready_rules()) {
      for (const std::string& f : r.failures) std::cout << ere(f) << "\n";
    }
    return 0;
  }
  const std::uint64_t lines = argc > 1 ? std::stoull(argv[1]) : 10000000;
  const std::string path = argc > 2 ? argv[2] : "/tmp/fenlock-log-bench.log";
  {
    // The replay is written only when the file can't be opened. One that exists is used as it
    // stands, and LINES then changes nothing. The inner block closes the output, and so flushes
    // it, before the file is read back.
    std::ifstream in(path);
    if (!in) {
      std::ofstream out(path);
      // A fixed seed, so that runs with the same LINES write the same replay.
      std::mt19937_64 r(7);
      for (std::uint64_t i = 0; i < lines; ++i) out << line(r, i) << "\n";
    }
  }
  std::ifstream in(path, std::ios::binary);
  // Held in memory whole, so that no file reading falls within the timings. The extra parentheses
  // keep this from being parsed as a function declaration.
  const std::string replay((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::printf("replay: %s, %.1f MB\n", path.c_str(), static_cast<double>(replay.size()) / 1e6);

  // The floor: a memchr line count over the same bytes in memory.
  double best_floor = 1e9;
  std::uint64_t counted = 0;
  // The best of three rounds counts, as the one least disturbed; the count starts anew in each.
  for (int round = 0; round < 3; ++round) {
    const double began = cpu_seconds();
    counted = 0;
    for (const char* p = replay.data();
         (p = static_cast<const char*>(std::memchr(p, '\n', replay.data() + replay.size() - p)));
         ++p) {
      ++counted;
    }
    best_floor = std::min(best_floor, cpu_seconds() - began);
  }

  // Built before the clock starts, so the cost of making the matchers is not in the figures.
  matchers m = every_ready_rule();
  std::uint64_t failures = 0;
  // A line that is a failure in both matchers adds two.
  const auto each = [&](std::string_view l) {
    rule_matcher::found found;
    if (m.syslog.match_line(l, found) == rule_matcher::result::failure) ++failures;
    if (m.whole.match_line(l, found) == rule_matcher::result::failure) ++failures;
  };
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    failures = 0;
    // A new splitter for each round, so nothing left from one round reaches the next.
    vornik::service::line_splitter splitter(16 * 1024, each);
    const double began = cpu_seconds();
    // Pieces of 64 KiB can end in mid-line, so they must go to the same splitter in order.
    // substr() shortens the last one to what is left.
    for (std::size_t at = 0; at < replay.size(); at += 64 * 1024) {
      splitter.feed(std::string_view(replay).substr(at, 64 * 1024));
    }
    best = std::min(best, cpu_seconds() - began);
  }
  std::size_t patterns = 0;
  for (const log_rule& r : vornik::service::ready_rules()) patterns += r.failures.size();
  std::printf("rules: %zu ready rules, %zu patterns, in two databases\n",
              vornik::service::ready_rules().size(), patterns);
  std::printf("memchr line count: %llu lines in %.3f CPU s: %.0f lines per CPU-second\n",
              static_cast<unsigned long long>(counted), best_floor,
              static_cast<double>(counted) / best_floor);
  // Printed before the timings below, which call the same lambda and go on adding to the count.
  std::printf("fenlockd's reading: %llu failures in %.3f CPU s: %.0f lines per CPU-second\n",
              static_cast<unsigned long long>(failures), best, static_cast<double>(counted) / best);

  // The worst line: lines made for backtracking engines, 64 KiB each, per
  // byte against the replay's median per byte.
  const std::string craft[] = {
      "Jan  3 07:18:19 host sshd[1]: Failed password for " + std::string(65000, 'a') + " from",
      "Jan  3 07:18:19 host sshd[1]: Failed password for " +
          [] {
            // The piece is 30 bytes, so 2,167 copies make 65,010.
            std::string s;
            while (s.size() < 65000) s += " from 198.51.100.7 port 1 ssh2";
            return s;
          }() +
          " x",
      "Jan  3 07:18:19 host sshd[1]: Connection closed by invalid user " + std::string(65000, ' '),
      "2027/01/03 07:36:19 [error] 1#1: *1 user \"" + std::string(65000, '"') + "\"",
      std::string(65000, '[') + "203.0.113.9 - - [",
      "2027-01-03 07:48:03 plain_server authenticator failed for " +
          [] {
            std::string s;
            while (s.size() < 65000) s += "([";
            return s;
          }(),
  };
  std::vector<double> per_byte;
  std::size_t at = 0;
  // An odd number of lines, so that index 1000 is the true middle. Each must be non-empty and end
  // in a newline, as the generator writes them, for the division and the search to hold.
  for (int i = 0; i < 2001 && at < replay.size(); ++i) {
    const std::size_t end = replay.find('\n', at);
    const std::string_view l(replay.data() + at, end - at);
    const double began = cpu_seconds();
    // One short line is too quick to time alone, so the mean of 200 runs is taken.
    for (int k = 0; k < 200; ++k) each(l);
    per_byte.push_back((cpu_seconds() - began) / 200 / static_cast<double>(l.size()));
    at = end + 1;
  }
  // Puts only the middle value in its place, which is all the median needs.
  std::nth_element(per_byte.begin(), per_byte.begin() + per_byte.size() / 2, per_byte.end());
  const double median = per_byte[per_byte.size() / 2];
  double worst = 0;
  for (const std::string& l : craft) {
    const double began = cpu_seconds();
    // Handed straight to the matchers, not through the splitter, so they get the line in one
    // piece.
    for (int k = 0; k < 20; ++k) each(l);
    worst = std::max(worst, (cpu_seconds() - began) / 20 / static_cast<double>(l.size()));
  }
  std::printf(
      "per byte: the replay's median line %.2f ns, the worst crafted 64 KiB line %.2f ns "
      "(%.1f times the median)\n",
      median * 1e9, worst * 1e9, worst / median);
  return 0;
}
