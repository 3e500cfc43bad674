// Password hashes through the C library's crypt.
#include "app/uWebCredentials.h"

#include <crypt.h>
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace tarvo::app {

std::string HashWebPassword(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source with length 0 makes the library draw the salt's random bytes from the
  // system, and cost 0 selects the method's default cost.
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) return {};
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), salt, data.get());
  // crypt_r can report failure with a string that starts with '*' instead of null, so both forms
  // become the empty result.
  if (hash == nullptr || hash[0] == '*') return {};
  return hash;
}

bool VerifyWebPassword(const std::string& password, const std::string& hash) {
  if (hash.empty()) return false;
  auto data = std::make_unique<crypt_data>();
  // The stored hash doubles as the setting string: crypt reads the method, cost and salt from its
  // front, so the same password gives the same text.
  const char* computed = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (computed == nullptr || computed[0] == '*') return false;
  const std::size_t n = std::strlen(computed);
  if (n != hash.size()) return false;
  // Differences are gathered over the whole length, so the time taken does not tell where the
  // first mismatch lies.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(computed[i] ^ hash[i]);
  return diff == 0;
}

std::optional<std::string> WebPasswordFromEnvironment() {
  const char* value = std::getenv(WebPasswordVariable);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

bool IsLoopbackAddress(const std::string& address) {
  if (address == "localhost" || address == "::1") return true;
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

std::string CheckListenAllowed(const std::string& listenAddress, const std::string& user, bool havePassword) {
  if (IsLoopbackAddress(listenAddress)) return {};
  if (!user.empty() && havePassword) return {};
  return "listening on " + listenAddress +
         " would open the module to the network without a password; set WebUser and WebPasswordHash in "
         "config.xml (tarvofx-server --set-password) or the environment variable " +
         WebPasswordVariable + " with a WebUser, or listen on 127.0.0.1";
}

}  // namespace tarvo::app
