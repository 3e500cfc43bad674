#pragma once
// A stand-in for the FTDI D2XX library, built as libftd2xx.so from our own code so that
// the FTDI binding, device core and transport can be tested without hardware.
//
// It exports the FT_* functions the program binds and emulates any number of
// converters: serial number, description, line settings, modem lines, event
// notification and a log of every call. Each converter is backed by a byte stream:
// what the program writes is kept (TakeWritten), echoed back when asked, or handed to a
// responder (the plug-in point for the module simulator), which answers with Feed.
// Unplug makes every later call on the converter's handle fail with FT_IO_ERROR.
//
// Tests link this library; the binding's dlopen("libftd2xx.so") then finds the copy
// already loaded, so both see the same converters.
//
// Thread rules: every function may be called from any thread (one lock inside). The
// responder runs on the thread that called FT_Write, without that lock held.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ftdi_standin {

struct TConverterState {
    bool Present = false;     // listed (plugged in)
    bool Open = false;
    uint32_t BaudRate = 9600;
    uint8_t WordLength = 8;
    uint8_t StopBits = 0;
    uint8_t Parity = 0;
    bool Dtr = false;
    bool Rts = false;
    uint32_t InTransferSize = 4096;
    uint32_t OutTransferSize = 4096;
    uint32_t EventMask = 0;
    bool EventSet = false;    // an event object is registered
    uint32_t ModemStatus = 0;
};

// The bytes the program wrote; the responder may Feed the answer from inside the call.
using TResponder = std::function<void(const std::string& serialNumber, const std::string& written)>;

// Forgets every converter, responder, failure and log entry.
void Reset();

// Plugs a converter in (or back in). It is listed after those already present.
void AddConverter(const std::string& serialNumber, const std::string& description);

// Plugs in one more converter with the same serial number as one present (cheap clones
// share theirs); FT_OpenEx takes the first, as the library does.
void AddTwin(const std::string& serialNumber, const std::string& description);

// Marks it held by someone the library cannot take it from (the kernel driver, another
// program): listed as opened without serial number and text, and FT_OpenEx gives
// FT_DEVICE_NOT_OPENED.
void SetHeldElsewhere(const std::string& serialNumber, bool held);

// Pulls it out: it leaves the list; its open handle fails with FT_IO_ERROR from now on
// (FT_Close still frees it), and the registered event is signalled so a reader notices.
void Unplug(const std::string& serialNumber);

// Sets the modem input lines (FT_MODEM_* bits); a change signals the event when the
// modem-status notification is armed.
void SetModemStatus(const std::string& serialNumber, uint32_t bits);

// Bytes arriving from the converter; signals the event when the received-character
// notification is armed. Ignored while the converter is closed (as the library drops
// what arrives before the open).
void Feed(const std::string& serialNumber, const std::string& bytes);

// Every byte written since the last call.
std::string TakeWritten(const std::string& serialNumber);

void SetEcho(const std::string& serialNumber, bool on);
void SetResponder(const std::string& serialNumber, TResponder responder);

// Makes every call of Function ("FT_SetBaudRate") on that converter return Status until
// set back to 0. An empty serial number applies to calls without a converter
// (FT_CreateDeviceInfoList, FT_GetDeviceInfoDetail, FT_OpenEx of an unknown number).
void FailCalls(const std::string& serialNumber, const std::string& function, uint32_t status);

TConverterState State(const std::string& serialNumber);

// The calls made, oldest first, as "FT_SetBaudRate(115200)". With a serial number, only
// the calls on that converter (FT_OpenEx counts for the converter it names).
std::vector<std::string> CallLog(const std::string& serialNumber = {});
void ClearCallLog();

}  // namespace ftdi_standin
