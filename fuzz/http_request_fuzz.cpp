// Fuzz target for the web server's request reading: the input is fed to the request
// reader in pieces whose sizes the first byte chooses, with the default limits and with
// small ones, and every request it reads goes on through the range reader and the
// safety checks. A refusal is always one of the reader's statuses, a request read is
// always within the limits, and what follows a request reads as the next one.

#include <cstdint>
#include <string>
#include <string_view>

#include "web/http/uHttpRanges.h"
#include "web/http/uHttpRequestReader.h"
#include "web/uWebSecurity.h"

using namespace tarvo::web;

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// Reads requests one after the other until the bytes run out or one is refused.
void ReadAll(std::string_view input, std::size_t piece, const TWebLimits& limits) {
  std::string pending(input);
  for (int request = 0; request < 64 && !pending.empty(); ++request) {
    THttpRequestReader reader(limits);
    std::string_view rest = pending;
    while (!rest.empty() && (reader.State() == THttpRequestReader::TState::Head ||
                             reader.State() == THttpRequestReader::TState::Body)) {
      const std::size_t n = std::min(piece, rest.size());
      reader.Put(rest.substr(0, n));
      rest.remove_prefix(n);
      if (reader.State() == THttpRequestReader::TState::HeadDone) reader.AcceptBody();
    }
    if (reader.State() == THttpRequestReader::TState::HeadDone) reader.AcceptBody();
    switch (reader.State()) {
      case THttpRequestReader::TState::Refused: {
        const int s = reader.RefusalStatus();
        Require(s == 400 || s == 413 || s == 414 || s == 431);
        return;
      }
      case THttpRequestReader::TState::Done: {
        const THttpRequest& r = reader.Request();
        Require(r.Body.size() <= limits.BodyBytes);
        Require(r.Version == 10 || r.Version == 11);
        Require(!r.Target.empty() && (r.Target[0] == '/' || r.Target == "*"));
        Require(r.FieldCount("Host") <= 1);
        TByteRange range;
        const std::uint64_t size = r.Body.size();
        if (EvaluateRange(r.Field("Range"), size, range) == TRangeVerdict::Partial)
          Require(range.First <= range.Last && range.Last < size);
        TWebSecurityPolicy policy;
        policy.Port = 8080;
        const TSecurityVerdict verdict = CheckRequest(RequestFacts(r), policy, {"admin", "", "pw"});
        std::string document;
        if (verdict.Status == 0) Require(CheckRequestPath(r.Path(), document));
        // What came after this request is the next one's.
        pending = reader.Leftover() + std::string(rest);
        break;
      }
      default:
        return;  // the bytes ran out in the middle of a request
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  ReadAll(input, piece, TWebLimits{});
  TWebLimits small;
  small.HeaderBytes = 96;
  small.BodyBytes = 32;
  ReadAll(input, piece, small);
  return 0;
}
