/*
 * Probes the COM ports on a group of worker threads and keeps each port's state, error number and
 * identity in one shared table. Rescan resets the table and then wakes the workers; each worker
 * repeatedly takes the next port number, probes it without holding a lock and stores the result
 * under the table's lock. A generation number keeps results of an older scan out of the table. A
 * second lock with two condition variables controls pausing, idling and shutdown, and workers pass
 * its check point between probes.
 */
#include "app/uComPortScannerCore.h"

#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <system_error>

#include "comm/transports/uComPortTable.h"
#include "comm/transports/uSerialTty.h"
#include "foundation/uThreadName.h"

namespace tarvo::app {

namespace fs = std::filesystem;

namespace {

bool IsAbsentError(int e) {
  // EIO: the kernel keeps ttyS nodes for UARTs that are not there and refuses to
  // open them; listing those as busy would show ports that do not exist.
  return e == ENOENT || e == ENODEV || e == ENXIO || e == ENOTDIR || e == EIO;
}

// "usb-FTDI_FT232R_USB_UART_A1B2-if00-port0" -> "FTDI FT232R USB UART A1B2"
std::string ReadableById(std::string name) {
  for (const char* prefix : {"usb-", "pci-", "platform-"})
    if (name.rfind(prefix, 0) == 0) {
      name.erase(0, std::char_traits<char>::length(prefix));
      break;
    }
  // Drop the interface tail "-ifNN" or "-ifNN-portN".
  auto digitsBefore = [&](std::size_t end) {
    std::size_t i = end;
    while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
    return i < end ? i : std::string::npos;
  };
  // The tail is taken off from the right. In "FTDI_FT232R_USB_UART_A1B2-if00-port0" the final
  // digit starts at 35 and "-port" at 30; the digits before that start at 28 and "-if" at 25, so
  // the name is cut to 25 characters. A name without "-ifNN" keeps its ending.
  std::size_t end = name.size();
  std::size_t d = digitsBefore(end);
  if (d != std::string::npos && d >= 5 && name.compare(d - 5, 5, "-port") == 0) {
    end = d - 5;
    d = digitsBefore(end);
  }
  if (d != std::string::npos && d >= 3 && name.compare(d - 3, 3, "-if") == 0) name.erase(d - 3);
  for (char& c : name)
    if (c == '_') c = ' ';
  return name;
}

std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

TComPortProbe ProbeComPort(int number) {
  TComPortProbe result;
  const std::string path = tarvo::comm::ComPortDevicePath(number);
  if (path.empty()) return result;
  const int fd = tarvo::comm::SerialOpenNode(path);
  if (fd < 0) {
    // errno is copied before any other call can change it. An absent port returns without an
    // identity, while a busy one goes on to get its identity below.
    int e = errno;
    if (IsAbsentError(e)) return result;
    result.State = cpsBusy;
    result.ErrorCode = e;
  } else {
    // Our own serial port takes an advisory lock (it holds for root too, unlike
    // TIOCEXCL): a port this program has open counts as busy.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // The lock is only tried, without waiting, and the close below releases it again when it was
      // obtained.
      result.State = cpsBusy;
      result.ErrorCode = EBUSY;
    } else {
      result.State = cpsFree;
    }
    ::close(fd);
  }
  result.Identity = ComPortIdentity(number);
  return result;
}

std::string ComPortIdentity(int number, const std::string& sysRoot) {
  const std::string node = tarvo::comm::ComPortNodeName(number);
  if (node.empty()) return {};
  std::error_code ec;
  // Both sides are resolved to real paths, so a by-id link matches even when the COM table's path
  // is itself a link.
  const fs::path device = fs::canonical(tarvo::comm::ComPortDevicePath(number), ec);
  if (!ec) {
    const fs::path byId = fs::path(tarvo::comm::ComPortDevDir()) / "serial" / "by-id";
    for (fs::directory_iterator it(byId, ec), end; !ec && it != end; it.increment(ec)) {
      // Each link has its own error code, so one dangling link is passed over without ending the
      // directory loop through ec.
      std::error_code linkEc;
      if (fs::canonical(it->path(), linkEc) == device && !linkEc)
        return ReadableById(it->path().filename().string());
    }
  }
  // USB converters without a by-id link: the product text of the USB device above
  // the tty in sysfs.
  const fs::path root = fs::path(sysRoot);
  fs::path dir = fs::canonical(root / "class" / "tty" / node / "device", ec);
  if (ec) return {};
  const fs::path rootReal = fs::canonical(root, ec);
  // Climbs at most eight levels and stops on leaving the sysfs root. For a ttyUSB0 under
  // "1-2/1-2:1.0/ttyUSB0" the product file is found two levels up, in "1-2".
  for (int depth = 0; !ec && depth < 8 && dir.has_relative_path(); ++depth, dir = dir.parent_path()) {
    if (dir.string().rfind(rootReal.string(), 0) != 0) break;
    if (fs::exists(dir / "product", ec)) return FirstLine(dir / "product");
  }
  return {};
}

// ---- shared data ----------------------------------------------------------------

TComPortThreadSharedData::TComPortThreadSharedData(TComPortStateHandler onPortState)
    : FStates(ComPortScanLast + 1), FOnPortState(std::move(onPortState)) {}

// The caller holds FLock and has checked the port's range. Because the handler runs under that
// lock, it hears changes in the order they were stored.
void TComPortThreadSharedData::SetStateLocked(int port, TComPortState state) {
  FStates[static_cast<std::size_t>(port)].State = state;
  if (!FOnPortState) return;
  try {
    FOnPortState(port, state);
  } catch (...) {
    // A failing receiver must not stop the scan.
  }
}

void TComPortThreadSharedData::Reset(bool notify) {
  std::lock_guard lock(FLock);
  FNextPort = ComPortScanFirst;
  FProbedCount = 0;
  // A probe begun in generation 2 finds 3 when it returns, and ScanNext then discards its result.
  ++FGeneration;
  for (auto& p : FStates) p = {};
  if (notify)
    for (int port = ComPortScanFirst; port <= ComPortScanLast; ++port) SetStateLocked(port, cpsNotProbed);
}

bool TComPortThreadSharedData::ScanNext(const TComPortProber& prober) {
  int port;
  std::uint32_t generation;
  {
    std::lock_guard lock(FLock);
    generation = FGeneration;
    port = FNextPort;
    if (port > ComPortScanLast) return false;
    FNextPort = port + 1;
    SetStateLocked(port, cpsProbing);
  }
  TComPortProbe result;
  try {
    result = prober(port);
  } catch (...) {
    result = {cpsBusy, 0, {}};
  }
  // A finished probe must leave a final state. If a prober answers "not probed" or "probing", the
  // port is stored as absent.
  if (result.State != cpsFree && result.State != cpsBusy) result.State = cpsAbsent;
  std::lock_guard lock(FLock);
  // The port now belongs to the newer scan, so neither its state nor the count is touched. True
  // still sends the worker on to the next port.
  if (generation != FGeneration) return true;  // a rescan came in between
  ++FProbedCount;
  auto& p = FStates[static_cast<std::size_t>(port)];
  p.ErrorCode = result.ErrorCode;
  p.Identity = std::move(result.Identity);
  SetStateLocked(port, result.State);
  return true;
}

bool TComPortThreadSharedData::AllProbed() const {
  std::lock_guard lock(FLock);
  // Each port is counted once per scan, so 255 means that all results are stored. HasWork turns
  // false earlier, when the last port is handed out and probes may still be running.
  return FProbedCount >= ComPortScanLast;
}

bool TComPortThreadSharedData::HasWork() const {
  std::lock_guard lock(FLock);
  return FNextPort <= ComPortScanLast;
}

TComPortState TComPortThreadSharedData::GetState(int port) const {
  if (port < ComPortScanFirst || port > ComPortScanLast) return cpsNotProbed;
  std::lock_guard lock(FLock);
  return FStates[static_cast<std::size_t>(port)].State;
}

void TComPortThreadSharedData::SetState(int port, TComPortState state) {
  if (port < ComPortScanFirst || port > ComPortScanLast) return;
  std::lock_guard lock(FLock);
  SetStateLocked(port, state);
}

TComPortProbe TComPortThreadSharedData::GetInfo(int port) const {
  if (port < ComPortScanFirst || port > ComPortScanLast) return {cpsNotProbed, 0, {}};
  std::lock_guard lock(FLock);
  const auto& p = FStates[static_cast<std::size_t>(port)];
  return {p.State, p.ErrorCode, p.Identity};
}

std::uint32_t TComPortThreadSharedData::Generation() const {
  std::lock_guard lock(FLock);
  return FGeneration;
}

// ---- scanner ----------------------------------------------------------------------

TComPortScannerCore::TComPortScannerCore(TComPortStateHandler onPortState, TComPortProber prober)
    : FData(std::move(onPortState)), FProber(std::move(prober)) {}

TComPortScannerCore::~TComPortScannerCore() {
  {
    std::lock_guard lock(FControl);
    // The flag is set under FControl so that a worker cannot test it, miss the notification and
    // then sleep for good. The joins let running probes finish while FData and FProber still
    // exist.
    FTerminated = true;
  }
  FWake.notify_all();
  for (auto& t : FThreads) t.join();
}

void TComPortScannerCore::Rescan() {
  // The reset must come before the new request number. Otherwise a worker could see the new
  // request, find no port left in the old table, mark the request as finished and sleep through
  // the scan.
  FData.Reset(false);
  {
    std::lock_guard lock(FControl);
    if (FThreads.empty())
      for (int i = 0; i < ComPortScanThreads; ++i) FThreads.emplace_back([this] { Execute(); });
    FPaused = false;
    ++FScanRequest;
  }
  FWake.notify_all();
}

void TComPortScannerCore::Stop() {
  std::unique_lock lock(FControl);
  FPaused = true;
  // Idle workers count as parked, and before the first Rescan 0 equals 0, so the call returns at
  // once.
  FParked.wait(lock, [this] { return FWaiting == static_cast<int>(FThreads.size()); });
}

void TComPortScannerCore::Execute() {
  SetCurrentThreadName("COM Port Scan");
  std::uint64_t finished = 0;  // the scan request this thread found nothing left of
  std::unique_lock lock(FControl);
  for (;;) {
    // Check point: wait here, using no processor time, while paused or idle.
    ++FWaiting;
    FParked.notify_all();
    FWake.wait(lock, [&] { return FTerminated || (!FPaused && FScanRequest != finished); });
    --FWaiting;
    if (FTerminated) return;
    // The request number is read before the probe. If Rescan raises it from 1 to 2 while ScanNext
    // finds nothing, finished becomes 1, which differs from 2, and the worker runs again.
    const std::uint64_t request = FScanRequest;
    lock.unlock();
    const bool took = FData.ScanNext(FProber);
    lock.lock();
    if (!took) finished = request;
  }
}

std::int64_t TComPortScannerCore::ThreadCpuTimeNs() const {
  std::lock_guard lock(FControl);
  std::int64_t total = 0;
  for (const auto& t : FThreads) {
    clockid_t clock;
    timespec ts{};
    // native_handle is not a const member, hence the cast. A thread whose clock cannot be read
    // adds nothing to the sum.
    if (pthread_getcpuclockid(const_cast<std::thread&>(t).native_handle(), &clock) == 0 &&
        clock_gettime(clock, &ts) == 0)
      total += static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  return total;
}

}  // namespace tarvo::app
