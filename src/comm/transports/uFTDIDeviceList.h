#pragma once
// The USB device list of the connection dialog: how many FTDI converters are
// connected, their descriptions and serial numbers, without any user interface.
// These helpers never raise; failures leave a code and a text in the last-error
// record (FTDIDeviceListLastError):
//   $20000015 "Library libftd2xx.so was not loaded." when no backend serves the binding
//   or the library lacks functions; $20000064 + status for a failing library call (text
//   from FTDIErrorText, empty when the status has no row); $20000002 with the message of
//   an exception; $20000004 when a caller's buffer is too short.
//
// Thread rules: any thread; the last-error record is shared by all threads (last
// writer wins), guarded by its own mutex.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::comm {

enum : uint32_t {
    FTDI_ERROR_DLL_NOT_LOADED = 0x20000000,
    FTDI_ERROR_UNDEFINED = 0x20000001,
    FTDI_ERROR_EXCEPTION = 0x20000002,
    FTDI_ERROR_API = 0x20000003,
    FTDI_ERROR_BUFFER_TOO_SMALL = 0x20000004,
    FTDI_ERROR_INVALID_HANDLE = 0x20000005,
    FTDI_ERROR_BAD_CONNECTION_STRING = 0x20000006,
    FTDI_ERROR_INDEX_OUT_OF_RANGE = 0x20000007,
    FTDI_ERROR_DATA_NOT_AVAILABLE = 0x20000008,
    FTDI_ERROR_INVALID_PARAMETERS = 0x20000009,
    FTDI_ERROR_DEVICE_NOT_AVAILABLE = 0x20000010,
    FTDI_ERROR_NO_RESPONSE = 0x20000011,
    FTDI_ERROR_CONNECTION_FAILURE = 0x20000012,
    FTDI_ERROR_NOT_SUPPORTED = 0x20000013,
    FTDI_ERROR_ACTION_FAILED = 0x20000014,
    FTDI_ERROR_LIBRARY_MISSING = 0x20000015,
    FTDI_ERROR_CRITICAL = 0x20000016,
    FTDI_ERROR_STATUS_BASE = 0x20000064,  // + D2XX status
};

struct TFTDIDeviceListError {
    uint32_t Code = 0;  // 0 = none
    std::string Text;
};

// The table text of Code; empty when it has none.
std::string FTDIErrorText(uint32_t code);
TFTDIDeviceListError FTDIDeviceListLastError();

// Connected converters, or -1 on any failure.
int GetFTDIDeviceCount();

// The text of device Index (valid for the list built by the last GetFTDIDeviceCount),
// copied with its terminator when Length is at least its length + 1 (Length then
// becomes its length); otherwise Length becomes the length needed (text + 1) and the
// result is $20000004. Without a buffer only the needed length is given (result 0).
// 0 on success, else an error code.
uint32_t GetFTDIDeviceDescription(int index, char* buffer, uint32_t& length);
uint32_t GetFTDIDeviceSerialNumber(int index, char* buffer, uint32_t& length);

// One line of the dialog's list: the description and the device index behind it, and
// what the dialog may show beside it: the backend that serves the converter ("ftdi_sio"
// or "libftd2xx.so") and the chip type ("FT232R", ...).
struct TFTDIDeviceListItem {
    std::string Text;
    int DeviceIndex = -1;
    std::string Backend;
    std::string ChipType;
};

// Clears List, then adds each non-empty description with its index; a failure keeps
// what was added so far.
void FillFTDIDeviceList(std::vector<TFTDIDeviceListItem>& list);

// The serial number of the device behind List[ItemIndex]; empty on any failure.
std::string GetFTDIListSerialNumber(const std::vector<TFTDIDeviceListItem>& list, int itemIndex);

}  // namespace tarvo::comm
