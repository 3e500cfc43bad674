// Connection counting and displacement: the waiting connections are kept in order of
// how long they have waited, per address and in all, so the one to give way is found
// at once even when a flood of connections arrives at the limit.
#include "web/http/uConnectionRegistry.h"

namespace tarvo::web {

TConnectionRegistry::TConnectionRegistry(std::size_t perAddress, std::size_t total)
    : FPerAddress(perAddress), FTotal(total) {}

void TConnectionRegistry::StopWaiting(TId id, const TEntry& entry) {
  if (!entry.Waiting) return;
  FWaiting.erase({entry.Since, id});
  auto address = FAddresses.find(entry.Address);
  if (address != FAddresses.end()) address->second.Waiting.erase({entry.Since, id});
}

void TConnectionRegistry::Erase(TId id) {
  auto it = FEntries.find(id);
  if (it == FEntries.end()) return;
  StopWaiting(id, it->second);
  auto address = FAddresses.find(it->second.Address);
  if (address != FAddresses.end() && --address->second.Count == 0) FAddresses.erase(address);
  FEntries.erase(it);
}

TConnectionRegistry::TAdmission TConnectionRegistry::Admit(TId id, const std::string& address, std::int64_t nowMs,
                                                           TClose close) {
  TAdmission admission;
  std::lock_guard<std::mutex> lock(FMutex);
  // Displaced entries leave the counts at once; their sockets close a moment later.
  auto displace = [&](const TOrder& order) {
    if (order.empty()) return false;
    const TId victim = order.begin()->second;
    admission.Displaced.push_back(std::move(FEntries[victim].Close));
    Erase(victim);
    return true;
  };
  auto own = FAddresses.find(address);
  if (own != FAddresses.end() && own->second.Count >= FPerAddress && !displace(own->second.Waiting))
    return admission;
  if (FEntries.size() >= FTotal && !displace(FWaiting)) return admission;
  FEntries[id] = TEntry{address, true, nowMs, std::move(close)};
  TAddress& entry = FAddresses[address];
  ++entry.Count;
  entry.Waiting.insert({nowMs, id});
  FWaiting.insert({nowMs, id});
  admission.Admitted = true;
  return admission;
}

void TConnectionRegistry::SetWaiting(TId id, bool waiting, std::int64_t sinceMs) {
  std::lock_guard<std::mutex> lock(FMutex);
  auto it = FEntries.find(id);
  if (it == FEntries.end()) return;
  StopWaiting(id, it->second);
  it->second.Waiting = waiting;
  it->second.Since = sinceMs;
  if (!waiting) return;
  FWaiting.insert({sinceMs, id});
  FAddresses[it->second.Address].Waiting.insert({sinceMs, id});
}

void TConnectionRegistry::Remove(TId id) {
  std::lock_guard<std::mutex> lock(FMutex);
  Erase(id);
}

std::vector<TConnectionRegistry::TClose> TConnectionRegistry::All() const {
  std::lock_guard<std::mutex> lock(FMutex);
  std::vector<TClose> out;
  out.reserve(FEntries.size());
  for (const auto& [id, entry] : FEntries) out.push_back(entry.Close);
  return out;
}

std::size_t TConnectionRegistry::Count() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FEntries.size();
}

std::size_t TConnectionRegistry::CountFor(const std::string& address) const {
  std::lock_guard<std::mutex> lock(FMutex);
  auto it = FAddresses.find(address);
  return it == FAddresses.end() ? 0 : it->second.Count;
}

}  // namespace tarvo::web
