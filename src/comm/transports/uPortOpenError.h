#pragma once
// Why a serial port or a USB converter could not be opened: a cause code, the device
// concerned, and the message a person reads, in English and in Czech (the program
// shows the one of its language). Each message names the cause and the fix: group
// membership, another program holding the port, a port or converter that is missing.
//
// The serial and FTDI transports report a failed open as the error notice
// "InternalOpen" (before the base's "Open"): arguments English text, Czech text and
// device, code the cause. PortOpenErrorOfNotice turns such a notice, as it reaches a
// link's error handler, back into this record, for the connection dialog and the
// controller.
//
// Thread rules: pure functions (the group lookup reads the file system); any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::comm {

enum class TPortOpenCause : std::int32_t {
  None = 0,
  DeviceMissing = 1,          // no such device node: unplugged or a wrong name
  Busy = 2,                   // another program holds the port
  NoPermission = 3,           // the user may not open it (not in the device's group)
  NotSerial = 4,              // the path names something that is no serial device
  NotInTable = 5,             // a COM number outside the port table
  NoSerialNumber = 6,         // USB: no converter serial number chosen
  AmbiguousSerialNumber = 7,  // USB: several converters carry that serial number
  ConverterMissing = 8,       // USB: no converter with that serial number is connected
  NoUsbBackend = 9,           // USB: neither the D2XX library nor the kernel driver
  Other = 10,                 // anything else; the system's text is in the message
};

struct TPortOpenError {
  TPortOpenCause Cause = TPortOpenCause::None;
  std::string Device;  // the path, COM number or serial number concerned
  std::string English;
  std::string Czech;

  // The message for the program's language letter: 'c' Czech, anything else English.
  const std::string& Text(char language) const { return language == 'c' ? Czech : English; }
  bool operator==(const TPortOpenError&) const = default;
};

inline constexpr const char* PortOpenNoticeName = "InternalOpen";

// The cause of an open(2) errno on a serial device.
TPortOpenCause PortOpenCauseOfErrno(int errorCode);

// The record for a failed open of Path with errno ErrorCode; for a missing permission
// the group of the device node is looked up and named.
TPortOpenError PortOpenErrorOfErrno(const std::string& path, int errorCode);

// The record for Cause. Detail completes some messages: the group for NoPermission
// (empty: "dialout" is suggested), the number of converters for AmbiguousSerialNumber,
// the system's text for Other.
TPortOpenError PortOpenErrorOf(TPortOpenCause cause, const std::string& device,
                               const std::string& detail = {});

// The group owning Path, or empty when it cannot be found.
std::string DeviceGroupName(const std::string& path);

// The notice arguments of Error (English, Czech, device); its code is the cause.
std::vector<std::string> PortOpenNoticeArgs(const TPortOpenError& error);

// True and Error filled when (Name, Args, Code) is a port-open notice.
bool PortOpenErrorOfNotice(const std::string& name, const std::vector<std::string>& args,
                           std::int32_t code, TPortOpenError& error);

}  // namespace tarvo::comm
