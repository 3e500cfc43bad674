/*
 * Raises queue errors, putting value in place of the first %d, if present.
 */
#include "foundation/uQueue.h"

void QueueError(const char* message, std::int64_t value) {
  std::string text(message);
  const auto pos = text.find("%d");
  if (pos != std::string::npos) text.replace(pos, 2, std::to_string(value));
  throw EQueueError(text);
}
