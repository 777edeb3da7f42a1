// The ban list: appended to as bans are carried out and entries removed as
// they are lifted; each change goes to the journal or, while the file is
// small or the journal holds as much, into the file written whole.
#include "ban_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "ban_file.hpp"

namespace vornik {
namespace internal {
namespace {

// A file this short is written whole after each change.
constexpr std::size_t small_file = 64 * 1024;

}  // namespace

stored_bans read_stored_bans(const std::string& db_path, const std::string& journal_path,
                             std::int64_t default_seconds) {
  stored_bans out;
  const std::string text = read_whole_file(db_path, "ban list", &out.file_found);
  std::istringstream in(text);
  read_ban_list(in, out.bans, db_path, default_seconds);
  out.file_hash = table_hash(text);
  journal_reading r = read_journal(read_whole_file(journal_path, "journal", &out.journal_found),
                                   out.file_hash, default_seconds);
  for (auto& change : r.changes) {
    if (change.first == '+') {
      out.bans.push_back(std::move(change.second));
      continue;
    }
    for (auto b = out.bans.begin(); b != out.bans.end(); ++b) {
      if (b->ip == change.second.ip && b->start == change.second.start) {
        out.bans.erase(b);
        break;
      }
    }
  }
  out.changed = !r.changes.empty();
  out.last_id = r.last_id;
  out.skipped = r.unreadable + r.duplicates;
  out.pending = not_listed(std::move(r.pending), out.bans);
  return out;
}

std::size_t ban_list::line_bytes(const _ban& b) const { return ban_line_size(b, default_seconds); }

std::vector<decision> ban_list::load_db(journal& log) {
  check_ban_list_path(db_path);
  check_ban_list_path(log.file());
  // A missing file is an empty list; a file there that cannot be read is
  // not, or the first rewrite would replace its bans with nothing.
  stored_bans stored = read_stored_bans(db_path, log.file(), default_seconds);
  for (_ban& b : stored.bans) append(std::move(b), false);
  unsaved.clear();  // the file and the journal hold them
  skipped_records = stored.skipped;
  std::vector<decision> pending = std::move(stored.pending);
  std::uint64_t hash = stored.file_hash;
  const bool had_journal = stored.journal_found;
  if (stored.changed) {
    // The journal starts afresh below, so the file takes its changes now.
    const std::string whole = file_text();
    behind = !replace_file(db_path, whole, error, mode, group);
    hash = table_hash(whole);
  }
  log.set_up(hash, pending, stored.last_id, mode, group);
  // The old journal's changes are in the file now, and a cut last line must
  // not meet the next record: the journal starts afresh.
  if (!behind && had_journal) behind = !log.replace(error);
  whole_needed = behind;
  return pending;
}

void ban_list::append(_ban ban, bool operators) {
  if (!operators) {
    file_bytes += line_bytes(ban);
    append_change_line(unsaved, '+', ban, default_seconds);
  }
  banned.push_back(std::move(ban));
  operators_at.push_back(operators);
}

void ban_list::erase(std::size_t pos) {
  if (!operators_at[pos]) {
    file_bytes -= line_bytes(banned[pos]);
    append_change_line(unsaved, '-', banned[pos], default_seconds);
  }
  banned.erase(banned.begin() + static_cast<std::ptrdiff_t>(pos));
  operators_at.erase(operators_at.begin() + static_cast<std::ptrdiff_t>(pos));
}

bool ban_list::save(journal& log, const std::vector<std::uint64_t>& done) {
  done_unsaved.insert(done_unsaved.end(), done.begin(), done.end());
  if (whole_needed || file_is_small() || journal_bytes + unsaved.size() >= file_bytes) {
    return write_file(log);
  }
  behind = !log.record(unsaved, done_unsaved, error);
  if (!behind) {
    journal_bytes += unsaved.size();
    unsaved.clear();
    done_unsaved.clear();
  }
  return !behind;
}

void ban_list::add_done(const std::vector<std::uint64_t>& done) {
  done_unsaved.insert(done_unsaved.end(), done.begin(), done.end());
}

bool ban_list::save_done(journal& log, const std::vector<std::uint64_t>& done) {
  add_done(done);
  if (!log.record({}, done_unsaved, error)) return false;
  done_unsaved.clear();
  return true;
}

bool ban_list::file_is_small() const { return file_bytes <= small_file; }

bool ban_list::write_whole(journal& log) {
  // A ban whose command failed waits for the next successful one.
  if (!whole_needed && !behind && journal_bytes == 0) return true;
  return write_file(log);
}

// The file's text: every ban but those left to an operator's rule, which
// after a restart nothing lists, so nothing deletes that rule.
std::string ban_list::file_text() const {
  std::string text;
  text.reserve(file_bytes);
  for (std::size_t i = 0; i < banned.size(); ++i) {
    if (!operators_at[i]) append_ban_line(text, banned[i], default_seconds);
  }
  return text;
}

bool ban_list::write_file(journal& log) {
  const std::string text = file_text();
  // The changes are in the file once it is replaced; the journal's "table"
  // line then says that its older changes are.
  if (!replace_file(db_path, text, error, mode, group)) {
    behind = whole_needed = true;
    return false;
  }
  unsaved.clear();
  journal_bytes = 0;
  whole_needed = false;
  // Until the journal has the "table" line, changes appended to it would
  // follow the old one and not be read: the file is written whole again.
  behind = whole_needed = !log.new_table(table_hash(text), done_unsaved, error);
  if (!behind) done_unsaved.clear();
  return !behind;
}

}  // namespace internal
}  // namespace vornik
