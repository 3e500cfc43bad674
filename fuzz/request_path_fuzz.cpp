// Fuzz target for the local web server's request checks: any request path, and the
// Host/Origin/Sec-Fetch-Site/Authorization/X-Tarvo-Request values taken from further
// lines of the input.

#include <cstdint>
#include <string>
#include <string_view>

#include "web/uWebSecurity.h"

using namespace tarvo::web;

namespace {

// A checked document never leaves the web folder, whatever the input was.
void CheckDocument(const std::string& document) {
  if (document.empty() || document[0] != '/') __builtin_trap();
  std::size_t start = 1;
  while (start <= document.size()) {
    std::size_t end = document.find('/', start);
    if (end == std::string::npos) end = document.size();
    if (document.compare(start, end - start, "..") == 0) __builtin_trap();
    start = end + 1;
  }
  for (unsigned char c : document)
    if (c == '\\' || c < 0x20 || c == 0x7f) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string_view rest = text;
  std::string_view lines[6];
  for (auto& line : lines) {
    std::size_t nl = rest.find('\n');
    line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::string document;
  if (CheckRequestPath(lines[0], document)) CheckDocument(document);

  TWebSecurityPolicy policy;
  policy.Port = 8080;
  TRequestFacts facts;
  facts.RawPath = lines[0];
  facts.Host = lines[1];
  facts.Origin = lines[2];
  facts.SecFetchSite = lines[3];
  facts.Authorization = lines[4];
  facts.OwnHeader = lines[5];
  TWebCredentials credentials{"admin", "", "pw"};
  TSecurityVerdict verdict = CheckRequest(facts, policy, credentials);
  if (verdict.Status == 0 && !(CheckRequestPath(lines[0], document) && HostAllowed(lines[1], policy))) __builtin_trap();
  // A command passes only with a positive sign of our own pages.
  if (verdict.Status == 0 && IsStateChanging(document) &&
      !CommandAllowed(lines[3], lines[2], lines[5], policy))
    __builtin_trap();
  (void)HostNameOf(lines[1]);
  std::string user, password;
  (void)ParseBasicAuthorization(lines[4], user, password);
  return 0;
}
