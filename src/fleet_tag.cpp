// The fleet's signature of a text: HMAC-SHA256 through libcrypto. Built with
// the fleet alone.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "fleet.hpp"

namespace vornik {
namespace internal {

std::string fleet_tag(const std::string& secret, const std::string& name, const std::string& text) {
  const std::string message = name + "\n" + text;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &size) == nullptr) {
    return {};
  }
  static const char digits[] = "0123456789abcdef";
  std::string hex(2 * size, '0');
  for (unsigned int i = 0; i < size; ++i) {
    hex[2 * i] = digits[mac[i] >> 4];
    hex[2 * i + 1] = digits[mac[i] & 15];
  }
  return hex;
}

}  // namespace internal
}  // namespace vornik
