#include "history/uHistorySettings.h"

#include <cstdlib>

namespace tarvo::history {

std::string DefaultHistoryPath() {
  // XDG_STATE_HOME counts only when it is an absolute path; a relative one is passed over.
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/tarvofx/history.sqlite";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.local/state/tarvofx/history.sqlite";
}

}  // namespace tarvo::history
