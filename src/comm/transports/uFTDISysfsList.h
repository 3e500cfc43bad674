#pragma once
// Lists the FTDI converters that the Linux kernel's ftdi_sio driver has bound, from
// sysfs: <root>/bus/usb-serial/drivers/ftdi_sio/ttyUSB<n> links to each port's device
// folder, whose interface and USB device folders above it hold the interface number,
// the USB serial number and the product text.
//
// The names follow the D2XX library's habit so that both backends show the same list:
// a single-port converter is its USB serial number and product text; a converter with
// several ports gives one entry per port, serial number and text followed by the port
// letter ("FT1234A", "Dual RS232 A").
//
// The sysfs root is /sys unless TARVO_FTDI_SYSFS names another folder (tests fake the
// tree there); the device nodes are looked up in ComPortDevDir() (TARVO_DEV_DIR).
//
// Thread rules: pure functions over the file system; safe from any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::comm {

inline constexpr const char* FTDISysfsRootVariable = "TARVO_FTDI_SYSFS";

struct TFTDISysfsPort {
    std::string SerialNumber;  // at most 16 characters (longer ones are cut, as D2XX does)
    std::string Description;   // at most 64 characters
    std::string NodeName;      // "ttyUSB0"
    std::string DevicePath;    // "/dev/ttyUSB0"
    std::string PortDir;       // the port's sysfs folder (holds latency_timer)
    uint32_t Id = 0;           // vendor << 16 | product
    uint32_t LocId = 0;        // bus << 8 | device number
};

// "/sys" unless TARVO_FTDI_SYSFS is set and not empty.
std::string FTDISysfsRoot();

// The ports under Root, ordered by the number of their node (ttyUSB2 before ttyUSB10).
// Entries whose name is not a plain node name are skipped; a missing driver folder
// gives an empty list.
std::vector<TFTDISysfsPort> ListFTDISysfsPorts(const std::string& root, const std::string& devDir);
std::vector<TFTDISysfsPort> ListFTDISysfsPorts();  // FTDISysfsRoot(), ComPortDevDir()

}  // namespace tarvo::comm
