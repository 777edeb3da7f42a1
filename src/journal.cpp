// The journal beside the ban list: records appended and synced, the file
// replaced by a short one now and then.
#include "journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ban_file.hpp"
#include "ban_target.hpp"
#include "system_calls.hpp"

namespace vornik {
namespace internal {
namespace {

// Once the file is this long, a new table replaces it with a short one.
constexpr std::size_t longest_kept = 64 * 1024;

// Reads an unsigned decimal number at `p` up to a space; moves `p` past the
// space. False when there is none.
bool number(const char*& p, const char* end, std::uint64_t& value) {
  const char* first = p;
  value = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  if (p == first) return false;
  if (p < end) {
    if (*p != ' ') return false;
    ++p;
  }
  return true;
}

std::string hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

// A length as a record gives it: 0 for until lifted.
std::string length_text(std::int64_t seconds) {
  return seconds == until_lifted ? "0" : std::to_string(seconds);
}

std::string done_lines(const std::vector<std::uint64_t>& done) {
  std::string text;
  for (std::uint64_t id : done) text += "done " + std::to_string(id) + '\n';
  return text;
}

}  // namespace

std::uint64_t table_hash(const std::string& text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string journal::decide_line(const decision& d) const {
  const bool own = d.seconds != default_seconds;
  return (own ? "decidefor " : "decide ") + std::to_string(d.id) + ' ' + std::to_string(d.decided) +
         ' ' + std::to_string(d.start) + ' ' +
         (own ? length_text(d.seconds) + ' ' : std::string()) + d.ip + '\n';
}

void append_change_line(std::string& text, char op, const _ban& ban, std::int64_t default_seconds) {
  // Written in place: a burst appends thousands of these at once.
  char number[24];
  const auto append_number = [&](std::int64_t n) {
    text.append(number, std::to_chars(number, number + sizeof number, n).ptr);
  };
  text += op;
  if (op == '+' && ban.end != end_of(ban.start, default_seconds)) {
    text += "for ";
    append_number(ban.start);
    text += ' ';
    append_number(ban.end == until_lifted ? 0 : ban.end - ban.start);
  } else {
    text += ' ';
    append_number(ban.start);
  }
  text += ' ';
  text += ban.ip;
  text += '\n';
}

journal_reading read_journal(const std::string& text, std::uint64_t table,
                             std::int64_t default_seconds) {
  journal_reading r;
  // By id: a "done" record ends the first decision of its id.
  std::multimap<std::uint64_t, decision> pending;
  bool applies = true;  // the changes before any "table" line: a journal never written whole
  std::size_t from = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', from);
    if (nl == std::string::npos) {
      r.unreadable += from < text.size();  // cut by a crash
      break;
    }
    const char* p = text.data() + from;
    const char* end = text.data() + nl;
    from = nl + 1;
    const std::string line(p, end);
    std::uint64_t a, b, c, seconds = 0;
    const bool own_length = line.rfind("decidefor ", 0) == 0 || line.rfind("+for ", 0) == 0;
    if (line.rfind("table ", 0) == 0 && line.size() == 22) {
      applies = std::strtoull(line.c_str() + 6, nullptr, 16) == table;
      r.changes.clear();  // the file written whole holds them
    } else if (line.rfind("decide ", 0) == 0 || line.rfind("decidefor ", 0) == 0) {
      p += own_length ? 10 : 7;
      if (!number(p, end, a) || !number(p, end, b) || !number(p, end, c) ||
          (own_length && !number(p, end, seconds)) || p >= end) {
        ++r.unreadable;
        continue;
      }
      decision d;
      d.id = a;
      d.decided = static_cast<std::int64_t>(b);
      d.start = static_cast<std::int64_t>(c);
      d.seconds = !own_length ? default_seconds
                  : seconds == 0 || seconds >= static_cast<std::uint64_t>(until_lifted)
                      ? until_lifted
                      : static_cast<std::int64_t>(seconds);
      d.ip.assign(p, end);
      // A decision of no address or network names no rule to carry out.
      if (ban_target target; !read_target(d.ip, target)) {
        ++r.unreadable;
        continue;
      }
      if (a > r.last_id) r.last_id = a;
      if (pending.count(a) > 0) ++r.duplicates;
      pending.emplace(a, std::move(d));
    } else if (line.rfind("done ", 0) == 0) {
      p += 5;
      if (!number(p, end, a) || p != end) {
        ++r.unreadable;
        continue;
      }
      if (const auto at = pending.find(a); at != pending.end()) pending.erase(at);
    } else if (((line[0] == '+' || line[0] == '-') && line.size() > 2 && line[1] == ' ') ||
               own_length) {
      const char op = line[0];
      p += own_length ? 5 : 2;
      if (!number(p, end, a) || (own_length && !number(p, end, seconds)) || p >= end) {
        ++r.unreadable;
        continue;
      }
      const auto start = static_cast<std::int64_t>(a);
      const std::int64_t length =
          !own_length ? default_seconds
          : seconds == 0 || seconds >= static_cast<std::uint64_t>(until_lifted)
              ? until_lifted
              : static_cast<std::int64_t>(seconds);
      if (applies)
        r.changes.push_back({op, _ban{std::string(p, end), start, end_of(start, length)}});
    } else {
      ++r.unreadable;
    }
  }
  if (!applies) r.changes.clear();
  for (auto& p : pending) r.pending.push_back(std::move(p.second));
  return r;
}

journal::~journal() {
  if (fd >= 0) ::close(fd);
}

void journal::set_up(std::uint64_t table, const std::vector<decision>& pending,
                     std::uint64_t last_id, unsigned new_mode, int new_group) {
  mutex_lock lock(journal_mtx);
  mode = new_mode;
  group = new_group;
  next_id = last_id + 1;
  last_table = table;
  undone.clear();
  for (const decision& d : pending) undone[d.id] = decide_line(d);
}

bool journal::replace(std::string& error) {
  mutex_lock lock(journal_mtx);
  return rewrite(error);
}

bool journal::decide(std::vector<decision>& bans, std::string& error) {
  mutex_lock lock(journal_mtx);
  std::string text;
  for (decision& d : bans) {
    d.id = next_id++;
    std::string line = decide_line(d);
    text += line;
    undone[d.id] = std::move(line);
  }
  // A journal that could not be opened is written whole, with these.
  return fd < 0 ? rewrite(error) : append(text, error);
}

bool journal::record(const std::string& changes, const std::vector<std::uint64_t>& done,
                     std::string& error) {
  mutex_lock lock(journal_mtx);
  // The decisions stay undone until their "done" records are written: a
  // journal written whole meanwhile must still hold them.
  if (fd < 0 && !rewrite(error)) return false;
  if (!append(changes + done_lines(done), error)) return false;
  for (std::uint64_t id : done) undone.erase(id);
  return true;
}

bool journal::new_table(std::uint64_t table, const std::vector<std::uint64_t>& done,
                        std::string& error) {
  mutex_lock lock(journal_mtx);
  for (std::uint64_t id : done) undone.erase(id);
  last_table = table;
  if (fd < 0 || size >= longest_kept) return rewrite(error);
  // Not synced: the file itself is. Lost in a crash, the "table" line only
  // leaves older changes to be skipped, which the file holds, and a "done"
  // record a decision whose ban the file lists, which a start takes as done.
  return write_out("table " + hex(table) + '\n' + done_lines(done), error);
}

bool journal::append(const std::string& text, std::string& error) {
  if (!write_out(text, error)) return false;
  if (::fdatasync(fd) != 0) {
    error = "sync " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool journal::write_out(const std::string& text, std::string& error) {
  std::size_t written;
  if (!write_all(fd, text, written)) {
    error = "write " + path + ": " + std::strerror(errno);
    // A part of the records may have reached the file: cut it off again,
    // so that the next record starts on a line of its own.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) size += written;
    return false;
  }
  size += text.size();
  return true;
}

bool journal::rewrite(std::string& error) {
  std::string text = "table " + hex(last_table) + '\n';
  for (const auto& d : undone) text += d.second;
  if (!replace_and_reopen(path, text, fd, error, mode, group)) return false;
  size = text.size();
  return true;
}

}  // namespace internal
}  // namespace vornik
