/*
 * Shares one non-blocking tty descriptor between callers and an event thread started by each
 * successful open. Closing raises the generation number and writes to an eventfd, which ends that
 * thread's poll loop. Received bytes stay in the driver until ReadAvailable fetches them; the
 * handler is told merely that some are there. Write goes straight to the driver while nothing is
 * queued, and the remainder waits in FOut until poll reports room. FMutex guards this shared
 * state, while FOpenClose serialises opening, closing and changing the device.
 */
#include "comm/transports/uSerialPort.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace tarvo::comm {

namespace {

constexpr int ModemPollMs = 100;     // modem lines have no event on Linux ttys: poll them
constexpr int RxRetryMs = 10;        // received bytes nobody read yet: look again after this
constexpr std::size_t ReadChunk = 4096;
constexpr std::size_t ReadLimit = 1 << 20;  // one ReadAvailable takes at most this much

// XOR keeps the bits that differ, so rising and falling edges both count. With CTS and DSR on
// before and only DSR on now, the result is EventCts, 0x0008.
std::uint32_t LineChangeMask(int before, int now) {
  int changed = before ^ now;
  std::uint32_t mask = 0;
  if (changed & TIOCM_CTS) mask |= TSerialPort::EventCts;
  if (changed & TIOCM_DSR) mask |= TSerialPort::EventDsr;
  if (changed & TIOCM_CAR) mask |= TSerialPort::EventRlsd;
  if (changed & TIOCM_RNG) mask |= TSerialPort::EventRing;
  return mask;
}

}  // namespace

// Held by shared_ptr because the event thread owns a reference as well: a port destroyed inside
// its own handler leaves this object alive until Run returns.
struct TSerialPort::TImpl : std::enable_shared_from_this<TImpl> {
  // Lock order: FOpenClose, then FMutex. The event thread takes FMutex only (and
  // FOpenClose only through a handler, never waiting for it).
  std::mutex FOpenClose;
  mutable std::mutex FMutex;

  std::string FDevice;
  TSerialLineSettings FSettings;
  bool FLowLatency = true;
  int FInQueueSize = 10000000;
  int FOutQueueSize = 10000000;

  // -1 means closed. After a hang-up it keeps its value until the port is closed, so IsOpen still
  // answers true then.
  int FFd = -1;
  int FWake = -1;               // eventfd that wakes the event thread
  bool FGone = false;           // the device hung up
  // Cleared when a query of the lines fails, which also ends the periodic polling for them.
  bool FHasLines = false;
  int FLines = 0;               // last modem line bits seen
  std::uint64_t FGeneration = 0;  // the running thread's number; a change ends it
  std::uint64_t FReadCount = 0;   // ReadAvailable calls, to see whether a handler read
  std::string FOut;             // bytes waiting to be sent, from FOutHead on
  std::size_t FOutHead = 0;
  TSerialError FError;
  // Shared so that the event thread can copy it under FMutex and call it after unlocking.
  std::shared_ptr<const THandler> FHandler;
  std::thread FThread;
  // Atomic because OnEventThread reads it without FMutex.
  std::atomic<std::thread::id> FThreadId{};

  // Non-blocking, so a read of the counter cannot hold up the event thread.
  TImpl() { FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~TImpl() {
    // Only reached with a joinable thread when the last reference was the thread's own.
    if (FThread.joinable()) FThread.detach();
    if (FFd >= 0) SerialCloseTty(FFd);
    if (FWake >= 0) ::close(FWake);
  }

  bool OnEventThread() const { return std::this_thread::get_id() == FThreadId.load(); }

  // The eventfd adds up writes until it is read, so several wakes before the next poll count as
  // one and a wake sent before poll starts is not lost.
  void Wake() {
    if (FWake < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(FWake, &one, sizeof one);
  }

  std::size_t OutSize() const { return FOut.size() - FOutHead; }

  // Moves the head instead of erasing after each send, which would copy the rest every time. The
  // sent part is cut off once it exceeds 64 KiB and half the string: a head of 70000 in 100000
  // bytes is erased, in 200000 bytes it stays.
  void DropSent(std::size_t n) {
    FOutHead += n;
    if (FOutHead == FOut.size()) {
      FOut.clear();
      FOutHead = 0;
    } else if (FOutHead > 65536 && FOutHead * 2 > FOut.size()) {
      FOut.erase(0, FOutHead);
      FOutHead = 0;
    }
  }

  void SetSystemError(int code, const std::string& what) {
    FError = {code, what + ": " + std::strerror(code)};
  }

  // Hands queued bytes to the driver; FMutex held.
  void FlushOut() {
    // Runs until the queue is empty or the driver is full. EAGAIN leaves the rest queued, and the
    // next poll asks for POLLOUT again.
    while (FFd >= 0 && OutSize() > 0) {
      ssize_t n = ::write(FFd, FOut.data() + FOutHead, OutSize());
      if (n > 0) {
        DropSent(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A real write error discards the queue. Otherwise the thread would keep asking for POLLOUT
      // and fail on the same bytes again.
      if (n < 0 && errno != EAGAIN) {
        SetSystemError(errno, "cannot write to " + FDevice);
        if (errno == EIO) FGone = true;
        FOut.clear();
        FOutHead = 0;
      }
      return;
    }
  }

  // Body of the event thread. Each round builds the poll request under FMutex, waits without it,
  // gathers events under it again and then calls the handler unlocked. It ends when generation is
  // no longer the current one.
  void Run(std::uint64_t generation, std::string name) {
    // Linux limits thread names to 15 characters plus the terminator and refuses longer ones.
    // "Serial ttyUSB0" has 14 and fits.
    name.resize(std::min<std::size_t>(name.size(), 15));
    pthread_setname_np(pthread_self(), name.c_str());
    bool rxPaused = false;
    for (;;) {
      // Slot 0 is the wake descriptor. Slot 1 is filled in below, and just while the device is
      // present.
      pollfd p[2] = {{FWake, POLLIN, 0}, {-1, 0, 0}};
      nfds_t n = 1;
      int timeout = -1;
      {
        std::lock_guard l(FMutex);
        // A handler that closed and reopened the port has started another thread with a higher
        // number, so a check of FFd alone would let this one go on beside it.
        if (FGeneration != generation || FFd < 0) break;
        if (!FGone) {
          // While paused, POLLIN is left out because unread bytes would make poll return at once,
          // round after round.
          short events = rxPaused ? 0 : POLLIN;
          if (OutSize() > 0) events |= POLLOUT;
          p[1] = {FFd, events, 0};
          n = 2;
          if (FHasLines) timeout = ModemPollMs;
          // Comes after the modem timeout so that the shorter wait of 10 ms wins over 100 ms.
          if (rxPaused) timeout = RxRetryMs;
        }
      }
      int r = ::poll(p, n, timeout);
      if (r < 0 && errno != EINTR) break;
      // Empties the counter, or the next poll would return immediately.
      if (p[0].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t d = ::read(FWake, &v, sizeof v);
      }

      std::uint32_t lineMask = 0;
      bool received = false;
      std::shared_ptr<const THandler> handler;
      std::uint64_t readsBefore;
      {
        std::lock_guard l(FMutex);
        // The port may have been closed or reopened during the wait, so the poll result could
        // belong to an old descriptor.
        if (FGeneration != generation || FFd < 0) break;
        short rev = n == 2 ? p[1].revents : 0;
        // From the next round on slot 1 is left out, as a hung-up tty would report POLLHUP without
        // end. This round goes on, so a POLLIN that came with the hang-up still reaches the
        // handler.
        if (rev & (POLLHUP | POLLERR | POLLNVAL)) {
          FGone = true;
          FError = {EIO, "serial device " + FDevice + " has gone"};
        }
        if (rev & POLLOUT) FlushOut();
        if (FHasLines && !FGone) {
          int bits = 0;
          if (SerialGetModemLines(FFd, bits)) {
            // FLines moves on with the comparison, so one change is reported once. A pulse that
            // begins and ends between two looks goes unseen.
            lineMask = LineChangeMask(FLines, bits);
            FLines = bits;
          } else {
            FHasLines = false;
          }
        }
        // After a pause POLLIN was not asked for, so the pause itself stands for bytes still
        // waiting and the handler is told again.
        received = (rev & POLLIN) || rxPaused;
        handler = FHandler;
        readsBefore = FReadCount;
      }
      // FMutex is free here, which lets the handler call Write, ReadAvailable or Close without
      // deadlock. The local copy keeps the function alive if SetHandler replaces it during the
      // call.
      if (handler && *handler) {
        if (lineMask) (*handler)(TSerialEventKind::LineEvent, lineMask);
        if (received) (*handler)(TSerialEventKind::Received, EventRxChar);
      }
      if (received) {
        // Bytes nobody took (no handler, or a close under way) keep the fd readable;
        // wait a little instead of spinning on it.
        std::lock_guard l(FMutex);
        // Pauses when FReadCount did not move, meaning nobody called ReadAvailable since the
        // event, and the driver still holds bytes. A read on another thread counts as well as one
        // in the handler.
        rxPaused = FReadCount == readsBefore && !FGone && FFd >= 0 &&
                   [this] {
                     int c = 0;
                     return ::ioctl(FFd, TIOCINQ, &c) == 0 && c > 0;
                   }();
      }
    }
  }

  void ReapThread() {
    // FOpenClose held, FMutex not.
    if (!FThread.joinable()) return;
    // A thread cannot join itself; this happens when a handler closes the port and opens it again.
    if (FThread.get_id() == std::this_thread::get_id())
      FThread.detach();  // the thread holds its own reference to this object
    else
      FThread.join();
  }

  // Needs FOpenClose held. An open port answers true unchanged; otherwise the previous thread is
  // reaped before FMutex is taken, since that thread may need FMutex to finish.
  bool OpenLocked() {
    {
      std::lock_guard l(FMutex);
      if (FFd >= 0) return true;
    }
    ReapThread();
    std::lock_guard l(FMutex);
    if (FDevice.empty()) {
      FError = {ENOENT, "no serial device selected"};
      return false;
    }
    TSerialError err;
    int fd = SerialOpenConfiguredTty(FDevice, FSettings, FLowLatency, err);
    if (fd < 0) {
      FError = err;
      return false;
    }
    FFd = fd;
    FGone = false;
    // Also records the starting line state, so the first round reports changes since the open and
    // not the lines that were already on.
    FHasLines = SerialGetModemLines(fd, FLines);
    FOut.clear();
    FOutHead = 0;
    FReadCount = 0;
    // The new number is what tells this thread from any earlier one still on its way out.
    std::uint64_t generation = ++FGeneration;
    // This reference keeps the object alive for as long as the thread runs.
    auto self = shared_from_this();
    // "/dev/ttyUSB0" gives "Serial ttyUSB0". Without a slash find_last_of returns npos, and npos +
    // 1 wraps to 0, so the whole name is used.
    std::string name = "Serial " + FDevice.substr(FDevice.find_last_of('/') + 1);
    FThread = std::thread([self, generation, name] { self->Run(generation, name); });
    // Stored while FMutex is still held. The new thread stops at its first lock until then, so no
    // handler runs before OnEventThread can recognise it.
    FThreadId = FThread.get_id();
    return true;
  }

  // Needs FOpenClose held. The generation is raised before the wake, so the woken thread finds the
  // new number and leaves. Closing a closed port succeeds.
  bool CloseLocked() {
    std::unique_lock l(FMutex);
    if (FFd < 0) return true;
    ++FGeneration;
    Wake();
    if (!OnEventThread()) {
      std::thread t = std::move(FThread);
      // Joining with FMutex held would deadlock, as the thread needs it to see the new generation.
      // FOpenClose keeps others from reopening meanwhile.
      l.unlock();
      if (t.joinable()) t.join();
      l.lock();
    }
    // On the event thread itself the loop ends when the handler returns; the
    // descriptor can go now because that thread is the only other user.
    SerialCloseTty(FFd);
    FFd = -1;
    FOut.clear();
    FOutHead = 0;
    FGone = false;
    return true;
  }

  // Takes FOpenClose; the event thread never waits for it (a close on another thread
  // may be joining it), it gives up instead.
  std::unique_lock<std::mutex> LockOpenClose() {
    std::unique_lock oc(FOpenClose, std::defer_lock);
    if (OnEventThread())
      (void)oc.try_lock();
    else
      oc.lock();
    return oc;
  }

  // Changes a copy and stores it only after the driver has taken it, so FSettings matches what was
  // last accepted. On a closed port the copy is just stored for the next open.
  template <typename F>
  bool ChangeLine(F change) {
    std::lock_guard l(FMutex);
    TSerialLineSettings s = FSettings;
    change(s);
    if (FFd >= 0) {
      TSerialError err;
      if (!SerialApplyLine(FFd, s, err)) {
        FError = err;
        return false;
      }
    }
    FSettings = s;
    return true;
  }

  // The member pointer picks Dtr or Rts, so one body serves both. The field is stored after the
  // driver accepted the change.
  bool ChangeModemLine(int bit, bool on, bool TSerialLineSettings::*field) {
    std::lock_guard l(FMutex);
    if (FFd >= 0) {
      TSerialError err;
      if (!SerialSetModemLine(FFd, bit, on, err)) {
        FError = err;
        return false;
      }
    }
    FSettings.*field = on;
    return true;
  }

  // Asks the driver afresh and leaves FLines alone: updating it here would hide the change from
  // the event thread.
  bool Line(int bit) {
    std::lock_guard l(FMutex);
    if (FFd < 0 || FGone || !FHasLines) return false;
    int bits = 0;
    return SerialGetModemLines(FFd, bits) && (bits & bit);
  }
};

TSerialPort::TSerialPort() : FImpl(std::make_shared<TImpl>()) {}

// The handler goes first so that no new call starts. Closing on another thread joins the event
// thread; inside the handler it can only be detached, and it ends by itself.
TSerialPort::~TSerialPort() {
  SetHandler(nullptr);
  auto oc = FImpl->LockOpenClose();
  if (oc.owns_lock()) {
    FImpl->CloseLocked();
    FImpl->ReapThread();
  }
}

// The path already set answers true without reopening. If the new device fails to open, its path
// is kept and the port stays closed.
bool TSerialPort::SetDevice(const std::string& path) {
  auto oc = FImpl->LockOpenClose();
  if (!oc.owns_lock()) return false;
  bool wasOpen;
  {
    std::lock_guard l(FImpl->FMutex);
    if (FImpl->FDevice == path) return true;
    wasOpen = FImpl->FFd >= 0;
  }
  if (wasOpen) FImpl->CloseLocked();
  {
    std::lock_guard l(FImpl->FMutex);
    FImpl->FDevice = path;
  }
  return wasOpen ? FImpl->OpenLocked() : true;
}

std::string TSerialPort::Device() const {
  std::lock_guard l(FImpl->FMutex);
  return FImpl->FDevice;
}

bool TSerialPort::Open() {
  auto oc = FImpl->LockOpenClose();
  if (!oc.owns_lock()) return false;
  return FImpl->OpenLocked();
}

bool TSerialPort::Close() {
  auto oc = FImpl->LockOpenClose();
  if (!oc.owns_lock()) return true;  // another thread is closing it right now
  return FImpl->CloseLocked();
}

bool TSerialPort::IsOpen() const {
  std::lock_guard l(FImpl->FMutex);
  return FImpl->FFd >= 0;
}

bool TSerialPort::SetBaudRate(int baudRate) {
  if (!SerialBaudRateValid(baudRate)) return false;
  return FImpl->ChangeLine([&](TSerialLineSettings& s) { s.BaudRate = baudRate; });
}

bool TSerialPort::SetDataBits(int dataBits) {
  if (!SerialDataBitsValid(dataBits)) return false;
  return FImpl->ChangeLine(
      [&](TSerialLineSettings& s) { s.DataBits = static_cast<std::uint8_t>(dataBits); });
}

bool TSerialPort::SetParity(TSerialParity parity) {
  if (!SerialParityValid(static_cast<int>(parity))) return false;
  return FImpl->ChangeLine([&](TSerialLineSettings& s) { s.Parity = parity; });
}

bool TSerialPort::SetStopBits(TSerialStopBits stopBits) {
  if (!SerialStopBitsValid(static_cast<int>(stopBits))) return false;
  return FImpl->ChangeLine([&](TSerialLineSettings& s) { s.StopBits = stopBits; });
}

bool TSerialPort::SetDtr(bool on) {
  return FImpl->ChangeModemLine(TIOCM_DTR, on, &TSerialLineSettings::Dtr);
}

bool TSerialPort::SetRts(bool on) {
  return FImpl->ChangeModemLine(TIOCM_RTS, on, &TSerialLineSettings::Rts);
}

TSerialLineSettings TSerialPort::Settings() const {
  std::lock_guard l(FImpl->FMutex);
  return FImpl->FSettings;
}

void TSerialPort::SetLowLatency(bool on) {
  std::lock_guard l(FImpl->FMutex);
  FImpl->FLowLatency = on;
}

void TSerialPort::SetInQueueSize(int bytes) {
  std::lock_guard l(FImpl->FMutex);
  FImpl->FInQueueSize = std::max(bytes, 0);
}

void TSerialPort::SetOutQueueSize(int bytes) {
  std::lock_guard l(FImpl->FMutex);
  FImpl->FOutQueueSize = std::max(bytes, 0);
}

int TSerialPort::InQueueSize() const {
  std::lock_guard l(FImpl->FMutex);
  return FImpl->FInQueueSize;
}

int TSerialPort::OutQueueSize() const {
  std::lock_guard l(FImpl->FMutex);
  return FImpl->FOutQueueSize;
}

int TSerialPort::InputQueueCount() {
  std::lock_guard l(FImpl->FMutex);
  // Closed and hung-up ports fail before the driver is asked, each with its own text in FError.
  if (FImpl->FFd < 0) {
    FImpl->FError = {EBADF, "serial port is not open"};
    return -1;
  }
  if (FImpl->FGone) {
    FImpl->FError = {EIO, "serial device " + FImpl->FDevice + " has gone"};
    return -1;
  }
  TSerialError err;
  int count = SerialInputQueueCount(FImpl->FFd, err);
  if (count < 0) FImpl->FError = err;
  return count;
}

std::string TSerialPort::ReadAvailable() {
  std::lock_guard l(FImpl->FMutex);
  // Counted before the checks, since the event thread wants to know that somebody tried to read,
  // whatever came of it.
  ++FImpl->FReadCount;
  std::string data;
  if (FImpl->FFd < 0) return data;
  char buffer[ReadChunk];
  // Stops at 1 MiB, which is 256 full chunks, so a fast sender cannot hold FMutex endlessly. What
  // is left stays in the driver and poll reports it again.
  while (data.size() < ReadLimit) {
    ssize_t n = ::read(FImpl->FFd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      FImpl->SetSystemError(errno, "cannot read from " + FImpl->FDevice);
      if (errno == EIO) FImpl->FGone = true;
    }
    break;  // 0 = hung up, EAGAIN = nothing more now
  }
  return data;
}

int TSerialPort::Write(const std::string& data) {
  std::lock_guard l(FImpl->FMutex);
  auto& s = *FImpl;
  if (s.FFd < 0) {
    s.FError = {EBADF, "serial port is not open"};
    return 0;
  }
  std::size_t accepted = 0;
  // Only an empty queue allows a direct write; otherwise new bytes would overtake older ones.
  if (s.OutSize() == 0) {
    for (;;) {
      ssize_t n = ::write(s.FFd, data.data() + accepted, data.size() - accepted);
      if (n > 0) {
        accepted += static_cast<std::size_t>(n);
        if (accepted == data.size()) return static_cast<int>(accepted);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        s.SetSystemError(errno, "cannot write to " + s.FDevice);
        if (errno == EIO) s.FGone = true;
        return static_cast<int>(accepted);
      }
      break;
    }
  }
  // The comparison avoids an unsigned wrap when the limit was lowered below what is already
  // queued. With a limit of 10 and 4 bytes queued, 8 new bytes find room for 6, and 6 is returned.
  std::size_t room = static_cast<std::size_t>(s.FOutQueueSize) > s.OutSize()
                         ? static_cast<std::size_t>(s.FOutQueueSize) - s.OutSize()
                         : 0;
  std::size_t take = std::min(room, data.size() - accepted);
  s.FOut.append(data, accepted, take);
  accepted += take;
  // The running poll may have been set up without POLLOUT; waking the thread makes it ask for it.
  if (s.OutSize() > 0) s.Wake();
  return static_cast<int>(accepted);
}

int TSerialPort::OutputPending() const {
  std::lock_guard l(FImpl->FMutex);
  return static_cast<int>(FImpl->OutSize());
}

bool TSerialPort::PurgeOutput() {
  std::lock_guard l(FImpl->FMutex);
  // The local queue is emptied on a closed port too, although the result is then false.
  FImpl->FOut.clear();
  FImpl->FOutHead = 0;
  return FImpl->FFd >= 0 && SerialFlushOutput(FImpl->FFd);
}

bool TSerialPort::HasModemLines() const {
  std::lock_guard l(FImpl->FMutex);
  return FImpl->FFd >= 0 && FImpl->FHasLines;
}

bool TSerialPort::Cts() { return FImpl->Line(TIOCM_CTS); }
bool TSerialPort::Dsr() { return FImpl->Line(TIOCM_DSR); }
bool TSerialPort::Ring() { return FImpl->Line(TIOCM_RNG); }
bool TSerialPort::Rlsd() { return FImpl->Line(TIOCM_CAR); }

void TSerialPort::SetHandler(THandler handler) {
  // An empty function is stored as null, which switches events off.
  auto h = handler ? std::make_shared<const THandler>(std::move(handler)) : nullptr;
  std::lock_guard l(FImpl->FMutex);
  FImpl->FHandler = std::move(h);
}

TSerialError TSerialPort::LastError() const {
  std::lock_guard l(FImpl->FMutex);
  return FImpl->FError;
}

}  // namespace tarvo::comm
