// The rotating attacker and the failure table's bounds, measured through the
// public interface with a fake ufw: a /64 that takes a new address for each
// failure, a table filled with ten million addresses under the limit, and
// fail() while the sweep ends ten million windows. time() is replaced here,
// so that a window's end comes without waiting for it.
//
//   fenlock-prefix-bench rotating|fill|sweep
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fenlock/fenlock.hpp"

namespace {

// Seconds added to the real clock.
std::atomic<std::time_t> ahead{0};

}  // namespace

// The library's clock: the real one, `ahead` seconds on.
extern "C" std::time_t time(std::time_t* out) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::time_t t = now.tv_sec + ahead.load();
  if (out != nullptr) *out = t;
  return t;
}

namespace {

// A folder with a fake `sudo` first on PATH that answers every deny as ufw
// does and runs no firewall command.
std::string scratch() {
  char pattern[] = "/tmp/fenlock-prefix-bench-XXXXXX";
  const std::string d = ::mkdtemp(pattern);
  std::ofstream(d + "/sudo") << "#!/bin/sh\ncase \"$*\" in *:*) echo 'Rule inserted (v6)' ;; "
                                "*) echo 'Rule inserted' ;; esac\n";
  ::chmod((d + "/sudo").c_str(), 0755);
  ::setenv("PATH", (d + ":" + std::getenv("PATH")).c_str(), 1);
  return d;
}

// Resident memory in MB.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The p-th fraction of `v`, sorted in place.
double quantile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

// The n-th address of 2001:db8:1:2::/64 ...
std::string in_one_64(std::uint32_t n) {
  char text[48];
  std::snprintf(text, sizeof text, "2001:db8:1:2:%x:%x::1", n >> 16, n & 0xffff);
  return text;
}

// ... and of 2001:db8::/32, each in a /64 of its own.
std::string spread(std::uint32_t n) {
  char text[48];
  std::snprintf(text, sizeof text, "2001:db8:%x:%x::1", n >> 16, n & 0xffff);
  return text;
}

vornik::_settings settings(const std::string& dir) {
  vornik::_settings s;
  s.db_path = dir + "/bans.db";
  s.limit = 5;
  s.never_ban.clear();
  return s;
}

int rotating(const std::string& dir) {
  const double empty = resident_mb();
  vornik::fenlock m(settings(dir));
  const double before = resident_mb();
  std::uint32_t banned_at = 0;
  const std::uint32_t failures = 10000000;
  const auto begun = std::chrono::steady_clock::now();
  for (std::uint32_t n = 0; n < failures; ++n) {
    m.fail(in_one_64(n));
    if (banned_at == 0 && m.is_banned(in_one_64(n))) banned_at = n + 1;
  }
  const double took = micros(std::chrono::steady_clock::now() - begun) / 1e6;
  m.wait_idle(30);
  const vornik::_health h = m.health();
  std::printf(
      "rotating /64: %u failures of new addresses (limit 5, prefix limit 20): banned "
      "at failure %u, %llu ban(s), %llu of a prefix; resident memory +%.1f MB (the "
      "manager's own, its empty table's buckets included: %.1f MB); %.1f s, %.2f us a "
      "failure; %llu records left\n",
      failures, banned_at, static_cast<unsigned long long>(h.bans),
      static_cast<unsigned long long>(h.prefix_bans), resident_mb() - before, resident_mb() - empty,
      took, took * 1e6 / failures, static_cast<unsigned long long>(h.failure_records));
  return banned_at != 0 && banned_at <= 20 && h.bans == 1 ? 0 : 1;
}

// Ten million addresses, one failure each, in /64s of their own with the
// prefix not counted: one record a failure, as IPv4 addresses are counted.
int fill(const std::string& dir) {
  vornik::_settings s = settings(dir);
  s.ipv6_prefix = 128;
  vornik::fenlock m(s);
  const double before = resident_mb();
  std::printf("10,000,000 addresses under the limit, cap %zu records:\n", s.failure_records);
  std::printf("  %-10s %-12s %-10s %-10s %-10s %-10s\n", "failures", "records", "evicted", "rss MB",
              "p50 us", "p99 us");
  std::vector<double> waits;
  waits.reserve(1000000);
  for (std::uint32_t n = 0; n < 10000000; ++n) {
    const std::string ip = spread(n);
    const auto t = std::chrono::steady_clock::now();
    m.fail(ip);
    waits.push_back(micros(std::chrono::steady_clock::now() - t));
    if ((n + 1) % 1000000 == 0) {
      const vornik::_health h = m.health();
      const double p50 = quantile(waits, 0.5), p99 = quantile(waits, 0.99);
      std::printf("  %-10u %-12llu %-10llu %-10.1f %-10.2f %-10.2f\n", n + 1,
                  static_cast<unsigned long long>(h.failure_records),
                  static_cast<unsigned long long>(h.failure_records_evicted),
                  resident_mb() - before, p50, p99);
      waits.clear();
    }
  }
  return m.health().failure_records <= s.failure_records ? 0 : 1;
}

// fail() on one thread while the sweep ends ten million windows.
int sweep(const std::string& dir) {
  vornik::_settings s = settings(dir);
  s.ipv6_prefix = 128;
  s.failure_records = 10000000;
  s.limit = 4294967295u;  // never reached: the caller's addresses fail on and on
  vornik::fenlock m(s);
  for (std::uint32_t n = 0; n < 10000000; ++n) m.fail(spread(n));
  std::printf("sweep: %llu windows in the table\n",
              static_cast<unsigned long long>(m.health().failure_records));
  std::atomic<bool> on{true};
  // Touched beforehand: a page fault of the bench's own would count as a wait.
  std::vector<double> waits(20000000, 1.0);
  std::atomic<std::size_t> calls{0};
  std::thread caller([&] {
    for (std::uint32_t k = 0; on && calls < waits.size(); ++k) {
      char ip[48];
      std::snprintf(ip, sizeof ip, "2001:db8:ffff:%x::1", k % 1000);
      const std::string text = ip;
      const auto t = std::chrono::steady_clock::now();
      m.fail(text);
      waits[calls.fetch_add(1)] = micros(std::chrono::steady_clock::now() - t);
    }
  });
  // Three seconds before the jump, for comparison.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::size_t jumped = calls.load();
  ahead = 11 * 60;  // every window is over; the worker sweeps within a second or so
  const auto begun = std::chrono::steady_clock::now();
  while (m.health().failure_records > 1000) {
    if (std::chrono::steady_clock::now() - begun > std::chrono::seconds(120)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double took = micros(std::chrono::steady_clock::now() - begun) / 1e6;
  on = false;
  caller.join();
  waits.resize(calls);
  std::vector<double> before(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(jumped));
  waits.erase(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(jumped));
  std::printf("before the jump, %zu calls: p50 %.2f us, p99 %.2f us, max %.1f us\n", before.size(),
              quantile(before, 0.5), quantile(before, 0.99),
              *std::max_element(before.begin(), before.end()));
  const std::size_t during = waits.size();
  const double longest = *std::max_element(waits.begin(), waits.end());
  const double p50 = quantile(waits, 0.5), p99 = quantile(waits, 0.99),
               p999 = quantile(waits, 0.999);
  std::printf(
      "sweep: windows ended within %.1f s of the clock's jump (%llu records left); "
      "%zu fail() calls meanwhile: p50 %.2f us, p99 %.2f us, p99.9 %.2f us, max %.1f "
      "us\n",
      took, static_cast<unsigned long long>(m.health().failure_records), during, p50, p99, p999,
      longest);
  return p99 < 10 && longest < 1000 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const std::string dir = scratch();
  int status = 2;
  if (what == "rotating") status = rotating(dir);
  if (what == "fill") status = fill(dir);
  if (what == "sweep") status = sweep(dir);
  if (status == 2) std::fprintf(stderr, "usage: %s rotating|fill|sweep\n", argv[0]);
  std::system(("rm -rf '" + dir + "'").c_str());
  return status;
}
