// What the library costs, each figure beside the least the same work can cost.
// bench/report.py runs this and puts each pair side by side as a ratio.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ban_file.hpp"
#include "fenlock/exec.hpp"
#include "fenlock/fenlock.h"
#include "fenlock/fenlock.hpp"

extern char** environ;

namespace {

// A folder for the benchmark's files, with a fake `sudo` first on PATH that
// answers every deny with "Rule inserted", every nft command with nothing,
// keeps "nft monitor destroy" running for five minutes, and runs no
// firewall command.
const std::string& scratch() {
  static const std::string dir =
      [] {
        char pattern[] = "/tmp/fenlock-bench-XXXXXX";
        std::string d = ::mkdtemp(pattern);
        std::ofstream(d + "/sudo")
            << "#!/bin/sh\n"
               "case \" $* \" in *\" monitor destroy \"*) exec sleep 300 ;; esac\n"
               "case \" $* \" in *\" /usr/sbin/nft \"*) exit 0 ;; esac\n"
               "echo 'Rule inserted'\n";
        std::ofstream(d + "/fenlock.nft") << "# a setup file the fake sudo never reads\n";
        ::chmod((d + "/sudo").c_str(), 0755);
        ::setenv("PATH", (d + ":" + std::getenv("PATH")).c_str(), 1);
        return d;
      }();
  return dir;
}

constexpr std::uint32_t never = 4294967295u;  // a limit that is never reached

// A manager's settings; with FENLOCK_BENCH_NFTABLES set, on the nftables
// path, whose listener then runs (the fake sudo keeps its monitor running).
vornik::_settings bench_settings(std::uint32_t limit, const std::string& db) {
  vornik::_settings s;
  s.ban_minutes = 60;
  s.window_minutes = 30;
  s.limit = limit;
  s.db_path = db;
  if (std::getenv("FENLOCK_BENCH_NFTABLES") != nullptr) {
    s.firewall = vornik::_firewall_path::nftables;
    s.nft_setup = scratch() + "/fenlock.nft";
  }
  return s;
}
constexpr int table_size = 1000;

// The n-th address of 2001:db8::/64, a valid one for every n below 2^32.
std::string address(int n) {
  char text[48];
  std::snprintf(text, sizeof text, "2001:db8::%x:%x", static_cast<unsigned>(n) >> 16,
                static_cast<unsigned>(n) & 0xffff);
  return text;
}

// One manager for every thread of a benchmark, its table filled beforehand.
vornik::fenlock& shared_manager() {
  static vornik::fenlock* m = [] {
    auto* made = new vornik::fenlock(bench_settings(never, scratch() + "/fail.db"));
    for (int n = 0; n < table_size; ++n) made->fail(address(n));
    return made;
  }();
  return *m;
}

// A manager whose limits are never reached, the prefixes' either: each
// failure counts the address, its /64, /56 and /48, as the defaults do.
vornik::fenlock& counting_manager() {
  static vornik::fenlock* m = [] {
    vornik::_settings s;
    s.db_path = scratch() + "/counting.db";
    s.limit = never;
    s.prefix_limit = never;
    s.prefix56_limit = never;
    s.prefix48_limit = never;
    auto* made = new vornik::fenlock(s);
    for (int n = 0; n < table_size; ++n) made->fail(address(n));
    return made;
  }();
  return *m;
}

// The bare structure: the same ordered map and mutex, written plainly. Its
// calls are kept out of line, as the library's are.
struct bare_table {
  std::mutex mtx;
  std::map<std::string, vornik::_fail> failed;
  std::uint32_t limit = never;

  [[gnu::noinline]] void fail(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mtx);
    vornik::_fail& f = failed[ip];
    if (f.count == 0) {
      f.count = 1;
      f.start = std::time(nullptr);
    } else if (++f.count >= limit) {
      failed.erase(ip);
    }
  }
  [[gnu::noinline]] bool unfail(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mtx);
    return failed.erase(ip) > 0;
  }
};

bare_table& shared_bare() {
  static bare_table* t = [] {
    auto* made = new bare_table;
    for (int n = 0; n < table_size; ++n) made->fail(address(n));
    return made;
  }();
  return *t;
}

// Arg 0: every thread on one address; 1: each thread on its own.
std::string address_for(const benchmark::State& state) {
  return address(state.range(0) == 0 ? 0 : state.thread_index() + 1);
}

void fail_library(benchmark::State& state) {
  auto& m = shared_manager();
  const std::string ip = address_for(state);
  for (auto _ : state) m.fail(ip);
}
// The manager above: nothing is banned, so every call counts.
void fail_counting(benchmark::State& state) {
  auto& m = counting_manager();
  const std::string ip = address_for(state);
  for (auto _ : state) m.fail(ip);
}
void fail_bare(benchmark::State& state) {
  auto& t = shared_bare();
  const std::string ip = address_for(state);
  for (auto _ : state) t.fail(ip);
}
void unfail_library(benchmark::State& state) {
  auto& m = shared_manager();
  const std::string ip = address_for(state);
  for (auto _ : state) {
    m.fail(ip);
    benchmark::DoNotOptimize(m.unfail(ip));
  }
}
void unfail_bare(benchmark::State& state) {
  auto& t = shared_bare();
  const std::string ip = address_for(state);
  for (auto _ : state) {
    t.fail(ip);
    benchmark::DoNotOptimize(t.unfail(ip));
  }
}
BENCHMARK(fail_library)->ArgName("distinct")->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(fail_counting)->ArgName("distinct")->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(fail_bare)->ArgName("distinct")->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(unfail_library)->ArgName("distinct")->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(unfail_bare)->ArgName("distinct")->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

// is_banned() on a manager holding 100,000 loaded bans, against the same
// lookup in a plain std::unordered_set under a std::shared_mutex reader lock,
// which lets readers on many threads through at once. Half the lookups find a
// listed address, half do not.
constexpr int listed_bans = 100000;

std::string listed_address(int i) { return "2001:db8:2::" + std::to_string(i); }

vornik::fenlock& banned_manager() {
  static vornik::fenlock* m = [] {
    const std::string db = scratch() + "/is_banned.db";
    std::ofstream out(db);
    for (int i = 0; i < listed_bans; ++i)
      out << listed_address(i) << "-" << std::time(nullptr) << "\n";
    out.close();
    return new vornik::fenlock(bench_settings(3, db));
  }();
  return *m;
}
struct bare_set {
  std::shared_mutex mtx;
  std::unordered_set<std::string> listed;
  [[gnu::noinline]] bool contains(const std::string& ip) {
    std::shared_lock<std::shared_mutex> lock(mtx);
    return listed.find(ip) != listed.end();
  }
};
bare_set& shared_set() {
  static bare_set* s = [] {
    auto* set = new bare_set;
    for (int i = 0; i < listed_bans; ++i) set->listed.insert(listed_address(i));
    return set;
  }();
  return *s;
}
fenlock_manager* banned_c_manager();

void is_banned_library(benchmark::State& state) {
  auto& m = banned_manager();
  banned_c_manager();  // so that the C interface's run has as much memory in use
  const std::string hit = listed_address(state.thread_index() * 997), miss = "192.0.2.1";
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.is_banned(hit));
    benchmark::DoNotOptimize(m.is_banned(miss));
  }
}
void is_banned_bare(benchmark::State& state) {
  auto& s = shared_set();
  const std::string hit = listed_address(state.thread_index() * 997), miss = "192.0.2.1";
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.contains(hit));
    benchmark::DoNotOptimize(s.contains(miss));
  }
}
BENCHMARK(is_banned_library)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(is_banned_bare)->ThreadRange(1, 8)->UseRealTime();

// The same calls through the C interface, on managers of the same settings:
// fail on one like counting_manager(), is_banned on one loading the same
// 100,000 bans. A C string per call, as a C caller passes it.
// `counting`: every limit never reached, as counting_manager()'s; else
// bench_settings(3, ...)'s.
fenlock_manager* c_manager(const char* db, bool counting) {
  fenlock_settings* s = fenlock_settings_new();
  fenlock_settings_set_string(s, "db_path", (scratch() + db).c_str());
  if (counting) {
    for (const char* name : {"limit", "prefix_limit", "prefix56_limit", "prefix48_limit"}) {
      fenlock_settings_set_int(s, name, never);
    }
  } else {
    fenlock_settings_set_int(s, "limit", 3);
    fenlock_settings_set_int(s, "window_minutes", 30);
  }
  fenlock_manager* m = fenlock_create(s, nullptr, nullptr);
  fenlock_settings_free(s);
  if (m == nullptr) std::abort();
  return m;
}
// A manager loading the same bans as banned_manager(), which is made too.
fenlock_manager* banned_c_manager() {
  static fenlock_manager* m = [] {
    banned_manager();  // writes the list
    const std::string copy = scratch() + "/is_banned_c.db";
    std::ifstream in(scratch() + "/is_banned.db");
    std::ofstream(copy) << in.rdbuf();
    return c_manager("/is_banned_c.db", false);
  }();
  return m;
}
void fail_counting_c(benchmark::State& state) {
  static fenlock_manager* m = [] {
    fenlock_manager* made = c_manager("/counting_c.db", true);
    for (int n = 0; n < table_size; ++n) fenlock_fail(made, address(n).c_str());
    return made;
  }();
  const std::string ip = address_for(state);
  for (auto _ : state) fenlock_fail(m, ip.c_str());
}
void is_banned_c(benchmark::State& state) {
  fenlock_manager* m = banned_c_manager();
  const std::string hit = listed_address(state.thread_index() * 997), miss = "192.0.2.1";
  for (auto _ : state) {
    benchmark::DoNotOptimize(fenlock_is_banned(m, hit.c_str()));
    benchmark::DoNotOptimize(fenlock_is_banned(m, miss.c_str()));
  }
}
BENCHMARK(fail_counting_c)->ArgName("distinct")->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(is_banned_c)->ThreadRange(1, 8)->UseRealTime();

// The same with 1,000 banned /64s listed too: a lookup that misses the
// addresses asks whether a banned /64 holds it. The bare set holds the
// /64s' texts as well and looks up the miss's text once more.
std::string listed_prefix(int i) { return "2001:db8:3:" + std::to_string(i) + "::/64"; }

vornik::fenlock& prefixed_manager() {
  static vornik::fenlock* m = [] {
    const std::string db = scratch() + "/is_banned_prefixed.db";
    std::ofstream out(db);
    for (int i = 0; i < listed_bans; ++i)
      out << listed_address(i) << "-" << std::time(nullptr) << "\n";
    for (int i = 0; i < 1000; ++i) out << listed_prefix(i) << "-" << std::time(nullptr) << "\n";
    out.close();
    return new vornik::fenlock(bench_settings(3, db));
  }();
  return *m;
}
bare_set& prefixed_set() {
  static bare_set* s = [] {
    auto* set = new bare_set;
    for (int i = 0; i < listed_bans; ++i) set->listed.insert(listed_address(i));
    for (int i = 0; i < 1000; ++i) set->listed.insert(listed_prefix(i));
    return set;
  }();
  return *s;
}
// A miss of both kinds, IPv6 and IPv4.
void is_banned_prefixed_library(benchmark::State& state) {
  auto& m = prefixed_manager();
  const std::string hit = listed_address(state.thread_index() * 997), miss6 = "2001:db8:9::1",
                    miss4 = "192.0.2.1";
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.is_banned(hit));
    benchmark::DoNotOptimize(m.is_banned(miss6));
    benchmark::DoNotOptimize(m.is_banned(miss4));
  }
}
void is_banned_prefixed_bare(benchmark::State& state) {
  auto& s = prefixed_set();
  const std::string hit = listed_address(state.thread_index() * 997), miss6 = "2001:db8:9::1",
                    miss4 = "192.0.2.1", prefix6 = "2001:db8:9::/64";
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.contains(hit));
    benchmark::DoNotOptimize(s.contains(miss6) || s.contains(prefix6));
    benchmark::DoNotOptimize(s.contains(miss4));
  }
}
BENCHMARK(is_banned_prefixed_library)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(is_banned_prefixed_bare)->ThreadRange(1, 8)->UseRealTime();

// A ban list of `lines` entries on disk, made once per size.
std::string list_file(std::int64_t lines) {
  const std::string path = scratch() + "/list-" + std::to_string(lines) + ".db";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::vector<vornik::_ban> list;
    list.reserve(static_cast<std::size_t>(lines));
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (std::int64_t i = 0; i < lines; ++i) {
      char ip[64];
      std::snprintf(ip, sizeof ip, "2001:db8:1::%x:%x", static_cast<unsigned>(i >> 16),
                    static_cast<unsigned>(i & 0xffff));
      list.push_back({ip, now + i % 1000});
    }
    std::string error;
    if (!vornik::internal::replace_file(path, vornik::internal::format_ban_list(list, 3600),
                                        error)) {
      throw std::runtime_error(error);
    }
  }
  return path;
}

// The loader exactly as the constructor runs it.
[[gnu::noinline]] void load_with_library(const std::string& path) {
  std::vector<vornik::_ban> list;
  std::ifstream in(path);
  vornik::internal::read_ban_list(in, list, "bench", 3600);
  benchmark::DoNotOptimize(list.data());
}
// A plain line-by-line reader of the same file into the same records.
[[gnu::noinline]] void load_plainly(const std::string& path) {
  std::vector<vornik::_ban> list;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t sep = line.find('-');
    list.push_back({line.substr(0, sep), std::strtoll(line.c_str() + sep + 1, nullptr, 10)});
  }
  benchmark::DoNotOptimize(list.data());
}
// One untimed load first: whichever runs first would otherwise pay for
// growing the heap.
void load_library(benchmark::State& state) {
  const std::string path = list_file(state.range(0));
  load_with_library(path);
  for (auto _ : state) load_with_library(path);
}
void load_bare(benchmark::State& state) {
  const std::string path = list_file(state.range(0));
  load_plainly(path);
  for (auto _ : state) load_plainly(path);
}
BENCHMARK(load_library)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(load_bare)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The whole constructor on a list of the given size (its threads' start
// included, their stop not), against a bare reader that parses the same
// lines and builds one std::unordered_set of the addresses.
void construct_library(benchmark::State& state) {
  const std::string path = list_file(state.range(0));
  std::make_unique<vornik::fenlock>(60, 30, 3, path).reset();  // untimed, as the bare one
  for (auto _ : state) {
    auto m = std::make_unique<vornik::fenlock>(60, 30, 3, path);
    benchmark::DoNotOptimize(m.get());
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
}
[[gnu::noinline]] void index_plainly(const std::string& path) {
  std::unordered_set<std::string> listed;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t sep = line.find('-');
    benchmark::DoNotOptimize(std::strtoll(line.c_str() + sep + 1, nullptr, 10));
    listed.insert(line.substr(0, sep));
  }
  benchmark::DoNotOptimize(listed.size());
}
void construct_bare(benchmark::State& state) {
  const std::string path = list_file(state.range(0));
  index_plainly(path);
  for (auto _ : state) index_plainly(path);
}
BENCHMARK(construct_library)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(construct_bare)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The bytes this process has handed to write() so far.
std::uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    std::uint64_t value;
    io >> value;
    if (key == "wchar:") return value;
  }
  return 0;
}

// One ban, through the fake tool, on a list of the given size: the command,
// the list's growth, the journal's records and, now and then, the file
// written whole. "bytes": written per ban, on average.
void ban_library(benchmark::State& state) {
  const std::string db = scratch() + "/ban.db";
  std::remove(db.c_str());
  std::remove((db + ".journal").c_str());
  {
    std::ifstream from(list_file(state.range(0)), std::ios::binary);
    std::ofstream(db, std::ios::binary) << from.rdbuf();
  }
  vornik::fenlock m(60, 30, 3, db);
  const std::uint64_t before = bytes_written();
  for (auto _ : state) {
    if (!m.ban("192.0.2.1")) state.SkipWithError("ban failed");
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes_written() - before),
                                               benchmark::Counter::kAvgIterations);
}
// The file written whole once, as each ban did before the journal: the
// formatting, the write and the syncs.
void ban_rewrite_only(benchmark::State& state) {
  const std::string db = scratch() + "/rewrite.db";
  std::vector<vornik::_ban> list;
  std::ifstream in(list_file(state.range(0)));
  vornik::internal::read_ban_list(in, list, "bench", 3600);
  std::string error;
  const std::uint64_t before = bytes_written();
  for (auto _ : state) {
    if (!vornik::internal::replace_file(db, vornik::internal::format_ban_list(list, 3600), error)) {
      state.SkipWithError(error.c_str());
    }
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes_written() - before),
                                               benchmark::Counter::kAvgIterations);
}
BENCHMARK(ban_library)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(ban_rewrite_only)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 100,000 listed bans that end together, on the nftables path with a fake
// nft that takes 1 ms a command: the time from the sweep's first lift to
// its last. The sweep comes a real minute after the start.
void lift_together(benchmark::State& state) {
  const std::string dir = scratch() + "/nft";
  ::mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/sudo") << "#!/bin/sh\nsleep 0.001\n";
  ::chmod((dir + "/sudo").c_str(), 0755);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (dir + ":" + path).c_str(), 1);
  for (auto _ : state) {
    const std::string db = dir + "/bans.db";
    std::remove((db + ".journal").c_str());
    std::vector<vornik::_ban> list;
    const auto ended = static_cast<std::int64_t>(std::time(nullptr)) - 3600 + 30;
    for (int i = 0; i < 100000; ++i) {
      char ip[64];
      std::snprintf(ip, sizeof ip, "2001:db8:2::%x:%x", i >> 16, i & 0xffff);
      list.push_back({ip, ended});
    }
    std::string error;
    if (!vornik::internal::replace_file(db, vornik::internal::format_ban_list(list, 3600), error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    vornik::_settings s;
    s.db_path = db;
    s.firewall = vornik::_firewall_path::nftables;
    vornik::fenlock m(s);
    while (m.is_banned(list.front().ip)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto first = std::chrono::steady_clock::now();
    while (m.is_banned(list.back().ip)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto last = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(last - first).count());
  }
  ::setenv("PATH", path.c_str(), 1);
}
BENCHMARK(lift_together)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond)->UseManualTime();

void exec_library(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(exec("echo x"));
}
// The same command started with posix_spawn and its output read plainly.
void exec_bare(benchmark::State& state) {
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("echo x"),
                    nullptr};
    pid_t pid;
    ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[200];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(fds[0]);
    int status;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(exec_library)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(exec_bare)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Memory: bytes the heap holds per failure record with a million addresses
// in the table, beside the bare map holding the same records.
template <typename Table>
double bytes_per_record(Table& table, int records) {
  const std::size_t before = ::mallinfo2().uordblks;
  for (int n = 0; n < records; ++n) table.fail(address(1000000 + n));
  return static_cast<double>(::mallinfo2().uordblks - before) / records;
}
void memory_library(benchmark::State& state) {
  for (auto _ : state) {
    vornik::fenlock m(60, 30, never, scratch() + "/memory.db");
    state.counters["bytes_per_record"] = bytes_per_record(m, 1000000);
  }
}
void memory_bare(benchmark::State& state) {
  for (auto _ : state) {
    bare_table t;
    state.counters["bytes_per_record"] = bytes_per_record(t, 1000000);
  }
}
BENCHMARK(memory_library)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
BENCHMARK(memory_bare)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

// How long fail() waits while the worker's sweep walks a million records:
// one real minute with a thread calling fail() throughout, its longest wait
// being the sweep's hold on the failure table.
void fail_during_sweep(benchmark::State& state) {
  for (auto _ : state) {
    vornik::fenlock m(60, 30, never, scratch() + "/sweep.db");
    for (int n = 0; n < 1000000; ++n) m.fail(address(1000000 + n));
    const auto begun = std::chrono::steady_clock::now();
    std::chrono::nanoseconds longest{0};
    std::vector<std::chrono::nanoseconds> waits;
    while (std::chrono::steady_clock::now() - begun < std::chrono::seconds(63)) {
      const auto t = std::chrono::steady_clock::now();
      m.fail("192.0.2.1");
      const auto waited = std::chrono::steady_clock::now() - t;
      longest = std::max(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(waited));
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    state.counters["longest_wait_ms"] = static_cast<double>(longest.count()) / 1e6;
  }
}
BENCHMARK(fail_during_sweep)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The lists are made, and written out, before anything is timed.
  for (std::int64_t lines : {10, 1000, 100000, 1000000}) list_file(lines);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + scratch() + "'").c_str());
  return 0;
}
