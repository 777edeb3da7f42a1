// The nftables path's commands: the command lines that add and delete the
// elements of the library's own sets, the setup file's command, and what
// nft's answers mean. Not installed; the manager and its tests use it.
#ifndef FENLOCK_SRC_NFTABLES_HPP
#define FENLOCK_SRC_NFTABLES_HPP

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "runner.hpp"

namespace vornik {
namespace internal {

// The longest timeout nft takes in seconds (1.0.6 answers "value too large"
// past eight digits): about three years. An element that should last longer
// is added without one, and deleted when its ban is lifted.
constexpr std::int64_t nft_longest_timeout = 99999999;

// One element to add: an address as firewall_address() gives it, and the
// seconds until the kernel drops it (at least 1; past nft_longest_timeout,
// never).
struct nft_element {
  std::string address;
  std::int64_t timeout;
};

// Elements for one command: all of one family. An address in `renewed`
// may have an element already, whose timeout an older kernel would keep:
// the command first deletes it, in the same transaction, so that the new
// timeout is exact. Every address of `renewed` is among `adds`.
struct nft_batch {
  std::vector<nft_element> adds;
  std::vector<std::string> renewed;
};

// `adds` split into batches, each of one set (addresses and networks of
// each family have sets of their own), of `most_elements` elements at most
// and small enough for one command (a million bytes at most, and half what
// the system allows a command's arguments), a renewed address in the batch
// that adds it again.
std::vector<nft_batch> nft_batches(
    std::vector<nft_element> adds, const std::vector<std::string>& renewed,
    std::size_t most_elements = std::numeric_limits<std::size_t>::max());

// The command line of `batch`: "sudo -n /usr/sbin/nft add element inet
// fenlock ban4 { A timeout Ts , ... }" (ban6 for IPv6, net4 and net6 for
// networks; "A" alone for an element without a timeout), after "delete
// element inet fenlock ban4 { A , ... } ;" when some are renewed.
std::string nft_add_command(const nft_batch& batch);

// The words a command line is run with. nft joins its arguments with spaces,
// at a cost that grows with their number faster than with their length, and
// sudo matches its rule against the same joined text: the words after
// "add" or "delete" go in a few arguments of at most 64 KiB each (the
// kernel's limit for one is 128 KiB), their text unchanged.
std::vector<std::string> nft_words(const std::string& command);

// The command line that deletes the element of `address`.
std::string nft_delete_command(const std::string& address);

// "sudo -n /usr/sbin/nft -f FILE": applies the setup file.
std::string nft_setup_command(const std::string& file);

// The command line that lists the counter of the packets the table dropped,
// and the packets and bytes its answer gives ("packets N bytes M"); false
// for an answer without them.
std::string nft_counter_command();
bool read_nft_counter(const std::string& answer, std::uint64_t& packets, std::uint64_t& bytes);

// "sudo -n /usr/sbin/nft -j list table inet fenlock": the library's table
// whole, as JSON (its sets with their elements, its chains, their rules).
// It changes nothing.
std::string nft_list_command();

// What the library's table holds, read from nft_list_command()'s answer.
struct nft_table {
  bool sets = false;   // the four sets are there
  bool rules = false;  // the input chain is hooked ahead of priority 0 and
                       // drops the packets of each set's addresses
  // The elements of the four sets, each as firewall_address() names it
  // ("192.0.2.1", "2001:db8:1::/48").
  std::unordered_set<std::string> elements;
};

// Reads `answer`; false for anything but such a listing.
bool read_nft_table(const std::string& answer, nft_table& table);

// What an nft command's answer means. nft says nothing when it succeeds;
// its errors are on standard error. A transaction is all or nothing.
enum class nft_answer {
  done,             // exit status 0
  element_missing,  // an element to delete is not there; nothing was done
  table_missing,    // the table or a set is not there; nothing was done
  failed,           // anything else: sudo refused, nft is missing, the time limit...
};

// Judges `result`; for element_missing, `element` is set to the element
// that nft's error points at (empty if it cannot be read).
nft_answer judge_nft(const command_result& result, std::string& element);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_NFTABLES_HPP
