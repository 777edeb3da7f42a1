// fenlockd's counts of each watch, and their one table (name, help, kind,
// reader): written as Prometheus text for node_exporter's textfile
// collector, told by `fenlock status`, read by the Grafana dashboard. Plain
// values; the reading thread fills them.
#ifndef FENLOCK_SERVICE_WATCH_METRICS_HPP
#define FENLOCK_SERVICE_WATCH_METRICS_HPP

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vornik {
namespace service {

struct watch_counts {
  std::uint64_t lines = 0;          // read (a journal's entries believed)
  std::uint64_t failures = 0;       // matched, with an address
  std::uint64_t counted = 0;        // reported to the manager
  std::uint64_t while_banned = 0;   // of an address banned already
  std::uint64_t not_addresses = 0;  // matched, and the address was none
  std::uint64_t cut = 0;            // past the line bound
  std::uint64_t untrusted = 0;      // journal entries not of the watch's units and programs
  std::uint64_t errors = 0;         // a source that could not be read
  std::uint64_t lag_bytes = 0;      // a file's bytes past what was read
  bool reading = false;             // the source is open and read
  std::string last_error;
};

struct watch_metric {
  const char* name;  // after "fenlockd_"
  bool counter;      // else a gauge
  const char* help;
  std::uint64_t (*read)(const watch_counts&);
};

extern const watch_metric watch_metrics[];
extern const std::size_t watch_metric_count;

// The Prometheus text of every watch's counts, each labelled watch="NAME".
std::string format_watch_metrics(const std::vector<std::pair<std::string, watch_counts>>& watches);

}  // namespace service
}  // namespace vornik

#endif  // FENLOCK_SERVICE_WATCH_METRICS_HPP
