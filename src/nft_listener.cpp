// The listener: the monitor's lines read as they come, a burst of foreign
// deletions told once, and the monitor started again when it ends.
#include "nft_listener.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "firewall.hpp"
#include "runner.hpp"

namespace vornik {
namespace internal {

void note_deletion(const std::string& line,
                   const std::function<bool(const std::string& address)>& own_delete, deletion& d) {
  // "delete table inet fenlock", "delete rule inet fenlock input handle 8",
  // "delete element inet fenlock ban4 { 192.0.2.2 timeout 1m40s expires
  // 1m37s192ms, 192.0.2.3 }".
  if (line.rfind("delete ", 0) != 0) return;
  const std::size_t kind_end = line.find(' ', 7);
  if (kind_end == std::string::npos) return;
  const std::string kind = line.substr(7, kind_end - 7);
  const std::string rest = line.substr(kind_end + 1);
  if (rest != "inet fenlock" && rest.rfind("inet fenlock ", 0) != 0) return;
  const std::size_t open = rest.find('{'), close = rest.rfind('}');
  if (kind != "element" || open == std::string::npos || close == std::string::npos ||
      close < open) {
    d.structure = true;
    return;
  }
  std::size_t at = open + 1;
  while (at < close) {
    std::size_t end = rest.find(',', at);
    if (end == std::string::npos || end > close) end = close;
    const std::size_t first = rest.find_first_not_of(' ', at);
    if (first < end) {
      const std::size_t word_end = std::min(rest.find(' ', first), end);
      std::string address = firewall_address(rest.substr(first, word_end - first));
      if (address.empty()) {
        d.structure = true;  // unreadable: the whole table is checked
      } else if (!own_delete(address)) {
        d.elements.push_back(std::move(address));
      }
    }
    at = end + 1;
  }
}

void nft_listener::start() { thread = std::thread(&nft_listener::loop, this); }

void nft_listener::stop() {
  {
    mutex_lock lock(mtx);
    stopping = true;
    // sudo passes the signal on to nft, which it runs as root.
    if (running_pid > 0) ::kill(running_pid, SIGTERM);
  }
  woken.notify_all();
  if (thread.joinable()) thread.join();
}

std::string nft_listener::error() const {
  mutex_lock lock(mtx);
  return last_error;
}

void nft_listener::loop() {
  auto backoff = std::chrono::seconds(1);
  for (bool first = true;; first = false) {
    running_command c;
    {
      unique_mutex_lock lock(mtx);
      if (!first) {
        const auto end = std::chrono::steady_clock::now() + backoff;
        while (!stopping && lock.wait_until(woken, end)) {
        }
      }
      if (stopping) return;
      try {
        c = start_command(words_of("sudo -n /usr/sbin/nft monitor destroy"));
      } catch (const std::string& e) {
        last_error = e;
        backoff = std::min(backoff * 2, std::chrono::seconds(60));
        continue;
      }
      running_pid = c.pid;
    }
    if (!first) restart_count.fetch_add(1, std::memory_order_relaxed);
    running.store(true, std::memory_order_relaxed);
    const auto started = std::chrono::steady_clock::now();
    listen(c.output);
    running.store(false, std::memory_order_relaxed);
    std::string errors;
    char buffer[512];
    pollfd p{c.errors, POLLIN, 0};
    while (errors.size() < 4096 && ::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(c.errors, buffer, sizeof buffer);
      if (n <= 0) break;
      errors.append(buffer, static_cast<std::size_t>(n));
    }
    {
      mutex_lock lock(mtx);
      running_pid = -1;
    }
    const int status = end_command(c);
    mutex_lock lock(mtx);
    if (stopping) return;
    last_error = errors.empty() ? "nft monitor ended with status " + std::to_string(status)
                                : errors.substr(0, 500);
    // A sudo rule without the monitor: no denied sudo every minute.
    if (errors.find("sudo:") != std::string::npos) return;
    // One that ran for a while is started again soon.
    if (std::chrono::steady_clock::now() - started > std::chrono::minutes(1)) {
      backoff = std::chrono::seconds(1);
    } else {
      backoff = std::min(backoff * 2, std::chrono::seconds(60));
    }
  }
}

void nft_listener::listen(int output) {
  std::string pending;
  deletion burst;
  burst_clock timing;
  char buffer[4096];
  const auto tell_if_due = [&] {
    if (!timing.due(burst_clock::clock::now())) return;
    if (burst.any()) changed(burst);
    burst = deletion();
    timing.told();
  };
  for (;;) {
    pollfd p{output, POLLIN, 0};
    const int ready = ::poll(&p, 1, timing.wait_ms(burst_clock::clock::now()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      tell_if_due();
      mutex_lock lock(mtx);
      if (stopping) return;
      continue;
    }
    const ssize_t n = ready < 0 ? -1 : ::read(output, buffer, sizeof buffer);
    if (n <= 0) {
      if (burst.any()) changed(burst);
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      const std::size_t before = burst.elements.size();
      const bool structure = burst.structure;
      note_deletion(pending.substr(0, eol), own_delete, burst);
      if (burst.elements.size() != before || burst.structure != structure) {
        timing.own_line(burst_clock::clock::now());
      }
      // So many are better found by listing the table once.
      if (burst.elements.size() > 10000) {
        burst.structure = true;
        burst.elements.clear();
      }
      pending.erase(0, eol + 1);
    }
    if (pending.size() > 1 << 20) pending.clear();  // no line is that long
    // Lines that never stop coming (another table's churn, or a flush of
    // a hundred thousand elements) do not hold the burst past its time.
    tell_if_due();
  }
}

}  // namespace internal
}  // namespace vornik
