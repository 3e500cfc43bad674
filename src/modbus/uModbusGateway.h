#pragma once
// The Modbus TCP gateway: a server that presents the module's picture as a Modbus
// device (the map is in uModbusMap.h). Reads are answered at once from the module
// feed's newest picture; writes become commands of the one command path, carried out on
// a thread of the gateway's own, and are answered once the module confirmed them (or
// refused: exception 04; link down: 0B). Modbus has no authentication: whoever reaches
// the address can read and, unless read-only, switch.
//
// A few loop threads serve the connections through poll(), each connection on one of
// them (the first loop accepts and hands each new one to the loop with the fewest), so
// clients polling in step are answered side by side: a request is framed by our own
// decoder from a bounded buffer per connection, libmodbus builds and sends the answer.
// A connection that sends what cannot be Modbus TCP, leaves a request unfinished for
// FrameTimeoutMs, or stays silent for IdleTimeoutMs is closed; connections beyond
// MaxClients are closed at once. While a connection's write is with the module, that
// connection is not read (its next request waits in the socket); the others are served.
//
// Usage:
//   TModbusGatewayOptions o;  o.Host = "127.0.0.1";  o.Port = 1502;
//   TModbusGateway gateway(core.Feed(), ModbusCommandPath(core), o);
//   if (!gateway.Start(error)) ...;   // the port is taken, ...
//   ...  gateway.Stop();              // or the destructor
//
// Thread rules: Start, Stop and the destructor on one thread; Port, Endpoint, MapCsv,
// ClientCount and Stats from any thread. The feed and whatever the command function
// uses must outlive the gateway. The command function runs on the gateway's write
// thread, one command at a time.

#include <modbus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/uCore_ModuleFeed.h"
#include "modbus/uModbusMap.h"
#include "modbus/uModbusRequest.h"

namespace tarvo::core {
class TTarvoFX;
}

namespace tarvo::modbus {

struct TModbusGatewayOptions {
  std::string Host = "127.0.0.1";  // numeric IPv4; 0.0.0.0 listens on every address
  int Port = 0;                    // 0: a free one (see Port())
  bool ReadOnly = false;           // writes are answered with exception 01
  // Accept only requests for the module's Korvel address as unit id (others get
  // exception 0A); until a module was read every unit id is accepted.
  bool UnitIsModuleAddress = false;
  int MaxClients = 32;
  int FrameTimeoutMs = 2000;   // a request begun must be complete within this
  int IdleTimeoutMs = 60000;   // a connection without requests this long is closed; 0: never
};

// Carries out one command of the command path; true when the module confirmed it.
using TModbusCommand = std::function<tarvo::core::TCommandOutcome(const TXMLCommandParams& params)>;
// The core's command path (ExecuteCommand with the source "modbus"); the core must
// outlive the function.
TModbusCommand ModbusCommandPath(tarvo::core::TTarvoFX& core);

// Counts since start, for the log and the tests.
struct TModbusGatewayStats {
  std::uint64_t Connections = 0;  // accepted
  std::uint64_t Requests = 0;     // frames answered
  std::uint64_t Exceptions = 0;   // of them answered with an exception
  std::uint64_t Closed = 0;       // connections closed by us (garbage, stall, idle, send failure)
  std::uint64_t Turned = 0;       // connections closed at once beyond MaxClients
};

class TModbusGateway {
 public:
  TModbusGateway(tarvo::core::TModuleFeed& feed, TModbusCommand command, TModbusGatewayOptions options);
  ~TModbusGateway();
  TModbusGateway(const TModbusGateway&) = delete;
  TModbusGateway& operator=(const TModbusGateway&) = delete;

  // Listens and starts serving; false with the reason (address not numeric, port taken,
  // no privileges for a port below 1024).
  bool Start(std::string& error);
  // Closes every connection and ends the threads; waits for a command under way.
  void Stop();

  int Port() const { return FPort.load(); }
  std::string Endpoint() const;  // "HOST:PORT" listened on
  const TModbusGatewayOptions& Options() const { return FOptions; }

  // The map of the module as the gateway serves it, as CSV. The document function may
  // be called from any thread and outlive the gateway (not the feed).
  std::string MapCsv() const { return MapDocument()(); }
  std::function<std::string()> MapDocument() const;
  std::size_t ClientCount() const { return FClientCount.load(); }
  TModbusGatewayStats Stats() const;

 private:
  using TClock = std::chrono::steady_clock;
  struct TClient {
    int Fd = -1;
    std::uint64_t Id = 0;
    std::string Peer;
    std::uint8_t Buffer[2 * MaxFrameLength] = {};
    std::size_t Length = 0;
    bool Busy = false;   // its write is with the module
    bool Ended = false;  // the peer sent its end
    TClock::time_point Activity;     // the last request answered or accepted
    TClock::time_point PartialSince; // since when Buffer holds an unfinished request
    std::shared_ptr<std::atomic<bool>> Gone = std::make_shared<std::atomic<bool>>(false);
  };
  struct TWriteJob {
    std::size_t Loop = 0;  // of the client
    std::uint64_t Client = 0;
    std::vector<std::uint8_t> Frame;
    std::vector<TXMLCommandParams> Commands;
    std::shared_ptr<std::atomic<bool>> Gone;
    TModbusException Result = ExNone;
  };

  // One loop thread and what it alone touches, but for Inbox and Done (FJobMutex).
  struct TLoop {
    std::size_t Index = 0;
    modbus_t* Context = nullptr;
    modbus_mapping_t* Mapping = nullptr;
    TModbusView Mapped;  // what the mapping holds
    bool MappingValid = false;
    int Wake = -1;
    std::vector<std::unique_ptr<TClient>> Clients;
    std::vector<std::unique_ptr<TClient>> Inbox;  // handed over by the first loop
    std::deque<TWriteJob> Done;                   // finished writes of its clients
    std::atomic<std::size_t> Count{0};            // clients, those in Inbox included
    std::thread Thread;
  };

  TModbusView View();
  bool Online() const;
  void Loop(TLoop& loop);
  void WriteLoop();
  static void Wake(const TLoop& loop);
  void Accept();
  void Adopt(TLoop& loop);
  void Receive(TLoop& loop, TClient& c);
  void Serve(TLoop& loop, TClient& c);
  void Handle(TLoop& loop, TClient& c, std::span<const std::uint8_t> frame);
  void Answer(TLoop& loop, TClient& c, std::span<const std::uint8_t> frame, TModbusException exception);
  void Finished(TLoop& loop);
  void Close(TClient& c, const char* why);
  int NextTimeoutMs(const TLoop& loop, TClock::time_point now) const;
  void Expire(TLoop& loop, TClock::time_point now);

  tarvo::core::TModuleFeed& FFeed;
  const TModbusCommand FCommand;
  const TModbusGatewayOptions FOptions;

  // The module the tables follow (loop threads and the map document).
  const std::shared_ptr<TModbusHeldModule> FHeld = std::make_shared<TModbusHeldModule>();

  std::vector<std::unique_ptr<TLoop>> FLoops;  // set up by Start, torn down by Stop
  int FListen = -1;                            // the first loop accepts
  std::atomic<std::uint64_t> FNextClient{1};

  std::atomic<int> FPort{0};
  std::atomic<bool> FStopping{false};
  std::atomic<std::size_t> FClientCount{0};  // over all loops
  std::atomic<std::uint64_t> FConnections{0}, FRequests{0}, FExceptions{0}, FClosed{0}, FTurned{0};

  // Writes: jobs to the write thread, finished jobs back to their loop (TLoop::Done);
  // also guards the loops' Inbox.
  std::mutex FJobMutex;
  std::condition_variable FJobReady;
  std::deque<TWriteJob> FJobs;

  std::thread FWriteThread;
};

}  // namespace tarvo::modbus
