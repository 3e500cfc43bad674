// Log time stamps in local time.
#include "app/uLogStamp.h"

#include <ctime>

namespace tarvo::app {

std::string FormatLogStamp(TLogTime time) {
  if (time.time_since_epoch().count() == 0) return {};
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "[%Y-%m-%d %H:%M:%S] ", &local);
  return text;
}

}  // namespace tarvo::app
