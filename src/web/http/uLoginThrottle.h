#pragma once
// Failed logins per client address. After MaxFailures failures within Window an
// address must wait before its next password is looked at: FirstWait, doubling with
// every further failure up to MaxWait. A success clears the address; so does a window
// without failures. Times come from an injected clock, so tests step through them.
//
// Usage:
//   TLoginThrottle throttle([] { return SteadyMs(); });
//   if (std::int64_t wait = throttle.WaitFor(address)) refuse(429, wait);
//   else if (check(password)) throttle.Succeeded(address);
//   else throttle.Failed(address);            // the wait it starts, 0 for none
//
// Thread rules: every operation from any thread (its own mutex).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarvo::web {

struct TLoginThrottleOptions {
  std::size_t MaxFailures = 5;
  std::int64_t WindowMs = 60000;
  std::int64_t FirstWaitMs = 1000;
  std::int64_t MaxWaitMs = 30000;
  std::size_t MaxAddresses = 4096;  // addresses remembered at once
};

class TLoginThrottle {
 public:
  using TClock = std::function<std::int64_t()>;  // milliseconds, never going back

  explicit TLoginThrottle(TClock clock, TLoginThrottleOptions options = {});

  // 0 when a password from address may be checked now, else the milliseconds left.
  std::int64_t WaitFor(const std::string& address);
  // A failed login; returns the wait it starts (0: none yet).
  std::int64_t Failed(const std::string& address);
  void Succeeded(const std::string& address);
  // Failures counted for address within the window.
  std::size_t Failures(const std::string& address);

 private:
  struct TEntry {
    std::deque<std::int64_t> Failures;  // times within the window, oldest first
    std::int64_t WaitUntil = 0;
    int Level = 0;  // waits imposed so far: the next is FirstWait << Level
  };
  void Prune(TEntry& entry, std::int64_t now) const;
  void MakeRoom(std::int64_t now);

  const TClock FClock;
  const TLoginThrottleOptions FOptions;
  std::mutex FMutex;
  std::unordered_map<std::string, TEntry> FEntries;
};

}  // namespace tarvo::web
