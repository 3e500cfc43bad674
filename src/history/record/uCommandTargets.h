#pragma once
// Which outputs a command of the one command path switches, read from its text as the
// feed carries it ("type=s&id=3", "type=A&sts=1x0", "type=S"): the recorder gives an
// output change the cause "command" when a confirmed command asked for it.
//
// Thread rules: pure functions; any thread.

#include <optional>
#include <string_view>
#include <vector>

namespace tarvo::history {

struct TCommandTarget {
  int Output = 0;               // 1-based
  std::optional<bool> State;    // the state asked for; none for a pulse (either)
  bool operator==(const TCommandTarget&) const = default;
};

// The outputs the command switches on a module with outputCount outputs; empty for
// commands that switch none (clearing counters, unknown types).
std::vector<TCommandTarget> CommandTargets(std::string_view text, int outputCount);

// The number in "id=N" of a command text, 0 without one.
int CommandNumber(std::string_view text);

}  // namespace tarvo::history
