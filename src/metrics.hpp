// The Prometheus text of a manager's health. Not installed.
#ifndef FENLOCK_SRC_METRICS_HPP
#define FENLOCK_SRC_METRICS_HPP

#include <string>

#include "fenlock/records.hpp"

namespace vornik {
namespace internal {

// `h` in Prometheus's text exposition format (0.0.4): each count a counter
// "fenlock_..._total", each state a gauge, every one with its HELP and TYPE
// lines, the fleet's too when there is none (then 0).
std::string metrics_text(const _health& h);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_METRICS_HPP
