// The reading of what `nft -j list table inet fenlock` prints for a table
// of 100,000 elements: the library's own JSON reader against nlohmann::json
// (Debian's nlohmann-json3-dev) and simdjson's DOM (libsimdjson-dev), each
// text read whole and its elements' values walked, and the library's whole
// reading of the table for scale. Built when both are installed.
#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "json.hpp"
#include "nftables.hpp"

namespace {

// The listing of a table whose ban6 set holds `n` elements with timeouts,
// as nft 1.0.6 prints it.
std::string listing(int n) {
  std::string text =
      R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", )"
      R"("json_schema_version": 1}}, {"table": {"family": "inet", "name": "fenlock", )"
      R"("handle": 1}}, {"set": {"family": "inet", "name": "ban6", "table": "fenlock", )"
      R"("type": "ipv6_addr", "handle": 1, "flags": ["timeout"], "elem": [)";
  char value[32];
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ", ";
    std::snprintf(value, sizeof value, "2001:db8::%x:%x", i >> 16, i & 0xffff);
    text += R"({"elem": {"val": ")" + std::string(value) + R"(", "timeout": 3600, "expires": )" +
            std::to_string(3600 - i % 3600) + "}}";
  }
  text += R"(]}}, {"chain": {"family": "inet", "table": "fenlock", "name": "input", )"
          R"("handle": 6, "type": "filter", "hook": "input", "prio": -10, "policy": "accept"}}]})";
  return text;
}

const std::string& table_text() {
  static const std::string text = listing(100000);
  return text;
}

void own_reader(benchmark::State& state) {
  for (auto _ : state) {
    vornik::internal::json doc;
    if (!vornik::internal::read_json(table_text(), doc)) state.SkipWithError("not read");
    std::size_t values = 0;
    for (const auto& item : doc.find("nftables")->items) {
      if (const auto* set = item.find("set")) {
        for (const auto& e : set->find("elem")->items)
          values += e.find("elem")->find("val")->str().size();
      }
    }
    benchmark::DoNotOptimize(values);
  }
  state.counters["bytes"] = static_cast<double>(table_text().size());
}
BENCHMARK(own_reader)->Unit(benchmark::kMillisecond);

void nlohmann_reader(benchmark::State& state) {
  for (auto _ : state) {
    const nlohmann::json doc = nlohmann::json::parse(table_text(), nullptr, false);
    if (doc.is_discarded()) state.SkipWithError("not read");
    std::size_t values = 0;
    for (const auto& item : doc["nftables"]) {
      if (item.contains("set")) {
        for (const auto& e : item["set"]["elem"]) {
          values += e["elem"]["val"].get_ref<const std::string&>().size();
        }
      }
    }
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(nlohmann_reader)->Unit(benchmark::kMillisecond);

void simdjson_reader(benchmark::State& state) {
  simdjson::dom::parser parser;
  const simdjson::padded_string text(table_text());
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(text).get(doc) != simdjson::SUCCESS) state.SkipWithError("not read");
    std::size_t values = 0;
    for (simdjson::dom::element item : doc["nftables"].get_array()) {
      simdjson::dom::element set;
      if (item["set"].get(set) != simdjson::SUCCESS) continue;
      for (simdjson::dom::element e : set["elem"].get_array()) {
        values += std::string_view(e["elem"]["val"].get_string()).size();
      }
    }
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(simdjson_reader)->Unit(benchmark::kMillisecond);

void whole_table(benchmark::State& state) {
  for (auto _ : state) {
    vornik::internal::nft_table table;
    if (!vornik::internal::read_nft_table(table_text(), table)) state.SkipWithError("not read");
    benchmark::DoNotOptimize(table.elements.size());
  }
}
BENCHMARK(whole_table)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
