#pragma once
// Lists the FTDI converters that the Linux kernel's ftdi_sio driver has bound, from
// sysfs. Each port is a link <root>/bus/usb-serial/drivers/ftdi_sio/ttyUSB<n> to its
// port folder, as the kernel lays it out:
//   devices/.../usb1/1-3/1-3.1              the USB device (hubs add path parts): serial
//                                           (absent without one), product, idVendor,
//                                           idProduct, bcdDevice, busnum, devnum,
//                                           bNumInterfaces
//   devices/.../1-3.1/1-3.1:1.0             the interface: bInterfaceNumber
//   devices/.../1-3.1/1-3.1:1.0/ttyUSB0     the usb-serial port: latency_timer, ...
//   devices/.../ttyUSB0/tty/ttyUSB0         the tty class device; its name is the node
// Ports of other usb-serial drivers are never seen.
//
// The names follow the D2XX library's habit so that both backends show the same list:
// a single-port converter is its USB serial number and product text; each port of a
// multi-port chip is serial number and text followed by the port letter of its
// interface ("FT1234A", "Dual RS232 A"), the serial cut to 15 characters first so the
// letter stays within the library's 16. A converter without a serial number keeps an
// empty one. The chip type comes from bcdDevice.
//
// A converter pulled out while the list is read leaves no entry (any part of its
// folders missing drops it) and raises no error.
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

// Chip types as the D2XX library numbers them (its FT_DEVICE values).
enum : uint32_t {
    FT_DEVICE_BM = 0,
    FT_DEVICE_AM = 1,
    FT_DEVICE_100AX = 2,
    FT_DEVICE_UNKNOWN = 3,
    FT_DEVICE_2232C = 4,
    FT_DEVICE_232R = 5,
    FT_DEVICE_2232H = 6,
    FT_DEVICE_4232H = 7,
    FT_DEVICE_232H = 8,
    FT_DEVICE_X_SERIES = 9,
};

// The chip type of a USB device release number (bcdDevice), as the kernel driver tells
// them apart; FT_DEVICE_UNKNOWN for other numbers.
uint32_t FTDIChipTypeOfBcdDevice(uint32_t bcdDevice);
// "FT232R", "FT2232H", "FT4232H", "FT232H", "FT-X", ...; "unknown" for others.
std::string FTDIChipTypeName(uint32_t chipType);

struct TFTDISysfsPort {
    std::string SerialNumber;  // at most 16 characters (the letter kept); may be empty
    std::string Description;   // at most 64 characters
    std::string NodeName;      // "ttyUSB0"
    std::string DevicePath;    // "/dev/ttyUSB0"
    uint32_t ChipType = FT_DEVICE_UNKNOWN;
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
