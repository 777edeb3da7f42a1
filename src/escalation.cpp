// Repeat offenders: each ban's length from its offence count, and the
// history's file, appended to and now and then written whole.
#include "escalation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ban_file.hpp"
#include "settings_rules.hpp"
#include "system_calls.hpp"

namespace vornik {
namespace internal {
namespace {

// Once the file is this long and mostly old lines, it is written whole.
constexpr std::size_t longest_kept = 64 * 1024;

// The longest ban a length is made: ten years.
constexpr double longest_length = 10.0 * 366 * 24 * 3600;

std::string line_of(const std::string& key, std::uint32_t count, std::int64_t until) {
  return std::to_string(count) + ' ' + std::to_string(until) + ' ' + key + '\n';
}

// Reads "COUNT UNTIL KEY"; false for any other line.
bool read_line(const std::string& line, std::string& key, std::uint32_t& count,
               std::int64_t& until) {
  const std::size_t a = line.find(' ');
  const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
  if (b == std::string::npos || a == 0 || b == a + 1 || b + 1 >= line.size()) return false;
  std::uint64_t c = 0, u = 0;
  for (std::size_t i = 0; i < a; ++i) {
    if (line[i] < '0' || line[i] > '9' || c > 0xffffffffu / 10) return false;
    c = c * 10 + static_cast<unsigned>(line[i] - '0');
  }
  for (std::size_t i = a + 1; i < b; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    const unsigned digit = static_cast<unsigned>(line[i] - '0');
    // The largest, a permanent offence's, is read too.
    if (u > (static_cast<std::uint64_t>(until_lifted) - digit) / 10) return false;
    u = u * 10 + digit;
  }
  if (c == 0 || c > 0xffffffffu) return false;
  count = static_cast<std::uint32_t>(c);
  until = static_cast<std::int64_t>(u);
  key.assign(line, b + 1, std::string::npos);
  return true;
}

std::string number(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", x);
  return text;
}

const _escalation& checked(const _escalation& e, std::int64_t base) {
  if (!(e.factor >= 1) || !std::isfinite(e.factor)) {
    throw std::invalid_argument("escalation.factor must be a finite number of 1 or more: " +
                                number(e.factor));
  }
  if (!(e.jitter >= 0 && e.jitter < 1)) {
    throw std::invalid_argument("escalation.jitter must be from 0 to under 1: " + number(e.jitter));
  }
  if (max_below_ban(e, static_cast<std::uint32_t>(base / 60))) {
    throw std::invalid_argument("escalation.max_minutes (" + std::to_string(e.max_minutes) +
                                ") is shorter than ban_minutes (" + std::to_string(base / 60) +
                                ")");
  }
  return e;
}

// The next offence after `count`: counts stop at the largest.
std::uint32_t after(std::uint32_t count) {
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

}  // namespace

std::int64_t ban_length(const _escalation& e, std::int64_t base, std::uint32_t offence,
                        double random) {
  if (e.permanent_from > 0 && offence >= e.permanent_from) return until_lifted;
  double seconds = static_cast<double>(base);
  if (offence > 1 && e.factor > 1) {
    seconds *= std::pow(e.factor, static_cast<double>(offence - 1));
    seconds = std::min(seconds, std::max(static_cast<double>(e.max_minutes) * 60, double(base)));
  }
  seconds *= 1 + e.jitter * std::clamp(random, -1.0, 1.0);
  seconds = std::min(std::round(seconds), longest_length);
  // A ban of some length never rounds down to none.
  return base > 0 ? std::max<std::int64_t>(1, static_cast<std::int64_t>(seconds)) : 0;
}

escalation::escalation(const _escalation& s, std::int64_t base_seconds, std::string path)
    : settings(checked(s, base_seconds)),
      base(base_seconds),
      memory(std::int64_t{s.memory_days} * 24 * 3600),
      counting(s.factor > 1 || s.permanent_from > 0),
      path(std::move(path)),
      random(std::random_device{}()) {}

std::int64_t escalation::longest() const {
  return ban_length(settings, base, counting ? std::numeric_limits<std::uint32_t>::max() : 1, 1);
}

escalation::~escalation() {
  if (fd >= 0) ::close(fd);
}

void escalation::keep(const std::string& key, record r) {
  history[key] = r;
  unsaved += line_of(key, r.count, r.until);
  if (history.size() > most_offences) trim();
}

void escalation::trim() {
  // The tenth that ends soonest goes, so that trimming is rare; a
  // permanent offence goes last.
  std::vector<std::pair<std::int64_t, const std::string*>> ends;
  ends.reserve(history.size());
  for (const auto& [key, r] : history) ends.emplace_back(r.until, &key);
  const std::size_t gone = history.size() - most_offences * 9 / 10;
  std::nth_element(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(gone - 1), ends.end());
  std::vector<std::string> keys;
  keys.reserve(gone);
  for (std::size_t i = 0; i < gone; ++i) keys.push_back(*ends[i].second);
  for (const std::string& key : keys) history.erase(key);
  forgotten_early += gone;
  // The file is written whole at the next save, without them.
  trimmed = true;
}

escalation::step escalation::next(const std::string& key, std::int64_t now) {
  // Without counting or jitter every ban has the one length: no lock, which
  // every decision would take.
  if (!counting && settings.jitter == 0) return {0, base};
  mutex_lock lock(history_mtx);
  if (!counting) {
    std::uniform_real_distribution<double> spread(-1, 1);
    return {0, ban_length(settings, base, 1, spread(random))};
  }
  const auto found = history.find(key);
  const std::uint32_t n =
      after(found != history.end() && found->second.until > now ? found->second.count : 0);
  std::uniform_real_distribution<double> spread(-1, 1);
  const std::int64_t seconds =
      ban_length(settings, base, n, settings.jitter > 0 ? spread(random) : 0);
  const std::int64_t until = seconds == until_lifted || seconds > until_lifted - now - memory
                                 ? until_lifted
                                 : now + seconds + memory;
  keep(key, {n, until});
  return {n, seconds};
}

std::uint32_t escalation::next_of_length(const std::string& key, std::int64_t now,
                                         std::int64_t seconds) {
  if (!counting) return 0;
  mutex_lock lock(history_mtx);
  const auto found = history.find(key);
  const std::uint32_t n =
      after(found != history.end() && found->second.until > now ? found->second.count : 0);
  const std::int64_t until = seconds == until_lifted || seconds > until_lifted - now - memory
                                 ? until_lifted
                                 : now + seconds + memory;
  keep(key, {n, until});
  return n;
}

void escalation::note_count(const std::string& key, std::uint32_t count, std::int64_t until) {
  if (!counting || count == 0) return;
  mutex_lock lock(history_mtx);
  const auto found = history.find(key);
  if (found != history.end() && found->second.count >= count) return;
  keep(key, {count, until});
}

std::uint32_t escalation::count(const std::string& key, std::int64_t now) const {
  mutex_lock lock(history_mtx);
  const auto found = history.find(key);
  return found != history.end() && found->second.until > now ? found->second.count : 0;
}

void escalation::forget(const std::string& key) {
  if (!counting) return;
  mutex_lock lock(history_mtx);
  if (history.erase(key) > 0) unsaved += line_of(key, 1, 0);  // remembered until the epoch
}

void escalation::forget_expired(std::int64_t now) {
  if (!counting) return;
  mutex_lock lock(history_mtx);
  for (auto it = history.begin(); it != history.end();) {
    it = it->second.until <= now ? history.erase(it) : std::next(it);
  }
}

std::unordered_map<std::string, offence_record, text_hash> read_offence_history(
    const std::string& text, std::int64_t now) {
  std::unordered_map<std::string, offence_record, text_hash> history;
  std::size_t from = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', from);
    if (nl == std::string::npos) break;  // a last line cut by a crash
    std::string key;
    std::uint32_t count;
    std::int64_t until;
    if (read_line(text.substr(from, nl - from), key, count, until)) {
      if (until > now) {
        history[key] = {count, until};
      } else {
        history.erase(key);
      }
    }
    from = nl + 1;
  }
  return history;
}

void escalation::load(std::int64_t now, unsigned new_mode, int new_group) {
  if (!counting) return;
  check_ban_list_path(path);
  const std::string text = read_whole_file(path, "offence history");
  auto read = read_offence_history(text, now);
  mutex_lock files(file_mtx);
  mutex_lock lock(history_mtx);
  mode = new_mode;
  group = new_group;
  history = std::move(read);
  size = text.size();
  if (history.size() > most_offences) trim();
}

bool escalation::save(std::string& error) {
  if (!counting) return true;
  mutex_lock files(file_mtx);
  std::string text;
  bool whole;
  {
    mutex_lock lock(history_mtx);
    if (unsaved.empty() && fd >= 0) return true;
    text.swap(unsaved);
    // Written whole when it is mostly lines a later one replaced, or
    // offences were forgotten to keep within the bound.
    whole =
        fd < 0 || trimmed || size + text.size() > std::max(longest_kept, 2 * history.size() * 48);
    trimmed = false;
  }
  if (whole) {
    if (rewrite(error)) return true;
  } else if (write_all(fd, text) && ::fdatasync(fd) == 0) {
    size += text.size();
    return true;
  } else {
    error = "write " + path + ": " + std::strerror(errno);
    // A part of the lines may have reached the file: cut it off again, so
    // that the next line starts on a line of its own.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      ::close(fd);
      fd = -1;  // written whole at the next save
    }
  }
  mutex_lock lock(history_mtx);
  unsaved.insert(0, text);
  return false;
}

bool escalation::rewrite(std::string& error) {
  std::string text;
  {
    mutex_lock lock(history_mtx);
    text.reserve(history.size() * 48);
    for (const auto& [key, r] : history) text += line_of(key, r.count, r.until);
    unsaved.clear();  // the history holds them
  }
  if (!replace_and_reopen(path, text, fd, error, mode, group)) {
    mutex_lock lock(history_mtx);
    for (const auto& [key, r] : history) unsaved += line_of(key, r.count, r.until);
    return false;
  }
  size = text.size();
  return true;
}

}  // namespace internal
}  // namespace vornik
