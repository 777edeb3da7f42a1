// The nftables path's command lines and the meaning of nft's answers.
#include "nftables.hpp"

#include <cstdio>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "firewall.hpp"
#include "json.hpp"

namespace vornik {
namespace internal {
namespace {

const char* const nft = "sudo -n /usr/sbin/nft ";
// The longest command made, in bytes.
std::size_t most_command_bytes() {
  static const std::size_t most = [] {
    const long system = ::sysconf(_SC_ARG_MAX);
    return std::min<std::size_t>(1000000,
                                 system > 0 ? static_cast<std::size_t>(system) / 2 : 100000);
  }();
  return most;
}

const std::size_t most_argument_bytes = 64 * 1024;

// Addresses go in the hash sets ban4 and ban6, networks in the interval sets
// net4 and net6.
const char* const sets[] = {"ban4", "ban6", "net4", "net6"};

const char* set_of(const std::string& address) {
  const bool six = address.find(':') != std::string::npos;
  return address.find('/') == std::string::npos ? (six ? sets[1] : sets[0])
                                                : (six ? sets[3] : sets[2]);
}

// How many digits `n`, at least 1, is written with.
std::size_t digits(std::int64_t n) {
  std::size_t d = 1;
  for (; n >= 10; n /= 10) ++d;
  return d;
}

}  // namespace

std::vector<nft_batch> nft_batches(std::vector<nft_element> adds,
                                   const std::vector<std::string>& renewed,
                                   std::size_t most_elements) {
  const std::unordered_set<std::string> renew(renewed.begin(), renewed.end());
  std::vector<nft_batch> out;
  for (const char* set : sets) {
    nft_batch batch;
    std::size_t size = 120;  // the command's own words
    for (nft_element& e : adds) {
      if (set_of(e.address) != set) continue;
      const bool again = !renew.empty() && renew.count(e.address) > 0;
      // " , A timeout Ts", and " , A" among the deletes when renewed.
      const std::size_t more =
          3 + e.address.size() + 9 + digits(e.timeout) + 1 + (again ? e.address.size() + 3 : 0);
      if (!batch.adds.empty() &&
          (size + more > most_command_bytes() || batch.adds.size() >= most_elements)) {
        out.push_back(std::move(batch));
        batch = nft_batch();
        size = 120;
      }
      if (again) batch.renewed.push_back(e.address);
      batch.adds.push_back(std::move(e));
      size += more;
    }
    if (!batch.adds.empty()) out.push_back(std::move(batch));
  }
  return out;
}

std::string nft_add_command(const nft_batch& batch) {
  if (batch.adds.empty()) return {};
  const std::string set = std::string("inet fenlock ") + set_of(batch.adds.front().address);
  std::string command = nft;
  if (!batch.renewed.empty()) {
    command += "delete element " + set + " {";
    for (std::size_t i = 0; i < batch.renewed.size(); ++i) {
      command += (i == 0 ? " " : " , ") + batch.renewed[i];
    }
    command += " } ; ";
  }
  command += "add element " + set + " {";
  command.reserve(command.size() + batch.adds.size() * 48);
  for (std::size_t i = 0; i < batch.adds.size(); ++i) {
    command += i == 0 ? " " : " , ";
    command += batch.adds[i].address;
    if (batch.adds[i].timeout <= nft_longest_timeout) {
      char seconds[24];
      const auto end = std::to_chars(seconds, seconds + sizeof seconds, batch.adds[i].timeout).ptr;
      command += " timeout ";
      command.append(seconds, end);
      command += 's';
    }
  }
  command += " }";
  return command;
}

std::vector<std::string> nft_words(const std::string& command) {
  const std::string program = "/usr/sbin/nft ";
  const std::size_t at = command.find(program);
  if (at == std::string::npos) return words_of(command);
  std::size_t from = at + program.size();
  std::vector<std::string> out = words_of(command.substr(0, from));
  if (command.compare(from, 4, "add ") != 0 && command.compare(from, 7, "delete ") != 0) {
    const std::vector<std::string> rest = words_of(command.substr(from));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  // The rest in pieces that end at a space, the space left out.
  while (from < command.size()) {
    std::size_t end = command.size();
    if (end - from > most_argument_bytes) {
      end = command.rfind(' ', from + most_argument_bytes);
      if (end == std::string::npos || end <= from) end = command.find(' ', from);
      if (end == std::string::npos) end = command.size();
    }
    out.push_back(command.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

std::string nft_delete_command(const std::string& address) {
  return std::string(nft) + "delete element inet fenlock " + set_of(address) + " { " + address +
         " }";
}

std::string nft_setup_command(const std::string& file) { return std::string(nft) + "-f " + file; }

std::string nft_counter_command() { return std::string(nft) + "list counter inet fenlock dropped"; }

std::string nft_list_command() { return std::string(nft) + "-j list table inet fenlock"; }

namespace {

// An element's value as nft -j gives it: "192.0.2.1", or
// {"prefix": {"addr": "2001:db8:1::", "len": 48}}; with a timeout, inside
// {"elem": {"val": ..., "timeout": T, "expires": E}}. Empty for any other.
std::string element_text(const json& e) {
  const json* v = &e;
  if (const json* elem = e.find("elem")) {
    v = elem->find("val");
    if (v == nullptr) return {};
  }
  if (v->type == json::kind::string) return firewall_address(v->text);
  const json* prefix = v->find("prefix");
  if (prefix == nullptr) return {};
  const json* addr = prefix->find("addr");
  const json* len = prefix->find("len");
  // A length is a whole number of bits, 0 to 128.
  if (addr == nullptr || len == nullptr || len->type != json::kind::number ||
      !(len->number >= 0 && len->number <= 128) ||
      len->number != static_cast<double>(static_cast<int>(len->number))) {
    return {};
  }
  return firewall_address(addr->str() + "/" + std::to_string(static_cast<int>(len->number)));
}

// Whether `rule`'s expressions match a source address in `set` and drop.
bool drops(const json& rule, const std::string& set) {
  const json* expr = rule.find("expr");
  if (expr == nullptr) return false;
  bool matches = false, drop = false;
  for (const json& x : expr->items) {
    if (const json* m = x.find("match")) {
      const json* right = m->find("right");
      matches = matches || (right != nullptr && right->str() == "@" + set);
    }
    drop = drop || x.find("drop") != nullptr;
  }
  return matches && drop;
}

}  // namespace

bool read_nft_table(const std::string& answer, nft_table& table) {
  table = nft_table();
  json doc;
  if (!read_json(answer, doc)) return false;
  const json* items = doc.find("nftables");
  if (items == nullptr || items->type != json::kind::array) return false;
  static const char* const sets[] = {"ban4", "ban6", "net4", "net6"};
  bool set_seen[4] = {}, set_dropped[4] = {};
  bool hooked = false;
  for (const json& item : items->items) {
    if (const json* set = item.find("set")) {
      for (int i = 0; i < 4; ++i) {
        if (set->find("name") == nullptr || set->find("name")->str() != sets[i]) continue;
        set_seen[i] = true;
        if (const json* elems = set->find("elem")) {
          for (const json& e : elems->items) {
            std::string text = element_text(e);
            if (!text.empty()) table.elements.insert(std::move(text));
          }
        }
      }
    } else if (const json* chain = item.find("chain")) {
      const json* name = chain->find("name");
      const json* hook = chain->find("hook");
      const json* prio = chain->find("prio");
      if (name != nullptr && name->str() == "input" && hook != nullptr && hook->str() == "input" &&
          prio != nullptr && prio->type == json::kind::number && prio->number < 0) {
        hooked = true;
      }
    } else if (const json* rule = item.find("rule")) {
      const json* chain_name = rule->find("chain");
      if (chain_name == nullptr || chain_name->str() != "input") continue;
      for (int i = 0; i < 4; ++i) set_dropped[i] = set_dropped[i] || drops(*rule, sets[i]);
    }
  }
  table.sets = set_seen[0] && set_seen[1] && set_seen[2] && set_seen[3];
  table.rules = hooked && set_dropped[0] && set_dropped[1] && set_dropped[2] && set_dropped[3];
  return true;
}

// nft 1.0.6 answers:
//   table inet fenlock {
//   	counter dropped {
//   		packets 12 bytes 720
//   	}
//   }
bool read_nft_counter(const std::string& answer, std::uint64_t& packets, std::uint64_t& bytes) {
  const std::size_t at = answer.find("packets ");
  if (at == std::string::npos) return false;
  unsigned long long p = 0, b = 0;
  char end = 0;
  if (std::sscanf(answer.c_str() + at, "packets %llu bytes %llu%c", &p, &b, &end) != 3 ||
      end != '\n') {
    return false;
  }
  packets = p;
  bytes = b;
  return true;
}

// nft 1.0.6 writes, for a missing element:
//   Error: Could not process rule: No such file or directory
//   delete element inet fenlock ban4 { 192.0.2.3 , 192.0.2.1 }
//                                      ^^^^^^^^^
// and for a missing table or set "Error: No such file or directory" with the
// command and the table's or set's name marked the same way.
// An interval set's missing element is told as
//   Error: element does not exist
// with the command and the element marked the same way.
nft_answer judge_nft(const command_result& result, std::string& element) {
  element.clear();
  if (result.exit_status == 0 && !result.timed_out) return nft_answer::done;
  if (result.timed_out) return nft_answer::failed;
  const std::string& e = result.errors;
  std::string missing_element = "Error: Could not process rule: No such file or directory\n";
  if (e.rfind(missing_element, 0) != 0) missing_element = "Error: element does not exist\n";
  if (e.rfind(missing_element, 0) == 0) {
    const std::size_t line = missing_element.size();
    const std::size_t line_end = e.find('\n', line);
    if (line_end == std::string::npos) return nft_answer::element_missing;
    const std::size_t caret = e.find('^', line_end + 1);
    const std::size_t at = caret - (line_end + 1);
    if (caret == std::string::npos || line + at >= line_end) return nft_answer::element_missing;
    const std::size_t end = e.find_first_of(" ,\n", line + at);
    element = e.substr(line + at, end - (line + at));
    return nft_answer::element_missing;
  }
  // A set missing from a table that an older setup file made gets a hint:
  // "Error: No such file or directory; did you mean set ...".
  if (e.rfind("Error: No such file or directory\n", 0) == 0 ||
      e.rfind("Error: No such file or directory;", 0) == 0) {
    return nft_answer::table_missing;
  }
  return nft_answer::failed;
}

}  // namespace internal
}  // namespace vornik
