#pragma once
// Which connections the web server keeps: at most PerAddress from one client address
// and Total in all. A connection past a limit takes the place of the one that has
// waited longest for a request (an idle keep-alive connection, or one still sending
// its request); connections being answered or streaming are never displaced, and when
// all of them are busy the new one is refused.
//
// Usage:
//   TConnectionRegistry registry(32, 512);
//   auto admission = registry.Admit(id, "192.168.1.7", nowMs, [weak] { close it });
//   if (!admission.Admitted) close new one;
//   for (auto& close : admission.Displaced) close();   // outside any lock of the caller
//   registry.SetWaiting(id, false, nowMs);             // a request is being answered
//   registry.Remove(id);                               // the connection is gone
//
// Thread rules: every operation from any thread (its own mutex); the close functions
// it hands back are called by the caller, never under the registry's lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvo::web {

class TConnectionRegistry {
 public:
  using TId = std::uint64_t;
  using TClose = std::function<void()>;

  struct TAdmission {
    bool Admitted = false;
    std::vector<TClose> Displaced;  // to be closed to make room
  };

  TConnectionRegistry(std::size_t perAddress, std::size_t total);

  // A new connection, waiting for its first request since nowMs.
  TAdmission Admit(TId id, const std::string& address, std::int64_t nowMs, TClose close);
  // Waiting for a request (may be displaced) or busy with one (kept).
  void SetWaiting(TId id, bool waiting, std::int64_t sinceMs);
  void Remove(TId id);
  // The close functions of every connection, for a server that stops.
  std::vector<TClose> All() const;

  std::size_t Count() const;
  std::size_t CountFor(const std::string& address) const;

 private:
  using TOrder = std::set<std::pair<std::int64_t, TId>>;  // waiting since, oldest first
  struct TEntry {
    std::string Address;
    bool Waiting = true;
    std::int64_t Since = 0;
    TClose Close;
  };
  struct TAddress {
    std::size_t Count = 0;
    TOrder Waiting;
  };
  void Erase(TId id);
  void StopWaiting(TId id, const TEntry& entry);

  const std::size_t FPerAddress;
  const std::size_t FTotal;
  mutable std::mutex FMutex;
  std::unordered_map<TId, TEntry> FEntries;
  std::unordered_map<std::string, TAddress> FAddresses;
  TOrder FWaiting;  // of all addresses
};

}  // namespace tarvo::web
