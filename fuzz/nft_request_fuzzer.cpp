// For any line, the nft helper's request reader either refuses it or takes
// exactly the line it would write back itself: an add or a delete of the
// library's own sets whose elements are of the set's family and of the
// lengths given, with timeouts from 1 s to nft's longest; a listing, the
// counter, or "-f" of the helper's own setup file. A request it takes can
// carry no other command, file or name to nft.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nft_request.hpp"
#include "nftables.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornik::internal;
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::string setup = "/etc/fenlock/fenlock.nft";
  nft_lengths lengths;
  lengths.net4 = {24};
  lengths.net6 = {64, 56, 48};
  nft_request r;
  std::string why;
  if (!read_nft_request(line, lengths, setup, r, why)) {
    if (why.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  switch (r.what) {
    case nft_request::kind::list:
      if (line != "-j list table inet fenlock") std::abort();
      return 0;
    case nft_request::kind::counter:
      if (line != "list counter inet fenlock dropped") std::abort();
      return 0;
    case nft_request::kind::setup:
      if (line != "-f " + setup) std::abort();
      return 0;
    case nft_request::kind::add:
    case nft_request::kind::remove:
      break;
  }
  if (nft_request_text(r) != line) std::abort();
  if (r.set != "ban4" && r.set != "ban6" && r.set != "net4" && r.set != "net6") std::abort();
  const bool network = r.set[0] == 'n', four = r.set[3] == '4';
  const auto check = [&](const net& n) {
    if (n.v4() != four) std::abort();
    const unsigned length = four ? n.length - 96u : n.length;
    if (!network && length != (four ? 32u : 128u)) std::abort();
    if (network) {
      bool allowed = false;
      for (unsigned l : four ? lengths.net4 : lengths.net6) allowed = allowed || l == length;
      if (!allowed) std::abort();
    }
  };
  for (const net& n : r.deletes) check(n);
  for (const nft_request_element& e : r.adds) {
    check(e.address);
    if (e.timeout < 0 || e.timeout > nft_longest_timeout) std::abort();
  }
  if ((r.what == nft_request::kind::add) == r.adds.empty()) std::abort();
  return 0;
}
