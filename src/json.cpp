// A recursive-descent reader of JSON (RFC 8259).
#include "json.hpp"

#include <charconv>

namespace vornik {
namespace internal {
namespace {

// The outermost value is at depth 0 and one at depth 64 is still read. The bound keeps hostile or
// broken nesting from using up the stack, since each level is a recursive call.
constexpr int most_depth = 64;

// A single forward pass over the text, which must outlive the reader because only pointers into it
// are kept. Each method starts at the first character of its token and, on success, leaves p just
// past its end. On false, p and the tree are left half way, so callers give up at once and nothing
// is tried again.
class reader {
 public:
  explicit reader(const std::string& text) : p(text.data()), end(text.data() + text.size()) {}

  bool whole(json& v) {
    if (!value(v, 0)) return false;
    space();
    return p == end;
  }

 private:
  void space() {
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }

  // What follows the word is not looked at: in "truex" the x is left for the caller, which finds
  // no comma, bracket or end there and fails.
  bool word(const char* w) {
    for (; *w != '\0'; ++w, ++p) {
      if (p == end || *p != *w) return false;
    }
    return true;
  }

  bool value(json& v, int depth) {
    if (depth > most_depth) return false;
    space();
    if (p == end) return false;
    switch (*p) {
      case '{':
        return object(v, depth);
      case '[':
        return array(v, depth);
      case '"':
        v.type = json::kind::string;
        return string(v.text);
      case 't':
        v.type = json::kind::boolean;
        v.flag = true;
        return word("true");
      case 'f':
        v.type = json::kind::boolean;
        v.flag = false;
        return word("false");
      case 'n':
        v.type = json::kind::null;
        return word("null");
      default:
        // Every other character comes here; number() refuses what is neither a minus sign nor a
        // digit.
        return number(v);
    }
  }

  bool object(json& v, int depth) {
    v.type = json::kind::object;
    ++p;
    space();
    // The empty object is accepted only here, before the loop: after a comma the loop demands
    // another name, so a trailing comma fails.
    if (p != end && *p == '}') {
      ++p;
      return true;
    }
    for (;;) {
      space();
      std::string name;
      if (p == end || *p != '"' || !string(name)) return false;
      space();
      if (p == end || *p != ':') return false;
      ++p;
      // Added first and then filled in place. The reference to back() holds because the nested
      // call adds only to the new value's own vectors. A repeated name is kept as a further
      // member.
      v.members.emplace_back(std::move(name), json());
      if (!value(v.members.back().second, depth + 1)) return false;
      space();
      if (p == end) return false;
      if (*p == '}') {
        ++p;
        return true;
      }
      if (*p++ != ',') return false;
    }
  }

  bool array(json& v, int depth) {
    v.type = json::kind::array;
    ++p;
    space();
    if (p != end && *p == ']') {
      ++p;
      return true;
    }
    for (;;) {
      // After a trailing comma this reads the closing bracket as a value, which fails.
      v.items.emplace_back();
      if (!value(v.items.back(), depth + 1)) return false;
      space();
      if (p == end) return false;
      if (*p == ']') {
        ++p;
        return true;
      }
      if (*p++ != ',') return false;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool code_unit(unsigned& u) {
    u = 0;
    for (int i = 0; i < 4; ++i, ++p) {
      const int d = p == end ? -1 : hex(*p);
      if (d < 0) return false;
      u = u << 4 | static_cast<unsigned>(d);
    }
    return true;
  }

  // Expects a code point that is no surrogate, as string() ensures. For example, 0xe9 takes the
  // two-byte form: 0xc0 | 3 and 0x80 | 0x29, the bytes c3 a9.
  static void utf8(unsigned c, std::string& out) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }

  bool string(std::string& out) {
    ++p;  // the opening quote
    for (;;) {
      if (p == end) return false;
      const char c = *p++;
      if (c == '"') return true;
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p == end) return false;
      switch (*p++) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned u;
          if (!code_unit(u)) return false;
          if (u >= 0xd800 && u < 0xdc00) {  // a surrogate pair's first half
            unsigned low;
            if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
            p += 2;
            if (!code_unit(low) || low < 0xdc00 || low >= 0xe000) return false;
            // Each half carries ten bits: d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 =
            // 0x1f600.
            u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
          } else if (u >= 0xdc00 && u < 0xe000) {
            return false;
          }
          utf8(u, out);
          break;
        }
        default:
          return false;
      }
    }
  }

  // The grammar is checked by hand because from_chars alone would also take forms that JSON
  // forbids, such as "01" or "inf".
  bool number(json& v) {
    const char* start = p;
    if (p != end && *p == '-') ++p;
    if (p == end || *p < '0' || *p > '9') return false;
    // No digit may follow a leading zero: in "01" the 1 stays unread and the caller fails on it.
    if (*p == '0') {
      ++p;
    } else {
      while (p != end && *p >= '0' && *p <= '9') ++p;
    }
    if (p != end && *p == '.') {
      ++p;
      if (p == end || *p < '0' || *p > '9') return false;
      while (p != end && *p >= '0' && *p <= '9') ++p;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end && (*p == '+' || *p == '-')) ++p;
      if (p == end || *p < '0' || *p > '9') return false;
      while (p != end && *p >= '0' && *p <= '9') ++p;
    }
    v.type = json::kind::number;
    // from_chars reads the C locale's form whatever the process's locale.
    std::from_chars(start, p, v.number);
    return true;
  }

  const char* p;
  const char* const end;
};

}  // namespace

// Of members with the same name the first is found. The pointer leads into this value's own
// members and is good only while they are unchanged.
const json* json::find(const std::string& name) const {
  for (const auto& m : members) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

const std::string& json::str() const {
  // Static, so that the reference returned outlives the call.
  static const std::string none;
  return type == kind::string ? text : none;
}

bool read_json(const std::string& text, json& value) {
  // The reader appends to texts, items and members, so what an earlier read left must go first.
  value = json();
  return reader(text).whole(value);
}

}  // namespace internal
}  // namespace vornik
