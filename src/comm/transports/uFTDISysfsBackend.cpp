/*
 * Serves FTDI calls on a tty through a table that maps each handle to a shared TPort. Opening puts
 * a port into the table, each call looks its handle up there and works on the port, and closing
 * takes it out. Received data goes from the tty through the port's watcher thread into a queue
 * that the read call empties, while writes go straight to the tty from the calling thread. The
 * table has one mutex and each port another; no port method takes the table's, so the two cannot
 * deadlock.
 */
#include "comm/transports/uFTDISysfsBackend.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/transports/uFTDISysfsList.h"
#include "comm/transports/uSerialTty.h"

namespace tarvo::comm {

namespace {

// The size is checked before a read of up to 65536 bytes, so the queue can pass the limit once:
// with 1048575 bytes queued a read is still allowed and may bring it to 1114111.
constexpr size_t ReceiveQueueLimit = 1 << 20;  // beyond this the kernel's buffer holds the rest
constexpr int WatchIntervalMs = 20;           // modem lines are polled at this pace
constexpr int WriteTimeoutMs = 5000;          // a write that cannot drain in this time is cut

// Keeps the four input lines and drops the rest, such as the DTR and RTS outputs: CTS and CAR set
// gives FT_MODEM_CTS with FT_MODEM_RLSD.
uint32_t ModemBitsOfTty(int lines) {
    uint32_t bits = 0;
    if (lines & TIOCM_CTS) bits |= FT_MODEM_CTS;
    if (lines & TIOCM_DSR) bits |= FT_MODEM_DSR;
    if (lines & TIOCM_RNG) bits |= FT_MODEM_RING;
    if (lines & TIOCM_CAR) bits |= FT_MODEM_RLSD;
    return bits;
}

// One open converter.
class TPort {
public:
    TPort(int fd, std::string nodeName, const TSerialLineSettings& line)
        : FFd(fd), FNodeName(std::move(nodeName)), FLine(line) {
        FWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        int lines = 0;
        // Read before the watcher starts, so lines that are already on at opening do not count as
        // a change and raise no event.
        FModem = SerialGetModemLines(FFd, lines) ? ModemBitsOfTty(lines) : 0;
        // Started last, in the body, because Watch uses the descriptors, the mutex and the fields,
        // which must all be initialised by then.
        FWatcher = std::thread([this] { Watch(); });
    }

    // The order matters: the flag is set before the wake-up, so the woken watcher sees it, and the
    // descriptors are closed only after the join. Closed earlier, their numbers could be reused
    // and the watcher would read from some other file.
    ~TPort() {
        FStop = true;
        uint64_t one = 1;
        // Ends the watcher's poll at once. Without an eventfd (FWake is -1, which poll ignores)
        // the watcher notices the flag when its poll times out, within about 20 ms.
        if (FWake >= 0) (void)!::write(FWake, &one, sizeof one);
        if (FWatcher.joinable()) FWatcher.join();
        if (FWake >= 0) ::close(FWake);
        SerialCloseTty(FFd);
    }

    TPort(const TPort&) = delete;
    TPort& operator=(const TPort&) = delete;

    const std::string& NodeName() const { return FNodeName; }

    FT_STATUS SetLine(const TSerialLineSettings& line) {
        std::lock_guard guard(FMutex);
        if (FGone) return FT_IO_ERROR;
        TSerialError error;
        if (!SerialApplyLine(FFd, line, error)) return FT_INVALID_PARAMETER;
        // Stored only after the tty took the settings, so Line() gives the last ones that were
        // applied, which the callers use as the base for changing a single value.
        FLine = line;
        return FT_OK;
    }

    TSerialLineSettings Line() {
        std::lock_guard guard(FMutex);
        return FLine;
    }

    FT_STATUS SetModemLine(int bit, bool on) {
        std::lock_guard guard(FMutex);
        if (FGone) return FT_IO_ERROR;
        TSerialError error;
        return SerialSetModemLine(FFd, bit, on, error) ? FT_OK : FT_IO_ERROR;
    }

    // Returns FT_OK with written below length when the time runs out, so callers must compare the
    // two. The mutex is held only for the first check: a long write must not keep the watcher from
    // queueing received bytes.
    FT_STATUS Write(const char* data, uint32_t length, uint32_t& written) {
        written = 0;
        {
            std::lock_guard guard(FMutex);
            if (FGone) return FT_IO_ERROR;
        }
        int waited = 0;
        while (written < length) {
            ssize_t n = ::write(FFd, data + written, length - written);
            if (n > 0) {
                written += static_cast<uint32_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return MarkGone();
            // Reached when the tty takes no more bytes for now. The wait is counted over the whole
            // call and is not reset by progress: each round adds 50, so after 100 rounds the call
            // gives up.
            if (waited >= WriteTimeoutMs) break;
            pollfd p{FFd, POLLOUT, 0};
            int r = ::poll(&p, 1, 50);
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return MarkGone();
            waited += 50;
        }
        return FT_OK;
    }

    // The count is filled in even when the port is gone, because bytes still queued can be read.
    FT_STATUS QueueCount(uint32_t& count) {
        std::lock_guard guard(FMutex);
        count = static_cast<uint32_t>(FReceived.size());
        return FGone ? FT_IO_ERROR : FT_OK;
    }

    FT_STATUS Read(char* buffer, uint32_t length, uint32_t& read) {
        std::lock_guard guard(FMutex);
        // Bytes that arrived before the port went away are still handed out; the error comes only
        // once the queue is empty.
        if (FGone && FReceived.empty()) return FT_IO_ERROR;
        read = static_cast<uint32_t>(std::min<size_t>(length, FReceived.size()));
        std::memcpy(buffer, FReceived.data(), read);
        FReceived.erase(0, read);
        return FT_OK;
    }

    FT_STATUS Purge(uint32_t mask) {
        std::lock_guard guard(FMutex);
        if (FGone) return FT_IO_ERROR;
        // Received bytes may wait in two places, our queue and the tty's input buffer, so both are
        // emptied.
        if (mask & FT_PURGE_RX) {
            FReceived.clear();
            ::tcflush(FFd, TCIFLUSH);
        }
        if ((mask & FT_PURGE_TX) && !SerialFlushOutput(FFd)) return FT_IO_ERROR;
        return FT_OK;
    }

    // The event stays the caller's and must live until it is replaced, cleared with null or the
    // port is destroyed. Signalling happens under the same mutex, so once this returns the
    // previous event is no longer touched.
    FT_STATUS SetEventNotification(uint32_t mask, TFTDIEventHandle* event) {
        std::lock_guard guard(FMutex);
        FEventMask = event != nullptr ? mask : 0;
        FEvent = event;
        return FGone ? FT_IO_ERROR : FT_OK;
    }

    FT_STATUS ModemStatus(uint32_t& status) {
        std::lock_guard guard(FMutex);
        status = FModem;
        return FGone ? FT_IO_ERROR : FT_OK;
    }

private:
    // Takes FMutex itself, so it must be called without it. FGone is never cleared; the port has
    // to be closed and opened again.
    FT_STATUS MarkGone() {
        std::lock_guard guard(FMutex);
        FGone = true;
        // Both causes are raised so that a thread waiting for either one wakes up and meets the
        // error on its next call.
        SignalLocked(FT_EVENT_RXCHAR | FT_EVENT_MODEM_STATUS);
        return FT_IO_ERROR;
    }

    // The caller holds FMutex, which keeps FEvent from being replaced during the signal.
    void SignalLocked(uint32_t cause) {
        if (FEvent != nullptr && (FEventMask & cause) != 0) FTDIEventSignal(*FEvent);
    }

    // The watcher: drains the tty into the receive queue and watches the modem lines.
    void Watch() {
        pthread_setname_np(pthread_self(), "FTDI sysfs rx");
        std::vector<char> chunk(65536);
        bool hasModemLines = SerialHasModemLines(FFd);
        while (!FStop) {
            bool room;
            {
                std::lock_guard guard(FMutex);
                if (FGone) break;
                room = FReceived.size() < ReceiveQueueLimit;
            }
            // With a full queue POLLIN is not requested, as pending input would make poll return
            // at once, again and again. Hang-ups and errors are reported even with no events
            // requested.
            pollfd p[2] = {{FFd, static_cast<short>(room ? POLLIN : 0), 0}, {FWake, POLLIN, 0}};
            int r = ::poll(p, 2, WatchIntervalMs);
            if (FStop) break;
            if (r < 0 && errno != EINTR) {
                MarkGone();
                break;
            }
            // A hang-up that comes together with POLLIN is not final yet: the remaining bytes are
            // read first, and a later round or a read of 0 bytes marks the port as gone.
            if (r > 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) &&
                !(p[0].revents & POLLIN)) {
                MarkGone();
                break;
            }
            if (r > 0 && (p[0].revents & POLLIN)) {
                ssize_t n = ::read(FFd, chunk.data(), chunk.size());
                if (n > 0) {
                    std::lock_guard guard(FMutex);
                    FReceived.append(chunk.data(), static_cast<size_t>(n));
                    SignalLocked(FT_EVENT_RXCHAR);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    MarkGone();
                    break;
                }
            }
            // Runs after each poll, so at least about every 20 ms on a quiet line and more often
            // while data arrives. A failed query is ignored here; poll and read decide whether the
            // port is gone.
            if (hasModemLines) {
                int lines = 0;
                if (SerialGetModemLines(FFd, lines)) {
                    uint32_t bits = ModemBitsOfTty(lines);
                    std::lock_guard guard(FMutex);
                    if (bits != FModem) {
                        FModem = bits;
                        SignalLocked(FT_EVENT_MODEM_STATUS);
                    }
                }
            }
        }
    }

    const int FFd;
    const std::string FNodeName;
    int FWake = -1;
    std::atomic<bool> FStop{false};
    std::thread FWatcher;

    // The fields above need no lock: they are constant, atomic or set before the watcher starts
    // and left alone until it has ended.
    std::mutex FMutex;  // guards everything below
    TSerialLineSettings FLine;
    std::string FReceived;
    uint32_t FModem = 0;
    bool FGone = false;
    TFTDIEventHandle* FEvent = nullptr;
    uint32_t FEventMask = 0;
};

// Open converters by handle.
struct TState {
    std::mutex Mutex;
    // The key is the address of the TPort itself, so it is unique as long as the entry exists.
    std::map<FT_HANDLE, std::shared_ptr<TPort>> Ports;
};

TState& State() {
    static TState state;
    return state;
}

// Returns a shared copy, so a port being used by one thread survives an FT_Close from another
// until that call ends.
std::shared_ptr<TPort> Find(FT_HANDLE handle) {
    TState& s = State();
    std::lock_guard guard(s.Mutex);
    auto it = s.Ports.find(handle);
    return it == s.Ports.end() ? nullptr : it->second;
}

// The caller holds the table's mutex. A port that has gone away still counts as open until its
// handle is closed.
bool NodeOpen(TState& s, const std::string& nodeName) {
    for (const auto& [handle, port] : s.Ports)
        if (port->NodeName() == nodeName) return true;
    return false;
}

extern "C" {

FT_STATUS SysfsClose(FT_HANDLE handle) {
    std::shared_ptr<TPort> port;
    {
        TState& s = State();
        std::lock_guard guard(s.Mutex);
        auto it = s.Ports.find(handle);
        if (it == s.Ports.end()) return FT_INVALID_HANDLE;
        // Moved out so that the port is destroyed after the table is unlocked: joining the watcher
        // takes time and must not hold up calls on other ports.
        port = std::move(it->second);
        s.Ports.erase(it);
    }
    port.reset();  // stops the watcher and closes the node (unless a call still runs)
    return FT_OK;
}

FT_STATUS SysfsSetBaudRate(FT_HANDLE handle, unsigned long baudRate) {
    auto port = Find(handle);
    if (!port) return FT_INVALID_HANDLE;
    // The upper bound comes first because the value is cast to int, where 0x80000000 would turn
    // negative.
    if (baudRate > 0x7FFFFFFF || !SerialBaudRateValid(static_cast<int>(baudRate)))
        return FT_INVALID_BAUD_RATE;
    TSerialLineSettings line = port->Line();
    line.BaudRate = static_cast<int>(baudRate);
    FT_STATUS status = port->SetLine(line);
    // SetLine knows only a general refusal; since only the rate was changed, it is reported as a
    // bad rate. FT_IO_ERROR passes through.
    return status == FT_INVALID_PARAMETER ? FT_INVALID_BAUD_RATE : status;
}

FT_STATUS SysfsSetDataCharacteristics(FT_HANDLE handle, uint8_t wordLength, uint8_t stopBits,
                                      uint8_t parity) {
    auto port = Find(handle);
    if (!port) return FT_INVALID_HANDLE;
    if (!SerialDataBitsValid(wordLength) || !SerialParityValid(parity) ||
        (stopBits != FT_STOP_BITS_1 && stopBits != FT_STOP_BITS_2))
        return FT_INVALID_PARAMETER;
    TSerialLineSettings line = port->Line();
    line.DataBits = wordLength;
    line.StopBits = stopBits == FT_STOP_BITS_2 ? TSerialStopBits::Two : TSerialStopBits::One;
    // The cast relies on TSerialParity having the same numbers as the FTDI parity codes; values
    // outside the range were refused above.
    line.Parity = static_cast<TSerialParity>(parity);
    return port->SetLine(line);
}

FT_STATUS ModemLine(FT_HANDLE handle, int bit, bool on) {
    auto port = Find(handle);
    return port ? port->SetModemLine(bit, on) : FT_INVALID_HANDLE;
}
FT_STATUS SysfsSetDtr(FT_HANDLE handle) { return ModemLine(handle, TIOCM_DTR, true); }
FT_STATUS SysfsClrDtr(FT_HANDLE handle) { return ModemLine(handle, TIOCM_DTR, false); }
FT_STATUS SysfsSetRts(FT_HANDLE handle) { return ModemLine(handle, TIOCM_RTS, true); }
FT_STATUS SysfsClrRts(FT_HANDLE handle) { return ModemLine(handle, TIOCM_RTS, false); }

FT_STATUS SysfsSetUSBParameters(FT_HANDLE handle, unsigned long, unsigned long) {
    // The kernel driver chooses its own transfer sizes.
    return Find(handle) ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS SysfsWrite(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* written) {
    auto port = Find(handle);
    if (!port) return FT_INVALID_HANDLE;
    if (written == nullptr || (buffer == nullptr && length > 0)) return FT_INVALID_PARAMETER;
    return port->Write(static_cast<const char*>(buffer), length, *written);
}

FT_STATUS SysfsGetQueueStatus(FT_HANDLE handle, uint32_t* rxBytes) {
    auto port = Find(handle);
    if (!port) return FT_INVALID_HANDLE;
    if (rxBytes == nullptr) return FT_INVALID_PARAMETER;
    return port->QueueCount(*rxBytes);
}

FT_STATUS SysfsRead(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* read) {
    auto port = Find(handle);
    if (!port) return FT_INVALID_HANDLE;
    if (read == nullptr || (buffer == nullptr && length > 0)) return FT_INVALID_PARAMETER;
    *read = 0;
    return port->Read(static_cast<char*>(buffer), length, *read);
}

FT_STATUS SysfsPurge(FT_HANDLE handle, unsigned long mask) {
    auto port = Find(handle);
    return port ? port->Purge(static_cast<uint32_t>(mask)) : FT_INVALID_HANDLE;
}

FT_STATUS SysfsSetEventNotification(FT_HANDLE handle, uint32_t mask, void* param) {
    auto port = Find(handle);
    return port ? port->SetEventNotification(mask, static_cast<TFTDIEventHandle*>(param))
                : FT_INVALID_HANDLE;
}

FT_STATUS SysfsGetModemStatus(FT_HANDLE handle, uint32_t* status) {
    auto port = Find(handle);
    if (!port) return FT_INVALID_HANDLE;
    if (status == nullptr) return FT_INVALID_PARAMETER;
    return port->ModemStatus(*status);
}

// Only the receive count is real; the transmit count and the event bits are reported as 0.
FT_STATUS SysfsGetStatus(FT_HANDLE handle, uint32_t* rxBytes, uint32_t* txBytes,
                         uint32_t* events) {
    auto port = Find(handle);
    if (!port) return FT_INVALID_HANDLE;
    if (rxBytes == nullptr || txBytes == nullptr || events == nullptr)
        return FT_INVALID_PARAMETER;
    *txBytes = 0;
    *events = 0;
    return port->QueueCount(*rxBytes);
}

}  // extern "C"

}  // namespace

FT_STATUS FTDISysfsOpenPort(const TFTDISysfsPort& port, FT_HANDLE& handle, TPortOpenError& why) {
    handle = nullptr;
    why = {};
    TState& s = State();
    // Held until the port is in the table, so two threads cannot both find the same node free and
    // open it twice.
    std::lock_guard guard(s.Mutex);
    if (NodeOpen(s, port.NodeName)) {
        why = PortOpenErrorOf(TPortOpenCause::Busy, port.DevicePath);
        return FT_DEVICE_NOT_OPENED;
    }
    // The library opens at 9600 8N1; the caller applies its own settings next. Low
    // latency is the serial driver's flag, which the ftdi_sio driver turns into a 1 ms
    // latency timer for as long as the port is open; the latency_timer file itself is
    // left alone (writing it needs root, and the value would outlive us).
    TSerialLineSettings line;
    TSerialError error;
    int fd = SerialOpenConfiguredTty(port.DevicePath, line, true, error);
    if (fd < 0) {
        why = PortOpenErrorOfErrno(port.DevicePath, error.Code);
        // An error code that maps to no cause still has to give one, so the tty layer's own
        // message is kept under Other.
        if (why.Cause == TPortOpenCause::None) why = PortOpenErrorOf(TPortOpenCause::Other, port.DevicePath, error.Message);
        return why.Cause == TPortOpenCause::DeviceMissing ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
    }
    auto open = std::make_shared<TPort>(fd, port.NodeName, line);
    // The handle must be taken before the next line moves the pointer into the table.
    handle = open.get();
    s.Ports.emplace(handle, std::move(open));
    return FT_OK;
}

const TFTDIFunctions& FTDISysfsFunctions() {
    // Built once, on the first call, so the returned reference stays valid for callers that keep
    // it. Entries not set here keep their defaults.
    static const TFTDIFunctions functions = [] {
        TFTDIFunctions f;
        f.Close = SysfsClose;
        f.SetBaudRate = SysfsSetBaudRate;
        f.SetDataCharacteristics = SysfsSetDataCharacteristics;
        f.SetDtr = SysfsSetDtr;
        f.ClrDtr = SysfsClrDtr;
        f.SetRts = SysfsSetRts;
        f.ClrRts = SysfsClrRts;
        f.SetUSBParameters = SysfsSetUSBParameters;
        f.Write = SysfsWrite;
        f.GetQueueStatus = SysfsGetQueueStatus;
        f.Read = SysfsRead;
        f.Purge = SysfsPurge;
        f.SetEventNotification = SysfsSetEventNotification;
        f.GetModemStatus = SysfsGetModemStatus;
        f.GetStatus = SysfsGetStatus;
        return f;
    }();
    return functions;
}

}  // namespace tarvo::comm
