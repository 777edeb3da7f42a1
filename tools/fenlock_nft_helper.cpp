// fenlock-nft-helper: the nftables path's one privileged process. The
// manager starts it once through "sudo -n", and it holds one libnftables
// context for the manager's life: each line on its standard input is one
// request in the very words the per-command path gives nft, read strictly
// (the library's own table and sets, addresses and networks of the counted
// lengths, timeouts under nft's cap, and "-f" of its own setup file), and
// each is answered on standard output as
//
//   STATUS OUTPUT_BYTES ERROR_BYTES\n OUTPUT ERRORS
//
// STATUS 0 when nft did it; its output and errors are nft's own. A request
// it cannot read is refused (status 1, never applied) and logged once to
// the system log. The first answer, before any request, tells that it is
// ready. It ends when the manager's end of its standard input closes.
//
//   fenlock-nft-helper SETUP_FILE NET4_LENGTHS NET6_LENGTHS
//
// SETUP_FILE is the setup file the manager applies (root's, writable by
// root alone); each LENGTHS is "-" or the prefix lengths of that family's
// network bans joined by commas ("64,56,48").
#include <nftables/libnftables.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "ban_file.hpp"
#include "nft_request.hpp"

namespace {

using namespace vornik::internal;

bool write_all_out(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool answer(int status, const std::string& output, const std::string& errors) {
  return write_all_out(std::to_string(status) + ' ' + std::to_string(output.size()) + ' ' +
                       std::to_string(errors.size()) + '\n' + output + errors);
}

// No core file, no file written, few descriptors, bounded memory: nothing
// a request could make the helper do needs more.
void limit_resources() {
  const auto limit = [](int resource, rlim_t most) {
    rlimit r{most, most};
    ::setrlimit(resource, &r);
  };
  limit(RLIMIT_CORE, 0);
  limit(RLIMIT_FSIZE, 0);
  limit(RLIMIT_NOFILE, 32);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's shadow memory alone is more address space than this.)
  limit(RLIMIT_AS, rlim_t(4) << 30);
#endif
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

// The reason the setup file may not be applied, or empty.
std::string setup_fault(const std::string& file) {
  if (file.empty() || file[0] != '/') return "the setup file is not an absolute path";
  try {
    check_owned_path(file, "setup file");
  } catch (const std::exception& e) {
    return e.what();
  }
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return "no setup file at " + file;
  if (st.st_uid != 0) return "the setup file is not root's: " + file;
  return {};
}

// One request's answer: nft's, or the refusal.
bool serve(nft_ctx* ctx, const std::string& line, const nft_lengths& lengths,
           const std::string& setup_file) {
  nft_request request;
  std::string why;
  if (!read_nft_request(line, lengths, setup_file, request, why)) {
    ::syslog(LOG_WARNING, "refused a request: %s", why.c_str());
    return answer(1, {}, "Error: fenlock-nft-helper refused the request: " + why + '\n');
  }
  int r;
  if (request.what == nft_request::kind::setup) {
    r = nft_run_cmd_from_filename(ctx, setup_file.c_str());
  } else {
    const unsigned flags = nft_ctx_output_get_flags(ctx);
    const bool json = request.what == nft_request::kind::list;
    if (json) nft_ctx_output_set_flags(ctx, flags | NFT_CTX_OUTPUT_JSON);
    r = nft_run_cmd_from_buffer(ctx, nft_request_text(request).c_str());
    if (json) nft_ctx_output_set_flags(ctx, flags);
  }
  // Each read of a buffer empties it for the next request.
  const std::string output = nft_ctx_get_output_buffer(ctx);
  const std::string errors = nft_ctx_get_error_buffer(ctx);
  return answer(r == 0 ? 0 : 1, output, errors);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a closed pipe ends the helper through write's error
  ::openlog("fenlock-nft-helper", LOG_PID, LOG_AUTHPRIV);
  limit_resources();
  if (argc != 4) {
    std::fputs("usage: fenlock-nft-helper SETUP_FILE NET4_LENGTHS NET6_LENGTHS\n", stderr);
    return 2;
  }
  const std::string setup_file = argv[1];
  nft_lengths lengths;
  if (!read_lengths(argv[2], 32, lengths.net4) || !read_lengths(argv[3], 128, lengths.net6)) {
    std::fputs("fenlock-nft-helper: the lengths are \"-\" or numbers joined by commas\n", stderr);
    return 2;
  }
  const std::string fault = setup_fault(setup_file);
  nft_ctx* ctx = fault.empty() ? nft_ctx_new(NFT_CTX_DEFAULT) : nullptr;
  if (ctx == nullptr || nft_ctx_buffer_output(ctx) != 0 || nft_ctx_buffer_error(ctx) != 0) {
    const std::string why = fault.empty() ? "libnftables could not be started" : fault;
    answer(1, {}, "fenlock-nft-helper: " + why + '\n');
    return 1;
  }
  if (!answer(0, {}, {})) return 1;
  std::string pending;
  bool skipping = false;  // the rest of a line past the longest is dropped
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the manager's end closed
    std::size_t from = 0;
    for (;;) {
      const char* end = static_cast<const char*>(
          std::memchr(buffer + from, '\n', static_cast<std::size_t>(n) - from));
      const std::size_t upto = end == nullptr ? static_cast<std::size_t>(n) : end - buffer;
      if (!skipping) pending.append(buffer + from, upto - from);
      if (!skipping && pending.size() > nft_request_most) {
        pending.clear();
        skipping = true;
        ::syslog(LOG_WARNING, "refused a request: longer than %zu bytes", nft_request_most);
        if (!answer(1, {}, "Error: fenlock-nft-helper refused the request: too long\n")) {
          nft_ctx_free(ctx);
          return 1;
        }
      }
      if (end == nullptr) break;
      if (!skipping && !serve(ctx, pending, lengths, setup_file)) {
        nft_ctx_free(ctx);
        return 1;
      }
      pending.clear();
      skipping = false;
      from = upto + 1;
    }
  }
  nft_ctx_free(ctx);
  return 0;
}
