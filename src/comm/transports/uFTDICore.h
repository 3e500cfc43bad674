#pragma once
// One FTDI converter opened through the D2XX binding (uFTDILibrary): its handle, the
// serial number that selects it, and its line settings, applied at open in a fixed
// order and at once while open. Every failing library call raises FTDI_Exception.
//
// Settings can be changed while closed (they are only stored) or open (the library
// is called first; a refused value is not stored).

#include <cstdint>
#include <stdexcept>
#include <string>

#include "comm/transports/uFTDILibrary.h"
#include "foundation/uMultiReadExclusiveWriteSynchronizerExtended.h"

namespace tarvo::comm {

// A failing D2XX status: "FTDI Error " followed by the status in decimal. A failed
// open also carries why, for people (cause None otherwise).
class FTDI_Exception : public std::runtime_error {
public:
    explicit FTDI_Exception(FT_STATUS status, TPortOpenError why = {});
    FT_STATUS Status() const { return FStatus; }
    const TPortOpenError& Why() const { return FWhy; }

private:
    FT_STATUS FStatus;
    TPortOpenError FWhy;
};

// Thread rules: any thread. FLock ("TFTDIDeviceCore") is held exclusively around every
// library call that changes or moves data (open, close, write, read, purge, setters)
// and shared for modem-line and field reads; it is re-entrant for its writer.
class TFTDIDeviceCore {
public:
    TFTDIDeviceCore();
    ~TFTDIDeviceCore();  // closes an open converter, ignoring errors
    TFTDIDeviceCore(const TFTDIDeviceCore&) = delete;
    TFTDIDeviceCore& operator=(const TFTDIDeviceCore&) = delete;

    bool IsOpen();
    // Opens by serial number (cut to 16 characters) and applies baud rate, data
    // characteristics, DTR, RTS and transfer sizes in that order. Nothing when open. A
    // failing setting raises and leaves the converter open.
    void Open();
    // The handle is forgotten before a failing close status is raised.
    void Close();

    void WriteString(const std::string& data);
    // All bytes queued in the library (at most ReadLimit per call); raises on failure.
    void ReadAll(std::string& data);
    void PurgeOutput();
    void GetModemStatus(bool& cts, bool& dsr, bool& ring, bool& rlsd);
    bool CTS();
    bool DSR();
    void EnableEventNotification(TFTDIEventHandle* event);
    void GetStatus(uint32_t& rxCount, uint32_t& txCount);

    // While open: closes, switches and opens the new converter with the stored settings.
    void SetSerialNumber(const std::string& serialNumber);
    void SetBaudRate(int32_t value);
    void SetWordLength(int32_t value);
    void SetStopBits(int32_t value);
    void SetParity(int32_t value);
    void SetRTS(bool value);
    void SetDTR(bool value);
    void SetInTransferSize(int32_t value);
    void SetOutTransferSize(int32_t value);

    std::string GetSerialNumber();
    int32_t GetBaudRate();
    uint8_t GetWordLength();
    uint8_t GetStopBits();
    uint8_t GetParity();
    bool GetRTS();
    bool GetDTR();
    int32_t GetInTransferSize();
    int32_t GetOutTransferSize();

    // Counts successful opens, so that the reader thread closes only the connection on
    // which its call failed, never one opened again meanwhile.
    uint64_t OpenGeneration();
    void CloseGeneration(uint64_t generation);  // errors ignored

    // The most ReadAll takes at once; the rest stays queued for the next read.
    static constexpr uint32_t ReadLimit = 1 << 20;

private:
    void OpenLocked();
    void CloseLocked();
    // Every setter: while open the converter takes the value first (apply calls the
    // library), and a refused value is not stored.
    template <typename T, typename Apply>
    void StoreSetting(T& field, T value, Apply apply);
    // Every getter: the stored value under the shared lock.
    template <typename T>
    T ReadSetting(const T& field);

    TMultiReadExclusiveWriteSynchronizerExtended FLock{"TFTDIDeviceCore"};
    FT_HANDLE FHandle = nullptr;
    uint64_t FGeneration = 0;
    std::string FSerialNumber;
    int32_t FBaudRate = 115200;
    uint8_t FWordLength = 8;
    uint8_t FStopBits = FT_STOP_BITS_1;
    uint8_t FParity = 0;
    bool FRTS = true;
    bool FDTR = true;
    int32_t FOutTransferSize = 2048;
    int32_t FInTransferSize = 4096;
};

}  // namespace tarvo::comm
