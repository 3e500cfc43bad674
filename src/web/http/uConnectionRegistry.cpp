// Connection counting and displacement. A linear look for the oldest waiting
// connection is enough: it happens only at a limit, over at most a few hundred entries.
#include "web/http/uConnectionRegistry.h"

namespace tarvo::web {

TConnectionRegistry::TConnectionRegistry(std::size_t perAddress, std::size_t total)
    : FPerAddress(perAddress), FTotal(total) {}

bool TConnectionRegistry::Oldest(const std::string* address, TId& id) const {
  bool found = false;
  std::int64_t since = 0;
  for (const auto& [key, entry] : FEntries) {
    if (!entry.Waiting || (address != nullptr && entry.Address != *address)) continue;
    if (!found || entry.Since < since || (entry.Since == since && key < id)) {
      found = true;
      since = entry.Since;
      id = key;
    }
  }
  return found;
}

void TConnectionRegistry::Erase(TId id) {
  auto it = FEntries.find(id);
  if (it == FEntries.end()) return;
  auto count = FPerAddressCount.find(it->second.Address);
  if (count != FPerAddressCount.end() && --count->second == 0) FPerAddressCount.erase(count);
  FEntries.erase(it);
}

TConnectionRegistry::TAdmission TConnectionRegistry::Admit(TId id, const std::string& address, std::int64_t nowMs,
                                                           TClose close) {
  TAdmission admission;
  std::lock_guard<std::mutex> lock(FMutex);
  // Displaced entries leave the counts at once; their sockets close a moment later.
  auto displace = [&](const std::string* of) {
    TId victim = 0;
    if (!Oldest(of, victim)) return false;
    admission.Displaced.push_back(std::move(FEntries[victim].Close));
    Erase(victim);
    return true;
  };
  auto count = FPerAddressCount.find(address);
  if (count != FPerAddressCount.end() && count->second >= FPerAddress && !displace(&address)) return admission;
  if (FEntries.size() >= FTotal && !displace(nullptr)) return admission;
  FEntries[id] = TEntry{address, true, nowMs, std::move(close)};
  ++FPerAddressCount[address];
  admission.Admitted = true;
  return admission;
}

void TConnectionRegistry::SetWaiting(TId id, bool waiting, std::int64_t sinceMs) {
  std::lock_guard<std::mutex> lock(FMutex);
  auto it = FEntries.find(id);
  if (it == FEntries.end()) return;
  it->second.Waiting = waiting;
  it->second.Since = sinceMs;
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
  auto it = FPerAddressCount.find(address);
  return it == FPerAddressCount.end() ? 0 : it->second;
}

}  // namespace tarvo::web
