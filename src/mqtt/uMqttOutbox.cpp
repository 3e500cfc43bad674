/*
 * Holds outgoing messages between the threads that produce them and the client that publishes
 * them. Retained values live in a map, with a queue of topics that names only what still has to
 * go; the payload is looked up when Take hands it out. Take counts a message as published at once,
 * so a failed publish must be given back through Return.
 */
#include "mqtt/uMqttOutbox.h"

namespace tarvo::mqtt {

// A limit of 0 becomes 1, since Send would otherwise remove the front of an empty queue.
TMqttOutbox::TMqttOutbox(std::size_t transientLimit, std::function<void()> changed)
    : FTransientLimit(transientLimit == 0 ? 1 : transientLimit), FChanged(std::move(changed)) {}

void TMqttOutbox::Changed() {
  if (FChanged) FChanged();
}

void TMqttOutbox::SetRetained(const std::string& topic, const std::string& payload) {
  {
    std::lock_guard<std::mutex> g(FMutex);
    auto it = FRetained.find(topic);
    if (it != FRetained.end() && it->second == payload) return;
    FRetained[topic] = payload;
    auto sent = FPublished.find(topic);
    const bool alreadyOut = sent != FPublished.end() && sent->second == payload;
    if (alreadyOut) {
      // Back to what the broker has: nothing to send (a change undone before it went out).
      if (FPendingSet.erase(topic) != 0) std::erase(FPendingOrder, topic);
      return;
    }
    // The topic keeps its first place in the queue: A=1, B=1, A=2 goes out as A=2, then B=1.
    if (!FPendingSet.insert(topic).second) return;  // waits already; Take sends the latest
    FPendingOrder.push_back(topic);
  }
  Changed();
}

void TMqttOutbox::Send(TMqttOutMessage message) {
  {
    std::lock_guard<std::mutex> g(FMutex);
    if (FTransient.size() >= FTransientLimit) {
      FTransient.pop_front();
      ++FDropped;
    }
    // Take and Return tell the two kinds apart by this flag, so a transient message must never
    // carry it.
    message.Retain = false;
    FTransient.push_back(std::move(message));
  }
  Changed();
}

void TMqttOutbox::RepublishAll() {
  bool any = false;
  {
    std::lock_guard<std::mutex> g(FMutex);
    // With nothing counted as published, SetRetained cannot drop a waiting topic as already sent.
    FPublished.clear();
    for (const auto& [topic, payload] : FRetained)
      if (FPendingSet.insert(topic).second) FPendingOrder.push_back(topic);
    any = !FPendingOrder.empty();
  }
  if (any) Changed();
}

// The count of dropped messages survives, and the callback is not called.
void TMqttOutbox::Clear() {
  std::lock_guard<std::mutex> g(FMutex);
  FRetained.clear();
  FPublished.clear();
  FPendingOrder.clear();
  FPendingSet.clear();
  FTransient.clear();
}

bool TMqttOutbox::Take(TMqttOutMessage& message) {
  std::lock_guard<std::mutex> g(FMutex);
  if (!FPendingOrder.empty()) {
    const std::string topic = FPendingOrder.front();
    FPendingOrder.pop_front();
    FPendingSet.erase(topic);
    // A waiting topic is always in FRetained: both are filled together, and Clear empties both.
    message = {topic, FRetained[topic], true, {}, false};
    FPublished[topic] = message.Payload;
    return true;
  }
  if (!FTransient.empty()) {
    message = std::move(FTransient.front());
    FTransient.pop_front();
    return true;
  }
  return false;
}

void TMqttOutbox::Return(const TMqttOutMessage& message) {
  std::lock_guard<std::mutex> g(FMutex);
  if (!message.Retain) {
    FTransient.push_front(message);
    // With the queue full again, the returned message keeps the front and the newest is dropped.
    if (FTransient.size() > FTransientLimit) {
      FTransient.pop_back();
      ++FDropped;
    }
    return;
  }
  auto sent = FPublished.find(message.Topic);
  // Without this, setting the same payload again would cancel the waiting retry.
  if (sent != FPublished.end() && sent->second == message.Payload) FPublished.erase(sent);
  if (FPendingSet.insert(message.Topic).second) FPendingOrder.push_front(message.Topic);
}

std::size_t TMqttOutbox::Pending() const {
  std::lock_guard<std::mutex> g(FMutex);
  return FPendingOrder.size() + FTransient.size();
}

std::size_t TMqttOutbox::RetainedCount() const {
  std::lock_guard<std::mutex> g(FMutex);
  return FRetained.size();
}

std::uint64_t TMqttOutbox::Dropped() const {
  std::lock_guard<std::mutex> g(FMutex);
  return FDropped;
}

bool TMqttOutbox::Retained(const std::string& topic, std::string& payload) const {
  std::lock_guard<std::mutex> g(FMutex);
  auto it = FRetained.find(topic);
  if (it == FRetained.end()) return false;
  payload = it->second;
  return true;
}

}  // namespace tarvo::mqtt
