/*
 * Works out from a command's text which outputs it asks to switch and to which state. The type
 * letter chooses between one output, all of them, or a pattern with one character per output.
 * Malformed text is no error: it gives number 0 or an empty list.
 */
#include "history/record/uCommandTargets.h"

#include <string>

namespace tarvo::history {

namespace {

// The value of name in "a=1&b=2"; empty when missing.
std::string_view Param(std::string_view text, std::string_view name) {
  // The first item with the name wins, and items without "=" are skipped. The result points into
  // text and lives no longer than it does.
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
  }
  return {};
}

}  // namespace

int CommandNumber(std::string_view text) {
  const std::string_view id = Param(text, "id");
  // Four digits at most, so n cannot overflow.
  if (id.empty() || id.size() > 4) return 0;
  int n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::vector<TCommandTarget> CommandTargets(std::string_view text, int outputCount) {
  std::vector<TCommandTarget> targets;
  const std::string_view type = Param(text, "type");
  if (type.size() != 1) return targets;
  const int id = CommandNumber(text);
  switch (type[0]) {
    case 's':
    case 'r':
      // A missing or malformed id arrives as 0 and fails this range check.
      if (id >= 1 && id <= outputCount) targets.push_back({id, type[0] == 's'});
      break;
    case 'p':
      if (id >= 1 && id <= outputCount) targets.push_back({id, std::nullopt});
      break;
    case 'S':
    case 'R':
      for (int i = 1; i <= outputCount; ++i) targets.push_back({i, type[0] == 'S'});
      break;
    case 'A': {
      const std::string_view sts = Param(text, "sts");
      // The shorter of pattern and module decides: "1x0" with four outputs turns 1 on and 3 off,
      // and leaves 2 and 4 out.
      for (int i = 1; i <= outputCount && i <= static_cast<int>(sts.size()); ++i) {
        const char c = sts[static_cast<std::size_t>(i - 1)];
        if (c == '0' || c == '1') targets.push_back({i, c == '1'});
      }
      break;
    }
    default: break;
  }
  return targets;
}

}  // namespace tarvo::history
