#include "foundation/uEventer.h"

#include <algorithm>
#include <chrono>

TEventer::~TEventer() {
  FDestroying.store(true);
  Clear();
}

void TEventer::Clear() {
  std::vector<TEventerRec> old;  // handlers (and what their callables hold) are freed after the lock
  std::unique_lock<std::mutex> g(FLock);
  if (FNotifyDepth == 0) {
    old.swap(FRecs);
    return;
  }
  // Passes are running: the entries stay in place, inactive, as Remove leaves them.
  const auto me = std::this_thread::get_id();
  std::vector<std::uint64_t> running;
  for (TEventerRec& r : FRecs) {
    r.Active = false;
    if (r.Busy && r.BusyThread != me) running.push_back(r.Serial);
  }
  for (const std::uint64_t serial : running) WaitNotRunning(g, serial);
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
  TAnyHandler dropped;  // released after the lock
  std::lock_guard<std::mutex> g(FLock);
  for (std::size_t k = FRecs.size(); k-- > 0;) {
    TEventerRec& r = FRecs[k];
    if (r.Handler.Key == handler.Key) {
      if (r.Active) return;
      dropped = std::move(r.Handler);  // a removed entry still waiting for compaction
      r.Handler.Clear();
      break;
    }
  }
  TEventerRec rec;
  rec.Active = true;
  rec.Handler = handler;
  rec.Serial = FNextSerial++;
  FRecs.push_back(std::move(rec));
}

TEventer::TRemoval TEventer::RemoveLocked(const THandlerKey& key, TAnyHandler& dropped) {
  for (std::size_t k = FRecs.size(); k-- > 0;) {
    TEventerRec& r = FRecs[k];
    if (!(r.Handler.Key == key)) continue;
    r.Active = false;
    if (FNotifyDepth == 0) {
      dropped = std::move(r.Handler);
      FRecs.erase(FRecs.begin() + static_cast<std::ptrdiff_t>(k));
      return {};
    }
    // While a pass runs the entry stays in place, inactive; a pass compacts it.
    if (r.Busy && r.BusyThread != std::this_thread::get_id()) return {r.Serial};
    return {};
  }
  return {};
}

void TEventer::RemoveHandler(const THandlerKey& key) {
  TAnyHandler dropped;
  std::unique_lock<std::mutex> g(FLock);
  WaitNotRunning(g, RemoveLocked(key, dropped).Serial);
}

TEventer::TRemoval TEventer::RemoveNoWait(const THandlerKey& key) {
  TAnyHandler dropped;
  std::lock_guard<std::mutex> g(FLock);
  return RemoveLocked(key, dropped);
}

void TEventer::WaitRemoved(const TRemoval& removal) {
  if (removal.Serial == 0) return;
  std::unique_lock<std::mutex> g(FLock);
  WaitNotRunning(g, removal.Serial);
}

const TEventer::TEventerRec* TEventer::FindSerial(std::uint64_t serial) const {
  for (const TEventerRec& r : FRecs)
    if (r.Serial == serial) return &r;
  return nullptr;
}

bool TEventer::InsideHandler(std::thread::id thread) const {
  return std::any_of(FRecs.begin(), FRecs.end(), [thread](const TEventerRec& r) { return r.Busy && r.BusyThread == thread; });
}

bool TEventer::WaitWouldDeadlock(std::thread::id runner) const {
  // Follow "runs the handler that ... waits for" from the runner back to us.
  const auto me = std::this_thread::get_id();
  std::thread::id t = runner;
  for (std::size_t step = 0; step <= FRemoveWaits.size(); ++step) {
    if (t == me) return true;
    const auto w = std::find_if(FRemoveWaits.begin(), FRemoveWaits.end(),
                                [t](const TRemoveWait& x) { return x.Thread == t; });
    if (w == FRemoveWaits.end()) return false;
    const TEventerRec* r = FindSerial(w->Serial);
    if (!r || !r->Busy) return false;
    t = r->BusyThread;
  }
  return false;
}

void TEventer::WaitNotRunning(std::unique_lock<std::mutex>& lock, std::uint64_t serial) {
  if (serial == 0) return;
  const TEventerRec* r = FindSerial(serial);
  if (!r || !r->Busy || WaitWouldDeadlock(r->BusyThread)) return;
  FRemoveWaits.push_back(TRemoveWait{std::this_thread::get_id(), serial});
  FCallDone.wait(lock, [&] {
    const TEventerRec* now = FindSerial(serial);
    return !now || !now->Busy;
  });
  const auto me = std::this_thread::get_id();
  FRemoveWaits.erase(std::find_if(FRemoveWaits.begin(), FRemoveWaits.end(), [&](const TRemoveWait& x) {
    return x.Thread == me && x.Serial == serial;
  }));
}

TEventer::TSearch TEventer::FindNext(std::size_t& i, std::vector<TAnyHandler>& dropped) {
  const auto me = std::this_thread::get_id();
  // Only a pass that runs alone may move entries: another pass's position would
  // no longer point at the entry it is to call next.
  const bool compact = FNotifyDepth == 1;
  for (std::size_t p = i; p < FRecs.size(); ++p) {
    TEventerRec& r = FRecs[p];
    if (r.Busy) {
      // A nested pass skips what runs on its own thread and, not to wait for a
      // thread that may be waiting for it, what runs on others.
      if (r.BusyThread != me && !InsideHandler(me)) return TSearch::Busy;  // retried from i after 10 ms
      i = p + 1;  // nothing at or below a running entry is moved
      continue;
    }
    if (!r.Active) continue;
    if (p > i && compact) {
      FRecs[i] = std::move(r);
      r = TEventerRec();
    } else {
      i = p;
    }
    return TSearch::Call;
  }
  // Everything from i on is inactive and idle.
  if (compact && i < FRecs.size()) {
    for (std::size_t p = i; p < FRecs.size(); ++p) dropped.push_back(std::move(FRecs[p].Handler));
    FRecs.resize(i);
  }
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
      std::vector<TAnyHandler> dropped;  // destroyed after the lock
      std::unique_lock<std::mutex> g(FLock);
      const TSearch s = FindNext(i, dropped);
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
    // Whatever the callable holds is let go before a waiting Remove returns.
    handler = TAnyHandler();
    {
      std::unique_lock<std::mutex> g(FLock);
      // A running entry is neither moved nor dropped, so it is still at i.
      if (i < FRecs.size() && FRecs[i].Serial == serial) {
        if (!FRecs[i].Active && FRecs[i].Handler.Fn) {
          TAnyHandler removed = std::move(FRecs[i].Handler);
          FRecs[i].Handler.Clear();
          g.unlock();
          removed = TAnyHandler();
          g.lock();
        }
        TEventerRec& r = FRecs[i];
        r.Busy = false;
        r.BusyThread = std::thread::id();
      }
    }
    FCallDone.notify_all();
    ++i;
  }
}
