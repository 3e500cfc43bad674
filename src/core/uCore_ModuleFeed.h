#pragma once
// The one feed of module events: what the module did and what the program did with it.
// The poll thread publishes pictures (uCore_ModulePicture.h), the main controller
// publishes the link state, I/O changes and the language, the command path publishes
// each command with its result. Every consumer — the push stream, the MQTT bridge, the
// Modbus gateway, the recorder — subscribes and reads on a thread of its own; no
// consumer runs on the publisher's thread, and publishing never waits for one.
//
// Each subscription has a bounded queue. Pictures coalesce (a subscriber that is behind
// gets only the newest one); when other events overflow the queue the oldest are dropped
// and the subscriber's next event is a Resync: it should read Picture() and LastLink()
// again instead of trusting what it built from events.
//
// Usage:
//   auto sub = core.Feed().Subscribe("mqtt");        // any thread
//   TModuleEvent e;
//   while (sub->Next(e, std::chrono::seconds(1)))     // or until Close()
//     if (e.Type == TModuleEventType::Io) ...;

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/uCore_ModulePicture.h"

namespace tarvo::core {

enum class TModuleEventType {
  Picture,  // a new picture of the module (Picture)
  Link,     // the link state changed (Link, Reason, SinceMs)
  Io,       // an input or output changed (IoKind, Index, State, PictureNumber, Cause)
  Lang,     // the language of the interface (Language)
  Command,  // a command was carried out or refused (Source, Text, Done, Reason)
  Resync,   // events were dropped for this subscriber: read the picture and link again
};

// Whether the module answers, as the core knows it from its last request.
struct TModuleHealth {
  bool Answering = true;
  std::int64_t SinceMs = 0;  // not answering: the time of the last good answer
};

// Why an input or output changed.
enum class TIoCause { Polled, Reported, Command };
const char* IoCauseName(TIoCause cause);  // "polled", "reported", "command"

// How a command ended: done (the module confirmed it), not confirmed (its answer was
// lost: the module may or may not have applied it; the next read tells), refused (the
// module said no), not sent (no link to the module), or invalid (not something this
// module can do: nothing was sent, or the module's answer did not make it valid).
enum class TCommandOutcome { Done, NotConfirmed, Refused, NotSent, Invalid };
// "done", "not-confirmed", "refused", "not-sent", "invalid"
const char* CommandOutcomeName(TCommandOutcome outcome);
// Why, in English, for logs and history; empty for done.
const char* CommandOutcomeReason(TCommandOutcome outcome);

// Thread rules: a plain value; copies are independent (the picture is shared, immutable).
struct TModuleEvent {
  TModuleEventType Type = TModuleEventType::Resync;
  std::int64_t TimeMs = 0;  // wall clock, ms since 1970; set by Publish when 0

  // Picture
  std::shared_ptr<const TModulePicture> Picture;

  // Link: offline | connecting | online | proxy | lost | no-answer
  std::string Link;
  std::string Reason;       // why, in English, for logs and history (may be empty)
  std::int64_t SinceMs = 0;  // no-answer: the time of the last good answer

  // Io: kind 0 input, 1 output; index 0-based; the picture number the page shows
  int IoKind = 0;
  int Index = 0;
  bool State = false;
  int PictureNumber = 0;
  TIoCause Cause = TIoCause::Polled;

  // Lang: 'c' or 'e'
  char Language = 'c';

  // Command: who gave it ("web", "window", "mqtt", "modbus"), what it was (the /set.xml
  // query as text), whether the module confirmed it, and if not, how it ended and why.
  std::string Source;
  std::string Text;
  bool Done = false;
  TCommandOutcome Outcome = TCommandOutcome::Done;
};

class TModuleFeed;

// Thread rules: Next from one consumer thread at a time; Close and Dropped from any
// thread. Unsubscribes when destroyed; must not outlive its feed.
class TModuleFeedSubscription {
 public:
  ~TModuleFeedSubscription();
  TModuleFeedSubscription(const TModuleFeedSubscription&) = delete;
  TModuleFeedSubscription& operator=(const TModuleFeedSubscription&) = delete;

  // The next event, waiting up to `wait`; false on time-out or once closed.
  bool Next(TModuleEvent& event, std::chrono::milliseconds wait);
  // Ends Next at once, now and later.
  void Close();
  bool Closed() const;
  // Events dropped for this subscriber so far (pictures replaced by newer ones do not count).
  std::uint64_t Dropped() const;
  const std::string& Name() const { return FName; }

 private:
  friend class TModuleFeed;
  TModuleFeedSubscription(TModuleFeed& feed, std::string name, std::size_t limit)
      : FFeed(feed), FName(std::move(name)), FLimit(limit) {}
  void Push(const TModuleEvent& event);  // under the feed's mutex

  TModuleFeed& FFeed;
  const std::string FName;
  const std::size_t FLimit;
  // Guarded by the feed's mutex.
  std::deque<TModuleEvent> FQueue;
  bool FResyncDue = false;
  bool FClosed = false;
  std::uint64_t FDropped = 0;
};

// Thread rules: every operation from any thread; never blocks on a consumer.
// Subscriptions must be gone before the feed is destroyed.
class TModuleFeed {
 public:
  TModuleFeed();
  ~TModuleFeed();
  TModuleFeed(const TModuleFeed&) = delete;
  TModuleFeed& operator=(const TModuleFeed&) = delete;

  // Queues the event for every subscriber. A Picture event also becomes the newest
  // picture, a Link event the last link state; their Sequence/TimeMs are kept as given.
  // A Link event is the main controller's state: while that is "online" and the module
  // does not answer, the feed publishes "no-answer" (with the time of the last good
  // answer) in its place, and "online" again on the first good answer.
  void Publish(TModuleEvent event);
  // Shorthands.
  void PublishPicture(std::shared_ptr<const TModulePicture> picture);
  void PublishLink(const std::string& state, const std::string& reason = {}, std::int64_t sinceMs = 0);
  void PublishIo(int kind, int index, bool state, int pictureNumber, TIoCause cause);
  void PublishLang(char language);
  void PublishCommand(const std::string& source, const std::string& text, TCommandOutcome outcome);

  // The core's verdict on the module (the link-quality counters, on the requesting
  // thread): publishes the link anew when that changes what the link state is.
  void SetModuleHealth(bool answering, std::int64_t sinceMs);
  TModuleHealth Health() const;

  // The newest picture (an empty, invalid one before the first).
  std::shared_ptr<const TModulePicture> Picture() const;
  // The last link event ("offline" before the first).
  TModuleEvent LastLink() const;

  // A new subscription; its queue holds at most `queueLimit` events besides the newest
  // picture. It starts with the newest picture and the last link state when there are any.
  std::unique_ptr<TModuleFeedSubscription> Subscribe(const std::string& name, std::size_t queueLimit = 256);
  std::size_t SubscriberCount() const;

  static std::int64_t NowMs();

 private:
  friend class TModuleFeedSubscription;
  void Remove(TModuleFeedSubscription* subscription);

  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<TModuleFeedSubscription*> FSubscribers;
  // Under FMutex: the link as published, and its two sources.
  TModuleEvent Effective() const;
  void PublishLocked(const TModuleEvent& event);

  std::shared_ptr<const TModulePicture> FPicture;
  TModuleEvent FLastLink;
  TModuleEvent FControllerLink;
  TModuleHealth FHealth;
};

}  // namespace tarvo::core
