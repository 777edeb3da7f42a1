// The metrics' text: each number of the health table, with its help and type.
#include "metrics.hpp"

#include <cstdint>
#include <cstdio>

#include "health_fields.hpp"

namespace vornik {
namespace internal {
namespace {

// Appends one metric to `out` as three lines: HELP, TYPE and the sample. With the name "setup_ok",
// the type "gauge" and the value "1", the last line is "fenlock_setup_ok 1". Nothing is escaped,
// so a help text must hold no line break or backslash, which the format would want escaped.
void write(std::string& out, const char* name, const char* type, const char* help,
           const std::string& value) {
  out += "# HELP fenlock_";
  out += name;
  out += ' ';
  out += help;
  // This literal and the next but one begin with the line break that ends the line before, so the
  // order of the appends matters.
  out += "\n# TYPE fenlock_";
  out += name;
  out += ' ';
  out += type;
  out += "\nfenlock_";
  out += name;
  out += ' ';
  out += value;
  // The format wants a line break after the last line too; ending each metric with one gives that
  // without a special case.
  out += '\n';
}

// The sample of `f`: a count or a gauge whole, seconds to the millisecond.
std::string sample(const health_field& f, const _health& h) {
  switch (f.kind) {
    case health_kind::count:
      return std::to_string(f.whole(h));
    case health_kind::gauge:
      return std::to_string(static_cast<std::int64_t>(f.whole(h)));
    case health_kind::flag:
      return f.flag(h) ? "1" : "0";
    case health_kind::seconds: {
      char text[32];
      std::snprintf(text, sizeof text, "%.3f", f.seconds(h));
      return text;
    }
    case health_kind::time:
      return std::to_string(f.time(h));
    case health_kind::text:
      break;
  }
  return std::string();
}

}  // namespace

std::string metrics_text(const _health& h) {
  std::string out;
  for (std::size_t i = 0; i < health_field_count; ++i) {
    const health_field& f = health_fields[i];
    if (f.kind == health_kind::text) continue;
    write(out, f.name, f.kind == health_kind::count ? "counter" : "gauge", f.help, sample(f, h));
  }
  return out;
}

}  // namespace internal
}  // namespace vornik
