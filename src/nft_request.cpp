// The nft helper's request reader: a strict reading of the per-command
// path's own words, and nft's text written back from what was read.
#include "nft_request.hpp"

#include <algorithm>
#include <charconv>

#include "networks.hpp"
#include "nftables.hpp"

namespace vornik {
namespace internal {
namespace {

// Takes `word` and the space after it off the front of `rest`; false when
// `rest` does not start so.
bool take(std::string_view& rest, std::string_view word) {
  if (rest.size() < word.size() + 1 || rest.substr(0, word.size()) != word ||
      rest[word.size()] != ' ') {
    return false;
  }
  rest.remove_prefix(word.size() + 1);
  return true;
}

// The next word of `rest`, up to a space or the end, taken off.
std::string_view next_word(std::string_view& rest) {
  const std::size_t end = std::min(rest.find(' '), rest.size());
  const std::string_view word = rest.substr(0, end);
  rest.remove_prefix(std::min(end + 1, rest.size()));
  return word;
}

const char* const set_names[] = {"ban4", "ban6", "net4", "net6"};

// Whether a ban of `n` could cut this host off from itself: it holds an
// address of 127.0.0.0/8 or ::1.
bool holds_loopback(const net& n) {
  static const networks loopback({"127.0.0.0/8", "::1"});
  return loopback.overlaps(n);
}

// Reads `word` as an element of `set`: an address or network of its family,
// written as the firewall names it.
bool read_element(std::string_view word, const std::string& set, const nft_lengths& lengths,
                  net& out, std::string& why) {
  const std::string text(word);
  const bool network = set[0] == 'n', four = set[3] == '4';
  bool ok;
  if (network) {
    ok = read_network(text, out) && net_text(out) == text && out.v4() == four;
    if (ok) {
      const std::vector<unsigned>& allowed = four ? lengths.net4 : lengths.net6;
      const unsigned length = four ? out.length - 96u : out.length;
      ok = std::find(allowed.begin(), allowed.end(), length) != allowed.end();
    }
  } else {
    ok = read_address(text, out) && address_text(out) == text && out.v4() == four;
  }
  if (!ok) {
    why = "not an element of " + set + ": " + text.substr(0, 64);
    return false;
  }
  // The peer check is the library's, made again here where the privilege
  // is: never an address that is no peer's source (unspecified, broadcast,
  // multicast; for a network, its first address), never loopback.
  if (!is_peer(out) || holds_loopback(out)) {
    why = "not a peer's address: " + text;
    return false;
  }
  return true;
}

// Reads "{ A , B }", each element by `element`, then the end of `rest`
// (`followed` false) or " ; " (`followed` true); false with `why`.
template <typename Element>
bool read_list(std::string_view& rest, std::string& why, const Element& element, bool& followed) {
  if (!take(rest, "{")) {
    why = "no element list";
    return false;
  }
  for (;;) {
    if (!element(rest)) return false;
    if (rest.substr(0, 2) == ", ") {
      rest.remove_prefix(2);
      continue;
    }
    followed = rest.substr(0, 4) == "} ; ";
    if (rest == "}" || followed) {
      rest.remove_prefix(rest.size() == 1 ? 1 : 4);
      return true;
    }
    why = "the element list does not end with }";
    return false;
  }
}

// Reads "delete element inet fenlock SET " or the same with "add", setting
// `set` (which must equal it when not empty).
bool read_head(std::string_view& rest, std::string_view verb, std::string& set, std::string& why) {
  if (!take(rest, verb) || !take(rest, "element") || !take(rest, "inet") ||
      !take(rest, "fenlock")) {
    why = "not a request of the helper's";
    return false;
  }
  const std::string_view name = next_word(rest);
  if (std::find(std::begin(set_names), std::end(set_names), name) == std::end(set_names)) {
    why = "not a set of the library's: " + std::string(name.substr(0, 64));
    return false;
  }
  if (!set.empty() && set != name) {
    why = "the deletes and the adds are of two sets";
    return false;
  }
  set = std::string(name);
  return true;
}

// Reads one deleted element's word of `rest` and the space after it.
bool read_deleted(std::string_view& rest, const std::string& set, const nft_lengths& lengths,
                  std::vector<net>& into, std::string& why) {
  const std::string_view word = next_word(rest);
  net n;
  if (!read_element(word, set, lengths, n, why)) return false;
  into.push_back(n);
  return true;
}

}  // namespace

bool read_lengths(const std::string& text, unsigned width, std::vector<unsigned>& lengths) {
  lengths.clear();
  if (text == "-") return true;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(','), rest.size());
    const std::string_view part = rest.substr(0, end);
    unsigned n = 0;
    const auto r = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || part[0] == '0' || r.ec != std::errc() ||
        r.ptr != part.data() + part.size() || n == 0 || n >= width) {
      return false;
    }
    lengths.push_back(n);
    rest.remove_prefix(end);
    if (!rest.empty()) {
      rest.remove_prefix(1);
      if (rest.empty()) return false;  // a comma at the end
    }
  }
  return !lengths.empty();
}

bool read_nft_request(std::string_view line, const nft_lengths& lengths,
                      const std::string& setup_file, nft_request& request, std::string& why) {
  request = nft_request();
  why.clear();
  if (line == "-j list table inet fenlock") {
    request.what = nft_request::kind::list;
    return true;
  }
  if (line == "list counter inet fenlock dropped") {
    request.what = nft_request::kind::counter;
    return true;
  }
  if (line.substr(0, 3) == "-f ") {
    if (line.substr(3) != setup_file) {
      why = "not the helper's setup file";
      return false;
    }
    request.what = nft_request::kind::setup;
    return true;
  }
  std::string_view rest = line;
  const auto deleted = [&](std::string_view& r) {
    return read_deleted(r, request.set, lengths, request.deletes, why);
  };
  bool followed = false;
  if (rest.substr(0, 7) == "delete ") {
    // Deletes alone, or the renewals before an add of the same set.
    if (!read_head(rest, "delete", request.set, why) || !read_list(rest, why, deleted, followed)) {
      return false;
    }
    if (!followed) {
      request.what = nft_request::kind::remove;
      return true;
    }
    if (!read_head(rest, "add", request.set, why)) return false;
  } else if (!read_head(rest, "add", request.set, why)) {
    return false;
  }
  request.what = nft_request::kind::add;
  const auto added = [&](std::string_view& r) {
    nft_request_element e;
    if (!read_element(next_word(r), request.set, lengths, e.address, why)) return false;
    if (r.substr(0, 8) == "timeout ") {
      r.remove_prefix(8);
      const std::string_view t = next_word(r);
      std::int64_t seconds = 0;
      const auto got = std::from_chars(t.data(), t.data() + t.size(), seconds);
      if (t.size() < 2 || t[0] == '0' || got.ec != std::errc() ||
          got.ptr + 1 != t.data() + t.size() || *got.ptr != 's' || seconds < 1 ||
          seconds > nft_longest_timeout) {
        why = "not a timeout from 1 s to " + std::to_string(nft_longest_timeout) + " s";
        return false;
      }
      e.timeout = seconds;
    }
    request.adds.push_back(e);
    return true;
  };
  if (!read_list(rest, why, added, followed)) return false;
  if (followed) {
    why = "a command after the adds";
    return false;
  }
  return true;
}

std::string nft_request_text(const nft_request& request) {
  switch (request.what) {
    case nft_request::kind::list:
      return "list table inet fenlock";
    case nft_request::kind::counter:
      return "list counter inet fenlock dropped";
    case nft_request::kind::setup:
      return {};
    case nft_request::kind::add:
    case nft_request::kind::remove:
      break;
  }
  const bool network = request.set[0] == 'n';
  const auto text = [network](const net& n) { return network ? net_text(n) : address_text(n); };
  std::string out;
  out.reserve(64 + 48 * (request.deletes.size() + request.adds.size()));
  if (!request.deletes.empty()) {
    out += "delete element inet fenlock " + request.set + " {";
    for (std::size_t i = 0; i < request.deletes.size(); ++i) {
      out += i == 0 ? " " : " , ";
      out += text(request.deletes[i]);
    }
    out += " }";
    if (request.what == nft_request::kind::remove) return out;
    out += " ; ";
  }
  out += "add element inet fenlock " + request.set + " {";
  for (std::size_t i = 0; i < request.adds.size(); ++i) {
    out += i == 0 ? " " : " , ";
    out += text(request.adds[i].address);
    if (request.adds[i].timeout > 0) {
      out += " timeout " + std::to_string(request.adds[i].timeout) + 's';
    }
  }
  out += " }";
  return out;
}

}  // namespace internal
}  // namespace vornik
