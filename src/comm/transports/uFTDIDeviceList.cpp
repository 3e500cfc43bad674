/*
 * Lists the connected converters for callers that work with codes and character buffers, turning
 * standard exceptions into a recorded error or an empty or partial result. Counting builds the
 * library's device list, and the detail queries then address its entries by index, so filling a
 * list counts first and asks for each description afterwards. The last error is one record for the
 * whole process, cleared at the start of each count or detail query, so a later call from another
 * thread can replace it.
 */
#include "comm/transports/uFTDIDeviceList.h"

#include <cstring>
#include <exception>
#include <mutex>

#include "comm/transports/uFTDILibrary.h"
#include "comm/transports/uFTDISysfsList.h"

namespace tarvo::comm {

namespace {

struct TLastError {
    std::mutex Mutex;
    TFTDIDeviceListError Value;
};

TLastError& LastError() {
    // Built on first use, which C++ guards against concurrent callers, so it does not depend on
    // the order in which static objects are constructed.
    static TLastError error;
    return error;
}

void SetLastError(uint32_t code, std::string text = {}) {
    // Callers may pass only a code; one that FTDIErrorText does not know is recorded with an empty
    // text.
    if (text.empty()) text = FTDIErrorText(code);
    TLastError& e = LastError();
    std::lock_guard guard(e.Mutex);
    e.Value = {code, std::move(text)};
}

void ClearLastError() {
    TLastError& e = LastError();
    std::lock_guard guard(e.Mutex);
    e.Value = {};
}

// False (with the error recorded) when no backend serves every function.
bool BindingComplete() {
    // A library that loads but lacks some functions counts as missing, so the queries behind this
    // check never run on a partial binding.
    if (LoadFTDILibrary() && FTDIMissingFunctions().empty()) return true;
    SetLastError(FTDI_ERROR_LIBRARY_MISSING,
                 std::string("Library ") + FTDILibraryFileName + " was not loaded.");
    return false;
}

enum class TDetail { Description, SerialNumber };

// For the text "FT232R", a null buffer sets length to 7, terminator included, and returns 0. A
// buffer of 6 gives the too-small error and also sets length to 7. A buffer of 7 receives the text
// and its terminator, and length becomes 6. Other errors leave length as it was.
uint32_t GetDetail(TDetail which, int index, char* buffer, uint32_t& length) {
    try {
        ClearLastError();
        if (!BindingComplete()) return FTDI_ERROR_LIBRARY_MISSING;
        if (index < 0) {
            SetLastError(FTDI_ERROR_INDEX_OUT_OF_RANGE);
            return FTDI_ERROR_INDEX_OUT_OF_RANGE;
        }
        uint32_t flags = 0;
        std::string serial, description;
        FT_STATUS status =
            ftdi::GetDeviceInfoDetail(static_cast<uint32_t>(index), flags, serial, description);
        if (status != FT_OK) {
            // The recorded and the returned code are the same sum; a status whose sum is not in
            // the FTDIErrorText table has an empty text.
            SetLastError(FTDI_ERROR_STATUS_BASE + status);
            return FTDI_ERROR_STATUS_BASE + status;
        }
        const std::string& text = which == TDetail::Description ? description : serial;
        auto needed = static_cast<uint32_t>(text.size() + 1);
        if (buffer == nullptr) {
            length = needed;
            return 0;
        }
        if (length < needed) {
            length = needed;
            SetLastError(FTDI_ERROR_BUFFER_TOO_SMALL);
            return FTDI_ERROR_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, text.c_str(), needed);
        length = needed - 1;
        return 0;
    } catch (const std::exception& e) {
        SetLastError(FTDI_ERROR_EXCEPTION, e.what());
        return FTDI_ERROR_EXCEPTION;
    }
}

}  // namespace

// The last digits count as if decimal: 0x20000009 is followed by 0x20000010, so the values
// 0x2000000A to 0x2000000F have no text.
std::string FTDIErrorText(uint32_t code) {
    switch (code) {
    case 0x20000000: return "FTD Dll was not correctly loaded.";
    case 0x20000001: return "Undefined error.";
    case 0x20000002: return "Exception raised.";
    case 0x20000003: return "API Error.";
    case 0x20000004: return "Need more buffer size.";
    case 0x20000005: return "Invalid handle.";
    case 0x20000006: return "Bad parameters in connection string.";
    case 0x20000007: return "Index out of band.";
    case 0x20000008: return "Required data not available.";
    case 0x20000009: return "Invalid parameters.";
    case 0x20000010: return "Device is not available.";
    case 0x20000011: return "No response from device.";
    case 0x20000012: return "Connection failure.";
    case 0x20000013: return "Not supported.";
    case 0x20000014: return "Action not successfull.";
    case 0x20000015: return "Required dynamic library missing.";
    case 0x20000016: return "Undefined critical error.";
    case 0x20000065: return "FTD error - Invalid handle.";
    case 0x20000066: return "FTD error - Device not found.";
    case 0x20000067: return "FTD error - Device not opened.";
    case 0x20000068: return "FTD error - IO Error.";
    case 0x20000069: return "FTD error - Insufficient resources.";
    case 0x2000006A: return "FTD error - Invalid parameter.";
    default: return {};
    }
}

TFTDIDeviceListError FTDIDeviceListLastError() {
    TLastError& e = LastError();
    std::lock_guard guard(e.Mutex);
    return e.Value;
}

int GetFTDIDeviceCount() {
    try {
        ClearLastError();
        if (!BindingComplete()) return -1;
        uint32_t count = 0;
        FT_STATUS status = ftdi::CreateDeviceInfoList(count);
        if (status != FT_OK) {
            SetLastError(FTDI_ERROR_STATUS_BASE + status);
            return -1;
        }
        // A count above 2147483647 does not fit an int and is answered with -1, like a failure.
        return count > 0x7FFFFFFF ? -1 : static_cast<int>(count);
    } catch (const std::exception& e) {
        SetLastError(FTDI_ERROR_EXCEPTION, e.what());
        return -1;
    }
}

uint32_t GetFTDIDeviceDescription(int index, char* buffer, uint32_t& length) {
    return GetDetail(TDetail::Description, index, buffer, length);
}

uint32_t GetFTDIDeviceSerialNumber(int index, char* buffer, uint32_t& length) {
    return GetDetail(TDetail::SerialNumber, index, buffer, length);
}

void FillFTDIDeviceList(std::vector<TFTDIDeviceListItem>& list) {
    list.clear();
    try {
        // A failed count is -1, so the loop does not run and the list stays empty.
        int count = GetFTDIDeviceCount();
        for (int i = 0; i < count; ++i) {
            char buffer[128];
            uint32_t length = sizeof buffer;
            // A failed query ends the list and keeps the entries found so far; this includes a
            // description longer than 127 characters, which does not fit with its terminator.
            if (GetFTDIDeviceDescription(i, buffer, length) != 0) break;
            // Skipping makes list positions and device indexes differ: if device 1 of 0 to 2 has
            // no description, position 1 holds DeviceIndex 2.
            if (length == 0) continue;
            TFTDIDeviceListItem item{std::string(buffer, length), i, {}, {}};
            TFTDIConverterInfo info;
            // This information is optional: without it the entry is still listed, with backend and
            // chip type left empty.
            if (ftdi::ConverterInfo(static_cast<uint32_t>(i), info)) {
                item.Backend = info.BackendName;
                item.ChipType = FTDIChipTypeName(info.ChipType);
            }
            list.push_back(std::move(item));
        }
    } catch (const std::exception&) {
        // the list stays as far as it got
    }
}

std::string GetFTDIListSerialNumber(const std::vector<TFTDIDeviceListItem>& list, int itemIndex) {
    try {
        if (itemIndex < 0 || static_cast<size_t>(itemIndex) >= list.size()) return {};
        char buffer[256];
        uint32_t length = sizeof buffer;
        // Uses the stored DeviceIndex, not the list position. The serial number is fetched now, so
        // the index must still match the library's current device list.
        if (GetFTDIDeviceSerialNumber(list[itemIndex].DeviceIndex, buffer, length) != 0) return {};
        return std::string(buffer, length);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace tarvo::comm
