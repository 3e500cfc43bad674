#pragma once
// The bridge's worker for commands: they run one after another on a thread of their
// own, because the command path can wait seconds for a silent module and neither the
// broker's network thread nor the feed must wait with it. The queue is short; a command
// that finds it full is refused at once.
//
// Usage:
//   TMqttCommandWorker worker(16, [&](TMqttCommandJob& job) { ... core.ExecuteCommand(...) ... });
//   if (!worker.Submit(job)) refuse(job);   // any thread
//
// Thread rules: Submit from any thread; Stop and the destructor on the owner's thread
// (the command under way finishes first). The run function runs on the worker thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mqtt/uMqttCommands.h"

namespace tarvo::mqtt {

class TMqttClient;

// One command and where its answers go.
struct TMqttCommandJob {
  TMqttCommand Command;
  std::string ErrorTopic;               // <base>/error of the client that received it
  std::weak_ptr<TMqttClient> Client;    // gone: nobody to answer
};

class TMqttCommandWorker {
 public:
  using TRun = std::function<void(TMqttCommandJob& job)>;
  TMqttCommandWorker(std::size_t limit, TRun run);
  ~TMqttCommandWorker();
  TMqttCommandWorker(const TMqttCommandWorker&) = delete;
  TMqttCommandWorker& operator=(const TMqttCommandWorker&) = delete;

  // False when the queue is full or the worker stopped; the job then stays the caller's.
  bool Submit(TMqttCommandJob& job);
  // Commands still waiting are dropped; the one under way finishes.
  void Stop();

 private:
  void Loop();

  const std::size_t FLimit;
  const TRun FRun;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<TMqttCommandJob> FJobs;
  bool FStop = false;
  std::thread FThread;
};

}  // namespace tarvo::mqtt
