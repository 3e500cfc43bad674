#pragma once
// The history's messages for a person, in both of the program's languages: why it is
// off and what to do, and that a history in memory is lost at the end.
//
// Thread rules: pure functions; any thread.

#include <string>

#include "history/store/uHistoryStore.h"

namespace tarvo::history {

struct THistoryMessage {
  std::string Czech;
  std::string English;
  const std::string& In(char language) const { return language == 'e' ? English : Czech; }
  bool Empty() const { return Czech.empty() && English.empty(); }
};

// The file could not be opened (starting) or written (later): the history is off.
THistoryMessage StoreFailureMessage(const TStoreError& error, const std::string& path, bool whileRunning);
THistoryMessage MemoryOnlyMessage();

}  // namespace tarvo::history
