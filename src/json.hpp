// A reader of JSON text into a tree of values, for what nft -j prints. Not
// installed.
#ifndef FENLOCK_SRC_JSON_HPP
#define FENLOCK_SRC_JSON_HPP

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vornik {
namespace internal {

// One JSON value: a plain tree, each value owning its items and members.
struct json {
  enum class kind { null, boolean, number, string, array, object };
  kind type = kind::null;
  bool flag = false;
  double number = 0;
  std::string text;                                   // a string's
  std::vector<json> items;                            // an array's
  std::vector<std::pair<std::string, json>> members;  // an object's, in order

  // The member named `name` of an object; null for none, or for no object.
  const json* find(const std::string& name) const;
  // A string's text, or an empty text for any other value.
  const std::string& str() const;
};

// Reads `text`, one value and nothing after it but white space, nesting 64
// deep at most; false for anything else.
bool read_json(const std::string& text, json& value);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_JSON_HPP
