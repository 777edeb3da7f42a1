// The fields of a manager's health in one table: each one's name, kind and
// help, read by the metrics and the C interface (and through it by Python
// and Node). Constant; any thread. Not installed.
#ifndef FENLOCK_SRC_HEALTH_FIELDS_HPP
#define FENLOCK_SRC_HEALTH_FIELDS_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include "fenlock/records.hpp"

namespace vornik {
namespace internal {

// What a field holds, and so how it is written: a count only grows (a
// Prometheus counter, named "..._total"); a gauge is a number now; a flag
// 0 or 1; seconds a length to the millisecond; a time seconds since the
// epoch (0: never); a text is no metric, only an item of the C health.
enum class health_kind { count, gauge, flag, seconds, time, text };

// One field: its name (the metric's without "fenlock_", and the C health
// item's), its kind, its help line (empty for a text), and its reader, the
// one of its kind (count and gauge: `whole`).
struct health_field {
  const char* name;
  health_kind kind;
  const char* help;
  std::uint64_t (*whole)(const _health&);
  bool (*flag)(const _health&);
  double (*seconds)(const _health&);
  std::int64_t (*time)(const _health&);
  std::string (*text)(const _health&);
};

// Every field, metrics first in the order the metrics text writes them,
// then the texts.
extern const health_field health_fields[];
extern const std::size_t health_field_count;

// The field's value as a number (a text's: 0).
double number_of(const health_field& f, const _health& h);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_HEALTH_FIELDS_HPP
