#pragma once
// Collects bytes that reach an output handler from other threads, and waits for them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// Thread rules: Add from any thread; the readers from the test's thread.
class TSimCapture {
 public:
  void Add(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(FLock);
    FItems.push_back(bytes);
    FChanged.notify_all();
  }
  bool WaitFor(std::size_t count, int timeoutMs = 3000) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return FItems.size() >= count; });
  }
  std::vector<std::string> Items() {
    std::lock_guard<std::mutex> lock(FLock);
    return FItems;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(FLock);
    return FItems.size();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FItems;
};
