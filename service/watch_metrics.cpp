/*
 * Turns the counts of each watch into Prometheus text, driven by one table whose rows pair a
 * metric's name, kind and help with a function reading it from a watch_counts. The printer walks
 * the table outside and the watches inside, so a metric's HELP and TYPE lines stand once, directly
 * before its samples.
 */
#include "watch_metrics.hpp"

#include <iterator>

namespace vornik {
namespace service {

// Rows are printed in this order. The lambdas capture nothing, which lets them convert to the
// plain function pointer in watch_metric.
const watch_metric watch_metrics[] = {
    {"lines_total", true, "Lines read (a journal's entries believed).",
     [](const watch_counts& c) { return c.lines; }},
    {"failures_total", true, "Lines a rule matched with an address.",
     [](const watch_counts& c) { return c.failures; }},
    {"counted_total", true, "Failures reported to the ban manager.",
     [](const watch_counts& c) { return c.counted; }},
    {"while_banned_total", true, "Failures of an address banned already, not counted.",
     [](const watch_counts& c) { return c.while_banned; }},
    {"not_addresses_total", true, "Lines a rule matched whose address was no address.",
     [](const watch_counts& c) { return c.not_addresses; }},
    {"lines_cut_total", true, "Lines past the line bound, cut and not matched.",
     [](const watch_counts& c) { return c.cut; }},
    {"untrusted_total", true,
     "Journal entries not of the watch's units and programs by journald's own fields.",
     [](const watch_counts& c) { return c.untrusted; }},
    {"source_errors_total", true, "Times the source could not be opened or read.",
     [](const watch_counts& c) { return c.errors; }},
    {"lag_bytes", false, "A followed file's bytes past what was read.",
     [](const watch_counts& c) { return c.lag_bytes; }},
    {"reading", false, "1 while the source is open and read.",
     [](const watch_counts& c) { return std::uint64_t{c.reading}; }},
};
// Taken here because the header declares the array without a bound, so std::size cannot work
// elsewhere.
const std::size_t watch_metric_count = std::size(watch_metrics);

std::string format_watch_metrics(const std::vector<std::pair<std::string, watch_counts>>& watches) {
  std::string text;
  for (std::size_t i = 0; i < watch_metric_count; ++i) {
    const watch_metric& m = watch_metrics[i];
    const std::string name = std::string("fenlockd_") + m.name;
    text += "# HELP " + name + " " + m.help + "\n# TYPE " + name +
            (m.counter ? " counter\n" : " gauge\n");
    for (const auto& [watch, counts] : watches) {
      // For a watch "web" with 5 lines this gives fenlockd_lines_total{watch="web"} 5. The name is
      // written unescaped, so it must hold no quote, backslash or newline.
      text += name + "{watch=\"" + watch + "\"} " + std::to_string(m.read(counts)) + "\n";
    }
  }
  return text;
}

}  // namespace service
}  // namespace vornik
