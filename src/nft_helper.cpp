// The manager's end of the nft helper: its start through sudo, the
// requests and their answers on one socket, and its end.
#include "nft_helper.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>

#include "settings_rules.hpp"
#include "system_calls.hpp"

namespace vornik {
namespace internal {
namespace {

using clock = std::chrono::steady_clock;

// The longest answer taken: the listing of a table of millions of elements.
constexpr std::size_t most_answer = std::size_t(1) << 30;

// What a helper or sudo said before it greeted, kept to its first bytes.
constexpr std::size_t most_complaint = 4096;

// Reads more of `fd` into `into` by `deadline`; false at the end of the
// stream, on an error or when the time is over, with `why`.
bool read_more(int fd, std::string& into, clock::time_point deadline, std::string& why) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ms = ms_left(deadline);
    if (ms == 0) {
      why = "the helper did not answer in time";
      return false;
    }
    const int ready = ::poll(&p, 1, ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline is checked above
    if (ready < 0) {
      why = "poll failed";
      return false;
    }
    char buffer[1 << 16];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      why = "the helper ended";
      return false;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

// Reads one "STATUS OUTPUT_BYTES ERROR_BYTES\n" header from the front of
// `text`: 1 when it is there whole (taken off), 0 when more is needed, -1
// when `text` is not one.
int read_header(std::string& text, int& status, std::size_t& output, std::size_t& errors) {
  const std::size_t end = text.find('\n');
  const std::size_t seen = end == std::string::npos ? text.size() : end;
  if (seen > 64 || text.find_first_not_of("0123456789 ") < seen) return -1;
  if (end == std::string::npos) return 0;
  const char* at = text.data();
  const char* stop = text.data() + end;
  const auto number = [&](auto& n) {
    const auto r = std::from_chars(at, stop, n);
    if (r.ec != std::errc()) return false;
    at = r.ptr;
    if (at < stop && *at == ' ') ++at;
    return true;
  };
  if (!number(status) || !number(output) || !number(errors) || at != stop || output > most_answer ||
      errors > most_answer) {
    return -1;
  }
  text.erase(0, end + 1);
  return 1;
}

// Whether `text` starts as a line of sudo's own does ("sudo: ..."), or may
// still become one.
bool sudo_line(const std::string& text) {
  const std::string head = "sudo: ";
  return text.compare(0, head.size(), head, 0, std::min(text.size(), head.size())) == 0 &&
         !text.empty();
}

}  // namespace

std::vector<std::string> nft_helper_command(const _settings& s) {
  if (!command_path(s.nft_helper)) {
    throw std::invalid_argument(std::string("the nft helper ") + command_path_rule + ": " +
                                s.nft_helper);
  }
  std::string net4 = s.ipv4_prefix < 32 ? std::to_string(s.ipv4_prefix) : "-";
  std::string net6 = "64,56,48";
  if (s.ipv6_prefix < 128 && s.ipv6_prefix != 64 && s.ipv6_prefix != 56 && s.ipv6_prefix != 48) {
    net6 = std::to_string(s.ipv6_prefix) + "," + net6;
  }
  return {"sudo", "-n", s.nft_helper, s.nft_setup, net4, net6};
}

nft_helper::~nft_helper() {
  mutex_lock lock(mtx);
  if (helper.pid < 0) return;
  // The helper ends when its input closes; sudo ends with it.
  ::shutdown(helper.output, SHUT_WR);
  const auto deadline = clock::now() + std::chrono::seconds(1);
  std::string ignored, why;
  while (read_more(helper.output, ignored, deadline, why)) ignored.clear();
  end_command(helper);
  running.store(false, std::memory_order_relaxed);
}

std::string nft_helper::error() const {
  mutex_lock lock(mtx);
  return last_error;
}

bool nft_helper::exchange_locked(const std::string& request, clock::time_point deadline,
                                 command_result& result, std::string& why) {
  result = command_result();
  std::string line = request;
  line += '\n';
  if (!send_all(helper.output, line, deadline)) {
    why = "the helper took no request";
    return false;
  }
  int status = -1;
  std::size_t output = 0, errors = 0;
  for (;;) {
    const int header = read_header(unread, status, output, errors);
    if (header < 0) {
      why = "the helper's answer could not be read";
      return false;
    }
    if (header > 0) break;
    if (!read_more(helper.output, unread, deadline, why)) return false;
  }
  while (unread.size() < output + errors) {
    if (!read_more(helper.output, unread, deadline, why)) return false;
  }
  result.exit_status = status;
  result.output = unread.substr(0, output);
  result.errors = unread.substr(output, errors);
  unread.erase(0, output + errors);
  return true;
}

bool nft_helper::start_locked(double seconds) {
  const auto now = clock::now();
  if (refused || now < next_try) return false;
  std::string why;
  try {
    helper = start_conversation(command);
  } catch (const std::string& error) {
    why = error;
  }
  if (helper.pid > 0) {
    // The greeting: an answer before any request.
    const auto deadline =
        now + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    unread.clear();
    int status = -1;
    std::size_t output = 0, errors = 0;
    int header = 0;
    // sudo may warn before the helper runs ("sudo: unable to resolve host
    // ..."): whole lines of sudo's before the greeting are kept, not taken
    // for the greeting.
    std::string warnings;
    for (;;) {
      header = read_header(unread, status, output, errors);
      if (header < 0 && sudo_line(unread) && warnings.size() < most_complaint) {
        const std::size_t end = unread.find('\n');
        if (end != std::string::npos) {
          warnings.append(unread, 0, end + 1);
          unread.erase(0, end + 1);
          continue;
        }
        header = 0;  // the rest of sudo's line is still to come
      }
      if (header != 0 || !read_more(helper.output, unread, deadline, why)) break;
    }
    while (!warnings.empty() && warnings.back() == '\n') warnings.pop_back();
    if (header > 0) {
      while (unread.size() < output + errors && read_more(helper.output, unread, deadline, why)) {
      }
    }
    if (header > 0 && status == 0 && unread.size() >= output + errors) {
      unread.erase(0, output + errors);
      running.store(true, std::memory_order_relaxed);
      if (ever_up) restart_count.fetch_add(1, std::memory_order_relaxed);
      ever_up = true;
      backoff = std::chrono::seconds(1);
      // What sudo warned of stays in health while the helper runs.
      if (!warnings.empty()) last_error = warnings;
      notices.push_back({true, warnings});
      return true;
    }
    // sudo's complaint, or the helper's own: what it wrote before it ended.
    if (header > 0) unread.erase(0, std::min(unread.size(), output));
    const auto short_wait = clock::now() + std::chrono::milliseconds(200);
    while (unread.size() < most_complaint && read_more(helper.output, unread, short_wait, why)) {
    }
    while (!unread.empty() && unread.back() == '\n') unread.pop_back();
    // sudo's refusal is its last line (after any warnings): not asked again,
    // one denial in the logs.
    const std::size_t last = unread.empty() ? std::string::npos : unread.rfind('\n');
    if (!unread.empty()) {
      refused = sudo_line(unread.substr(last == std::string::npos ? 0 : last + 1));
    } else if (!warnings.empty()) {
      const std::size_t w = warnings.rfind('\n');
      refused = sudo_line(warnings.substr(w == std::string::npos ? 0 : w + 1));
    }
    if (!warnings.empty()) unread = warnings + (unread.empty() ? "" : "\n") + unread;
    if (!unread.empty()) why = unread.substr(0, most_complaint);
    end_command(helper);
    unread.clear();
  } else if (sudo_line(why)) {
    refused = true;
  }
  next_try = clock::now() + backoff;
  backoff = std::min<clock::duration>(backoff * 2, std::chrono::seconds(60));
  last_error = why;
  notices.push_back({false, why});
  return false;
}

void nft_helper::end_locked(const std::string& why) {
  end_command(helper);
  unread.clear();
  running.store(false, std::memory_order_relaxed);
  last_error = why;
  next_try = clock::time_point();  // started again at once
  notices.push_back({false, why});
}

bool nft_helper::ask(const std::string& request, double seconds, command_result& result) {
  bool answered = false;
  std::vector<notice> heard;
  {
    mutex_lock lock(mtx);
    for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
      if (helper.pid < 0 && !start_locked(seconds)) break;
      const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                               std::chrono::duration<double>(seconds));
      std::string why;
      answered = exchange_locked(request, deadline, result, why);
      if (!answered) end_locked(why);
    }
    heard.swap(notices);
  }
  for (const notice& n : heard) told(n.up, n.why);
  return answered;
}

}  // namespace internal
}  // namespace vornik
