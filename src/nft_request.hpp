// The requests the nft helper takes: one line each, the very words the
// per-command path passes to nft, read into a value and written back as
// nft's own text from that value alone. Not installed; the helper, its
// fuzzer and the manager's end of it use it.
#ifndef FENLOCK_SRC_NFT_REQUEST_HPP
#define FENLOCK_SRC_NFT_REQUEST_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "address.hpp"

namespace vornik {
namespace internal {

// The longest request line the helper reads: four million bytes (the
// per-command path's longest command is one million).
constexpr std::size_t nft_request_most = 4u << 20;

// The prefix lengths a network element may have, in its family's bits: the
// lengths the manager counts (IPv6 /64, /56 and /48 by default, IPv4 none).
struct nft_lengths {
  std::vector<unsigned> net4;
  std::vector<unsigned> net6;
};

// Reads `text`, "-" or lengths joined by commas ("64,56,48"), each of 1 to
// `width` - 1 bits, into `lengths`; false for anything else.
bool read_lengths(const std::string& text, unsigned width, std::vector<unsigned>& lengths);

// One element to add: an address or network, and its timeout in seconds
// (1 to nft_longest_timeout; 0 for an element without one).
struct nft_request_element {
  net address;
  std::int64_t timeout = 0;
};

// One request, read from its line. A plain value.
struct nft_request {
  enum class kind {
    add,      // "[delete element inet fenlock SET { A , ... } ; ]add element inet fenlock SET
              // { A[ timeout Ns] , ... }": the deletes renew, in one transaction
    remove,   // "delete element inet fenlock SET { A , ... }"
    list,     // "-j list table inet fenlock": the table as JSON
    counter,  // "list counter inet fenlock dropped"
    setup,    // "-f FILE", FILE the helper's own setup file and no other
  };
  kind what = kind::list;
  std::string set;                        // add, remove: ban4, ban6, net4 or net6
  std::vector<net> deletes;               // add: the renewed elements; remove: the elements
  std::vector<nft_request_element> adds;  // add
};

// Reads `line` (without its line feed) into `request`. Only the library's
// own table and sets, addresses of the set's family in the form the
// firewall names them, networks of `lengths`, timeouts from 1 s to
// nft_longest_timeout, and "-f" of `setup_file` alone are taken; false with
// `why` for anything else.
bool read_nft_request(std::string_view line, const nft_lengths& lengths,
                      const std::string& setup_file, nft_request& request, std::string& why);

// The nft text of an add, remove, list or counter request, made from its
// value alone, for libnftables (the helper applies its setup file by name).
std::string nft_request_text(const nft_request& request);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_NFT_REQUEST_HPP
