#pragma once
// The push stream of GET /events (Server-Sent Events, format in uIWebServer.h): the
// program publishes I/O changes, link states and language changes; every subscribed
// browser gets them in order. Each subscriber has a bounded queue: one that stops
// reading loses its oldest events and then gets a "resync" event, so no client can
// make the program grow. At most MaxSubscribers at once. A new subscriber first gets
// the last link and lang events.
//
// Usage:
//   TPushStream events;                          // context.Events = &events
//   events.PublishIo(0, 3, true, 5);             // any thread
//   auto sub = events.Subscribe();               // server thread; null when full
//   std::string chunk;
//   while (sub->Next(chunk)) write(chunk);       // blocks up to the keep-alive period
//   events.CloseAll();                           // before the server stops
// or, without a thread of its own per subscriber:
//   sub->SetNotify([] { post a wake-up });       // then NextFor(chunk, 0ms) on each wake-up

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::core {
class TModuleFeed;
class TModuleFeedSubscription;
}  // namespace tarvo::core

namespace tarvo::web {

struct TPushStreamOptions {
  std::size_t MaxSubscribers = 16;
  std::size_t QueueLimit = 64;                    // events kept per subscriber
  std::chrono::milliseconds KeepAlive{15000};     // ": keep-alive" after this much silence
};

class TPushStream;

// Thread rules: Next on the one thread serving the subscriber; Close and SetNotify from
// any thread. Unsubscribes when destroyed.
class TPushSubscriber {
 public:
  ~TPushSubscriber();
  TPushSubscriber(const TPushSubscriber&) = delete;
  TPushSubscriber& operator=(const TPushSubscriber&) = delete;

  // The next text to send: queued events (a resync event first when some were
  // dropped), or the keep-alive comment when none came within the keep-alive period.
  // False once the stream or this subscriber is closed.
  bool Next(std::string& chunk);
  // Like Next, but gives up after wait with true and an empty chunk.
  bool NextFor(std::string& chunk, std::chrono::milliseconds wait);
  void Close();
  // Called whenever an event is queued for this subscriber or it is closed, on the
  // publishing thread with the stream's lock held: it must only hand the news on (post
  // a wake-up), never call back into the stream. Never called once this is destroyed.
  void SetNotify(std::function<void()> notify);

 private:
  friend class TPushStream;
  explicit TPushSubscriber(TPushStream& stream) : FStream(stream) {}

  TPushStream& FStream;
  // Guarded by the stream's mutex.
  std::deque<std::string> FQueue;
  bool FDropped = false;
  bool FClosed = false;
  std::function<void()> FNotify;
  std::chrono::steady_clock::time_point FLastSent = std::chrono::steady_clock::now();
};

// Thread rules: every operation from any thread. Subscribers must be gone before the
// stream is destroyed.
class TPushStream {
 public:
  explicit TPushStream(TPushStreamOptions options = {});
  ~TPushStream();
  TPushStream(const TPushStream&) = delete;
  TPushStream& operator=(const TPushStream&) = delete;

  // One event; data is one line of JSON.
  void Publish(const std::string& event, const std::string& data);
  // {"kind":0,"index":3,"state":true,"picture":5}
  void PublishIo(int kind, int index, bool state, int picture);
  // {"state":"online"}: offline | connecting | online | proxy | lost, the main
  // controller's state. While it is "online" and the module does not answer, the
  // stream says {"state":"no-answer","since":"<ISO time of the last good answer>"}
  // instead, and "online" again on the first good answer.
  void PublishLink(const std::string& state);
  // Whether the module answers (the core's verdict); publishes the link anew when that
  // changes what the link state is.
  void SetModuleHealth(bool answering, std::int64_t sinceMs);
  // Takes the module's health from the feed from now on, on a thread of its own. Stop
  // following (or destroy the stream) before the feed goes.
  void FollowHealth(tarvo::core::TModuleFeed& feed);
  void StopFollowingHealth();
  // {"lang":"e"}
  void PublishLang(char language);

  // A new subscriber, or null when MaxSubscribers are subscribed. Its queue starts
  // with the last link and lang events, so a page learns the state on connecting.
  std::unique_ptr<TPushSubscriber> Subscribe();
  std::size_t SubscriberCount() const;
  // Ends every subscriber's Next (and notifies it); new subscribers are taken again
  // afterwards.
  void CloseAll();

  const TPushStreamOptions& Options() const { return FOptions; }

  // The wire form of one event.
  static std::string Frame(const std::string& event, const std::string& data);

 private:
  friend class TPushSubscriber;
  void Remove(TPushSubscriber* subscriber);

  // The link frame of the controller's state and the health (under FMutex).
  std::string LinkFrame() const;
  void PublishFrame(const std::string& event, std::string frame);  // under FMutex

  const TPushStreamOptions FOptions;
  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<TPushSubscriber*> FSubscribers;
  std::string FLastLink;  // frames of the last link and lang events
  std::string FLastLang;
  std::string FLinkState;       // the controller's; empty before the first
  bool FAnswering = true;
  std::int64_t FSinceMs = 0;
  std::unique_ptr<tarvo::core::TModuleFeedSubscription> FHealthFeed;
  std::thread FHealthThread;
};

}  // namespace tarvo::web
