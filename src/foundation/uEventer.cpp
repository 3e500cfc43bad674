#include "foundation/uEventer.h"

#include <chrono>

TEventer::~TEventer() {
  FDestroying.store(true);
  Clear();
}

void TEventer::Clear() {
  std::vector<TEventerRec> old;
  {
    std::lock_guard<std::mutex> g(FLock);
    old.swap(FRecs);
  }
  // Handlers (and whatever their callables hold) are released outside the lock.
}

bool TEventer::IsNotifying() const {
  std::lock_guard<std::mutex> g(FLock);
  return FNotifyDepth > 0;
}

int TEventer::Count() const {
  std::lock_guard<std::mutex> g(FLock);
  int n = 0;
  for (const auto& r : FRecs)
    if (r.Active) ++n;
  return n;
}

bool TEventer::Contains(const THandlerKey& key) const {
  std::lock_guard<std::mutex> g(FLock);
  for (const auto& r : FRecs)
    if (r.Active && r.Handler.Key == key) return true;
  return false;
}

void TEventer::AddHandler(const TAnyHandler& handler) {
  if (FDestroying.load() || handler.Key.IsEmpty()) return;
  std::lock_guard<std::mutex> g(FLock);
  for (std::size_t k = FRecs.size(); k-- > 0;) {
    TEventerRec& r = FRecs[k];
    if (r.Handler.Key == handler.Key) {
      if (r.Active) return;
      r.Handler.Clear();  // a removed entry still waiting for compaction
      break;
    }
  }
  TEventerRec rec;
  rec.Active = true;
  rec.Handler = handler;
  rec.Serial = FNextSerial++;
  FRecs.push_back(std::move(rec));
}

void TEventer::RemoveHandler(const THandlerKey& key) {
  TAnyHandler dropped;  // released after the lock
  std::lock_guard<std::mutex> g(FLock);
  for (std::size_t k = FRecs.size(); k-- > 0;) {
    TEventerRec& r = FRecs[k];
    if (!(r.Handler.Key == key)) continue;
    r.Active = false;
    if (FNotifyDepth == 0) {
      dropped = std::move(r.Handler);
      FRecs.erase(FRecs.begin() + static_cast<std::ptrdiff_t>(k));
    }
    // While a pass runs the entry stays in place, inactive; the pass compacts it.
    return;
  }
}

TEventer::TSearch TEventer::FindNext(std::size_t& i) {
  const auto me = std::this_thread::get_id();
  for (std::size_t p = i; p < FRecs.size(); ++p) {
    TEventerRec& r = FRecs[p];
    if (r.Busy) {
      if (r.BusyThread != me) return TSearch::Busy;  // retried from i after 10 ms
      // A nested pass on the thread that is running this handler: skip it rather
      // than wait for ourselves. Nothing below it is compacted by this pass.
      i = p + 1;
      continue;
    }
    if (!r.Active) continue;
    if (p > i) {
      FRecs[i] = std::move(r);
      r = TEventerRec();
    }
    return TSearch::Call;
  }
  // Everything from i on is inactive and idle.
  if (i < FRecs.size()) FRecs.resize(i);
  return TSearch::End;
}

void TEventer::NotifyData(const void* data) {
  if (FDestroying.load()) return;
  {
    std::lock_guard<std::mutex> g(FLock);
    ++FNotifyDepth;
  }
  struct TDepthGuard {
    TEventer* Self;
    ~TDepthGuard() {
      std::lock_guard<std::mutex> g(Self->FLock);
      --Self->FNotifyDepth;
    }
  } depthGuard{this};

  const auto me = std::this_thread::get_id();
  std::size_t i = 0;
  for (;;) {
    TAnyHandler handler;
    std::uint64_t serial = 0;
    {
      std::unique_lock<std::mutex> g(FLock);
      const TSearch s = FindNext(i);
      if (s == TSearch::End) break;
      if (s == TSearch::Busy) {
        g.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      TEventerRec& r = FRecs[i];
      r.Busy = true;
      r.BusyThread = me;
      handler = r.Handler;
      serial = r.Serial;
    }
    try {
      DoNotify(handler, data);
    } catch (...) {
      // A failing subscriber must not keep the others from being told.
    }
    {
      std::lock_guard<std::mutex> g(FLock);
      if (i < FRecs.size() && FRecs[i].Serial == serial) {
        TEventerRec& r = FRecs[i];
        r.Busy = false;
        r.BusyThread = std::thread::id();
        if (!r.Active) r.Handler.Clear();
      }
    }
    ++i;
  }
}
