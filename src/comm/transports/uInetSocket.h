#pragma once
// A TCP client socket (IPv4) with a poll thread of its own.
//
// The caller connects (with a time-out), sends on its own thread and closes. The poll
// thread reads what the socket has waiting as it arrives and hands it to the packet
// slot, carries out closes that were requested (a changed remote address, a failed
// probe), and, when keep-alive is on, sends a zero-byte probe after KeepAliveTime ms
// without traffic so that a dead connection is noticed. A thread waiting for a reply
// may read the socket itself meanwhile (ReceiveHere); the poll thread then leaves the
// socket alone until that wait ends.
//
// Levels: TInetSocketCore (one handle and its addresses), TInetSocketCoreExtended (the
// core with the locks that let send, receive and close run on different threads, and
// the keep-alive settings), TInetSocket (the poll thread and what users hold).
//
// Lock order: TInetSocket's lock, then the channel's lock, then SocketGuard;
// SendGuard, ReceiveGuard, SocketGuard in that order for a forced close.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "comm/transports/uInetSocketFunctions.h"
#include "comm/uCI_ReceiveHere.h"
#include "foundation/uDispatcherEventSlot.h"
#include "foundation/uMultiReadExclusiveWriteSynchronizerExtended.h"

namespace tarvo::comm {

class TInetSocket;

struct TInetSocketPacket {
  std::string Host;
  std::int32_t Port = 0;
  std::string Data;
};

// Notification slots (one subscriber each: handler, context, queue or none). Without a
// queue the handler runs on the poll thread.
using TInetSocketPacketReceivedEventSlot = TDispatcherEventSlotT<TInetSocket*, const TInetSocketPacket&>;
using TInetSocketInternalCloseEventSlot = TDispatcherEventSlotT<TInetSocket*>;
// Sender, Name (the failing step), Code (errno, or -1 for a failure without one), Message.
using TInetSocketInternalErrorEventSlot =
    TDispatcherEventSlotT<TInetSocket*, const std::string&, std::int32_t, const std::string&>;

// The addresses as the getters report them.
struct TInetSocketAddresses {
  std::string RemoteHost;
  std::uint16_t RemotePort = 0;
  std::string LocalIP = "0.0.0.0";
  std::uint16_t LocalPort = 0;
};

// Thread rules: no lock of its own; TInetSocketCoreExtended serialises it. The handle
// and Connected are atomic because a forced close changes them outside the lock.
class TInetSocketCore {
 public:
  TInetSocketCore() = default;
  ~TInetSocketCore();
  TInetSocketCore(const TInetSocketCore&) = delete;
  TInetSocketCore& operator=(const TInetSocketCore&) = delete;

  bool IsValid() const { return FSocket.load() != InvalidSocket; }
  int Handle() const { return FSocket.load(); }
  // Counts the sockets created, so that a handle number reused later is told apart.
  std::uint64_t Generation() const { return FGeneration.load(); }
  bool IsConnected() const { return FConnected.load(); }
  bool CreateSocket();
  bool Shutdown(bool sendOnly);
  bool CloseSocket();
  // Connects to RemoteHost:RemotePort, then reads the own address. TimeoutMs < 0: no
  // limit; Abort is asked every few ms.
  bool Connect(int timeoutMs, bool (*abort)(void*), void* abortContext);
  bool Send(const std::string& data);
  bool Receive(std::string& data);
  // The peer closed the connection in order (see SocketInputEnded).
  bool InputEnded();
  bool SetKeepAlive(bool on, int timeMs, int intervalMs);
  // Runs f(handle, generation) while the handle can be neither closed nor replaced
  // (for calls that name the handle from another thread, such as a poll set's).
  template <class F>
  void WithHandle(F f) {
    std::lock_guard<std::mutex> g(FHandleGuard);
    f(FSocket.load(), FGeneration.load());
  }

  std::string LocalIP = "0.0.0.0";
  std::uint16_t LocalPort = 0;
  std::string RemoteHost;
  std::uint16_t RemotePort = 0;
  std::string BoundIP;
  std::uint16_t BoundPort = 0;

 private:
  std::mutex FCreateGuard;
  std::mutex FHandleGuard;  // the handle's creation and close; a leaf
  std::atomic<int> FSocket{InvalidSocket};
  std::atomic<bool> FConnected{false};
  std::atomic<std::uint64_t> FGeneration{0};
};

// Thread rules: any thread; settings and connection state under Lock; a send, a
// receive and a forced close may run at the same time on three threads.
class TInetSocketCoreExtended {
 public:
  TInetSocketCoreExtended() = default;

  // Creates a socket when none exists; true when one was created. Lock exclusive held.
  bool PrepareSocket();
  bool Connect(int timeoutMs);
  bool Close(bool force);
  bool Send(const std::string& data);
  bool Receive(std::string& data);
  bool SetKeepAlive(bool on, int timeMs, int intervalMs);
  // The zero-byte idle probe; Lock exclusive held.
  bool Probe();
  // Connected and the peer has closed the connection in order.
  bool InputEnded();

  TInetSocketCore& Core() { return FCore; }
  const TInetSocketCore& Core() const { return FCore; }
  TMultiReadExclusiveWriteSynchronizerExtended& Lock() { return FLock; }

  bool KeepAliveOn() const { return FKeepAliveOn.load(); }
  int KeepAliveTime() const { return FKeepAliveTime.load(); }
  int KeepAliveInterval() const { return FKeepAliveInterval.load(); }

  TSocketError LastError() const;

 private:
  void SetLastError(const TSocketError& error);

  TInetSocketCore FCore;
  TMultiReadExclusiveWriteSynchronizerExtended FLock{"TInetSocketCoreExtended"};
  std::mutex FReceiveGuard;
  std::mutex FSendGuard;
  std::mutex FSocketGuard;
  bool FForceCloseAllowed = true;
  std::atomic<int> FClosingCount{0};
  std::atomic<bool> FKeepAliveOn{false};
  std::atomic<int> FKeepAliveTime{0};
  std::atomic<int> FKeepAliveInterval{0};
  mutable std::mutex FErrorLock;
  TSocketError FLastError;
};

// The poll thread does not tick idly: it waits (epoll) for the connected socket to
// become readable, for a wake-up (a requested close, a new connection, new settings)
// or for the time of the next idle probe, so received bytes are handed on at once and
// an idle link costs next to nothing. PollPeriodMs is the longest it waits for a pass
// that must be repeated. While a thread reads in ReceiveHere the socket is taken out
// of the poll thread's wait (without waking it) and put back when the last such wait
// ends; bytes that arrived in between wake the poll thread then.
// Thread rules: any thread for every operation; the slots' handlers run on the poll
// thread (packets, requested closes, errors), packets also on a thread in ReceiveHere.
// One reader at a time takes bytes and hands them on (FReadLock), so chunks reach the
// packet slot in the order they came. Lock order: FReadLock, then FWatchLock or the
// channel's lock; FWatchLock before the core's handle guard (WithHandle), a leaf.
class TInetSocket : public ICIReceiveHere {
 public:
  static constexpr int PollPeriodMs = 10;

  TInetSocket();
  virtual ~TInetSocket();

  // Watches the connected socket and reads it on the calling thread (see
  // uCI_ReceiveHere.h); Unavailable when not connected or when the input ended (the
  // connection is then closed, as the poll thread would) or failed.
  TCIReceiveHereResult ReceiveHere(std::int32_t timeoutMs, int wakeFd) override;
  void HoldReceiving() override;
  void ReleaseReceiving() override;
  TInetSocket(const TInetSocket&) = delete;
  TInetSocket& operator=(const TInetSocket&) = delete;

  // Creates a socket when none exists, then connects within TimeoutMs (negative: no
  // limit). False for a host that is not a numeric IPv4 address, port 0, a refusal or
  // a time-out; the calling thread's LastSocketError() (and LastError()) says which.
  bool Connect(int timeoutMs);
  // Forced: does not wait for the locks, only for a send or receive in progress
  // (which it ends by shutting the connection down first).
  bool Close(bool force);
  bool IsConnected() const;
  // All of Data with one send; false when not connected or the send fails. A send
  // that finds the connection gone (reset, broken pipe, timed out) ends it on the
  // poll thread at once, as a failed probe does.
  bool Send(const std::string& data);

  // A changed remote address closes an open connection on the next poll pass.
  void SetRemoteHost(const std::string& host);
  void SetRemotePort(int port);  // low 16 bits
  void SetLocalIP(const std::string& ip);  // reported only, never bound
  void SetLocalPort(int port);             // reported only, low 16 bits
  // The getters answer from a copy published under a small lock of its own, never
  // waiting for a connect in progress (which holds the channel's lock).
  TInetSocketAddresses GetAddresses() const;
  std::string GetRemoteHost() const;
  int GetRemotePort() const;
  std::string GetLocalIP() const;
  int GetLocalPort() const;

  // When connected the values go to the socket first and are kept only if it takes
  // them; when not connected they are kept for the next connect.
  bool SetKeepAlive(bool on, int timeMs, int intervalMs);
  bool GetKeepAliveOn() const;
  int GetKeepAliveTime() const;
  int GetKeepAliveInterval() const;

  TInetSocketPacketReceivedEventSlot& PacketReceivedSlot() { return FPacketSlot; }
  TInetSocketInternalCloseEventSlot& InternalCloseSlot() { return FCloseSlot; }
  TInetSocketInternalErrorEventSlot& InternalErrorSlot() { return FErrorSlot; }

  // True on the poll thread, that is inside one of the slots' handlers.
  bool OnPollThread() const { return std::this_thread::get_id() == FThreadId.load(); }
  // Frees a socket. From its own poll thread (a handler that lets go of the socket's
  // owner) the thread cannot wait for itself: no handler is called after the one
  // running now, and the socket is freed on the process's destroyer thread.
  static void Free(std::unique_ptr<TInetSocket> socket);

  // The last failure of Connect, Send or the probe on this socket.
  TSocketError LastError() const { return FChannel.LastError(); }

 protected:
  // Called after the socket was prepared for a connect.
  virtual void AfterPrepare() {}

 private:
  void Run();
  // One pass; returns the bytes received.
  std::size_t Pass();
  // Reads what is waiting and hands it to the packet slot; the bytes received.
  std::size_t ReceiveWaiting(bool here);
  // The poll thread's interest in the socket (registered when its generation changes),
  // and the socket's place in the wait set (watched while wanted and nobody reads it
  // in ReceiveHere); FWatchLock held.
  void Watch(int handle, std::uint64_t generation, bool wanted);
  void Rearm();
  int WaitTimeoutMs();
  void Wake();
  void RequestClose();
  void ReportError(const std::string& name, std::int32_t code, const std::string& message);
  // Copies the core's addresses for the getters; the channel's lock held exclusive.
  void PublishAddresses();

  mutable TInetSocketCoreExtended FChannel;  // const getters take its shared section
  TMultiReadExclusiveWriteSynchronizerExtended FLock{"TInetSocket"};
  TInetSocketPacketReceivedEventSlot FPacketSlot{"TInetSocketPacketReceivedEventSlot"};
  TInetSocketInternalCloseEventSlot FCloseSlot{"TInetSocketInternalCloseEventSlot"};
  TInetSocketInternalErrorEventSlot FErrorSlot{"TInetSocketInternalErrorEventSlot"};
  mutable std::mutex FAddressLock;
  TInetSocketAddresses FAddresses;  // guarded by FAddressLock
  std::atomic<bool> FCloseRequested{false};
  std::atomic<std::uint32_t> FLastActivity{0};  // tick of the last chunk received or sent

  std::mutex FReadLock;
  // Reads by ReceiveHere so far, and passes that left the bytes to one.
  std::atomic<std::uint64_t> FHereReads{0};
  std::mutex FWatchLock;
  int FWatchHandle = -1;  // the poll thread's socket; guarded by FWatchLock, as the four below
  std::uint64_t FWatchGeneration = 0;
  bool FWatchWanted = false;
  bool FWatchArmed = false;  // in FEpoll's set
  int FHereCount = 0;  // threads in ReceiveHere, and holds

  int FEpoll = -1;
  int FWake = -1;  // eventfd
  std::atomic<bool> FStop{false};
  std::thread FThread;
  std::atomic<std::thread::id> FThreadId{};
};

}  // namespace tarvo::comm
