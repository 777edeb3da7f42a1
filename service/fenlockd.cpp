// fenlockd: the log service. Follows the logs and the standard input that
// the settings file's [[watch]] sections name, matches each line against
// the watch's rules, and reports each failure to one ban manager, made from
// the same file's settings. One thread reads every source; the manager's
// own threads carry out the bans.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ban_file.hpp"
#include "fenlock/fenlock.hpp"
#include "fenlock/settings_file.hpp"
#include "file_follower.hpp"
#ifdef FENLOCK_WITH_JOURNAL
#include "journal_reader.hpp"
#endif
#include "line_splitter.hpp"
#include "positions.hpp"
#include "private_file.hpp"
#include "rule_matcher.hpp"
#include "settings_text.hpp"
#include "watch_metrics.hpp"
#include "watch_settings.hpp"

#ifndef FENLOCK_VERSION
#define FENLOCK_VERSION "unknown"
#endif

namespace {

using vornik::service::file_follower;
using vornik::service::line_splitter;
using vornik::service::rule_matcher;
using vornik::service::watch;

constexpr const char* help =
    "usage: fenlockd [--config FILE]\n"
    "Reads the logs that FILE's [[watch]] sections name (default\n"
    "/etc/fenlock/fenlock.toml) and bans the peers whose failures they show,\n"
    "through the ban manager that FILE's settings make. See fenlockd(8).\n";

// Seconds on a clock that setting the system time does not move, so the once-a-second look neither
// stalls nor runs early. The zero point has no meaning; only differences between two calls do.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One watch at run time: its rules, its source and its counts.
struct watched {
  // The line callbacks keep `this`, so a watched must stay at one address for life; service_loop
  // holds each through a unique_ptr for that reason. One of `file`, `pipe` and `journal` is set,
  // by the source kind, and the other code tells the kinds apart by which pointer is not null.
  watched(watch w, const vornik::service::service_settings& s, vornik::fenlock& bans)
      : settings(std::move(w)), matcher(settings.rules), bans(bans) {
    const auto on_line = [this](std::string_view line) { read(line); };
    switch (settings.source) {
      case vornik::service::source_kind::file:
        file = std::make_unique<file_follower>(settings.file, s.line_most, on_line);
        break;
      case vornik::service::source_kind::pipe:
        pipe = std::make_unique<line_splitter>(s.line_most, on_line);
        break;
      case vornik::service::source_kind::journal:
#ifdef FENLOCK_WITH_JOURNAL
      {
        // The programs of all the rules go to the reader in one list, duplicates included, so one
        // reader serves the whole watch.
        std::vector<std::string> programs;
        for (const auto& r : settings.rules) {
          programs.insert(programs.end(), r.programs.begin(), r.programs.end());
        }
        const std::size_t most = s.line_most;
        journal = std::make_unique<vornik::service::journal_reader>(
            s.journal_directory, settings.units, programs,
            [this, most](std::string_view program, std::string_view message) {
              // A message longer than the bound is counted and dropped whole, never matched in
              // part; one of exactly `most` bytes is still read. Files and standard input get the
              // same bound through their own readers, which keep their own cut counts.
              if (message.size() > most) {
                ++cut;
                return;
              }
              read(program, message);
            });
      }
#endif
      break;
    }
  }

  void read(std::string_view line) {
    rule_matcher::found found;
    count(matcher.match_line(line, found), found);
  }
  void read(std::string_view program, std::string_view message) {
    rule_matcher::found found;
    count(matcher.match(program, message, found), found);
  }

  // Both read overloads end here. Each failure adds one to `matched` and one to either `counted`
  // or `while_banned`, so matched is the sum of the two: of 7 failures, if is_banned turns true
  // after the fifth, 5 are counted and 2 are while_banned.
  void count(rule_matcher::result result, const rule_matcher::found& found) {
    switch (result) {
      case rule_matcher::result::failure:
        // A log tells of failures after the fact: those of a peer already
        // banned (its attempts under way when the ban was decided) are no
        // new offence, as a service that asks is_banned first counts none.
        ++matched;
        if (bans.is_banned(found.address)) {
          ++while_banned;
        } else {
          ++counted;
          bans.fail(found.address);
        }
        break;
      case rule_matcher::result::not_an_address:
        ++not_addresses;
        break;
      default:
        break;
    }
  }

  watch settings;
  rule_matcher matcher;
  vornik::fenlock& bans;
  std::unique_ptr<file_follower> file;
  std::unique_ptr<line_splitter> pipe;
#ifdef FENLOCK_WITH_JOURNAL
  std::unique_ptr<vornik::service::journal_reader> journal;
#endif
  // Its counts, as the metrics tell them.
  vornik::service::watch_counts counts() const {
    // The counts are gathered when asked for, from this object and from whichever reader it has.
    // `cut` starts as the journal's own counter, and a file or pipe reader's count is added to it.
    vornik::service::watch_counts c;
    c.failures = matched;
    c.counted = counted;
    c.while_banned = while_banned;
    c.not_addresses = not_addresses;
    c.cut = cut;
    if (file) {
      c.lines = file->lines();
      c.cut += file->cut();
      c.errors = file->counts().errors;
      c.last_error = file->counts().last_error;
      c.lag_bytes = file->lag();
      c.reading = file->position().has_value();
    } else if (pipe) {
      c.lines = pipe->lines();
      c.cut += pipe->cut();
      c.reading = !input_ended;
    }
#ifdef FENLOCK_WITH_JOURNAL
    if (journal) {
      c.lines = journal->counts().entries;
      c.untrusted = journal->counts().untrusted;
      c.errors = journal->counts().errors;
      c.last_error = journal->counts().last_error;
      c.reading = c.last_error.empty();
    }
#endif
    return c;
  }

  std::uint64_t cut = 0;  // journal messages past the line bound
  // The cursor last written to this watch's cursor file. It starts empty, so the first cursor
  // after a start or a reload is written even if the file already holds it.
  std::string saved_cursor;
  bool input_ended = false;  // for standard input
  std::uint64_t counted = 0;
  std::uint64_t matched = 0;
  std::uint64_t while_banned = 0;
  std::uint64_t not_addresses = 0;
};

// A file right under the root needs its own case: for "/x.log" the slash is at 0 and substr would
// give an empty string instead of "/". "/var/log/x.log" gives "/var/log".
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path comes back.
std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The settings file read whole into the manager's settings and fenlockd's;
// false, with each fault told on standard error, when it has faults.
bool read_settings_file(const std::string& path, vornik::_settings& manager_settings,
                        vornik::service::service_settings& service_settings) {
  const std::string text = vornik::internal::read_trusted_file(
      path, "settings file", vornik::internal::settings_file_most);
  // Both readers go over the same text even when the first finds faults, so one run shows them
  // all.
  auto faults = vornik::internal::read_settings_text(text, manager_settings);
  const auto more = vornik::service::read_service_settings(text, service_settings);
  faults.insert(faults.end(), more.begin(), more.end());
  std::stable_sort(faults.begin(), faults.end(),
                   [](const auto& a, const auto& b) { return a.line < b.line; });
  if (!faults.empty()) {
    std::cerr << vornik::internal::faults_text(path, faults) << std::endl;
    return false;
  }
  if (service_settings.watches.empty()) {
    std::cerr << path << ": no [[watch]] sections: nothing to read" << std::endl;
    return false;
  }
  return true;
}

// Owns the ban manager and the watches and runs them from one thread, so the watches' counts and
// the loop's own state need no lock. The manager lives as long as the loop, while the watches are
// torn down and made again at each reload.
class service_loop {
 public:
  service_loop(std::string config_path, vornik::service::service_settings s,
               const vornik::_settings& manager_settings)
      : config(std::move(config_path)),
        settings(std::move(s)),
        manager_text(vornik::settings_text(manager_settings)),
        bans(manager_settings) {
    positions_path = settings.state_directory + "/positions";
    bool found = false;
    saved = vornik::service::read_positions(
        vornik::internal::read_whole_file(positions_path, "positions file", &found));
  }

  // `mask`: the signals it stops or reloads on, blocked in every thread.
  int run(const sigset_t& mask) {
    // Nonblocking, because run reads it until nothing is left.
    const int signals = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0 || !open_sources()) {
      std::cerr << "fenlockd: " << std::strerror(errno) << std::endl;
      return 1;
    }
    double last_look = monotonic_seconds();
    for (;;) {
      // Built afresh each turn, since a reload replaces the inotify descriptor and the journals.
      // Slots 0 to 2 are fixed: poll skips a negative descriptor, so without an input to read slot
      // 2 stays in place and journals still begin at 3.
      std::vector<pollfd> fds = {
          {signals, POLLIN, 0}, {notes, POLLIN, 0}, {reads_input ? 0 : -1, POLLIN, 0}};
#ifdef FENLOCK_WITH_JOURNAL
      for (auto& w : watches) {
        if (w->journal) fds.push_back({w->journal->fd(), POLLIN, 0});
      }
#endif
      // The wait is bounded at 1000 ms so that the look further down happens on quiet logs too. An
      // interrupted poll is not an error and the turn goes on.
      const int ready = ::poll(fds.data(), fds.size(), 1000);
      if (ready < 0 && errno != EINTR) break;
      const double now = monotonic_seconds();
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        bool reload_asked = false;
        // All pending signals are drained first, so several SIGHUPs make one reload, and a stop
        // signal found among them ends the loop without reloading.
        while (::read(signals, &info, sizeof info) == sizeof info) {
          if (info.ssi_signo != SIGHUP) {
            close_sources();
            std::cerr << "fenlockd: stopping" << std::endl;
            return 0;
          }
          reload_asked = true;
        }
        if (reload_asked) {
          reload();
          continue;  // the descriptors polled are others now
        }
      }
      if (fds[1].revents & POLLIN) look_at_events(now);
      // A pipe whose writer has gone may show POLLHUP without POLLIN; read_input must still run
      // then, to see the end.
      if (reads_input != nullptr && (fds[2].revents & (POLLIN | POLLHUP))) {
        if (!read_input(*reads_input)) {
          // The end is kept twice: in the watch for its metrics, and in the loop, which outlives
          // the watches, so that a reload does not start reading the ended input again.
          reads_input->input_ended = true;
          reads_input = nullptr;
          input_ended = true;
          // With no other watch there is nothing left to read, so the service ends with success;
          // otherwise the loop goes on with the rest.
          if (watches.size() == 1) {
            std::cerr << "fenlockd: standard input ended; stopping" << std::endl;
            return 0;
          }
        }
      }
#ifdef FENLOCK_WITH_JOURNAL
      std::size_t at = 3;
      for (auto& w : watches) {
        // `at` moves on only for watches with a journal, in the order they were pushed above. With
        // watches file, journal A, pipe, journal B, slot 3 is A and slot 4 is B. The watches must
        // not change between the poll and this loop.
        if (w->journal && (fds[at++].revents & POLLIN)) w->journal->look();
      }
#endif
      // Events do not bring this forward: after a wake-up at 0.9 s the next poll may wait its full
      // second, so the look can come as late as about 1.9 s after the last.
      if (now - last_look >= 1) {
        // Whatever no event told of: a rotated file's last lines, a
        // directory made since, events lost to an overflow.
        for (auto& w : watches) {
          if (w->file) w->file->look(now);
#ifdef FENLOCK_WITH_JOURNAL
          if (w->journal) w->journal->look();
#endif
        }
        last_look = now;
        write_metrics();
      }
      // Saved after the lines have been matched, so a sudden death in between makes the next start
      // read some lines again instead of missing them. A turn that moved nothing writes nothing.
      save_positions();
    }
    // Reached only when poll fails with something other than an interruption.
    return 1;
  }

 private:
  // Makes each watch of the settings and starts it where it was; false
  // when inotify cannot be had.
  bool open_sources() {
    // Nonblocking, as look_at_events reads until the queue is empty.
    notes = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notes < 0) return false;
    for (watch& w : settings.watches) {
      // Each watch is copied, so `settings.watches` stays whole for the count that reload tells.
      watches.push_back(std::make_unique<watched>(w, settings, bans));
    }
    for (auto& w : watches) {
      if (w->file) {
        const std::string dir = directory_of(w->settings.file);
        // The folder is watched, not the file, so that a file renamed away or created anew under
        // the same name is noticed. Two files in one folder get the same descriptor back, and the
        // map then keeps one entry for both.
        const int wd = inotify_add_watch(notes, dir.c_str(),
                                         IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                             IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB);
        if (wd < 0) {
          std::cerr << "fenlockd: watch " << w->settings.name << ": " << dir << ": "
                    << std::strerror(errno) << "; looked at once a second" << std::endl;
        } else {
          directories[wd] = dir;
        }
        const auto at = saved.find(w->settings.name);
        // A watch is known by its name in the saved positions: one that is new or renamed starts
        // with no position.
        w->file->start(at == saved.end() ? std::nullopt : std::optional(at->second));
        std::cerr << "fenlockd: watch " << w->settings.name << ": following " << w->settings.file
                  << std::endl;
      } else if (w->pipe && !input_ended) {
        // read_input reads until the input would block; on a blocking descriptor its last read
        // would hold up every other source.
        reads_input = w.get();
        ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
        std::cerr << "fenlockd: watch " << w->settings.name << ": reading standard input"
                  << std::endl;
      }
#ifdef FENLOCK_WITH_JOURNAL
      if (w->journal) {
        bool found = false;
        std::string cursor =
            vornik::internal::read_whole_file(cursor_path(*w), "cursor file", &found);
        while (!cursor.empty() && (cursor.back() == '\n')) cursor.pop_back();
        w->journal->start(cursor);
        w->journal->look();
        std::cerr << "fenlockd: watch " << w->settings.name << ": reading the journal" << std::endl;
      }
#endif
    }
    return true;
  }

  // Saves where each watch stands and lets them go.
  void close_sources() {
    // Both writes come before the clear, since they ask the watches for their positions and
    // counts. `saved` then takes the positions last written, which is where open_sources starts
    // the next watches.
    save_positions();
    write_metrics();
    saved = written;
    watches.clear();
    reads_input = nullptr;
    // Descriptor numbers belong to one inotify instance, and a new one may hand out the same
    // numbers for other folders, so the map goes with the instance that is closed.
    directories.clear();
    if (notes >= 0) ::close(notes);
    notes = -1;
  }

  // The settings file read again: its watches and rules taken, each where
  // it was, while the manager keeps every count and ban; a file with faults
  // is refused and the watches go on as they were.
  void reload() {
    // Read into fresh objects, so a refused file leaves the running settings untouched.
    vornik::_settings manager_settings;
    vornik::service::service_settings fresh;
    try {
      if (!read_settings_file(config, manager_settings, fresh)) {
        std::cerr << "fenlockd: SIGHUP: " << config << " refused; the watches go on as they were"
                  << std::endl;
        return;
      }
    } catch (const std::exception& e) {
      std::cerr << "fenlockd: SIGHUP: " << e.what() << "; the watches go on as they were"
                << std::endl;
      return;
    }
    // positions_path is made once, in the constructor, and a saved position or cursor is looked
    // for in the same directory, so a new directory cannot be taken while running.
    if (fresh.state_directory != settings.state_directory) {
      std::cerr << "fenlockd: SIGHUP: [service] state_directory changed: restart fenlockd to "
                   "take it; the watches go on as they were"
                << std::endl;
      return;
    }
    // Only a notice: the new watches are still taken. The comparison is with the settings at
    // start, so the notice comes again at each reload while the file differs from them.
    if (vornik::settings_text(manager_settings) != manager_text) {
      std::cerr << "fenlockd: SIGHUP: the ban manager's settings changed: they take effect at "
                   "fenlockd's next start (which keeps its bans, not its counts)"
                << std::endl;
    }
    // Closed before `settings` is replaced, because the files written on closing take their paths
    // from it.
    close_sources();
    settings = std::move(fresh);
    if (!open_sources()) std::cerr << "fenlockd: " << std::strerror(errno) << std::endl;
    std::cerr << "fenlockd: SIGHUP: " << settings.watches.size() << " watches read again"
              << std::endl;
  }

  void look_at_events(double now) {
    // Aligned because the bytes are read in place as inotify_event records.
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(notes, buffer, sizeof buffer);
      if (n <= 0) return;
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        // Records vary in length: `len` counts the name with its padding. For "auth.log", 9 bytes
        // with the null are padded to 16, so with the 16-byte header the next record is 32 bytes
        // on.
        p += sizeof(inotify_event) + e->len;
        const auto dir = directories.find(e->wd);
        // An overflow record belongs to no folder and means that events were lost, so every
        // followed file is looked at. Otherwise both folder and name must match; an event on the
        // folder itself has no name and is passed over.
        const bool overflow = (e->mask & IN_Q_OVERFLOW) != 0;
        for (auto& w : watches) {
          if (!w->file) continue;
          if (overflow || (dir != directories.end() && e->len > 0 &&
                           dir->second == directory_of(w->settings.file) &&
                           base_of(w->settings.file) == e->name)) {
            w->file->look(now);
          }
        }
      }
    }
  }

  // False at the input's end.
  bool read_input(watched& w) {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n > 0) {
        w.pipe->feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        continue;
      }
      // Only an interruption is tried again. A would-block means that all input so far is taken; a
      // read of 0 bytes or another error counts as the end.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }

  // Each watch's counts for node_exporter's textfile collector and `fenlock
  // status`, in the state directory, when they changed.
  void write_metrics() {
    std::vector<std::pair<std::string, vornik::service::watch_counts>> all;
    for (auto& w : watches) all.emplace_back(w->settings.name, w->counts());
    const std::string text = vornik::service::format_watch_metrics(all);
    // metrics_written changes only after a successful write, so a failed one is tried again at the
    // next look, while the same error text is not repeated.
    if (text == metrics_written) return;
    std::string error;
    if (vornik::internal::replace_file(settings.state_directory + "/watches.prom", text, error,
                                       0644)) {
      metrics_written = text;
    } else if (error != last_save_error) {
      std::cerr << "fenlockd: " << error << std::endl;
      last_save_error = error;
    }
  }

  std::string cursor_path(const watched& w) const {
    return settings.state_directory + "/" + w.settings.name + ".cursor";
  }

  void save_positions() {
#ifdef FENLOCK_WITH_JOURNAL
    for (auto& w : watches) {
      // Each journal watch has its own cursor file, unlike the followed files, which share the
      // positions file. saved_cursor moves only on success, so a failed write is tried again next
      // turn.
      if (!w->journal || w->journal->cursor() == w->saved_cursor) continue;
      std::string error;
      if (vornik::internal::replace_file(cursor_path(*w), w->journal->cursor() + "\n", error)) {
        w->saved_cursor = w->journal->cursor();
      } else if (error != last_save_error) {
        std::cerr << "fenlockd: " << error << std::endl;
        last_save_error = error;
      }
    }
#endif
    // The whole map is built and written each time, so a name that no longer has a watch, or whose
    // file has no position yet, drops out of the positions file.
    vornik::service::positions now;
    for (auto& w : watches) {
      if (!w->file) continue;
      if (const auto at = w->file->position()) now[w->settings.name] = *at;
    }
    if (now == written) return;
    std::string error;
    if (!vornik::internal::replace_file(positions_path, vornik::service::format_positions(now),
                                        error)) {
      if (error != last_save_error) std::cerr << "fenlockd: " << error << std::endl;
      last_save_error = error;
      return;
    }
    // Cleared once a write succeeds, so that the same error is told again if it comes back later.
    last_save_error.clear();
    written = now;
  }

  const std::string config;
  vornik::service::service_settings settings;
  const std::string manager_text;  // the manager's settings, to tell a reload's change
  // Declared before `watches`, so it is destroyed after them: each watched holds a reference to
  // it.
  vornik::fenlock bans;
  std::vector<std::unique_ptr<watched>> watches;
  int notes = -1;                          // inotify, on the followed files' folders
  std::map<int, std::string> directories;  // inotify's watch descriptor: the folder
  watched* reads_input = nullptr;
  bool input_ended = false;
  std::string positions_path;
  // `saved` is where open_sources starts the watches; `written` is what this process last put in
  // the positions file, compared to skip needless writes.
  vornik::service::positions saved, written;
  std::string last_save_error;
  std::string metrics_written;
};

}  // namespace

int main(int argc, char** argv) {
  std::string config = "/etc/fenlock/fenlock.toml";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      std::cout << help;
      return 0;
    }
    if (a == "--version") {
      std::cout << "fenlockd " << FENLOCK_VERSION << std::endl;
      return 0;
    }
    // A --config with nothing after it falls to the else branch and is refused like an unknown
    // option. The exit status is 2 for bad arguments, 3 for a refused settings file and 1 for a
    // failure while starting or running.
    if (a == "--config" && i + 1 < argc) {
      config = argv[++i];
    } else {
      std::cerr << "fenlockd: " << a << ": not an option\n" << help;
      return 2;
    }
  }
  // Blocked before the manager's threads start, so that they inherit it
  // and the signals come only to the loop's signalfd.
  sigset_t mask;
  sigemptyset(&mask);
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, s);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  try {
    vornik::_settings manager_settings;
    vornik::service::service_settings service_settings;
    if (!read_settings_file(config, manager_settings, service_settings)) return 3;
    // Each event told on standard error (the journal, under systemd): the
    // operator's record of what was banned and why a ban failed.
    manager_settings.on_event = [](const vornik::_event& e) {
      std::string line = std::string("fenlockd: ") + vornik::event_kind_name(e.kind);
      if (!e.ip.empty()) line += " " + e.ip;
      if (e.seconds != 0) line += " for " + std::to_string(e.seconds) + " s";
      if (!e.reply.empty()) {
        std::string reply = e.reply;
        for (char& c : reply) {
          // Line breaks in a reply become spaces, so each event stays on one line: "a\nb" is told
          // as "a b".
          if (c == '\n' || c == '\r') c = ' ';
        }
        line += ": " + reply;
      }
      // The newline is joined on first, so the line goes out in one insertion and is less likely
      // to mix with what another thread writes.
      std::cerr << line + "\n" << std::flush;
    };
    service_loop loop(config, std::move(service_settings), manager_settings);
    return loop.run(mask);
  } catch (const std::exception& e) {
    std::cerr << "fenlockd: " << e.what() << std::endl;
    return 1;
  }
}
