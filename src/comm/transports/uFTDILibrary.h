#pragma once
// Run-time binding to the FTDI D2XX driver library (libftd2xx.so).
//
// The program starts without the library; every call through an unresolved entry then
// returns FT_LIBRARY_MISSING (65535) instead of calling anything. On Linux the kernel's
// ftdi_sio driver normally owns the converters, and the library cannot open those: the
// entries are served by the router (uFTDIRouter), which chooses per converter between
// the kernel-driver backend (uFTDISysfsBackend: sysfs listing, tty node) and the
// library. Which backends take part is decided at load time:
//   TARVO_FTDI_BACKEND = auto (default: both; the library when it loads)
//                        | d2xx (the library only) | sysfs (the kernel driver only) | none
//
// All declarations below are our own, written for the calls this program makes. Sizes
// of the library's out-parameters are not trusted: every out value is received into a
// zeroed 8-byte cell and read as 32 bits, so either width on the library's side is safe.
//
// Thread rules: the entries are written only by Load/Unload (atomically); the call
// wrappers may be used from any thread.

#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "comm/transports/uPortOpenError.h"

namespace tarvo::comm {

using FT_HANDLE = void*;
using FT_STATUS = uint32_t;

// Status values of the library that the program names.
enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_INVALID_ARGS = 16,
    FT_NOT_SUPPORTED = 17,
    FT_LIBRARY_MISSING = 65535,  // our own: the entry is not bound
};

constexpr uint32_t FT_OPEN_BY_SERIAL_NUMBER = 1;
constexpr uint32_t FT_EVENT_RXCHAR = 1;
constexpr uint32_t FT_EVENT_MODEM_STATUS = 2;
constexpr uint32_t FT_PURGE_RX = 1;
constexpr uint32_t FT_PURGE_TX = 2;
constexpr uint32_t FT_MODEM_CTS = 0x10;
constexpr uint32_t FT_MODEM_DSR = 0x20;
constexpr uint32_t FT_MODEM_RING = 0x40;
constexpr uint32_t FT_MODEM_RLSD = 0x80;
constexpr uint32_t FT_FLAGS_OPENED = 1;
constexpr uint8_t FT_STOP_BITS_1 = 0;
constexpr uint8_t FT_STOP_BITS_2 = 2;
constexpr int FT_SERIAL_NUMBER_LENGTH = 16;   // characters, without terminator
constexpr int FT_DESCRIPTION_LENGTH = 64;     // characters, without terminator

// The event object handed to FT_SetEventNotification on this platform: the library
// locks Mutex, sets Signalled, signals Cond and unlocks (FTDIEventSignal, which our own
// backends and the test stand-in use). Header-only so that a stand-in library can share
// it without linking the program.
struct TFTDIEventHandle {
    pthread_cond_t Cond;
    pthread_mutex_t Mutex;
    int Signalled;
};

inline void FTDIEventInit(TFTDIEventHandle& event) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&event.Cond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&event.Mutex, nullptr);
    event.Signalled = 0;
}

inline void FTDIEventDestroy(TFTDIEventHandle& event) {
    pthread_cond_destroy(&event.Cond);
    pthread_mutex_destroy(&event.Mutex);
}

inline void FTDIEventSignal(TFTDIEventHandle& event) {
    pthread_mutex_lock(&event.Mutex);
    event.Signalled = 1;
    pthread_cond_broadcast(&event.Cond);
    pthread_mutex_unlock(&event.Mutex);
}

// Signatures of the library functions, as called. Out parameters are 32-bit cells
// (see the header comment for how the program guards their size).
extern "C" {
using FT_OpenEx_t = FT_STATUS (*)(void* arg, uint32_t flags, FT_HANDLE* handle);
using FT_Close_t = FT_STATUS (*)(FT_HANDLE handle);
using FT_SetBaudRate_t = FT_STATUS (*)(FT_HANDLE handle, unsigned long baudRate);
using FT_SetDataCharacteristics_t = FT_STATUS (*)(FT_HANDLE handle, uint8_t wordLength,
                                                  uint8_t stopBits, uint8_t parity);
using FT_Line_t = FT_STATUS (*)(FT_HANDLE handle);  // FT_SetDtr, FT_ClrDtr, FT_SetRts, FT_ClrRts
using FT_SetUSBParameters_t = FT_STATUS (*)(FT_HANDLE handle, unsigned long inTransferSize,
                                            unsigned long outTransferSize);
using FT_Write_t = FT_STATUS (*)(FT_HANDLE handle, void* buffer, uint32_t length,
                                 uint32_t* written);
using FT_GetQueueStatus_t = FT_STATUS (*)(FT_HANDLE handle, uint32_t* rxBytes);
using FT_Read_t = FT_STATUS (*)(FT_HANDLE handle, void* buffer, uint32_t length,
                                uint32_t* read);
using FT_Purge_t = FT_STATUS (*)(FT_HANDLE handle, unsigned long mask);
using FT_SetEventNotification_t = FT_STATUS (*)(FT_HANDLE handle, uint32_t mask, void* param);
using FT_GetModemStatus_t = FT_STATUS (*)(FT_HANDLE handle, uint32_t* status);
using FT_GetStatus_t = FT_STATUS (*)(FT_HANDLE handle, uint32_t* rxBytes, uint32_t* txBytes,
                                     uint32_t* events);
using FT_CreateDeviceInfoList_t = FT_STATUS (*)(uint32_t* count);
using FT_GetDeviceInfoDetail_t = FT_STATUS (*)(uint32_t index, uint32_t* flags, uint32_t* type,
                                               uint32_t* id, uint32_t* locId, void* serialNumber,
                                               void* description, FT_HANDLE* handle);
}

// One complete set of entries (a backend fills all of them).
struct TFTDIFunctions {
    FT_OpenEx_t OpenEx = nullptr;
    FT_Close_t Close = nullptr;
    FT_SetBaudRate_t SetBaudRate = nullptr;
    FT_SetDataCharacteristics_t SetDataCharacteristics = nullptr;
    FT_Line_t SetDtr = nullptr;
    FT_Line_t ClrDtr = nullptr;
    FT_Line_t SetRts = nullptr;
    FT_Line_t ClrRts = nullptr;
    FT_SetUSBParameters_t SetUSBParameters = nullptr;
    FT_Write_t Write = nullptr;
    FT_GetQueueStatus_t GetQueueStatus = nullptr;
    FT_Read_t Read = nullptr;
    FT_Purge_t Purge = nullptr;
    FT_SetEventNotification_t SetEventNotification = nullptr;
    FT_GetModemStatus_t GetModemStatus = nullptr;
    FT_GetStatus_t GetStatus = nullptr;
    FT_CreateDeviceInfoList_t CreateDeviceInfoList = nullptr;
    FT_GetDeviceInfoDetail_t GetDeviceInfoDetail = nullptr;
};

// Both: the router chooses per converter.
enum class TFTDIBackend { None, D2XX, Sysfs, Both };

// One converter of the last list, with the backend that serves it.
struct TFTDIConverterInfo {
    std::string SerialNumber;  // may be empty (a converter without one)
    std::string Description;
    TFTDIBackend Backend = TFTDIBackend::None;  // D2XX or Sysfs
    std::string BackendName;                    // "ftdi_sio" or the library's file name
    uint32_t ChipType = 3;                      // FT_DEVICE_* (uFTDISysfsList.h)
    uint32_t Flags = 0;                         // FT_FLAGS_OPENED when open
    uint32_t Id = 0;
    uint32_t LocId = 0;
    FT_HANDLE Handle = nullptr;                 // ours, when this process has it open
    std::string DevicePath;                     // the tty node (kernel driver)
};

// A zeroed 8-byte cell for one 32-bit out parameter of the library.
struct TFTDIOutCell {
    alignas(8) unsigned char Bytes[8] = {};
    uint32_t* Ptr() { return reinterpret_cast<uint32_t*>(Bytes); }
    uint32_t Value() const {
        uint32_t v;
        std::memcpy(&v, Bytes, sizeof v);
        return v;
    }
};

// How the binding chooses. Defaults come from the environment (see the header comment;
// TARVO_FTDI_SYSFS and TARVO_FTDI_DEV are read by the kernel-driver backend).
struct TFTDILoadOptions {
    std::string LibraryName = "libftd2xx.so";  // dlopen name: a bare name uses the search path
    bool AllowD2XX = true;
    bool AllowSysfs = true;
    static TFTDILoadOptions FromEnvironment();
};

constexpr const char* FTDILibraryFileName = "libftd2xx.so";

// Loads once per process (later calls return the current state until Unload). True when
// some backend serves the entries.
bool LoadFTDILibrary();
bool LoadFTDILibrary(const TFTDILoadOptions& options);
bool FTDILibraryLoaded();
void UnloadFTDILibrary();
TFTDIBackend FTDIBackend();
// "libftd2xx.so", "ftdi_sio (sysfs)", "libftd2xx.so + ftdi_sio (sysfs)" or "none"
std::string FTDIBackendName();
std::string FTDIMissingFunctions();  // names not found in the library, each followed by ';'

// The call wrappers: FT_LIBRARY_MISSING through an empty entry, FT_INVALID_ARGS for a
// negative length or baud rate. They load the binding on first use.
namespace ftdi {
FT_STATUS OpenEx(const std::string& serialNumber, FT_HANDLE& handle);
// The same; on failure Why holds the cause and the texts for people (uPortOpenError.h).
FT_STATUS OpenEx(const std::string& serialNumber, FT_HANDLE& handle, TPortOpenError& why);
FT_STATUS Close(FT_HANDLE handle);
FT_STATUS SetBaudRate(FT_HANDLE handle, int32_t baudRate);
FT_STATUS SetDataCharacteristics(FT_HANDLE handle, uint8_t wordLength, uint8_t stopBits,
                                 uint8_t parity);
FT_STATUS SetDtr(FT_HANDLE handle, bool on);
FT_STATUS SetRts(FT_HANDLE handle, bool on);
FT_STATUS SetUSBParameters(FT_HANDLE handle, int32_t inTransferSize, int32_t outTransferSize);
FT_STATUS Write(FT_HANDLE handle, const void* data, int32_t length, uint32_t& written);
FT_STATUS GetQueueStatus(FT_HANDLE handle, uint32_t& rxBytes);
FT_STATUS Read(FT_HANDLE handle, void* buffer, int32_t length, uint32_t& read);
FT_STATUS Purge(FT_HANDLE handle, uint32_t mask);
FT_STATUS SetEventNotification(FT_HANDLE handle, uint32_t mask, TFTDIEventHandle* event);
FT_STATUS GetModemStatus(FT_HANDLE handle, uint32_t& status);
FT_STATUS GetStatus(FT_HANDLE handle, uint32_t& rxBytes, uint32_t& txBytes, uint32_t& events);
FT_STATUS CreateDeviceInfoList(uint32_t& count);
// Serial number and description come back as texts, cut at their terminators.
FT_STATUS GetDeviceInfoDetail(uint32_t index, uint32_t& flags, std::string& serialNumber,
                              std::string& description);
// Entry Index of the last list with its backend; false past its end or when unbound.
bool ConverterInfo(uint32_t index, TFTDIConverterInfo& info);
}  // namespace ftdi

}  // namespace tarvo::comm
