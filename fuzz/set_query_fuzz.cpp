// Fuzz target for the query parsing of /set.xml: any query text.

#include <cstdint>
#include <string>

#include "web/uQueryParams.h"

using namespace tarvo::web;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string query(reinterpret_cast<const char*>(data), size);
  tarvo::core::TXMLCommandParams params = ParseQuery(query);
  std::size_t items = 1;
  for (char c : query) items += c == '&';
  if (params.size() > items) __builtin_trap();
  (void)ParamsText(params);
  // Decoding never grows a text, and text without escapes decodes to itself.
  std::string decoded = PercentDecode(query, false);
  if (decoded.size() > query.size()) __builtin_trap();
  if (query.find('%') == std::string::npos && decoded != query) __builtin_trap();
  return 0;
}
