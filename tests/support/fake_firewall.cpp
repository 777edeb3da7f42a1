/*
 * Puts a shell script named sudo first on PATH, so that the library's firewall commands reach the
 * script and not the system. The test and the script talk through files in one folder: the setters
 * write files the script looks for on each call, and the script notes its calls in files that are
 * read back here. A setting therefore works across processes, without a lock, for the calls that
 * start after it. The rest are helpers on files and folders, and a guard that uses up the
 * process's file descriptors.
 */
#include "fake_firewall.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// PATH belongs to the whole process, so of two objects alive at once the later must go first, or
// its destructor puts back a PATH that names a folder already removed.
fake_firewall::fake_firewall() {
  char pattern[] = "/tmp/fenlock-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
  // The script finds its folder from its own path, which PATH lookup makes
  // absolute.
  // A command that finds the folder "running" there started while another
  // ran, and notes it.
  const std::string script = R"sh(#!/bin/sh
d=$(dirname "$0")
case " $* " in *" list counter inet fenlock dropped "*)
  # A read of the dropped packets' counter changes nothing: noted apart,
  # never an overlap, answered as nft 1.0.6 does (or refused, with status 1).
  printf 'sudo %s\n' "$*" >> "$d/reads"
  [ -f "$d/nft.dropped" ] || { echo "Error: No such file or directory" >&2; exit 1; }
  read -r packets bytes < "$d/nft.dropped"
  printf 'table inet fenlock {\n\tcounter dropped {\n\t\tpackets %s bytes %s\n\t}\n}\n' "$packets" "$bytes"
  exit 0 ;;
esac
case " $* " in *" /usr/sbin/nft monitor destroy "*)
  # The listener's monitor: refused, as by a sudo rule of before it, so
  # that no test waits on it; or, once a test opened its monitor, the
  # lines the test writes there, as nft monitor prints them, until "end".
  printf 'sudo %s\n' "$*" >> "$d/monitors"
  if [ -p "$d/monitor" ]; then
    exec sed -u -n -e '/^end$/q' -e p "$d/monitor"
  fi
  echo "sudo: a password is required" >&2
  exit 1 ;;
esac
case " $* " in *" -n ufw status "*)
  # A check's reading of ufw's rules, the same way.
  printf 'sudo %s\n' "$*" >> "$d/lists"
  [ -f "$d/ufw.status" ] || { echo "sudo: a password is required" >&2; exit 1; }
  cat "$d/ufw.status"
  exit 0 ;;
esac
case " $* " in *" -j list table inet fenlock "*)
  # A check's listing of the table changes nothing either: noted apart,
  # answered with the listing a test gave (or refused, as by a sudo rule
  # of before the check).
  printf 'sudo %s\n' "$*" >> "$d/lists"
  [ -f "$d/nft.table" ] || { echo "sudo: a password is required" >&2; exit 1; }
  cat "$d/nft.table"
  exit 0 ;;
esac
# Appends "sudo ARGS" to the log named first in one write, so that the
# lines of calls running at once stay whole.
note() {
  file=$1
  shift
  printf 'sudo %s\n' "$*" > "$d/line.$$"
  cat "$d/line.$$" >> "$d/$file"
  rm -f "$d/line.$$"
}
mkdir "$d/running" 2>/dev/null || note overlaps "$@"
note log "$@"
if [ -f "$d/watch" ]; then
  watched=$(cat "$d/watch")
  [ -f "$watched" ] && sed 's/^/| /' "$watched" >> "$d/log"
fi
[ -f "$d/delay" ] && sleep "$(cat "$d/delay")"
if [ -f "$d/hang" ]; then
  case " $* " in *"$(cat "$d/hang")"*) sleep 600 ;; esac
fi
case " $* " in *" /usr/sbin/nft "*)
  # nft says nothing when it succeeds; a failure queued for it is written
  # on standard error, with status 1.
  next=$(ls "$d/nft.failures" 2>/dev/null | head -n 1)
  rmdir "$d/running" 2>/dev/null
  if [ -f "$d/nft.refuse" ]; then
    case " $* " in *"$(cat "$d/nft.refuse")"*) cat "$d/nft.refuse.errors" >&2; exit 1 ;; esac
  fi
  if [ -n "$next" ]; then
    cat "$d/nft.failures/$next" >&2
    rm "$d/nft.failures/$next"
    exit 1
  fi
  exit 0 ;;
esac
case " $* " in
  *" delete "*) reply=$d/reply.delete done="Rule deleted" ;;
  *) reply=$d/reply.deny done="Rule inserted" ;;
esac
if [ -f "$reply" ]; then
  cat "$reply"
else
  case "$*" in *:*) echo "$done (v6)" ;; *) echo "$done" ;; esac
fi
rmdir "$d/running" 2>/dev/null
exit 0
)sh";
  // The script answers the reading commands first and exits, so they reach neither the log nor the
  // overlaps. The rest try to make the folder "running", which mkdir lets only one call do at a
  // time, then log, wait and reply, in that order.
  write_file(path("sudo"), script);
  ::chmod(path("sudo").c_str(), 0755);
  const char* current = std::getenv("PATH");
  old_path = current != nullptr ? current : "/usr/bin:/bin";
  ::setenv("PATH", (dir + ":" + old_path).c_str(), 1);
}

fake_firewall::~fake_firewall() {
  ::setenv("PATH", old_path.c_str(), 1);
  std::system(("rm -rf '" + dir + "'").c_str());
}

// The text is printed as it stands, with status 0. Even an empty one counts as a reply, since the
// script asks only whether the file exists.
void fake_firewall::reply_deny(const std::string& text) { write_file(path("reply.deny"), text); }

void fake_firewall::set_dropped(std::uint64_t packets, std::uint64_t bytes) {
  write_file(path("nft.dropped"), std::to_string(packets) + " " + std::to_string(bytes) + "\n");
}

void fake_firewall::set_status(const std::string& status) {
  write_file(path("ufw.status"), status);
}

// Must come before the monitor is started: the script looks for the FIFO once and otherwise exits
// with status 1. The caller closes the descriptor; -1 means the FIFO could not be made, as on a
// second call, or not opened.
int fake_firewall::open_monitor() {
  const std::string fifo = path("monitor");
  if (::mkfifo(fifo.c_str(), 0600) != 0) return -1;
  // Read and write: the monitor's reads never meet an end while it is open.
  return ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
}

void fake_firewall::monitor_says(int monitor, const std::string& lines) {
  // write may take only part of the text, so each round goes on from what was taken. The last line
  // needs its newline to count as a whole line for the monitor.
  for (std::size_t done = 0; done < lines.size();) {
    const ssize_t n = ::write(monitor, lines.data() + done, lines.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::size_t fake_firewall::monitors() const {
  std::ifstream in(path("monitors"));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void fake_firewall::set_table(const std::string& listing) {
  write_file(path("nft.table"), listing);
}

// Listings of the nftables table and of ufw's status are noted in the same file, so this counts
// both together, refused ones included.
std::size_t fake_firewall::lists() const {
  std::ifstream in(path("lists"));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

std::size_t fake_firewall::reads() const {
  std::ifstream in(path("reads"));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}
void fake_firewall::reply_delete(const std::string& text) {
  write_file(path("reply.delete"), text);
}
void fake_firewall::fail_nft(const std::string& errors) {
  ::mkdir(path("nft.failures").c_str(), 0755);
  char name[16];
  // The zeros in front make the order of names the order of queueing, as the script takes the
  // first name ls gives: 000002 comes before 000010, where a plain 10 would come before 2.
  std::snprintf(name, sizeof name, "%06d", ++nft_failures);
  write_file(path("nft.failures/") + name, errors);
}

void fake_firewall::refuse_nft(const std::string& text, const std::string& errors) {
  if (text.empty()) {
    std::remove(path("nft.refuse").c_str());
    return;
  }
  // Written after the errors: the script prints them as soon as it finds this file, and a call may
  // run between the two writes.
  write_file(path("nft.refuse.errors"), errors);
  write_file(path("nft.refuse"), text);
}

void fake_firewall::watch(const std::string& file) { write_file(path("watch"), file); }
// The script logs a call before it sleeps, so wait_for can return while the command is still
// running.
void fake_firewall::delay(const std::string& seconds) { write_file(path("delay"), seconds); }
void fake_firewall::hang(const std::string& text) {
  if (text.empty()) {
    std::remove(path("hang").c_str());
  } else {
    write_file(path("hang"), text);
  }
}

std::vector<std::string> fake_firewall::overlaps() const {
  return exists(path("overlaps")) ? lines_of(read_file(path("overlaps")))
                                  : std::vector<std::string>{};
}

std::vector<std::string> fake_firewall::log() const {
  return exists(path("log")) ? lines_of(read_file(path("log"))) : std::vector<std::string>{};
}

std::vector<std::string> fake_firewall::commands() const {
  std::vector<std::string> out;
  for (const std::string& line : log()) {
    // Lines of a watched file are logged behind "| ", so one that itself begins with "sudo " is
    // not taken for a call.
    if (line.rfind("sudo ", 0) == 0) out.push_back(line);
  }
  return out;
}

void fake_firewall::wait_for(const std::string& command) const {
  // 5000 rounds of 2 ms make the ten seconds. An equal command logged earlier ends the wait at
  // once, so a repeat cannot be awaited this way.
  for (int i = 0; i < 5000; ++i) {
    for (const std::string& c : commands()) {
      if (c == command) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "no " << command << " within ten seconds";
}

std::string deny_command(const std::string& ip) {
  return "sudo -n ufw prepend deny from " + ip + " to any";
}

std::string delete_command(const std::string& ip) {
  return "sudo -n ufw delete deny from " + ip + " to any";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A folder that cannot be opened gives an empty list, just as an empty folder does.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

no_free_descriptors::no_free_descriptors() {
  rlimit limit;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  old_soft_limit = limit.rlim_cur;
  // A low limit keeps the loop below short; the soft limit can be raised again, up to the hard
  // one, without special rights.
  limit.rlim_cur = 256;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // Ends at the first open that fails, as it does once no descriptor under the limit is left.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
}

no_free_descriptors::~no_free_descriptors() {
  for (int fd : held) ::close(fd);
  rlimit limit;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = old_soft_limit;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}
