#include "tests/support/uTestLink.h"

#include <chrono>
#include <deque>

#include "foundation/uThreadName.h"

using namespace std::chrono;

// Everything both threads touch; they keep it alive, so a link destroyed from inside
// its own receive notice (the last reference dropped by a handler) is safe.
struct TTestLink::TState {
  std::mutex M;
  std::condition_variable Cv;
  bool Stop = false;
  bool Active = false;
  TTestLink* Link = nullptr;  // null once the link is being destroyed
  TTestResponder Responder;
  int DelayMs = 0;

  struct TItem {
    bool IsRequest;
    std::string Bytes;
    steady_clock::time_point Due;
  };
  std::deque<TItem> Pending;  // for the device thread
  bool DeviceBusy = false;

  std::string Rx;               // receive buffer
  bool NoticeWanted = false;    // for the delivery thread
  bool Notifying = false;
  std::size_t Notices = 0;
  std::vector<std::string> Writes;
};

TTestLink::TTestLink(TTestResponder responder)
    : TCommunicationInterfaceDataSpy("TTestLink"), FState(std::make_shared<TState>()) {
  FState->Link = this;
  FState->Responder = std::move(responder);
  SetLinkEnabled(true);
  FDeviceThread = std::thread([s = FState] { DeviceThread(s); });
  FDeliveryThread = std::thread([s = FState] { DeliveryThread(s); });
}

TTestLink::~TTestLink() {
  {
    std::lock_guard<std::mutex> g(FState->M);
    FState->Stop = true;
    FState->Link = nullptr;
  }
  FState->Cv.notify_all();
  // The last reference may be dropped on one of our own threads; that one finishes
  // on its own (it only touches the shared state from now on).
  for (std::thread* t : {&FDeviceThread, &FDeliveryThread}) {
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else if (t->joinable())
      t->join();
  }
}

void TTestLink::DeviceThread(std::shared_ptr<TState> s) {
  SetCurrentThreadName("TestLink Device");
  std::unique_lock<std::mutex> l(s->M);
  for (;;) {
    s->Cv.wait(l, [&] { return s->Stop || !s->Pending.empty(); });
    if (s->Stop) return;
    TState::TItem item = std::move(s->Pending.front());
    s->Pending.pop_front();
    s->DeviceBusy = true;
    std::string bytes = std::move(item.Bytes);
    if (item.IsRequest) {
      TTestResponder responder = s->Responder;
      l.unlock();
      bytes = responder ? responder(bytes) : std::string();
      l.lock();
    }
    s->Cv.wait_until(l, item.Due, [&] { return s->Stop; });
    if (s->Stop) return;
    if (!bytes.empty() && s->Active) {
      s->Rx += bytes;
      s->NoticeWanted = true;
      // A request waiting for these bytes looks at once.
      if (s->Link) s->Link->SignalReceived();
    }
    s->DeviceBusy = false;
    s->Cv.notify_all();
  }
}

void TTestLink::DeliveryThread(std::shared_ptr<TState> s) {
  SetCurrentThreadName("TestLink Deliver");
  std::unique_lock<std::mutex> l(s->M);
  for (;;) {
    s->Cv.wait(l, [&] { return s->Stop || (s->NoticeWanted && !s->Rx.empty()); });
    if (s->Stop) return;
    s->NoticeWanted = false;
    s->Notifying = true;
    // Keep the link alive across the notice; its destructor cannot run meanwhile
    // unless a handler drops the last reference, which it handles.
    TRef<TTestLink> link(s->Link);
    l.unlock();
    link->DoDataRcv();
    link = nullptr;
    l.lock();
    s->Notifying = false;
    ++s->Notices;
    s->Cv.notify_all();
  }
}

void TTestLink::SetResponder(TTestResponder responder) {
  std::lock_guard<std::mutex> g(FState->M);
  FState->Responder = std::move(responder);
}

void TTestLink::SetReplyDelayMs(int delayMs) {
  std::lock_guard<std::mutex> g(FState->M);
  FState->DelayMs = delayMs;
}

void TTestLink::Inject(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> g(FState->M);
    FState->Pending.push_back({false, bytes, steady_clock::now()});
  }
  FState->Cv.notify_all();
}

void TTestLink::InjectWaiting(const std::string& bytes) {
  std::lock_guard<std::mutex> g(FState->M);
  FState->Rx += bytes;
}

std::vector<std::string> TTestLink::Written() {
  std::lock_guard<std::mutex> g(FState->M);
  return FState->Writes;
}

std::size_t TTestLink::WriteCount() {
  std::lock_guard<std::mutex> g(FState->M);
  return FState->Writes.size();
}

bool TTestLink::WaitForWrites(std::size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> l(FState->M);
  return FState->Cv.wait_for(l, milliseconds(timeoutMs), [&] { return FState->Writes.size() >= count; });
}

std::size_t TTestLink::NoticeCount() {
  std::lock_guard<std::mutex> g(FState->M);
  return FState->Notices;
}

bool TTestLink::WaitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> l(FState->M);
  return FState->Cv.wait_for(l, milliseconds(timeoutMs), [&] {
    return FState->Pending.empty() && !FState->DeviceBusy && !FState->Notifying &&
           !(FState->NoticeWanted && !FState->Rx.empty());
  });
}

bool TTestLink::GetActive() {
  std::lock_guard<std::mutex> g(FState->M);
  return FState->Active;
}

std::int32_t TTestLink::BytesWaiting() {
  std::lock_guard<std::mutex> g(FState->M);
  return static_cast<std::int32_t>(FState->Rx.size());
}

void TTestLink::ClearInput() {
  std::lock_guard<std::mutex> g(FState->M);
  FState->Rx.clear();
}

void TTestLink::ClearOutput() {}

bool TTestLink::InternalOpen() {
  std::lock_guard<std::mutex> g(FState->M);
  FState->Active = true;
  return true;
}

bool TTestLink::InternalClose(bool) {
  std::lock_guard<std::mutex> g(FState->M);
  FState->Active = false;
  FState->Rx.clear();
  return true;
}

std::int32_t TTestLink::InternalWrite(const std::string& data) {
  {
    std::lock_guard<std::mutex> g(FState->M);
    if (!FState->Active) return 0;
    FState->Writes.push_back(data);
    FState->Pending.push_back({true, data, steady_clock::now() + milliseconds(FState->DelayMs)});
  }
  FState->Cv.notify_all();
  return static_cast<std::int32_t>(data.size());
}

void TTestLink::InternalRead(std::string& data) {
  std::lock_guard<std::mutex> g(FState->M);
  data.swap(FState->Rx);
  FState->Rx.clear();
  // What was read needs no notice any more; bytes put in later without one
  // (InjectWaiting) must not get the stale one.
  FState->NoticeWanted = false;
}
