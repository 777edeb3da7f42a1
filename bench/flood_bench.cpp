// The failure table under a flood an attacker computed from the source: one
// address in each /64 of 2001:db8:ab::/48, each chosen so that the table's
// former hash, which had no key (multiply the two halves apart, then mix as
// splitmix64 does), gives all of them one value, and so one shard and one
// bucket. Two threads flood with them while two bystanders call fail() for
// other addresses; prints the bystanders' p50, p99 and largest time. Built
// against this version, the addresses land wherever the process's key puts
// them; the same source built against a version before the keyed hash shows
// what they did to it.
//
//   fenlock-flood-bench SECONDS
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <unistd.h>

#include "fenlock/fenlock.hpp"

namespace {

constexpr std::uint64_t c1 = 0x9e3779b97f4a7c15ull, c2 = 0xc2b2ae3d27d4eb4full;
constexpr std::uint64_t m1 = 0xbf58476d1ce4e5b9ull;

// The inverse of an odd number modulo 2^64 (Newton's method).
std::uint64_t inverse(std::uint64_t a) {
  std::uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}

// The inverse of x ^= x >> s.
std::uint64_t unshift(std::uint64_t y, int s) {
  std::uint64_t x = y;
  for (int i = 0; i < 64 / s + 1; ++i) x = y ^ (x >> s);
  return x;
}

// The address of subnet `subnet` of the /48 whose former hash is `target`:
// the interface half solved from the prefix half.
std::string crafted(unsigned subnet, std::uint64_t target) {
  unsigned char bytes[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0xab};
  bytes[6] = static_cast<unsigned char>(subnet >> 8);
  bytes[7] = static_cast<unsigned char>(subnet);
  std::uint64_t a;
  std::memcpy(&a, bytes, 8);
  // h = mix(a*c1 ^ (b + 128)*c2); mix: h ^= h>>31; h *= m1; h ^= h>>29.
  std::uint64_t v = unshift(target, 29);
  v *= inverse(m1);
  v = unshift(v, 31);
  const std::uint64_t b = ((v ^ (a * c1)) * inverse(c2)) - 128;
  std::memcpy(bytes + 8, &b, 8);
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, bytes, text, sizeof text);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  char dir[] = "/tmp/fenlock-flood-XXXXXX";
  const std::string d = ::mkdtemp(dir);
  vornik::_settings s;
  s.db_path = d + "/bans.db";
  s.limit = 1000000;  // nothing is banned: the table's cost alone
  s.prefix_limit = 1000000;
#ifdef FENLOCK_FLOOD_WIDER_PREFIXES
  s.prefix56_limit = s.prefix48_limit = 0;
#endif
  vornik::fenlock m(s);
  std::vector<std::string> attack;
  for (unsigned subnet = 0; subnet < 65536; ++subnet) attack.push_back(crafted(subnet, 0x5eed));
  std::atomic<bool> going{true};
  std::vector<std::thread> flood;
  for (int t = 0; t < 2; ++t) {
    flood.emplace_back([&, t] {
      for (std::size_t i = t; going; i = (i + 2) % attack.size()) m.fail(attack[i]);
    });
  }
  std::vector<std::vector<double>> took(2);
  std::vector<std::thread> bystanders;
  for (int t = 0; t < 2; ++t) {
    bystanders.emplace_back([&, t] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      for (unsigned n = 0; std::chrono::steady_clock::now() < end; ++n) {
        char ip[48];
        std::snprintf(ip, sizeof ip, "2001:db8:%x:%x::1", 0x1000 + t, n % 65536);
        const auto begun = std::chrono::steady_clock::now();
        m.fail(ip);
        took[t].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun)
                .count());
      }
    });
  }
  for (std::thread& b : bystanders) b.join();
  going = false;
  for (std::thread& f : flood) f.join();
  std::vector<double> all;
  for (const auto& v : took) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  const vornik::_health h = m.health();
  std::printf(
      "bystanders' fail(): %zu calls, p50 %.2f us, p99 %.2f us, max %.1f us; "
      "failure records %llu\n",
      all.size(), all[all.size() / 2], all[all.size() * 99 / 100], all.back(),
      static_cast<unsigned long long>(h.failure_records));
  return 0;
}
