// Safety checks of the local web server. Paths are judged on the bytes as sent and
// again after decoding, so no encoding can smuggle a separator or a "..".
#include "web/uWebSecurity.h"

#include "web/uWebServerTexts.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "web/http/uHttpText.h"
#include "web/uQueryParams.h"

namespace tarvo::web {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 0x7F.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}


// Compares without an early exit, so the time does not tell where two texts differ.
bool SameBytes(const std::string& a, const std::string& b) {
  // A difference in length is recorded up front. Without it the zero padding below would make "a"
  // equal to "a" followed by a NUL byte.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// Symbolic links and "." or ".." parts are resolved by the file system, so the path must exist. An
// empty result stands for any failure.
std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::string();
  return buffer;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Takes four characters at a time into 24 bits and writes up to three bytes. "YWI=" gives the
// values 24, 22, 8 and 0, so n is 0x616200, and with one pad only "ab" is written. Empty text
// decodes to empty output and succeeds; after a false return, out may hold the groups decoded so
// far.
bool Base64Decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the final group. Once one "=" was seen,
      // every later character must be "=" too, so "YW=j" is refused by the pad test below.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = Base64Value(c)) < 0) {
        return false;
      }
    }
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return true;
}

// The origin's authority: "http://host:port" -> "host:port"; empty for anything else.
std::string_view OriginAuthority(std::string_view origin, int& port) {
  port = -1;
  int defaultPort;
  if (origin.rfind("http://", 0) == 0) {
    origin.remove_prefix(7);
    defaultPort = 80;
  } else if (origin.rfind("https://", 0) == 0) {
    origin.remove_prefix(8);
    defaultPort = 443;
  } else {
    return {};
  }
  // An origin has no path, so even a single trailing slash makes it malformed.
  if (origin.empty() || origin.find('/') != std::string_view::npos) return {};
  std::size_t close = origin.rfind(']');
  std::size_t colon = origin.rfind(':');
  port = defaultPort;
  // A colon inside the brackets belongs to an IPv6 address: "[::1]" keeps the scheme's default
  // port, while in "[::1]:8080" the last colon lies after the "]" and starts the port.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    port = 0;
    std::string_view digits = origin.substr(colon + 1);
    // At most five digits keeps the sum at 99999 or below, so the int cannot overflow.
    if (digits.empty() || digits.size() > 5) return {};
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return {};
      port = port * 10 + (c - '0');
    }
  }
  // The port stays in the returned text; HostAllowed strips it again through HostNameOf. The view
  // points into the caller's origin and lives no longer than that.
  return origin;
}

}  // namespace

// Decodes exactly once, then looks for ".." in the result: "/%2e%2e/x" becomes "/../x" and is
// refused, while "/%252e" becomes the literal name "/%2e". The document is filled in only on
// success and is empty otherwise, so callers must use it and not the raw path for later decisions.
bool CheckRequestPath(std::string_view rawPath, std::string& document) {
  document.clear();
  if (rawPath.empty() || rawPath[0] != '/') return false;
  std::string decoded;
  decoded.reserve(rawPath.size());
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rawPath[i]);
    if (c == '%') {
      if (i + 2 >= rawPath.size()) return false;
      int hi = HexDigitValue(rawPath[i + 1]);
      int lo = HexDigitValue(rawPath[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<unsigned char>(hi * 16 + lo);
      if (c == '/' || c == '\\') return false;  // an encoded separator is never a name
      i += 2;
    }
    // Runs on the decoded byte, so "%00" is caught like a raw control byte. A NUL let through
    // would cut the path short where ResolveWebFile hands it on as a C string.
    if (c == '\\' || c < 0x20 || c == 0x7f) return false;
    decoded += static_cast<char>(c);
  }
  // Every segment, decoded; "." is harmless, ".." is not.
  std::size_t start = 1;
  // The bound includes decoded.size() so that the empty segment after a trailing slash is handled.
  // For "/a/.." the segments start at 1 and 3, and the second one matches.
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    if (decoded.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  document = std::move(decoded);
  return true;
}

// Compares real paths and not the text of the document, because a symbolic link within the folder
// can lead elsewhere without any "..". filePath is set only when the result is Found.
TFileLookup ResolveWebFile(const std::string& folder, const std::string& document, std::string& filePath) {
  filePath.clear();
  std::string root = RealPath(folder);
  if (root.empty()) return TFileLookup::Missing;
  std::string candidate = folder + (document == "/" ? std::string("/index.html") : document);
  std::string real = RealPath(candidate);
  if (real.empty()) return TFileLookup::Missing;
  // The character after the root must be a slash, otherwise root "/srv/web" would also accept
  // "/srv/web2/x". The length test comes first so that real[root.size()] is within the text.
  if (real.size() <= root.size() || real.compare(0, root.size(), root) != 0 || real[root.size()] != '/')
    return TFileLookup::Outside;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return TFileLookup::Missing;
  filePath = real;
  return TFileLookup::Found;
}

bool IsLoopbackAddress(std::string_view address) {
  std::string a = Lower(address);
  if (!a.empty() && a.back() == '.') a.pop_back();
  if (a == "localhost" || a == "::1" || a == "0:0:0:0:0:0:0:1") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // Catches the other spellings of ::1, such as "0::1", which the text comparison above does not
  // list.
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string HostNameOf(std::string_view hostAndPort) {
  std::string_view host = hostAndPort;
  if (host.empty()) return std::string();
  if (host[0] == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::string();
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return std::string();
    // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 leave "::1".
    host = host.substr(1, close - 1);
  } else {
    std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      std::string_view port = host.substr(colon + 1);
      // A second colon without brackets is ambiguous between address and port, so a bare "::1" is
      // malformed here.
      if (port.find(':') != std::string_view::npos) return std::string();
      host = host.substr(0, colon);
    }
  }
  std::string name = Lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  // The colon is allowed for the IPv6 addresses taken out of brackets; in a name without brackets
  // it was already cut off with the port.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '_')) return std::string();
  return name;
}

// Loopback names pass whatever the listen address is. Configured names go through HostNameOf as
// well, so a trailing dot or a port in the setting does not prevent a match.
bool HostAllowed(std::string_view hostHeader, const TWebSecurityPolicy& policy) {
  std::string name = HostNameOf(hostHeader);
  if (name.empty()) return false;
  if (IsLoopbackAddress(name)) return true;
  if (!policy.ListenAddress.empty() && EqualNoCase(name, HostNameOf(policy.ListenAddress))) return true;
  for (const std::string& configured : policy.HostNames)
    if (!configured.empty() && EqualNoCase(name, HostNameOf(configured))) return true;
  return false;
}

bool IsNetworkAddress(std::string_view address, bool asLan) { return asLan || !IsLoopbackAddress(address); }

// Stricter than HostNameOf, which also accepts ":" and "_"; an IPv6 address therefore fails here.
bool IsPlainHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host)
    if (!(std::isalnum(c) || c == '.' || c == '-')) return false;
  return true;
}

// An exact comparison that expects the decoded document from CheckRequestPath. Given the raw path,
// "/set%2exml" would not be recognised as a command.
bool IsStateChanging(std::string_view document) { return document == "/set.xml" || document == "/save.xml"; }

bool OriginIsOurs(std::string_view origin, const TWebSecurityPolicy& policy) {
  if (origin.rfind(policy.Tls ? "https://" : "http://", 0) != 0) return false;
  int port = -1;
  std::string_view authority = OriginAuthority(origin, port);
  return !authority.empty() && port == policy.Port && HostAllowed(authority, policy);
}

// An absent header is neutral, a foreign value refuses at once, and at least one positive sign
// must remain at the end. A request with none of the three headers is refused; any non-empty
// ownHeader is enough when nothing speaks against it.
bool CommandAllowed(std::string_view secFetchSite, std::string_view origin, std::string_view ownHeader,
                    const TWebSecurityPolicy& policy) {
  const bool sameOrigin = EqualNoCase(secFetchSite, "same-origin");
  if (!secFetchSite.empty() && !sameOrigin) return false;
  if (!origin.empty() && !OriginIsOurs(origin, policy)) return false;
  return sameOrigin || !origin.empty() || !ownHeader.empty();
}

// An unset or empty variable changes nothing. If a PasswordHash is configured too,
// CredentialsMatch checks against the hash and does not look at this password.
TWebCredentials WithEnvironmentPassword(TWebCredentials credentials) {
  const char* password = std::getenv(WebPasswordVariable);
  if (password != nullptr && *password != '\0') {
    credentials.Password = password;
    if (credentials.User.empty()) credentials.User = DefaultWebUser;
  }
  return credentials;
}

std::string HashPassword(const std::string& password) {
  for (const char* prefix : {"$y$", "$6$"}) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // The null pointer for random bytes makes libxcrypt draw the salt from the system, and the
    // count of 0 selects the method's default cost. A method it does not support returns null, and
    // the loop goes on to the next prefix.
    if (::crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt) == nullptr) continue;
    // crypt_data is large, so it is kept off the stack; make_unique also zeroes it, as crypt_r
    // requires before first use.
    auto data = std::make_unique<crypt_data>();
    const char* hash = ::crypt_r(password.c_str(), salt, data.get());
    // libxcrypt can report failure with a text starting with "*" instead of null, hence the test
    // for "$". The hash lies inside data and is copied into the returned string before data is
    // freed.
    if (hash != nullptr && hash[0] == '$') return hash;
  }
  return std::string();
}

bool VerifyPassword(const std::string& password, const std::string& hash) {
  if (hash.empty() || hash[0] != '$') return false;  // no legacy DES, no "*" locked forms
  auto data = std::make_unique<crypt_data>();
  // The stored hash doubles as the setting: crypt_r reads the method, cost and salt from its
  // front, so the same password yields the same text again.
  const char* computed = ::crypt_r(password.c_str(), hash.c_str(), data.get());
  if (computed == nullptr || computed[0] != '$') return false;
  return SameBytes(computed, hash);
}

bool PasswordHashUsable(const std::string& hash, std::string& reason) {
  reason.clear();
  // The setting part of the hash ("$y$j9T$salt") must come back unchanged when a
  // password is hashed with it; libxcrypt answers "*0"/"*1" for what it cannot use.
  const std::size_t lastDollar = hash.rfind('$');
  if (hash.size() < 4 || hash[0] != '$' || lastDollar == 0 || lastDollar + 1 >= hash.size()) {
    reason = HashUnusableText(true, 'e');
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  // The real password is unknown here, so a fixed text is hashed and only the length and the part
  // before the last "$" are compared, not the digest. A "$6$ab$" hash is 92 characters long; one
  // that lost its last character has 91 and is refused.
  const char* computed = ::crypt_r("tarvofx-check", hash.c_str(), data.get());
  if (computed == nullptr || computed[0] != '$' || std::strlen(computed) != hash.size() ||
      std::strncmp(computed, hash.c_str(), lastDollar) != 0) {
    reason = HashUnusableText(false, 'e');
    return false;
  }
  return true;
}

bool ParseBasicAuthorization(std::string_view headerValue, std::string& user, std::string& password) {
  user.clear();
  password.clear();
  if (headerValue.size() < 6 || !EqualNoCase(headerValue.substr(0, 6), "basic ")) return false;
  std::string_view encoded = headerValue.substr(6);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  std::string decoded;
  if (!Base64Decode(encoded, decoded)) return false;
  // Splits at the first colon, so a password may contain colons: "a:b:c" is user "a" with password
  // "b:c".
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

bool CredentialsMatch(const TWebCredentials& credentials, const std::string& user, const std::string& password) {
  // Without this, unset credentials would match an empty user and an empty password.
  if (!credentials.IsSet()) return false;
  // Both results are computed before they are combined, so a wrong user name does not skip the
  // costly password check and show in the response time.
  bool userOk = SameBytes(user, credentials.User);
  bool passwordOk = !credentials.PasswordHash.empty() ? VerifyPassword(password, credentials.PasswordHash)
                                                      : SameBytes(password, credentials.Password);
  return userOk && passwordOk;
}

bool ListenAllowed(const std::string& address, const TWebCredentials& credentials, std::string& reason,
                   bool asLan) {
  reason.clear();
  // Comes before the address test, so an unusable hash stops the start on loopback too;
  // PasswordHashUsable has then filled in the reason.
  if (!credentials.PasswordHash.empty() && !PasswordHashUsable(credentials.PasswordHash, reason)) return false;
  if (!IsNetworkAddress(address, asLan)) return true;
  if (credentials.IsSet()) return true;
  reason = ListenRefusedText(address, 'e');
  return false;
}

namespace {

TSecurityVerdict Refusal(int status, std::string reason) {
  TSecurityVerdict v;
  v.Status = status;
  v.Reason = std::move(reason);
  return v;
}

}  // namespace

TSecurityVerdict CheckHost(std::string_view host, const TWebSecurityPolicy& policy) {
  // HostAllowed returns false for malformed and foreign names alike, so the malformed case is
  // tested first to get its own status.
  if (HostNameOf(host).empty()) return Refusal(400, "Missing or malformed Host header");
  if (!HostAllowed(host, policy)) return Refusal(421, "This server does not answer for that host name");
  return TSecurityVerdict{};
}

// The first failing check decides the answer. Credentials come before the path, so a caller
// without them gets 401 even for a malformed path. The path must be decoded before the command
// test, which needs the document.
TSecurityVerdict CheckRequest(const TRequestFacts& request, const TWebSecurityPolicy& policy,
                              const TWebCredentials& credentials) {
  TSecurityVerdict host = CheckHost(request.Host, policy);
  if (host.Status != 0) return host;
  if (credentials.IsSet()) {
    bool matched = false;
    // A result supplied by the caller is final, whether true or false, and spares hashing the
    // password a second time.
    if (request.AuthorizationMatched) {
      matched = *request.AuthorizationMatched;
    } else {
      std::string user;
      std::string password;
      matched = ParseBasicAuthorization(request.Authorization, user, password) &&
                CredentialsMatch(credentials, user, password);
    }
    if (!matched) {
      TSecurityVerdict v = Refusal(401, "Credentials required");
      v.AskCredentials = true;
      return v;
    }
  }
  std::string document;
  if (!CheckRequestPath(request.RawPath, document)) return Refusal(400, "Bad request path");
  if (IsStateChanging(document) && !CommandAllowed(request.SecFetchSite, request.Origin, request.OwnHeader, policy))
    return Refusal(403, std::string("Commands are accepted from this program's own pages only (scripts: send the "
                                    "header ") +
                            OwnRequestHeader + ": 1)");
  return TSecurityVerdict{};
}

}  // namespace tarvo::web
