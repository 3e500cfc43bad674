#pragma once
// Chooses the backend per converter. The D2XX library cannot open a converter that the
// kernel's ftdi_sio driver owns, which is the normal state of a Debian machine, so:
// a converter whose ports the kernel driver owns (sysfs) is opened as its tty node
// (uFTDISysfsBackend); any other goes to the library when it is loaded. The binding
// (uFTDILibrary) serves its entries from here whenever a backend is available.
//
// The list (FT_CreateDeviceInfoList) is the kernel driver's ports, then the library's
// converters except those the kernel driver already listed (same serial number) and
// those the library shows only as held elsewhere (opened, without serial number or
// text). Each entry says its backend (FTDIRouterInfo). The list is a snapshot of our
// own: opening, which lists again to find the converter, never changes what the last
// FT_CreateDeviceInfoList gave to the dialog.
//
// Opening refuses an empty serial number and one that several converters carry (the
// library would take the first), and says why; it logs which backend a converter uses.
//
// Thread rules: any thread. One lock for the list and the opening (listing and opening
// are serialised), one for the table of open handles (order: list, then handles).

#include <cstdint>
#include <string>

#include "comm/transports/uFTDILibrary.h"
#include "comm/transports/uPortOpenError.h"

namespace tarvo::comm {

struct TFTDIRouterSetup {
    const TFTDIFunctions* D2XX = nullptr;  // the library's entries (copied), or none
    std::string D2XXName = FTDILibraryFileName;
    bool Sysfs = false;                    // the kernel driver's ports
};

// Called by the binding at load and unload; forgets the list and the open handles.
void FTDIRouterConfigure(const TFTDIRouterSetup& setup);

// Entries for the binding: open by serial number, list, and every call on a handle
// routed to the backend that opened it.
const TFTDIFunctions& FTDIRouterFunctions();

// Opens the converter with SerialNumber (already cut to 16 characters); on failure the
// status and, in Why, the cause and the texts.
FT_STATUS FTDIRouterOpen(const std::string& serialNumber, FT_HANDLE& handle, TPortOpenError& why);

// Entry Index of the last list; false past its end.
bool FTDIRouterInfo(uint32_t index, TFTDIConverterInfo& info);

}  // namespace tarvo::comm
