/*
 * Runs queued jobs in the order they came, on a single thread started by the constructor. Submit
 * and Stop change the queue and the stop flag under one mutex and signal the loop, which takes one
 * job at a time.
 */
#include "mqtt/uMqttCommandWorker.h"

#include "foundation/uThreadName.h"

namespace tarvo::mqtt {

TMqttCommandWorker::TMqttCommandWorker(std::size_t limit, TRun run) : FLimit(limit), FRun(std::move(run)) {
  FThread = std::thread([this] { Loop(); });
}

TMqttCommandWorker::~TMqttCommandWorker() { Stop(); }

bool TMqttCommandWorker::Submit(TMqttCommandJob& job) {
  {
    std::lock_guard<std::mutex> g(FMutex);
    // The limit counts waiting jobs only, not the one running.
    if (FStop || FJobs.size() >= FLimit) return false;
    FJobs.push_back(std::move(job));
  }
  FChanged.notify_one();
  return true;
}

void TMqttCommandWorker::Stop() {
  {
    std::lock_guard<std::mutex> g(FMutex);
    FStop = true;
    FJobs.clear();
  }
  FChanged.notify_one();
  if (FThread.joinable()) FThread.join();
}

void TMqttCommandWorker::Loop() {
  SetCurrentThreadName("MQTT commands");
  for (;;) {
    TMqttCommandJob job;
    {
      std::unique_lock<std::mutex> l(FMutex);
      FChanged.wait(l, [this] { return FStop || !FJobs.empty(); });
      if (FStop) return;
      job = std::move(FJobs.front());
      FJobs.pop_front();
    }
    // Runs without the lock, so Submit never waits for a command.
    FRun(job);
  }
}

}  // namespace tarvo::mqtt
