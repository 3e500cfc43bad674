#pragma once
// What waits to go to the broker, bounded while the broker is away:
// - retained topics keep only their latest payload (a value that changes while the
//   broker is away is sent once, as it is now), and all of them are kept, so that after
//   a reconnect (or when Home Assistant comes back) every one can be published again;
//   a payload equal to the one already published is not sent again;
// - other messages (command errors and results) wait in a short queue that drops its
//   oldest when full.
//
// Usage:
//   outbox.SetRetained("tarvofx/x/input/1", "ON");   // any thread
//   outbox.Send({"tarvofx/x/error", "{...}"});
//   TMqttOutMessage m;  while (outbox.Take(m)) publish(m);   // the client's thread
//   outbox.RepublishAll();                            // after a reconnect
//
// Thread rules: every operation from any thread; one mutex, never held while calling out.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace tarvo::mqtt {

struct TMqttOutMessage {
  std::string Topic;
  std::string Payload;
  bool Retain = false;
  std::string CorrelationData;  // MQTT 5 correlation data for a response
  bool HasCorrelation = false;
};

class TMqttOutbox {
 public:
  // `changed` is called (outside the lock) whenever something new waits.
  explicit TMqttOutbox(std::size_t transientLimit = 64, std::function<void()> changed = {});

  // The latest payload of a retained topic; an empty payload removes the retained message.
  void SetRetained(const std::string& topic, const std::string& payload);
  void Send(TMqttOutMessage message);
  // Every retained topic waits again (after a reconnect, on Home Assistant's birth).
  void RepublishAll();
  // Forgets everything (a new base topic).
  void Clear();

  // The next message to publish: retained ones first, in the order they changed.
  bool Take(TMqttOutMessage& message);
  // A taken message could not be published: it waits again (a retained one only when no
  // newer payload came meanwhile; a transient one at the front).
  void Return(const TMqttOutMessage& message);

  std::size_t Pending() const;
  std::size_t RetainedCount() const;
  std::uint64_t Dropped() const;  // transient messages dropped because the queue was full
  // The payload last set for a retained topic (tests, status).
  bool Retained(const std::string& topic, std::string& payload) const;

 private:
  void Changed();

  const std::size_t FTransientLimit;
  const std::function<void()> FChanged;
  mutable std::mutex FMutex;
  std::map<std::string, std::string> FRetained;    // topic -> latest payload
  std::map<std::string, std::string> FPublished;   // topic -> payload last handed out
  std::deque<std::string> FPendingOrder;           // retained topics waiting, oldest first
  std::set<std::string> FPendingSet;
  std::deque<TMqttOutMessage> FTransient;
  std::uint64_t FDropped = 0;
};

}  // namespace tarvo::mqtt
