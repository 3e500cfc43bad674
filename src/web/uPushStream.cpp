// Fan-out of events to the /events subscribers: one mutex and one condition for all,
// which is plenty for sixteen subscribers and a few events a second.
#include "web/uPushStream.h"

#include <algorithm>

#include "foundation/uJsonText.h"
#include "core/uCore_LinkQuality.h"
#include "core/uCore_ModuleFeed.h"
#include "foundation/uThreadName.h"

namespace tarvo::web {

namespace {

// Turns each published event into one text frame and puts a copy in the queue of each open
// subscriber, where NextFor later joins the waiting frames into one chunk. The stream's FMutex
// guards the queues as well as the link state, so PublishFrame and LinkFrame expect the caller to
// hold it. The health thread is a second source of link events: it feeds SetModuleHealth, which
// can turn an online link into a no-answer one.
constexpr const char* kKeepAlive = ": keep-alive\n\n";

}  // namespace

TPushSubscriber::~TPushSubscriber() { FStream.Remove(this); }

bool TPushSubscriber::Next(std::string& chunk) {
  for (;;) {
    if (!NextFor(chunk, FStream.Options().KeepAlive)) return false;
    if (!chunk.empty()) return true;
  }
}

// Sleeps until an event, a drop, a close, the end of wait or the keep-alive moment, whichever
// comes first. A close wins over frames still queued, which are then not delivered. With wait 0 it
// takes what is there and returns.
bool TPushSubscriber::NextFor(std::string& chunk, std::chrono::milliseconds wait) {
  chunk.clear();
  std::unique_lock<std::mutex> lock(FStream.FMutex);
  auto now = std::chrono::steady_clock::now();
  auto keepAliveAt = FLastSent + FStream.Options().KeepAlive;
  auto until = std::min(now + wait, keepAliveAt);
  FStream.FChanged.wait_until(lock, until, [&] { return FClosed || FDropped || !FQueue.empty(); });
  if (FClosed) return false;
  if (FDropped) {
    chunk = TPushStream::Frame("resync", "{}");
    FDropped = false;
  }
  for (const std::string& frame : FQueue) chunk += frame;
  FQueue.clear();
  now = std::chrono::steady_clock::now();
  if (chunk.empty() && now >= keepAliveAt) chunk = kKeepAlive;
  // Events put off the keep-alive too: with a period of 15 s, a chunk returned at second 10 moves
  // the next keep-alive to second 25.
  if (!chunk.empty()) FLastSent = now;
  return true;
}

void TPushSubscriber::Close() {
  std::lock_guard<std::mutex> lock(FStream.FMutex);
  FClosed = true;
  if (FNotify) FNotify();
  // All subscribers share one condition, so every waiter is woken and checks its own flags.
  FStream.FChanged.notify_all();
}

void TPushSubscriber::SetNotify(std::function<void()> notify) {
  std::lock_guard<std::mutex> lock(FStream.FMutex);
  FNotify = std::move(notify);
}

TPushStream::TPushStream(TPushStreamOptions options) : FOptions(options) {}

TPushStream::~TPushStream() { StopFollowingHealth(); }

// The thread uses FHealthFeed until it is joined, so the subscription may be released only after
// that. The thread also takes FMutex in SetModuleHealth, so a caller holding that mutex could wait
// here for ever.
void TPushStream::StopFollowingHealth() {
  if (FHealthFeed) FHealthFeed->Close();
  if (FHealthThread.joinable()) FHealthThread.join();
  FHealthFeed.reset();
}

void TPushStream::FollowHealth(tarvo::core::TModuleFeed& feed) {
  if (FHealthFeed) return;
  // Subscribed before the health is read, so that a change after the reading already has a
  // subscription to arrive on.
  FHealthFeed = feed.Subscribe("push stream", 16);
  const tarvo::core::TModuleHealth h = feed.Health();
  SetModuleHealth(h.Answering, h.SinceMs);
  FHealthThread = std::thread([this, &feed] {
    SetCurrentThreadName("TarvoFX events");
    tarvo::core::TModuleEvent e;
    while (!FHealthFeed->Closed()) {
      if (!FHealthFeed->Next(e, std::chrono::seconds(1))) continue;
      // The health as it is now: a burst of changes ends in the last one.
      if (e.Type != tarvo::core::TModuleEventType::Link && e.Type != tarvo::core::TModuleEventType::Resync) continue;
      const tarvo::core::TModuleHealth now = feed.Health();
      SetModuleHealth(now.Answering, now.SinceMs);
    }
  });
}

std::string TPushStream::Frame(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

void TPushStream::Publish(const std::string& event, const std::string& data) {
  std::lock_guard<std::mutex> lock(FMutex);
  PublishFrame(event, Frame(event, data));
}

std::string TPushStream::LinkFrame() const {
  if (FLinkState == "online" && !FAnswering)
    return Frame("link", "{\"state\":\"no-answer\",\"since\":" + JsonQuote(tarvo::core::IsoTimeMs(FSinceMs)) + "}");
  return Frame("link", "{\"state\":" + JsonQuote(FLinkState) + "}");
}

// Link and lang frames are kept even with no subscriber, for Subscribe to hand to later ones. With
// a limit of 64, the 65th waiting frame pushes out the first and sets FDropped, so the next chunk
// starts with resync.
void TPushStream::PublishFrame(const std::string& event, std::string frame) {
  if (event == "link") FLastLink = frame;
  if (event == "lang") FLastLang = frame;
  for (TPushSubscriber* s : FSubscribers) {
    if (s->FClosed) continue;
    if (s->FQueue.size() >= FOptions.QueueLimit) {
      s->FQueue.pop_front();
      s->FDropped = true;
    }
    s->FQueue.push_back(frame);
    if (s->FNotify) s->FNotify();
  }
  FChanged.notify_all();
}

void TPushStream::PublishIo(int kind, int index, bool state, int picture) {
  Publish("io", "{\"kind\":" + std::to_string(kind) + ",\"index\":" + std::to_string(index) +
                    ",\"state\":" + (state ? "true" : "false") + ",\"picture\":" + std::to_string(picture) + "}");
}

void TPushStream::PublishLink(const std::string& state) {
  std::lock_guard<std::mutex> lock(FMutex);
  FLinkState = state;
  PublishFrame("link", LinkFrame());
}

void TPushStream::SetModuleHealth(bool answering, std::int64_t sinceMs) {
  std::lock_guard<std::mutex> lock(FMutex);
  FAnswering = answering;
  FSinceMs = sinceMs;
  // Before the first PublishLink there is no state to report; the health stored above is used once
  // it comes.
  if (FLinkState.empty()) return;
  std::string frame = LinkFrame();
  if (frame != FLastLink) PublishFrame("link", std::move(frame));
}

void TPushStream::PublishLang(char language) {
  Publish("lang", "{\"lang\":" + JsonQuote(std::string(1, language)) + "}");
}

std::unique_ptr<TPushSubscriber> TPushStream::Subscribe() {
  std::lock_guard<std::mutex> lock(FMutex);
  // Closed subscribers still count here until they are destroyed, since CloseAll leaves them in
  // the list.
  if (FSubscribers.size() >= FOptions.MaxSubscribers) return nullptr;
  std::unique_ptr<TPushSubscriber> s(new TPushSubscriber(*this));
  if (!FLastLink.empty()) s->FQueue.push_back(FLastLink);
  if (!FLastLang.empty()) s->FQueue.push_back(FLastLang);
  FSubscribers.push_back(s.get());
  return s;
}

std::size_t TPushStream::SubscriberCount() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FSubscribers.size();
}

void TPushStream::CloseAll() {
  std::lock_guard<std::mutex> lock(FMutex);
  for (TPushSubscriber* s : FSubscribers) {
    s->FClosed = true;
    if (s->FNotify) s->FNotify();
  }
  FChanged.notify_all();
}

void TPushStream::Remove(TPushSubscriber* subscriber) {
  std::lock_guard<std::mutex> lock(FMutex);
  FSubscribers.erase(std::remove(FSubscribers.begin(), FSubscribers.end(), subscriber), FSubscribers.end());
}

}  // namespace tarvo::web
