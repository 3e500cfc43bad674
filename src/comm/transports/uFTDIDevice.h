#pragma once
// The converter object the USB transport holds: a device core (uFTDICore) and the
// reader thread that waits for the library's notification event and reports modem-line
// changes and received bytes through two dispatcher slots.
//
// Handlers of the two slots run on the reader thread when the slot has no queue. A
// failing library call in the reader closes the core (IsOpen then reports false); it
// is reported no other way.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "comm/transports/uFTDICore.h"
#include "foundation/uDispatcherEventSlot.h"

namespace tarvo::comm {

class TFTDIDevice;

// Received bytes: (device, data). Modem-line change: (device, signal 1/3/4/5, new state).
using TFTDIDeviceCoreDataReceivedDispatcherEvent = TDispatcherEventT<TFTDIDevice*, const std::string&>;
using TFTDIDeviceCoreSignalChangedDispatcherEvent = TDispatcherEventT<TFTDIDevice*, uint8_t, bool>;
using TFTDIDeviceCoreDataReceivedEventSlot = TDispatcherEventSlotT<TFTDIDevice*, const std::string&>;
using TFTDIDeviceCoreSignalChangedEventSlot = TDispatcherEventSlotT<TFTDIDevice*, uint8_t, bool>;

// Signal numbers shared with the serial transports.
enum : uint8_t {
    FTDI_SIGNAL_RTS = 0,
    FTDI_SIGNAL_CTS = 1,
    FTDI_SIGNAL_DTR = 2,
    FTDI_SIGNAL_DSR = 3,
    FTDI_SIGNAL_RING = 4,
    FTDI_SIGNAL_RLSD = 5,
};

// Thread rules: Arm, Start, Stop, SetRunning and Join from any thread (not concurrently
// with destruction); Execute is the thread itself and takes only the core's lock (through
// the core) and a small lock of its own around the last known line states.
class TFTDIDeviceWorkThread {
public:
    // Raises std::invalid_argument "TFTDIDeviceWorkThread.Create: not Assigned Core"
    // without a core. The thread does not run until Start.
    TFTDIDeviceWorkThread(TFTDIDevice* device, TFTDIDeviceCore* core);
    ~TFTDIDeviceWorkThread();  // Stop and Join
    TFTDIDeviceWorkThread(const TFTDIDeviceWorkThread&) = delete;
    TFTDIDeviceWorkThread& operator=(const TFTDIDeviceWorkThread&) = delete;

    void Start();
    // After every successful open: hand the event to the library, take the line states.
    void Arm();
    void Stop();
    void Join();
    // False parks the thread at the top of its loop (never inside a core operation) and
    // waits until it is parked; true lets it go on.
    void SetRunning(bool running);
    bool IsReaderThread() const { return std::this_thread::get_id() == FThreadId.load(); }

    TFTDIDeviceCoreDataReceivedEventSlot& DataReceivedSlot() { return FDataReceivedSlot; }
    TFTDIDeviceCoreSignalChangedEventSlot& SignalChangedSlot() { return FSignalChangedSlot; }

    // How long one wait for the library's event lasts.
    static constexpr int WaitMs = 100;

private:
    void Execute();
    void WaitForEvent(int timeoutMs);  // the library's event, the stop request or the time-out
    void Poll(bool& more);             // one look at modem lines and received bytes

    TFTDIDevice* const FDevice;
    TFTDIDeviceCore* const FCore;
    TFTDIDeviceCoreDataReceivedEventSlot FDataReceivedSlot{"TFTDIDeviceCoreDataReceivedEventSlot"};
    TFTDIDeviceCoreSignalChangedEventSlot FSignalChangedSlot{"TFTDIDeviceCoreSignalChangedEventSlot"};
    TFTDIEventHandle FFTDIEvent;
    std::atomic<bool> FStop{false};

    std::mutex FSignalsMutex;
    bool FSignals[4] = {false, false, false, false};  // CTS, DSR, RING, RLSD

    std::mutex FRunMutex;  // parking of the thread
    std::condition_variable FRunChanged;
    bool FRunning = true;
    bool FParked = false;

    std::thread FThread;
    std::atomic<std::thread::id> FThreadId{};
};

// Thread rules: any thread. FLock ("TFTDIDevice") is taken before the core's lock;
// getters take it shared, everything else exclusive (SetRunning has a mutex of its own,
// so that parking the reader never waits while holding FLock). The slots' handlers run
// on the reader thread and may free the device (no handler is called after that one).
class TFTDIDevice {
public:
    TFTDIDevice();  // the reader thread runs from here on, open or not
    ~TFTDIDevice();
    TFTDIDevice(const TFTDIDevice&) = delete;
    TFTDIDevice& operator=(const TFTDIDevice&) = delete;

    // Opens the core and arms the reader. A failing open leaves the converter closed.
    void Open();
    void Close();
    bool IsOpen();
    // A failure closes the converter before the exception passes on.
    void WriteString(const std::string& data);
    void PurgeOutput();

    void SetSerialNumber(const std::string& value);
    std::string GetSerialNumber();
    void SetBaudRate(int32_t value);
    int32_t GetBaudRate();
    void SetWordLength(int32_t value);
    uint8_t GetWordLength();
    void SetStopBits(int32_t value);
    uint8_t GetStopBits();
    void SetParity(int32_t value);
    uint8_t GetParity();
    void SetRTS(bool value);
    bool GetRTS();
    void SetDTR(bool value);
    bool GetDTR();
    bool CTS();
    bool DSR();
    void GetModemStatus(bool& cts, bool& dsr, bool& ring, bool& rlsd);
    void SetInTransferSize(int32_t value);
    int32_t GetInTransferSize();
    void SetOutTransferSize(int32_t value);
    int32_t GetOutTransferSize();

    void SetRunning(bool value);

    TFTDIDeviceCoreDataReceivedEventSlot& DataReceivedSlot() { return FThread->DataReceivedSlot(); }
    TFTDIDeviceCoreSignalChangedEventSlot& SignalChangedSlot() { return FThread->SignalChangedSlot(); }

private:
    void ArmOrClose();  // after an open that may have failed half-way

    TMultiReadExclusiveWriteSynchronizerExtended FLock{"TFTDIDevice"};
    std::unique_ptr<TFTDIDeviceCore> FCore;
    std::unique_ptr<TFTDIDeviceWorkThread> FThread;
    std::mutex FRunningMutex;  // serialises SetRunning
    bool FRunning = true;
};

}  // namespace tarvo::comm
