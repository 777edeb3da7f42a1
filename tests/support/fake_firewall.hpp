// Test fixtures: a fake `sudo` first on PATH, files, and a manager driven by
// the test clock.
#ifndef FENLOCK_TESTS_FAKE_FIREWALL_HPP
#define FENLOCK_TESTS_FAKE_FIREWALL_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fenlock/fenlock.hpp"

// A fresh folder holding a fake `sudo`, which is put first on PATH. The fake
// appends "sudo ARGS" to a log for every call, then, if a watched file is set,
// that file's lines as "| LINE", waits the delay if one is set (and hangs if
// told to), and prints the reply chosen for the command: the delete reply for
// "... delete ...", the deny reply for anything else. Until a reply is chosen
// it answers as ufw does: "Rule inserted" or "Rule deleted", with " (v6)" for
// an IPv6 rule. An nft command ("sudo -n /usr/sbin/nft ...") prints
// nothing and succeeds, as nft does, unless a failure is queued for it. A
// call that starts while another is still running is noted
// among the overlaps. The library starts it exactly as it would the real
// tool.
class fake_firewall {
 public:
  fake_firewall();
  ~fake_firewall();
  fake_firewall(const fake_firewall&) = delete;
  fake_firewall& operator=(const fake_firewall&) = delete;

  void reply_deny(const std::string& text);
  void reply_delete(const std::string& text);
  // The next nft command not yet answered by an earlier queued failure
  // writes `errors` on standard error and exits with status 1.
  void fail_nft(const std::string& errors);
  // Every nft command whose arguments hold `text` writes `errors` on
  // standard error and exits with status 1, ahead of the queued failures;
  // an empty text ends it.
  void refuse_nft(const std::string& text, const std::string& errors);
  void watch(const std::string& file);
  // How long each call takes, as sleep(1) reads it ("0.05").
  void delay(const std::string& seconds);
  // Every call whose arguments hold `text` hangs for ten minutes, until it is
  // ended; an empty text ends the hanging of later calls.
  void hang(const std::string& text);

  // The "sudo ..." lines of calls that began while another ran.
  std::vector<std::string> overlaps() const;

  // Waits (up to ten real seconds, a test failure after that) until
  // `command` has been logged.
  void wait_for(const std::string& command) const;

  // The "sudo ..." lines logged so far, in order; reads of the nftables
  // counter are not among them.
  std::vector<std::string> commands() const;

  // The nftables counter of dropped packets that reads answer; until it is
  // set, a read fails as against a table without the counter. How many
  // reads there were.
  void set_dropped(std::uint64_t packets, std::uint64_t bytes);
  std::size_t reads() const;
  // What a check's listing of the nftables table answers, as nft -j
  // prints it; until it is set, the listing is refused as by sudo. How
  // many listings there were.
  void set_table(const std::string& listing);
  // The listener's monitor: until this is called, sudo refuses it. After,
  // each line written to the returned descriptor (a FIFO's, open for
  // reading and writing) is a line the monitor prints, and a line "end"
  // ends it. How many times a monitor was started.
  int open_monitor();
  static void monitor_says(int monitor, const std::string& lines);
  std::size_t monitors() const;
  // The same for a check's "ufw status".
  void set_status(const std::string& status);
  std::size_t lists() const;
  // Every line logged so far, snapshots of the watched file included.
  std::vector<std::string> log() const;

  // A path inside the folder.
  std::string path(const std::string& name) const { return dir + "/" + name; }

  std::string dir;

 private:
  std::string old_path;
  int nft_failures = 0;
};

// The command lines the library must run, as the fake logs them.
std::string deny_command(const std::string& ip);
std::string delete_command(const std::string& ip);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool exists(const std::string& path);
std::vector<std::string> lines_of(const std::string& text);
// The names in folder `dir` but "." and "..", sorted.
std::vector<std::string> names_in(const std::string& dir);

// Uses up every free file descriptor under a lowered RLIMIT_NOFILE, so that
// no pipe can be opened until it is destroyed.
class no_free_descriptors {
 public:
  no_free_descriptors();
  ~no_free_descriptors();
  no_free_descriptors(const no_free_descriptors&) = delete;
  no_free_descriptors& operator=(const no_free_descriptors&) = delete;

 private:
  std::vector<int> held;
  std::uint64_t old_soft_limit;
};

// A manager on a ban-list file in the fake firewall's folder, with the test
// clock started at `t0` before it is made.
// The fixture lives in manager_test.cpp, linked with the test clock.
class manager_test : public ::testing::Test {
 public:
  static constexpr std::int64_t t0 = 1700000000;

 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes the manager and waits until its worker has gone to sleep.
  vornik::fenlock& make(std::uint32_t limit = 3, std::uint32_t ban_minutes = 1,
                        std::uint32_t window_minutes = 30);
  // The same with settings; an empty path is the fixture's file.
  vornik::fenlock& make(vornik::_settings settings);

  // Waits until the manager has carried out every ban it decided; a test
  // failure once ten real seconds pass in which not one was carried out.
  void idle();

  // Destroys the manager (or another one on the test clock), feeding its
  // worker one test second at a time.
  void destroy();
  static void destroy(std::unique_ptr<vornik::fenlock>& other);

  fake_firewall fw;
  std::string db = fw.path("bans.db");
  std::unique_ptr<vornik::fenlock> manager;
};

#endif
