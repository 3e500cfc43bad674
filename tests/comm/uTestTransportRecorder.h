/*
 * Subscribes to a transport's five notification slots and keeps what they deliver, so that a test
 * can check it afterwards. Opening, closing, configuration changes and errors become lines in an
 * event list, while received bytes are joined into one separate string. One mutex guards both,
 * since notifications may arrive on another thread than the one that asks.
 */
#pragma once
// Records a transport's notifications as text lines ("open", "close", "read:<bytes>",
// "config:<text>", "error:<name>|<arg>...#<code>") and the received bytes, for the
// transport tests. Subscribed without a queue: handlers run on the notifying thread.

#include <mutex>
#include <string>
#include <vector>

#include "comm/uCI_CommunicationInterface.h"

namespace tarvo::comm::test {

class TTestTransportRecorder {
 public:
  // The slots are given this object's address and nothing here unsubscribes, so the recorder must
  // stay alive as long as notifications can reach it.
  void SubscribeAll(ITransportInterface& t) {
    t.OpenSlots().Subscribe(this, &TTestTransportRecorder::OnOpen);
    t.CloseSlots().Subscribe(this, &TTestTransportRecorder::OnClose);
    t.ReadStringSlots().Subscribe(this, &TTestTransportRecorder::OnRead);
    t.ConfigurationChangeSlots().Subscribe(this, &TTestTransportRecorder::OnConfig);
    t.ErrorSlots().Subscribe(this, &TTestTransportRecorder::OnError);
  }
  // Returns a copy made under the lock, so the caller can walk through it while further events
  // arrive.
  std::vector<std::string> Events() {
    std::lock_guard l(FLock);
    return FEvents;
  }
  // Matches at the start of a line only: "error:" finds any error, whatever its name and
  // arguments. Received bytes are not searched.
  bool Has(const std::string& prefix) {
    std::lock_guard l(FLock);
    for (const auto& e : FEvents)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::string Received() {
    std::lock_guard l(FLock);
    return FReceived;
  }
  void Clear() {
    std::lock_guard l(FLock);
    FEvents.clear();
    FReceived.clear();
  }

  void OnOpen(const TTransportRef&) { Add("open"); }
  void OnClose(const TTransportRef&) { Add("close"); }
  void OnRead(const TTransportRef&, const std::string& text) {
    std::lock_guard l(FLock);
    // Chunks are joined: "ab" followed by "c" gives "abc", so a test need not care how the bytes
    // were split.
    FReceived += text;
  }
  void OnConfig(const TTransportRef&, const std::string& text) { Add("config:" + text); }
  void OnError(const TTransportRef&, const std::string& name, const TStringList& args, std::int32_t code) {
    // Name N with arguments a and b and code 5 becomes "error:N|a|b#5"; a code of 0 adds no "#"
    // part.
    std::string text = "error:" + name;
    for (const std::string& a : args) text += "|" + a;
    if (code != 0) text += "#" + std::to_string(code);
    Add(text);
  }

 private:
  // Takes the lock itself. The mutex is not recursive, so a caller must not hold it already.
  void Add(const std::string& e) {
    std::lock_guard l(FLock);
    FEvents.push_back(e);
  }
  std::mutex FLock;
  std::vector<std::string> FEvents;
  std::string FReceived;
};

}  // namespace tarvo::comm::test
