#include "comm/transports/uFTDIDevice.h"

#include <chrono>
#include <stdexcept>

#include "foundation/uObjectDestroyer.h"
#include "foundation/uThreadName.h"

namespace tarvo::comm {

namespace {

using TRead = TReadGuard<TMultiReadExclusiveWriteSynchronizerExtended>;
using TWrite = TWriteGuard<TMultiReadExclusiveWriteSynchronizerExtended>;

TFTDIDeviceCore* RequireCore(TFTDIDeviceCore* core) {
    if (core == nullptr)
        throw std::invalid_argument("TFTDIDeviceWorkThread.Create: not Assigned Core");
    return core;
}

void CloseQuietly(TFTDIDeviceCore& core) {
    try {
        core.Close();
    } catch (...) {
    }
}

// A converter call that fails leaves the converter closed; the failure goes on.
template <typename F>
void CloseOnFailure(TFTDIDeviceCore& core, F call) {
    try {
        call();
    } catch (...) {
        CloseQuietly(core);
        throw;
    }
}

}  // namespace

// ---- reader thread ------------------------------------------------------------------

TFTDIDeviceWorkThread::TFTDIDeviceWorkThread(TFTDIDevice* device, TFTDIDeviceCore* core)
    : FDevice(device), FCore(RequireCore(core)) {
    FTDIEventInit(FFTDIEvent);
}

TFTDIDeviceWorkThread::~TFTDIDeviceWorkThread() {
    Stop();
    Join();
    FTDIEventDestroy(FFTDIEvent);
}

void TFTDIDeviceWorkThread::Start() {
    if (FThread.joinable() || FStop) return;
    FThread = std::thread([this] { Execute(); });
}

void TFTDIDeviceWorkThread::Arm() {
    FCore->EnableEventNotification(&FFTDIEvent);
    bool cts, dsr, ring, rlsd;
    FCore->GetModemStatus(cts, dsr, ring, rlsd);
    std::lock_guard guard(FSignalsMutex);
    FSignals[0] = cts;
    FSignals[1] = dsr;
    FSignals[2] = ring;
    FSignals[3] = rlsd;
}

void TFTDIDeviceWorkThread::Stop() {
    FStop = true;
    // Under the event's mutex, so a waiter either sees the flag or gets the wake-up.
    pthread_mutex_lock(&FFTDIEvent.Mutex);
    pthread_cond_broadcast(&FFTDIEvent.Cond);
    pthread_mutex_unlock(&FFTDIEvent.Mutex);
    std::lock_guard guard(FRunMutex);
    FRunChanged.notify_all();
}

void TFTDIDeviceWorkThread::Join() {
    if (FThread.joinable() && !IsReaderThread()) FThread.join();
}

void TFTDIDeviceWorkThread::SetRunning(bool running) {
    std::unique_lock lock(FRunMutex);
    FRunning = running;
    FRunChanged.notify_all();
    // A handler that parks its own thread must not wait for itself.
    if (running || IsReaderThread() || !FThread.joinable()) return;
    FRunChanged.wait(lock, [this] { return FParked || FStop.load(); });
}

void TFTDIDeviceWorkThread::WaitForEvent(int timeoutMs) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&FFTDIEvent.Mutex);
    while (!FFTDIEvent.Signalled && !FStop) {
        if (pthread_cond_timedwait(&FFTDIEvent.Cond, &FFTDIEvent.Mutex, &deadline) != 0) break;
    }
    FFTDIEvent.Signalled = 0;  // auto reset
    pthread_mutex_unlock(&FFTDIEvent.Mutex);
}

void TFTDIDeviceWorkThread::Poll(bool& more) {
    more = false;
    bool now[4];
    FCore->GetModemStatus(now[0], now[1], now[2], now[3]);
    uint32_t rx = 0, tx = 0;
    FCore->GetStatus(rx, tx);

    static constexpr uint8_t Numbers[4] = {FTDI_SIGNAL_CTS, FTDI_SIGNAL_DSR, FTDI_SIGNAL_RING,
                                           FTDI_SIGNAL_RLSD};
    bool changed[4] = {false, false, false, false};
    {
        std::lock_guard guard(FSignalsMutex);
        for (int i = 0; i < 4; ++i) {
            changed[i] = now[i] != FSignals[i];
            FSignals[i] = now[i];
        }
    }
    for (int i = 0; i < 4; ++i) {
        // A handler may have freed the device: then nothing of it may be touched.
        if (FStop) return;
        if (!changed[i]) continue;
        try {
            FSignalChangedSlot.PostArgs(FDevice, Numbers[i], now[i]);
        } catch (...) {
            // a subscriber's failure is not the converter's
        }
    }

    if (rx == 0 || FStop) return;
    std::string data;
    FCore->ReadAll(data);
    more = data.size() >= TFTDIDeviceCore::ReadLimit;
    if (data.empty()) return;
    try {
        FDataReceivedSlot.PostArgs(FDevice, data);
    } catch (...) {
    }
}

void TFTDIDeviceWorkThread::Execute() {
    FThreadId = std::this_thread::get_id();
    SetCurrentThreadName("FTDI Device Thread");
    bool more = false;
    while (!FStop) {
        {
            std::unique_lock lock(FRunMutex);
            if (!FRunning) {
                FParked = true;
                FRunChanged.notify_all();
                FRunChanged.wait(lock, [this] { return FRunning || FStop.load(); });
                FParked = false;
            }
        }
        if (FStop) break;
        // The library's event carries no latch we can rely on, so a wait that times
        // out looks as well: a missed wake-up then costs at most one wait.
        if (!more) WaitForEvent(WaitMs);
        if (FStop) break;
        uint64_t generation = FCore->OpenGeneration();
        if (FCore->IsOpen()) {
            try {
                Poll(more);
            } catch (...) {
                more = false;
                FCore->CloseGeneration(generation);
            }
        } else {
            more = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---- device ---------------------------------------------------------------------------

TFTDIDevice::TFTDIDevice()
    : FCore(std::make_unique<TFTDIDeviceCore>()),
      FThread(std::make_unique<TFTDIDeviceWorkThread>(this, FCore.get())) {
    FThread->Start();
}

TFTDIDevice::~TFTDIDevice() {
    // Freed by a handler on the reader thread itself (it let go of the device's owner):
    // the thread cannot wait for itself. Once stopped it calls no further handler and
    // touches neither the device nor the core, so both go now; the thread object, which
    // the running handler still returns into, is joined and freed on the destroyer thread.
    const bool onReader = FThread->IsReaderThread();
    FThread->Stop();
    if (!onReader) FThread->Join();
    // Close before the thread's event goes, so the library never signals a freed event.
    CloseQuietly(*FCore);
    if (onReader) DestroyLater(std::move(FThread));
    FThread.reset();
    FCore.reset();
}

void TFTDIDevice::ArmOrClose() {
    CloseOnFailure(*FCore, [&] {
        if (FCore->IsOpen()) FThread->Arm();
    });
}

void TFTDIDevice::Open() {
    TWrite guard(FLock);
    CloseOnFailure(*FCore, [&] { FCore->Open(); });
    ArmOrClose();
}

void TFTDIDevice::Close() {
    TWrite guard(FLock);
    FCore->Close();
}

bool TFTDIDevice::IsOpen() {
    TRead guard(FLock);
    return FCore->IsOpen();
}

void TFTDIDevice::WriteString(const std::string& data) {
    TWrite guard(FLock);
    CloseOnFailure(*FCore, [&] { FCore->WriteString(data); });
}

void TFTDIDevice::PurgeOutput() {
    TWrite guard(FLock);
    CloseOnFailure(*FCore, [&] { FCore->PurgeOutput(); });
}

void TFTDIDevice::SetSerialNumber(const std::string& value) {
    TWrite guard(FLock);
    CloseOnFailure(*FCore, [&] { FCore->SetSerialNumber(value); });
    ArmOrClose();
}

std::string TFTDIDevice::GetSerialNumber() {
    TRead guard(FLock);
    return FCore->GetSerialNumber();
}

void TFTDIDevice::SetBaudRate(int32_t value) {
    TWrite guard(FLock);
    FCore->SetBaudRate(value);
}

int32_t TFTDIDevice::GetBaudRate() {
    TRead guard(FLock);
    return FCore->GetBaudRate();
}

void TFTDIDevice::SetWordLength(int32_t value) {
    TWrite guard(FLock);
    FCore->SetWordLength(value);
}

uint8_t TFTDIDevice::GetWordLength() {
    TRead guard(FLock);
    return FCore->GetWordLength();
}

void TFTDIDevice::SetStopBits(int32_t value) {
    TWrite guard(FLock);
    FCore->SetStopBits(value);
}

uint8_t TFTDIDevice::GetStopBits() {
    TRead guard(FLock);
    return FCore->GetStopBits();
}

void TFTDIDevice::SetParity(int32_t value) {
    TWrite guard(FLock);
    FCore->SetParity(value);
}

uint8_t TFTDIDevice::GetParity() {
    TRead guard(FLock);
    return FCore->GetParity();
}

void TFTDIDevice::SetRTS(bool value) {
    TWrite guard(FLock);
    FCore->SetRTS(value);
}

bool TFTDIDevice::GetRTS() {
    TRead guard(FLock);
    return FCore->GetRTS();
}

void TFTDIDevice::SetDTR(bool value) {
    TWrite guard(FLock);
    FCore->SetDTR(value);
}

bool TFTDIDevice::GetDTR() {
    TRead guard(FLock);
    return FCore->GetDTR();
}

bool TFTDIDevice::CTS() {
    TRead guard(FLock);
    return FCore->CTS();
}

bool TFTDIDevice::DSR() {
    TRead guard(FLock);
    return FCore->DSR();
}

void TFTDIDevice::GetModemStatus(bool& cts, bool& dsr, bool& ring, bool& rlsd) {
    TRead guard(FLock);
    FCore->GetModemStatus(cts, dsr, ring, rlsd);
}

void TFTDIDevice::SetInTransferSize(int32_t value) {
    TWrite guard(FLock);
    FCore->SetInTransferSize(value);
}

int32_t TFTDIDevice::GetInTransferSize() {
    TRead guard(FLock);
    return FCore->GetInTransferSize();
}

void TFTDIDevice::SetOutTransferSize(int32_t value) {
    TWrite guard(FLock);
    FCore->SetOutTransferSize(value);
}

int32_t TFTDIDevice::GetOutTransferSize() {
    TRead guard(FLock);
    return FCore->GetOutTransferSize();
}

void TFTDIDevice::SetRunning(bool value) {
    // Not under FLock: parking waits for the reader, whose handlers may need FLock.
    std::lock_guard guard(FRunningMutex);
    if (value == FRunning) return;
    FRunning = value;
    FThread->SetRunning(value);
}

}  // namespace tarvo::comm
