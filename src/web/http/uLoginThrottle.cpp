// The failed-login throttle.
#include "web/http/uLoginThrottle.h"

#include <algorithm>

namespace tarvo::web {

// Keeps recent failures per address in one map and turns them into waits that double up to a cap.
// WaitFor reads an address's deadline before its password is checked; Failed then records a
// failure and may set a new deadline, while Succeeded drops the entry. These operations take
// FMutex, and Prune and MakeRoom rely on it being held already.
TLoginThrottle::TLoginThrottle(TClock clock, TLoginThrottleOptions options)
    : FClock(std::move(clock)), FOptions(options) {}

void TLoginThrottle::Prune(TEntry& entry, std::int64_t now) const {
  while (!entry.Failures.empty() && now - entry.Failures.front() >= FOptions.WindowMs) entry.Failures.pop_front();
  // The doubling starts over only once the window is empty and the last wait has passed.
  if (entry.Failures.empty() && now >= entry.WaitUntil) entry.Level = 0;
}

void TLoginThrottle::MakeRoom(std::int64_t now) {
  if (FEntries.size() < FOptions.MaxAddresses) return;
  for (auto it = FEntries.begin(); it != FEntries.end();) {
    Prune(it->second, now);
    it = it->second.Failures.empty() && now >= it->second.WaitUntil ? FEntries.erase(it) : std::next(it);
  }
  // Still full of addresses that fail: forget the one whose last failure is oldest.
  if (FEntries.size() >= FOptions.MaxAddresses) {
    auto oldest = std::min_element(FEntries.begin(), FEntries.end(), [](const auto& a, const auto& b) {
      return a.second.Failures.back() < b.second.Failures.back();
    });
    FEntries.erase(oldest);
  }
}

std::int64_t TLoginThrottle::WaitFor(const std::string& address) {
  std::lock_guard<std::mutex> lock(FMutex);
  auto it = FEntries.find(address);
  if (it == FEntries.end()) return 0;
  const std::int64_t now = FClock();
  return it->second.WaitUntil > now ? it->second.WaitUntil - now : 0;
}

std::int64_t TLoginThrottle::Failed(const std::string& address) {
  std::lock_guard<std::mutex> lock(FMutex);
  const std::int64_t now = FClock();
  // Room is made before the insertion, so the new entry cannot be the one forgotten.
  if (FEntries.find(address) == FEntries.end()) MakeRoom(now);
  TEntry& entry = FEntries[address];
  Prune(entry, now);
  entry.Failures.push_back(now);
  if (entry.Failures.size() > FOptions.MaxFailures) entry.Failures.pop_front();
  if (entry.Failures.size() < FOptions.MaxFailures) return 0;
  // With the defaults, the fifth failure within a window gives 1000 << 0 = 1000 ms, the sixth
  // 2000, and the tenth 32000, cut to 30000.
  const std::int64_t wait =
      std::min(FOptions.MaxWaitMs, FOptions.FirstWaitMs << std::min(entry.Level, 20));
  ++entry.Level;
  entry.WaitUntil = now + wait;
  return wait;
}

void TLoginThrottle::Succeeded(const std::string& address) {
  std::lock_guard<std::mutex> lock(FMutex);
  FEntries.erase(address);
}

std::size_t TLoginThrottle::Failures(const std::string& address) {
  std::lock_guard<std::mutex> lock(FMutex);
  auto it = FEntries.find(address);
  if (it == FEntries.end()) return 0;
  Prune(it->second, FClock());
  return it->second.Failures.size();
}

}  // namespace tarvo::web
