/*
 * Fans module events out to subscribers, each with a queue of its own, all guarded by the feed's
 * single mutex. The shorthand publishers build an event and hand it to Publish, which stamps it,
 * settles the link state and pushes it into the queues under the lock. It then wakes the consumers
 * waiting in Next. The link state shown outside is derived from two inputs, the controller's last
 * link event and the module's health, so a change of either one can publish a link event.
 */
#include "core/uCore_ModuleFeed.h"

#include <algorithm>

namespace tarvo::core {

const char* IoCauseName(TIoCause cause) {
  switch (cause) {
    case TIoCause::Polled: return "polled";
    case TIoCause::Reported: return "reported";
    case TIoCause::Command: return "command";
  }
  // Reached only by a value outside the enumeration; the caller still gets a usable string, not
  // null.
  return "polled";
}

const char* CommandOutcomeName(TCommandOutcome outcome) {
  switch (outcome) {
    case TCommandOutcome::Done: return "done";
    case TCommandOutcome::NotConfirmed: return "not-confirmed";
    case TCommandOutcome::Refused: return "refused";
    case TCommandOutcome::NotSent: return "not-sent";
    case TCommandOutcome::Invalid: return "invalid";
  }
  return "invalid";
}

const char* CommandOutcomeReason(TCommandOutcome outcome) {
  switch (outcome) {
    case TCommandOutcome::Done: return "";
    case TCommandOutcome::NotConfirmed: return "the module's answer was lost: the command is not confirmed";
    case TCommandOutcome::Refused: return "the module refused the command";
    case TCommandOutcome::NotSent: return "the module is not connected";
    case TCommandOutcome::Invalid: return "the command does not fit the module";
  }
  return "";
}

// ---- TModuleFeedSubscription ----

TModuleFeedSubscription::~TModuleFeedSubscription() { FFeed.Remove(this); }

// Runs with the feed's mutex held, so it neither locks nor notifies; the publisher does both.
// After Close events are discarded, which keeps the emptied queue empty.
void TModuleFeedSubscription::Push(const TModuleEvent& event) {
  if (FClosed) return;
  if (event.Type == TModuleEventType::Picture) {
    // Only the newest picture matters; it moves to the back, after what came before it.
    auto old = std::find_if(FQueue.begin(), FQueue.end(),
                            [](const TModuleEvent& e) { return e.Type == TModuleEventType::Picture; });
    // At most one picture is ever queued, because the old one goes before the new one is added. A
    // replaced picture counts neither as dropped nor as a reason to resync.
    if (old != FQueue.end()) FQueue.erase(old);
    FQueue.push_back(event);
    return;
  }
  FQueue.push_back(event);
  // Pictures are left out of the count. With a limit of 2 and Io, Picture, Io queued, one more Io
  // makes size 4 and others 3: the first Io is erased, the picture stays.
  std::size_t others = FQueue.size();
  for (const TModuleEvent& e : FQueue)
    if (e.Type == TModuleEventType::Picture) --others;
  if (others <= FLimit) return;
  // Always finds an event: the limit is at least 1 (see Subscribe), so more than one non-picture
  // event is queued here.
  auto oldest = std::find_if(FQueue.begin(), FQueue.end(),
                             [](const TModuleEvent& e) { return e.Type != TModuleEventType::Picture; });
  FQueue.erase(oldest);
  ++FDropped;
  FResyncDue = true;
}

bool TModuleFeedSubscription::Next(TModuleEvent& event, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(FFeed.FMutex);
  // All subscriptions share one condition variable, so a publish wakes every waiting consumer and
  // the predicate sorts out whose queue has something.
  if (!FFeed.FChanged.wait_for(lock, wait, [this] { return FClosed || FResyncDue || !FQueue.empty(); }))
    return false;
  if (FClosed) return false;
  // The resync overtakes whatever is still queued, and those events follow on later calls. Several
  // drops between two calls give a single resync, while Dropped counts each of them.
  if (FResyncDue) {
    FResyncDue = false;
    event = TModuleEvent{};
    event.Type = TModuleEventType::Resync;
    event.TimeMs = TModuleFeed::NowMs();
    return true;
  }
  event = std::move(FQueue.front());
  FQueue.pop_front();
  return true;
}

void TModuleFeedSubscription::Close() {
  {
    std::lock_guard<std::mutex> lock(FFeed.FMutex);
    FClosed = true;
    FQueue.clear();
  }
  FFeed.FChanged.notify_all();
}

bool TModuleFeedSubscription::Closed() const {
  std::lock_guard<std::mutex> lock(FFeed.FMutex);
  return FClosed;
}

std::uint64_t TModuleFeedSubscription::Dropped() const {
  std::lock_guard<std::mutex> lock(FFeed.FMutex);
  return FDropped;
}

// ---- TModuleFeed ----

TModuleFeed::TModuleFeed() : FPicture(std::make_shared<const TModulePicture>()) {
  // TimeMs stays 0 here, which marks that no link event was published yet; Subscribe relies on it.
  FLastLink.Type = TModuleEventType::Link;
  FLastLink.Link = "offline";
  FControllerLink = FLastLink;
}

TModuleFeed::~TModuleFeed() = default;

std::int64_t TModuleFeed::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Needs FMutex held. Health matters only while the controller says "online": "offline" with a
// silent module stays "offline". The substitute keeps the controller event's other fields,
// including its time.
TModuleEvent TModuleFeed::Effective() const {
  if (FControllerLink.Link != "online" || FHealth.Answering) return FControllerLink;
  TModuleEvent e = FControllerLink;
  e.Link = "no-answer";
  e.Reason = "the module does not answer";
  e.SinceMs = FHealth.SinceMs;
  return e;
}

void TModuleFeed::PublishLocked(const TModuleEvent& event) {
  // An event without a picture leaves the stored one in place, so FPicture is never null and
  // Subscribe can dereference it.
  if (event.Type == TModuleEventType::Picture && event.Picture) FPicture = event.Picture;
  if (event.Type == TModuleEventType::Link) FLastLink = event;
  for (TModuleFeedSubscription* s : FSubscribers) s->Push(event);
}

void TModuleFeed::Publish(TModuleEvent event) {
  if (event.TimeMs == 0) event.TimeMs = NowMs();
  {
    std::lock_guard<std::mutex> lock(FMutex);
    if (event.Type == TModuleEventType::Link) {
      // The controller's own state is kept apart from the published one, so that "online" can be
      // restored when the module answers again.
      FControllerLink = event;
      event = Effective();
    }
    PublishLocked(event);
  }
  // Notified after the lock is released, so that woken consumers don't run straight into a held
  // mutex.
  FChanged.notify_all();
}

void TModuleFeed::SetModuleHealth(bool answering, std::int64_t sinceMs) {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FHealth.Answering = answering;
    FHealth.SinceMs = answering ? 0 : sinceMs;
    TModuleEvent e = Effective();
    // Only the state's name is compared: a repeated failure with another sinceMs updates Health()
    // but publishes nothing.
    if (e.Link == FLastLink.Link) return;
    // Effective copied the time of the controller's event, which may be long past; the change
    // happened now.
    e.TimeMs = NowMs();
    PublishLocked(e);
  }
  FChanged.notify_all();
}

TModuleHealth TModuleFeed::Health() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FHealth;
}

void TModuleFeed::PublishPicture(std::shared_ptr<const TModulePicture> picture) {
  TModuleEvent e;
  e.Type = TModuleEventType::Picture;
  // Read before the pointer is moved away below. A null picture gives 0, which Publish replaces
  // with the current time.
  e.TimeMs = picture ? picture->TimeMs : 0;
  e.Picture = std::move(picture);
  Publish(std::move(e));
}

void TModuleFeed::PublishLink(const std::string& state, const std::string& reason, std::int64_t sinceMs) {
  TModuleEvent e;
  e.Type = TModuleEventType::Link;
  e.Link = state;
  e.Reason = reason;
  e.SinceMs = sinceMs;
  Publish(std::move(e));
}

void TModuleFeed::PublishIo(int kind, int index, bool state, int pictureNumber, TIoCause cause) {
  TModuleEvent e;
  e.Type = TModuleEventType::Io;
  e.IoKind = kind;
  e.Index = index;
  e.State = state;
  e.PictureNumber = pictureNumber;
  e.Cause = cause;
  Publish(std::move(e));
}

void TModuleFeed::PublishLang(char language) {
  TModuleEvent e;
  e.Type = TModuleEventType::Lang;
  e.Language = language;
  Publish(std::move(e));
}

void TModuleFeed::PublishCommand(const std::string& source, const std::string& text, TCommandOutcome outcome) {
  TModuleEvent e;
  e.Type = TModuleEventType::Command;
  e.Source = source;
  e.Text = text;
  e.Done = outcome == TCommandOutcome::Done;
  e.Outcome = outcome;
  e.Reason = CommandOutcomeReason(outcome);
  Publish(std::move(e));
}

std::shared_ptr<const TModulePicture> TModuleFeed::Picture() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FPicture;
}

TModuleEvent TModuleFeed::LastLink() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FLastLink;
}

std::unique_ptr<TModuleFeedSubscription> TModuleFeed::Subscribe(const std::string& name, std::size_t queueLimit) {
  // Created before the lock is taken: should an exception unwind this function, the mutex is
  // released first, and the subscription's destructor can lock it in Remove.
  std::unique_ptr<TModuleFeedSubscription> s(new TModuleFeedSubscription(*this, name, std::max<std::size_t>(queueLimit, 1)));
  std::lock_guard<std::mutex> lock(FMutex);
  // The starting events and the registration share one lock, so no event published meanwhile is
  // missed or delivered twice.
  if (FPicture->Sequence != 0) {
    TModuleEvent e;
    e.Type = TModuleEventType::Picture;
    e.TimeMs = FPicture->TimeMs;
    e.Picture = FPicture;
    s->Push(e);
  }
  if (FLastLink.TimeMs != 0) s->Push(FLastLink);
  FSubscribers.push_back(s.get());
  return s;
}

std::size_t TModuleFeed::SubscriberCount() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FSubscribers.size();
}

// Takes FMutex, so a subscription must not be destroyed by a thread that holds it.
void TModuleFeed::Remove(TModuleFeedSubscription* subscription) {
  std::lock_guard<std::mutex> lock(FMutex);
  FSubscribers.erase(std::remove(FSubscribers.begin(), FSubscribers.end(), subscription), FSubscribers.end());
}

}  // namespace tarvo::core
