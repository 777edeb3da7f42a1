/*
 * Turns the TOML text of the settings into service_settings, and separately tests whether the
 * watched files can be opened. A reader object lives for one call and collects faults while it
 * goes through the service table, then the rules, then the watches; that order matters because a
 * watch looks its rules up among those already accepted. A rule or watch is added to the results
 * only after its own checks and a trial compilation pass. The caller's settings are replaced only
 * when the fault list ends empty.
 */
#include "watch_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "rule_matcher.hpp"

// Both macros configure toml++ and have effect only when defined before its header is included.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace vornik {
namespace service {

namespace {

using internal::settings_fault;

unsigned line_of(const toml::node& n) { return n.source().begin.line; }

// Accepts 1 to 64 bytes. The ranges are compared directly, so the locale has no influence.
bool good_name(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// One reading of one text's service sections, gathering every fault.
class reader {
 public:
  // Shared by all the methods below; a single entry is enough to keep the whole result from the
  // caller.
  std::vector<settings_fault> faults;

  void fault(unsigned line, const std::string& key, const std::string& why) {
    faults.push_back({line, key, why});
  }

  // A text member, or a list of texts; false (with a fault) for another type.
  bool texts(const toml::node& n, const std::string& key, std::vector<std::string>& out) {
    // A lone text is appended as a list of one would be. Appending, not replacing, lets "rule" and
    // "rules" in one watch add up.
    if (const auto* t = n.as_string()) {
      out.push_back(t->get());
      return true;
    }
    const toml::array* list = n.as_array();
    if (list == nullptr) {
      fault(line_of(n), key, "must be a text or a list of texts");
      return false;
    }
    for (const toml::node& e : *list) {
      const auto* t = e.as_string();
      if (t == nullptr) {
        fault(line_of(e), key, "must be a list of texts");
        return false;
      }
      out.push_back(t->get());
    }
    // An empty list also ends here and adds nothing, so callers that need an entry test for
    // emptiness themselves.
    return true;
  }

  // An absolute path into `out`, or a fault.
  void absolute_path(const toml::node& v, const std::string& key, std::string& out) {
    const auto* text = v.as_string();
    if (text == nullptr || text->get().empty() || text->get().front() != '/') {
      fault(line_of(v), key, "must be an absolute path");
    } else {
      out = text->get();
    }
  }

  void read_service(const toml::node& n, service_settings& s) {
    const toml::table* t = n.as_table();
    if (t == nullptr) return fault(line_of(n), "service", "must be a table");
    for (const auto& [k, v] : *t) {
      const std::string key = "service." + std::string(k.str());
      if (k.str() == "state_directory") {
        absolute_path(v, key, s.state_directory);
      } else if (k.str() == "journal_directory") {
        absolute_path(v, key, s.journal_directory);
      } else if (k.str() == "line_most") {
        const auto* i = v.as_integer();
        // The range is tested on the signed value, before the cast, since a negative number would
        // become a huge size_t.
        if (i == nullptr || i->get() < 256 || i->get() > (1 << 20)) {
          fault(line_of(v), key, "must be a whole number from 256 to 1048576");
        } else {
          s.line_most = static_cast<std::size_t>(i->get());
        }
      } else {
        fault(line_of(v), key, "unknown key");
      }
    }
  }

  // Goes through the keys first, so that one bad value does not hide the next, then checks the
  // rule as a whole and stops at the first fault there. Checks that need several keys wait until
  // after the loop because a toml::table iterates in key order, not in the order written.
  void read_rule(const toml::table& t, unsigned line, std::vector<log_rule>& rules) {
    log_rule r;
    for (const auto& [k, v] : t) {
      const std::string key = "rule." + std::string(k.str());
      if (k.str() == "name") {
        const auto* text = v.as_string();
        if (text == nullptr || !good_name(text->get())) {
          fault(line_of(v), key, "must be a name of a-z, 0-9, - and _");
        } else {
          r.name = text->get();
        }
      } else if (k.str() == "counts") {
        if (const auto* text = v.as_string())
          r.counts = text->get();
        else
          fault(line_of(v), key, "must be a text");
      } else if (k.str() == "programs") {
        texts(v, key, r.programs);
      } else if (k.str() == "units") {
        texts(v, key, r.units);
      } else if (k.str() == "failures") {
        texts(v, key, r.failures);
      } else {
        fault(line_of(v), key, "unknown key");
      }
    }
    if (r.name.empty()) return fault(line, "rule.name", "must be given");
    // read_watch searches the file's own rules before the ready ones, so without this test an own
    // rule could silently take a ready rule's place.
    if (ready_rule(r.name) != nullptr) {
      return fault(line, "rule.name", r.name + " is a ready rule's name");
    }
    for (const log_rule& other : rules) {
      if (other.name == r.name) return fault(line, "rule.name", r.name + " is given twice");
    }
    if (r.failures.empty()) return fault(line, "rule.failures", "must be given");
    try {
      // Built only for the exception its constructor throws on a bad pattern; the matcher itself
      // is dropped at once.
      rule_matcher check({r});
    } catch (const std::invalid_argument& e) {
      return fault(line, "rule.failures", e.what());
    }
    rules.push_back(r);
  }

  // Collects the keys, then settles what depends on more than one of them: the source, the rules,
  // the default name and the journal's units. The watch gets copies of its rules, so it does not
  // depend on `own` afterwards.
  void read_watch(const toml::table& t, unsigned line, const std::vector<log_rule>& own,
                  service_settings& s) {
    watch w;
    w.line = line;
    int sources = 0;
    bool units_given = false;
    std::vector<std::string> rule_names;
    for (const auto& [k, v] : t) {
      const std::string key = "watch." + std::string(k.str());
      if (k.str() == "name") {
        const auto* text = v.as_string();
        if (text == nullptr || !good_name(text->get())) {
          fault(line_of(v), key, "must be a name of a-z, 0-9, - and _");
        } else {
          w.name = text->get();
        }
      } else if (k.str() == "rule" || k.str() == "rules") {
        texts(v, key, rule_names);
      } else if (k.str() == "file") {
        // Counted even when the value is then refused, so that a bad path is not also told as a
        // missing source.
        ++sources;
        const auto* text = v.as_string();
        // A path ending in '/' can only name a directory, so it is refused without touching the
        // disk.
        if (text == nullptr || text->get().empty() || text->get().front() != '/' ||
            text->get().back() == '/') {
          fault(line_of(v), key, "must be a file's absolute path");
        } else {
          w.source = source_kind::file;
          w.file = text->get();
        }
      } else if (k.str() == "pipe") {
        ++sources;
        const auto* b = v.as_boolean();
        if (b == nullptr || !b->get()) fault(line_of(v), key, "must be true (standard input)");
        w.source = source_kind::pipe;
      } else if (k.str() == "journal") {
        ++sources;
        w.source = source_kind::journal;
        // With true the units are left to the rules; a text or a list names them here.
        if (const auto* b = v.as_boolean()) {
          if (!b->get()) fault(line_of(v), key, "must be true, or the units to read");
        } else {
          units_given = texts(v, key, w.units);
        }
#ifndef FENLOCK_WITH_JOURNAL
        fault(line_of(v), key, "this build reads no journal (it was built without libsystemd)");
#endif
      } else {
        fault(line_of(v), key, "unknown key");
      }
    }
    // Both none and several are refused: a watch with "file" and "journal" counts 2.
    if (sources != 1) {
      return fault(line, "watch", "must name one source: file, pipe or journal");
    }
    if (rule_names.empty()) return fault(line, "watch.rule", "must be given");
    for (const std::string& name : rule_names) {
      const auto mine =
          std::find_if(own.begin(), own.end(), [&](const log_rule& r) { return r.name == name; });
      if (mine != own.end()) {
        w.rules.push_back(*mine);
      } else if (const log_rule* ready = ready_rule(name)) {
        w.rules.push_back(*ready);
      } else {
        return fault(line, "watch.rule", "no rule is called " + name);
      }
    }
    // Must come before the search for duplicates: two unnamed watches whose first rule is "sshd"
    // are both called "sshd", and the second is refused until one is given a name.
    if (w.name.empty()) w.name = rule_names.front();
    if (w.source == source_kind::journal) {
      for (const log_rule& r : w.rules) {
        if (r.programs.empty()) {
          return fault(line, "watch.journal", "rule " + r.name + " reads no program's messages");
        }
        // Units written in the watch replace those of its rules. Otherwise the rules' units are
        // joined: rules with units a and b give a, b.
        if (!units_given) w.units.insert(w.units.end(), r.units.begin(), r.units.end());
      }
      if (w.units.empty()) {
        return fault(line, "watch.journal", "names no unit, and its rules none");
      }
    }
    for (const watch& other : s.watches) {
      if (other.name == w.name) return fault(line, "watch.name", w.name + " is given twice");
    }
    try {
      // Own rules were compiled one by one in read_rule; here the watch's whole set, ready rules
      // included, is compiled together, as one matcher takes it.
      rule_matcher check(w.rules);
    } catch (const std::invalid_argument& e) {
      return fault(line, "watch.rule", e.what());
    }
    s.watches.push_back(w);
  }

  // The tables of an array of tables `name`, each with its line.
  template <typename F>
  void each_table(const toml::table& root, const char* name, F&& read) {
    // A missing section is no fault. A single-bracket [watch] is a table and not an array, so it
    // is told to use double brackets.
    const toml::node* n = root.get(name);
    if (n == nullptr) return;
    const toml::array* list = n->as_array();
    if (list == nullptr)
      return fault(line_of(*n), name, std::string("must be written [[") + name + "]]");
    for (const toml::node& e : *list) {
      const toml::table* t = e.as_table();
      if (t == nullptr)
        fault(line_of(e), name, std::string("must be written [[") + name + "]]");
      else
        read(*t, line_of(e));
    }
  }
};

}  // namespace

std::vector<settings_fault> read_service_settings(const std::string& text, service_settings& out) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The parser throws at its first syntax error and leaves no tree to read, so this fault is
    // returned alone, with no key.
    return {{e.source().begin.line, "", std::string(e.description())}};
  }
  reader r;
  service_settings s;
  if (const toml::node* n = root.get("service")) r.read_service(*n, s);
  std::vector<log_rule> own;
  // All rules are read before any watch, so a [[watch]] may name a [[rule]] written further down.
  r.each_table(root, "rule",
               [&](const toml::table& t, unsigned line) { r.read_rule(t, line, own); });
  r.each_table(root, "watch",
               [&](const toml::table& t, unsigned line) { r.read_watch(t, line, own, s); });
  const auto pipes = std::count_if(s.watches.begin(), s.watches.end(),
                                   [](const watch& w) { return w.source == source_kind::pipe; });
  if (pipes > 1) r.fault(0, "watch.pipe", "only one watch can read standard input");
  // Sections are read by kind, not by position, so the faults need sorting; the stable sort keeps
  // those of one line in the order found.
  std::stable_sort(r.faults.begin(), r.faults.end(),
                   [](const auto& a, const auto& b) { return a.line < b.line; });
  if (r.faults.empty()) out = s;
  return r.faults;
}

std::vector<settings_fault> unreadable_sources(const service_settings& s) {
  std::vector<settings_fault> faults;
  for (const watch& w : s.watches) {
    if (w.source != source_kind::file) continue;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    const int fd = ::open(w.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      if (errno != ENOENT)
        faults.push_back({w.line, "watch.file", w.file + ": " + std::strerror(errno)});
      continue;
    }
    struct stat st {};
    // A directory or device can open without error, so the type is checked too, on the descriptor,
    // which is certain to be what was opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      faults.push_back({w.line, "watch.file", w.file + ": not a regular file"});
    }
    ::close(fd);
  }
  return faults;
}

}  // namespace service
}  // namespace vornik
