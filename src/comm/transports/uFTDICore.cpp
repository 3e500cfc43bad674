/*
 * Drives one converter handle. The settings live in fields from construction on; OpenLocked sends
 * them to a fresh handle, and CloseLocked drops the handle but keeps them for the next open.
 * Public methods take FLock, directly or through a helper, while the two Locked functions expect
 * their caller to hold it exclusively. Check turns a library status other than FT_OK into an
 * exception. A generation number, raised at each successful library open, ties a late close to the
 * connection it was meant for.
 */
#include "comm/transports/uFTDICore.h"

namespace tarvo::comm {

namespace {

void Check(FT_STATUS status) {
    if (status != FT_OK) throw FTDI_Exception(status);
}

using TRead = TReadGuard<TMultiReadExclusiveWriteSynchronizerExtended>;
using TWrite = TWriteGuard<TMultiReadExclusiveWriteSynchronizerExtended>;

}  // namespace

FTDI_Exception::FTDI_Exception(FT_STATUS status, TPortOpenError why)
    : std::runtime_error("FTDI Error " + std::to_string(status)), FStatus(status), FWhy(std::move(why)) {}

TFTDIDeviceCore::TFTDIDeviceCore() = default;

TFTDIDeviceCore::~TFTDIDeviceCore() {
    // An exception leaving a destructor would end the program, so a failing close status stops
    // here.
    try {
        TWrite guard(FLock);
        CloseLocked();
    } catch (...) {
    }
}

bool TFTDIDeviceCore::IsOpen() {
    TRead guard(FLock);
    return FHandle != nullptr;
}

void TFTDIDeviceCore::Open() {
    TWrite guard(FLock);
    OpenLocked();
}

void TFTDIDeviceCore::OpenLocked() {
    if (FHandle != nullptr) return;
    // The handle stays in a local until the open has succeeded, so a failed open leaves FHandle
    // null and the generation unchanged.
    FT_HANDLE handle = nullptr;
    TPortOpenError why;
    if (FT_STATUS status = ftdi::OpenEx(FSerialNumber, handle, why)) throw FTDI_Exception(status, std::move(why));
    FHandle = handle;
    // Counted before the settings go out: a connection whose settings fail is still open and needs
    // its own number for CloseGeneration.
    ++FGeneration;
    // A throw from here on leaves the handle set and the remaining settings unsent. Another Open
    // would then return at once, so the caller has to close first, as TFTDIDevice does.
    Check(ftdi::SetBaudRate(FHandle, FBaudRate));
    Check(ftdi::SetDataCharacteristics(FHandle, FWordLength, FStopBits, FParity));
    Check(ftdi::SetDtr(FHandle, FDTR));
    Check(ftdi::SetRts(FHandle, FRTS));
    Check(ftdi::SetUSBParameters(FHandle, FInTransferSize, FOutTransferSize));
}

void TFTDIDeviceCore::Close() {
    TWrite guard(FLock);
    CloseLocked();
}

void TFTDIDeviceCore::CloseLocked() {
    if (FHandle == nullptr) return;
    FT_STATUS status = ftdi::Close(FHandle);
    // Cleared before Check can throw, so a failed close is not tried again on the same handle, for
    // instance by the destructor.
    FHandle = nullptr;
    Check(status);
}

uint64_t TFTDIDeviceCore::OpenGeneration() {
    TRead guard(FLock);
    return FGeneration;
}

void TFTDIDeviceCore::CloseGeneration(uint64_t generation) {
    try {
        TWrite guard(FLock);
        // If the reader noted generation 3 and another thread has since closed and reopened,
        // FGeneration is 4 and the new connection stays open.
        if (generation == FGeneration) CloseLocked();
    } catch (...) {
    }
}

void TFTDIDeviceCore::WriteString(const std::string& data) {
    TWrite guard(FLock);
    uint32_t written = 0;
    Check(ftdi::Write(FHandle, data.data(), static_cast<int32_t>(data.size()), written));
}

void TFTDIDeviceCore::ReadAll(std::string& data) {
    // Emptied first, so a failing call or an empty queue leaves no old bytes with the caller.
    data.clear();
    TWrite guard(FLock);
    uint32_t waiting = 0;
    Check(ftdi::GetQueueStatus(FHandle, waiting));
    if (waiting == 0) return;
    // With 1500000 bytes waiting, 1048576 are read and 451424 stay queued; the full-size result
    // tells the reader's Poll to look again without waiting.
    if (waiting > ReadLimit) waiting = ReadLimit;
    std::string buffer(waiting, '\0');
    uint32_t read = 0;
    Check(ftdi::Read(FHandle, buffer.data(), static_cast<int32_t>(waiting), read));
    // Never trust the count beyond what we asked for.
    buffer.resize(std::min(read, waiting));
    data.swap(buffer);
}

void TFTDIDeviceCore::PurgeOutput() {
    TWrite guard(FLock);
    Check(ftdi::Purge(FHandle, FT_PURGE_TX));
}

void TFTDIDeviceCore::GetModemStatus(bool& cts, bool& dsr, bool& ring, bool& rlsd) {
    TRead guard(FLock);
    uint32_t status = 0;
    Check(ftdi::GetModemStatus(FHandle, status));
    cts = (status & FT_MODEM_CTS) != 0;
    dsr = (status & FT_MODEM_DSR) != 0;
    ring = (status & FT_MODEM_RING) != 0;
    rlsd = (status & FT_MODEM_RLSD) != 0;
}

bool TFTDIDeviceCore::CTS() {
    // These need no start values: GetModemStatus either sets all four or throws.
    bool cts, dsr, ring, rlsd;
    GetModemStatus(cts, dsr, ring, rlsd);
    return cts;
}

bool TFTDIDeviceCore::DSR() {
    bool cts, dsr, ring, rlsd;
    GetModemStatus(cts, dsr, ring, rlsd);
    return dsr;
}

void TFTDIDeviceCore::EnableEventNotification(TFTDIEventHandle* event) {
    TWrite guard(FLock);
    // The library signals this event later on, so it must outlive the connection. The request
    // belongs to the current handle and has to be repeated after a reopen.
    Check(ftdi::SetEventNotification(FHandle, FT_EVENT_RXCHAR | FT_EVENT_MODEM_STATUS, event));
}

void TFTDIDeviceCore::GetStatus(uint32_t& rxCount, uint32_t& txCount) {
    TWrite guard(FLock);
    uint32_t events = 0;
    Check(ftdi::GetStatus(FHandle, rxCount, txCount, events));
}

void TFTDIDeviceCore::SetSerialNumber(const std::string& serialNumber) {
    TWrite guard(FLock);
    if (FHandle == nullptr) {
        FSerialNumber = serialNumber;
        return;
    }
    // If this close throws, the old serial number stays stored; if the open below throws, the new
    // one is already stored. An unchanged number also causes a reopen.
    CloseLocked();
    FSerialNumber = serialNumber;
    OpenLocked();
}

// The apply callback runs under the exclusive lock, so it can read FHandle and the neighbouring
// settings without another setter changing them in between.
template <typename T, typename Apply>
void TFTDIDeviceCore::StoreSetting(T& field, T value, Apply apply) {
    TWrite guard(FLock);
    if (FHandle != nullptr) Check(apply());
    field = value;
}

template <typename T>
T TFTDIDeviceCore::ReadSetting(const T& field) {
    TRead guard(FLock);
    return field;
}

void TFTDIDeviceCore::SetBaudRate(int32_t value) {
    StoreSetting(FBaudRate, value, [&] { return ftdi::SetBaudRate(FHandle, value); });
}

void TFTDIDeviceCore::SetWordLength(int32_t value) {
    auto v = static_cast<uint8_t>(value);
    // The library takes word length, stop bits and parity in one call, so the two unchanged values
    // are sent along from their fields.
    StoreSetting(FWordLength, v,
                 [&] { return ftdi::SetDataCharacteristics(FHandle, v, FStopBits, FParity); });
}

void TFTDIDeviceCore::SetStopBits(int32_t value) {
    auto v = static_cast<uint8_t>(value);
    StoreSetting(FStopBits, v,
                 [&] { return ftdi::SetDataCharacteristics(FHandle, FWordLength, v, FParity); });
}

void TFTDIDeviceCore::SetParity(int32_t value) {
    auto v = static_cast<uint8_t>(value);
    StoreSetting(FParity, v,
                 [&] { return ftdi::SetDataCharacteristics(FHandle, FWordLength, FStopBits, v); });
}

void TFTDIDeviceCore::SetRTS(bool value) {
    StoreSetting(FRTS, value, [&] { return ftdi::SetRts(FHandle, value); });
}

void TFTDIDeviceCore::SetDTR(bool value) {
    StoreSetting(FDTR, value, [&] { return ftdi::SetDtr(FHandle, value); });
}

void TFTDIDeviceCore::SetInTransferSize(int32_t value) {
    StoreSetting(FInTransferSize, value,
                 [&] { return ftdi::SetUSBParameters(FHandle, value, FOutTransferSize); });
}

void TFTDIDeviceCore::SetOutTransferSize(int32_t value) {
    StoreSetting(FOutTransferSize, value,
                 [&] { return ftdi::SetUSBParameters(FHandle, FInTransferSize, value); });
}

std::string TFTDIDeviceCore::GetSerialNumber() { return ReadSetting(FSerialNumber); }
int32_t TFTDIDeviceCore::GetBaudRate() { return ReadSetting(FBaudRate); }
uint8_t TFTDIDeviceCore::GetWordLength() { return ReadSetting(FWordLength); }
uint8_t TFTDIDeviceCore::GetStopBits() { return ReadSetting(FStopBits); }
uint8_t TFTDIDeviceCore::GetParity() { return ReadSetting(FParity); }
bool TFTDIDeviceCore::GetRTS() { return ReadSetting(FRTS); }
bool TFTDIDeviceCore::GetDTR() { return ReadSetting(FDTR); }
int32_t TFTDIDeviceCore::GetInTransferSize() { return ReadSetting(FInTransferSize); }
int32_t TFTDIDeviceCore::GetOutTransferSize() { return ReadSetting(FOutTransferSize); }

}  // namespace tarvo::comm
