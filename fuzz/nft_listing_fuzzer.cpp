// For any text, reading it as nft's JSON listing of the library's table
// ends without a fault, and every element it yields is an address or a
// network that the firewall names as it is (so that a check adds back only
// what a command line may hold); a text that reads as JSON reads the same
// a second time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "firewall.hpp"
#include "json.hpp"
#include "nftables.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vornik::internal::nft_table table;
  if (vornik::internal::read_nft_table(text, table)) {
    for (const std::string& e : table.elements) {
      if (e.empty() || vornik::internal::firewall_address(e) != e) std::abort();
    }
  }
  vornik::internal::json first, second;
  if (vornik::internal::read_json(text, first) != vornik::internal::read_json(text, second)) {
    std::abort();
  }
  return 0;
}
